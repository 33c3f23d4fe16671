#include "engine/draw/CairoCanvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "engine/data/Boundary.h"

namespace orvex::engine {
namespace {

void SetColor(cairo_t* cr, const Rgba& c) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void SetPen(cairo_t* cr, const Pen& pen) {
    SetColor(cr, pen.color);
    cairo_set_line_width(cr, pen.width);
    // Round joins are arcs at every vertex; on a pen of a pixel or two they
    // cover no pixel that a bevel leaves, at a fraction of the cost.
    cairo_set_line_join(cr, pen.width <= 2 ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_ROUND);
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

}  // namespace

void SelectFont(cairo_t* cr, const std::string& font, bool bold, double size) {
    cairo_select_font_face(cr, font.c_str(), CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

void CairoDeleter::operator()(cairo_t* cr) const {
    cairo_destroy(cr);
}
void CairoDeleter::operator()(cairo_surface_t* surface) const {
    cairo_surface_destroy(surface);
}

CairoCanvas::CairoCanvas(int width, int height, Ground ground)
    : width_(width),
      height_(height),
      transparent_(ground.transparent),
      surface_(cairo_image_surface_create(ground.transparent ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width,
                                          height)) {
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
        Fail(std::string("Cannot make a picture of ") + std::to_string(width) + "x" + std::to_string(height) +
             " pixels: " + cairo_status_to_string(cairo_surface_status(surface_.get())));
    cr_.reset(cairo_create(surface_.get()));
    // A new image surface is cleared to transparent black.
    if (!ground.transparent) {
        cairo_set_source_rgb(cr_.get(), ((ground.rgb >> 16) & 0xFF) / 255.0, ((ground.rgb >> 8) & 0xFF) / 255.0,
                             (ground.rgb & 0xFF) / 255.0);
        cairo_paint(cr_.get());
    }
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

namespace {

// Adds one symbol centred on p to the current path.
void AddSymbol(cairo_t* cr, SymbolKind kind, double r, const PointF& p) {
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
}

// Fills and strokes the current path as the symbol says, and clears it.
void PaintSymbolPath(cairo_t* cr, const Symbol& symbol) {
    if (symbol.fill && symbol.kind != SymbolKind::kCross) {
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
}

// A symbol drawn once for each quarter-pixel position and then copied onto
// the picture wherever it stands, instead of a path filled for each point:
// a map of a hundred thousand dots then costs a hundred thousand small
// copies. Each copy is the symbol whole, drawn over what is beneath, as
// Cairo draws it.
class SymbolStamps {
public:
    static constexpr int kPhases = 4;
    // Symbols larger than this are drawn as paths.
    static constexpr double kLargest = 48;

    explicit SymbolStamps(const Symbol& symbol) {
        const double reach = symbol.size / 2 + (symbol.outline ? symbol.outline->width : 0) + 2;
        half_ = static_cast<int>(std::ceil(reach));
        side_ = 2 * half_ + 2;
        for (int py = 0; py < kPhases; ++py) {
            for (int px = 0; px < kPhases; ++px) {
                CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side_, side_));
                CairoPtr cr(cairo_create(surface.get()));
                cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
                cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
                cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
                AddSymbol(cr.get(), symbol.kind, symbol.size / 2,
                          PointF{static_cast<float>(half_ + static_cast<double>(px) / kPhases),
                                 static_cast<float>(half_ + static_cast<double>(py) / kPhases)});
                PaintSymbolPath(cr.get(), symbol);
                cairo_surface_flush(surface.get());
                const unsigned char* data = cairo_image_surface_get_data(surface.get());
                const int stride = cairo_image_surface_get_stride(surface.get());
                Phase& phase = phases_[py * kPhases + px];
                phase.pixels.resize(static_cast<std::size_t>(side_) * side_);
                for (int row = 0; row < side_; ++row)
                    std::memcpy(&phase.pixels[static_cast<std::size_t>(row) * side_],
                                data + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(side_) * 4);
                // Only the pixels that the symbol touches are copied.
                phase.col0 = phase.row0 = side_;
                phase.col1 = phase.row1 = 0;
                for (int row = 0; row < side_; ++row) {
                    for (int col = 0; col < side_; ++col) {
                        if ((phase.pixels[static_cast<std::size_t>(row) * side_ + col] >> 24) == 0) continue;
                        phase.col0 = std::min(phase.col0, col), phase.col1 = std::max(phase.col1, col + 1);
                        phase.row0 = std::min(phase.row0, row), phase.row1 = std::max(phase.row1, row + 1);
                    }
                }
            }
        }
    }

    // Puts the symbol centred on p over the opaque xRGB picture.
    void Stamp(std::uint8_t* picture, int stride, int width, int height, const PointF& p) const {
        const double x = std::floor(p.x * kPhases + 0.5) / kPhases, y = std::floor(p.y * kPhases + 0.5) / kPhases;
        const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
        const int px = static_cast<int>((x - ix) * kPhases), py = static_cast<int>((y - iy) * kPhases);
        const Phase& phase = phases_[py * kPhases + px];
        const std::vector<std::uint32_t>& stamp = phase.pixels;
        const int left = ix - half_, top = iy - half_;
        const int col0 = std::max(phase.col0, -left), col1 = std::min(phase.col1, width - left);
        const int row0 = std::max(phase.row0, -top), row1 = std::min(phase.row1, height - top);
        for (int row = row0; row < row1; ++row) {
            const std::uint32_t* in = &stamp[static_cast<std::size_t>(row) * side_];
            auto* out = reinterpret_cast<std::uint32_t*>(picture + static_cast<std::ptrdiff_t>(top + row) * stride) + left;
            for (int col = col0; col < col1; ++col) {
                const std::uint32_t s = in[col];
                const std::uint32_t a = s >> 24;
                if (a == 0) continue;
                if (a == 255) {
                    out[col] = s;
                    continue;
                }
                const std::uint32_t d = out[col], keep = 255 - a;
                out[col] = (Over(s >> 16, d >> 16, keep) << 16) | (Over(s >> 8, d >> 8, keep) << 8) | Over(s, d, keep);
            }
        }
    }

private:
    // One premultiplied channel over an opaque one, rounded as Cairo rounds.
    static std::uint32_t Over(std::uint32_t s, std::uint32_t d, std::uint32_t keep) {
        const std::uint32_t t = (d & 0xFF) * keep + 0x80;
        return std::min<std::uint32_t>(255, (s & 0xFF) + ((t + (t >> 8)) >> 8));
    }

    struct Phase {
        std::vector<std::uint32_t> pixels;  // side_ x side_, premultiplied ARGB
        int col0 = 0, col1 = 0, row0 = 0, row1 = 0;  // the box of those not clear
    };
    int half_ = 0, side_ = 0;
    Phase phases_[kPhases * kPhases];
};

}  // namespace

void CairoCanvas::DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) {
    cairo_t* cr = cr_.get();
    const bool filled = symbol.fill && symbol.kind != SymbolKind::kCross;
    // Stamps draw each symbol whole, one over the other. That is how symbols
    // with an outline are drawn anyway; others are one path, where crowded
    // translucent symbols would not darken each other, so those stay paths.
    const bool opaque = (!filled || symbol.fill->a == 255) && (!symbol.outline || symbol.outline->color.a == 255);
    const bool whole = (filled && symbol.outline) || opaque;
    if (whole && at.size() >= 32 && symbol.size <= SymbolStamps::kLargest &&
        (!symbol.outline || symbol.outline->dash.empty())) {
        const SymbolStamps stamps(symbol);
        cairo_surface_flush(surface_.get());
        std::uint8_t* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        for (const PointF& p : at) stamps.Stamp(data, stride, width_, height_, p);
        cairo_surface_mark_dirty(surface_.get());
        return;
    }
    const double r = symbol.size / 2;
    cairo_new_path(cr);
    if (filled && symbol.outline) {
        // Each symbol whole, one over the other: an outline drawn after all
        // the fills would cover symbols that crowd together.
        for (const PointF& p : at) {
            AddSymbol(cr, symbol.kind, r, p);
            PaintSymbolPath(cr, symbol);
        }
        return;
    }
    for (const PointF& p : at) AddSymbol(cr, symbol.kind, r, p);
    PaintSymbolPath(cr, symbol);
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

}  // namespace orvex::engine
