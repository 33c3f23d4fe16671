#include "CairoCanvas.h"

#include <cairo.h>

#include <cmath>
#include <numbers>
#include <string>
#include <unordered_map>

#include "Boundary.h"

namespace orvex::engine {
namespace {

void SetColor(cairo_t* cr, const Rgba& c) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void SetPen(cairo_t* cr, const Pen& pen) {
    SetColor(cr, pen.color);
    cairo_set_line_width(cr, pen.width);
    cairo_set_dash(cr, pen.dash.empty() ? nullptr : pen.dash.data(), static_cast<int>(pen.dash.size()), 0);
}

// Adds the rings to the current path; only the closed ones when closedOnly.
void AddRings(cairo_t* cr, const Path& path, bool closedOnly) {
    const PointF* p = path.points.data();
    for (const Path::Ring& ring : path.rings) {
        if (ring.count > 0 && (ring.closed || !closedOnly)) {
            cairo_move_to(cr, p[0].x, p[0].y);
            for (std::uint32_t i = 1; i < ring.count; ++i) cairo_line_to(cr, p[i].x, p[i].y);
            if (ring.closed) cairo_close_path(cr);
        }
        p += ring.count;
    }
}

// Saves the Cairo state and restores it when it goes out of scope.
class SavedState {
public:
    explicit SavedState(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
    ~SavedState() { cairo_restore(cr_); }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    cairo_t* cr_;
};

void SelectFont(cairo_t* cr, const std::string& font, bool bold, double size) {
    cairo_select_font_face(cr, font.c_str(), CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

}  // namespace

void CairoDeleter::operator()(cairo_t* cr) const {
    cairo_destroy(cr);
}
void CairoDeleter::operator()(cairo_surface_t* surface) const {
    cairo_surface_destroy(surface);
}

CairoCanvas::CairoCanvas(int width, int height)
    : width_(width), height_(height), surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)) {
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
        Fail(std::string("Cannot make a picture of ") + std::to_string(width) + "x" + std::to_string(height) +
             " pixels: " + cairo_status_to_string(cairo_surface_status(surface_.get())));
    cr_.reset(cairo_create(surface_.get()));
    cairo_set_source_rgb(cr_.get(), 1, 1, 1);
    cairo_paint(cr_.get());
    cairo_set_line_join(cr_.get(), CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr_.get(), CAIRO_LINE_CAP_ROUND);
    cairo_set_fill_rule(cr_.get(), CAIRO_FILL_RULE_WINDING);
}

void CairoCanvas::DrawPath(const Path& path, const Brush* brush, const Pen* pen) {
    cairo_t* cr = cr_.get();
    cairo_new_path(cr);
    if (brush != nullptr) {
        AddRings(cr, path, true);
        SetColor(cr, brush->color);
        if (pen != nullptr && path.allClosed) {
            cairo_fill_preserve(cr);
            SetPen(cr, *pen);
            cairo_stroke(cr);
            return;
        }
        cairo_fill(cr);
    }
    if (pen != nullptr) {
        AddRings(cr, path, false);
        SetPen(cr, *pen);
        cairo_stroke(cr);
    }
}

void CairoCanvas::DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) {
    cairo_t* cr = cr_.get();
    const double r = symbol.size / 2;
    auto add = [cr, r, kind = symbol.kind](const PointF& p) {
        switch (kind) {
            case SymbolKind::kCircle:
                cairo_new_sub_path(cr);
                cairo_arc(cr, p.x, p.y, r, 0, 2 * std::numbers::pi);
                cairo_close_path(cr);
                break;
            case SymbolKind::kSquare:
                cairo_rectangle(cr, p.x - r, p.y - r, 2 * r, 2 * r);
                break;
            case SymbolKind::kTriangle:
                cairo_move_to(cr, p.x, p.y - r);
                cairo_line_to(cr, p.x + r * 0.866, p.y + r * 0.5);
                cairo_line_to(cr, p.x - r * 0.866, p.y + r * 0.5);
                cairo_close_path(cr);
                break;
            case SymbolKind::kCross:
                cairo_move_to(cr, p.x - r, p.y);
                cairo_line_to(cr, p.x + r, p.y);
                cairo_move_to(cr, p.x, p.y - r);
                cairo_line_to(cr, p.x, p.y + r);
                break;
        }
    };
    const bool filled = symbol.fill && symbol.kind != SymbolKind::kCross;
    auto paint = [&] {
        if (filled) {
            SetColor(cr, *symbol.fill);
            if (symbol.outline)
                cairo_fill_preserve(cr);
            else
                cairo_fill(cr);
        }
        if (symbol.outline) {
            SetPen(cr, *symbol.outline);
            cairo_stroke(cr);
        }
        cairo_new_path(cr);
    };
    cairo_new_path(cr);
    if (filled && symbol.outline) {
        // Each symbol whole, one over the other: an outline drawn after all
        // the fills would cover symbols that crowd together.
        for (const PointF& p : at) {
            add(p);
            paint();
        }
        return;
    }
    for (const PointF& p : at) add(p);
    paint();
}

void CairoCanvas::DrawText(const TextRun& text) {
    cairo_t* cr = cr_.get();
    SavedState saved(cr);
    SelectFont(cr, text.font, text.bold, text.size);
    cairo_translate(cr, text.x, text.y);
    cairo_rotate(cr, text.angle);
    cairo_new_path(cr);
    cairo_move_to(cr, -text.width / 2, (text.ascent - text.descent) / 2);
    cairo_text_path(cr, text.utf8.c_str());
    if (text.halo) {
        SetColor(cr, *text.halo);
        cairo_set_line_width(cr, 2 * text.haloWidth);
        cairo_stroke_preserve(cr);
    }
    SetColor(cr, text.color);
    cairo_fill(cr);
}

void CairoCanvas::DrawImage(const Image& image) {
    if (image.width <= 0 || image.height <= 0) return;
    // Cairo wants premultiplied native-endian ARGB.
    CairoSurfacePtr source(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
    if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) Fail("Cannot make a raster of the picture");
    cairo_surface_flush(source.get());
    unsigned char* data = cairo_image_surface_get_data(source.get());
    const int stride = cairo_image_surface_get_stride(source.get());
    for (int row = 0; row < image.height; ++row) {
        auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        const std::uint8_t* in = image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4;
        for (int col = 0; col < image.width; ++col, in += 4) {
            const std::uint32_t a = in[3];
            out[col] = (a << 24) | ((in[0] * a / 255) << 16) | ((in[1] * a / 255) << 8) | (in[2] * a / 255);
        }
    }
    cairo_surface_mark_dirty(source.get());
    cairo_t* cr = cr_.get();
    SavedState saved(cr);
    cairo_matrix_t m;
    cairo_matrix_init(&m, image.m[1], image.m[4], image.m[2], image.m[5], image.m[0], image.m[3]);
    cairo_transform(cr, &m);
    cairo_set_source_surface(cr, source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, image.width, image.height);
    cairo_fill(cr);
}

const std::uint8_t* CairoCanvas::Pixels() {
    cairo_surface_flush(surface_.get());
    return cairo_image_surface_get_data(surface_.get());
}

int CairoCanvas::Stride() const {
    return cairo_image_surface_get_stride(surface_.get());
}

TextExtents MeasureText(const std::string& utf8, const std::string& font, bool bold, double size) {
    // One scratch context and a bounded cache of extents per thread: labels
    // repeat (street names, house numbers), and measuring is the dear part.
    thread_local CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
    thread_local CairoPtr cr(cairo_create(scratch.get()));
    thread_local std::unordered_map<std::string, TextExtents> cache;
    std::string key = font;
    key += bold ? '\1' : '\0';
    key += std::to_string(size);
    key += '\0';
    key += utf8;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    SelectFont(cr.get(), font, bold, size);
    cairo_text_extents_t text;
    cairo_text_extents(cr.get(), utf8.c_str(), &text);
    cairo_font_extents_t fontExtents;
    cairo_font_extents(cr.get(), &fontExtents);
    const TextExtents extents{text.x_advance, fontExtents.ascent, fontExtents.descent};
    if (cache.size() >= 20000) cache.clear();
    cache.emplace(std::move(key), extents);
    return extents;
}

}  // namespace orvex::engine
