/*
 * Turns drawing calls into EMF records held in one growing buffer. The constructor writes the
 * header, the drawing modes and the background; after that each drawing call creates the objects
 * it needs, selects them, appends its shapes and deletes the objects again, so the handle table
 * stays small. Finish has to come last: it appends the end record and then writes the totals into
 * the header at the start of the buffer.
 */
#include "engine/draw/EmfCanvas.h"

#include <uemf.h>
#include <uemf_utf.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "engine/data/Boundary.h"

namespace orvex::engine {
namespace {

// libUEMF hands out malloc'ed records and structures.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

// Rounds to the nearest whole unit. The limit of 1e9 also leaves room for differences: two limited
// values are at most 2e9 apart, which still fits in 32 bits, as the box size in DrawImage needs.
std::int32_t Coord(double v) {
    // Far-off points are clipped by the painter; this only keeps the cast sound.
    return static_cast<std::int32_t>(std::lround(std::clamp(v, -1e9, 1e9)));
}

U_COLORREF Color(const Rgba& c) {
    return colorref3_set(c.r, c.g, c.b);
}

U_RECTL Rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    U_RECTL r;
    r.left = left;
    r.top = top;
    r.right = right;
    r.bottom = bottom;
    return r;
}

// Smallest rectangle around the points, the outermost ones included. No points give 0, 0, -1, -1,
// the way EMF writes an empty rectangle.
U_RECTL Bounds(const std::vector<U_POINTL>& points) {
    if (points.empty()) return Rect(0, 0, -1, -1);
    U_RECTL r = Rect(points[0].x, points[0].y, points[0].x, points[0].y);
    for (const U_POINTL& p : points) {
        r.left = std::min(r.left, p.x);
        r.top = std::min(r.top, p.y);
        r.right = std::max(r.right, p.x);
        r.bottom = std::max(r.bottom, p.y);
    }
    return r;
}

}  // namespace

// The growing metafile and its table of object handles.
struct EmfCanvas::Handles {
    EMFTRACK track{};
    EMFHANDLES* table = nullptr;
    ~Handles() {
        std::free(track.buf);
        emf_htable_free(&table);
    }
};

EmfCanvas::EmfCanvas(int width, int height, int dpiX, int dpiY, Ground ground)
    : width_(width), height_(height), handles_(std::make_unique<Handles>()) {
    Handles& h = *handles_;
    // The buffer starts at 65536 bytes, and emf_append enlarges it by at least chunk when a record
    // does not fit. It must come from malloc, since the library reallocates it.
    h.track.chunk = 1 << 16;
    h.track.allocated = h.track.chunk;
    h.track.buf = static_cast<char*>(std::malloc(h.track.allocated));
    if (h.track.buf == nullptr || emf_htable_create(128, 128, &h.table) != 0) Fail("Out of memory for the metafile");

    // The reference device is the picture itself: width × height pixels that
    // measure so many millimetres at the picture's resolution.
    const double widthMm = width * 25.4 / dpiX, heightMm = height * 25.4 / dpiY;
    // Bounds are inclusive pixels, hence the - 1; the frame is in hundredths of a millimetre. 800
    // pixels at 96 dpi measure 211.67 mm, so the bounds end at 799, the frame at 21167, and the
    // device size below is rounded to 212 mm.
    const U_RECTL bounds = Rect(0, 0, width - 1, height - 1);
    const U_RECTL frame = Rect(0, 0, Coord(widthMm * 100), Coord(heightMm * 100));
    Append(U_EMRHEADER_set(bounds, frame, nullptr, 0, nullptr, sizel_set(width, height),
                           sizel_set(Coord(widthMm), Coord(heightMm)), 0));
    Append(U_EMRSETBKMODE_set(U_TRANSPARENT));
    Append(U_EMRSETPOLYFILLMODE_set(U_WINDING));
    // The background: none when transparent, the stock white brush for white.
    if (ground.transparent) return;
    Append(U_EMRSELECTOBJECT_set(U_NULL_PEN));
    if (ground.rgb == 0xFFFFFF) {
        Append(U_EMRSELECTOBJECT_set(U_WHITE_BRUSH));
        // GDI leaves out the right and bottom edge of a rectangle, and one pixel more when the pen
        // is null; the + 1 makes the fill reach the last column and row.
        Append(U_EMRRECTANGLE_set(Rect(0, 0, width + 1, height + 1)));
        return;
    }
    const Brush brush{{static_cast<std::uint8_t>(ground.rgb >> 16), static_cast<std::uint8_t>(ground.rgb >> 8),
                       static_cast<std::uint8_t>(ground.rgb), 255}};
    const std::uint32_t handle = SelectBrush(&brush);
    Append(U_EMRRECTANGLE_set(Rect(0, 0, width + 1, height + 1)));
    Delete(handle);
}

EmfCanvas::~EmfCanvas() = default;

// Takes over the record: the last argument of emf_append, 1, makes the library free it. A null
// record is what the builders return when they fail, so call sites can pass a builder's result
// straight in. Appending may move the buffer, so no pointer into it may be kept across a call.
void EmfCanvas::Append(char* record) {
    if (record == nullptr) Fail("Cannot write a metafile record");
    if (emf_append(reinterpret_cast<U_ENHMETARECORD*>(record), &handles_->track, 1) != 0)
        Fail("Out of memory for the metafile");
}

// Creates and selects a pen and returns its handle for Delete, or selects the stock null pen and
// returns 0. EMF reserves index 0 for the metafile itself, so a created object never has it.
std::uint32_t EmfCanvas::SelectPen(const Pen* pen) {
    if (pen == nullptr) {
        Append(U_EMRSELECTOBJECT_set(U_NULL_PEN));
        return 0;
    }
    std::vector<U_STYLEENTRY> dashes;
    // Dash lengths and the pen width are whole units of at least 1: a dash of 0.4 would round to 0
    // and becomes 1, one of 2.6 becomes 3.
    for (double d : pen->dash) dashes.push_back(static_cast<U_STYLEENTRY>(std::max<long>(1, std::lround(d))));
    const std::uint32_t style =
        U_PS_GEOMETRIC | U_PS_ENDCAP_ROUND | U_PS_JOIN_ROUND | (dashes.empty() ? U_PS_SOLID : U_PS_USERSTYLE);
    Malloced<U_EXTLOGPEN> logPen(extlogpen_set(
        style, static_cast<std::uint32_t>(std::max<long>(1, std::lround(pen->width))), U_BS_SOLID, Color(pen->color),
        U_HS_SOLIDCLR, static_cast<U_NUM_STYLEENTRY>(dashes.size()), dashes.empty() ? nullptr : dashes.data()));
    std::uint32_t handle = 0;
    Append(extcreatepen_set(&handle, handles_->table, nullptr, 0, nullptr, logPen.get()));
    Append(selectobject_set(handle, handles_->table));
    return handle;
}

std::uint32_t EmfCanvas::SelectBrush(const Brush* brush) {
    if (brush == nullptr) {
        Append(U_EMRSELECTOBJECT_set(U_NULL_BRUSH));
        return 0;
    }
    std::uint32_t handle = 0;
    Append(createbrushindirect_set(&handle, handles_->table,
                                   logbrush_set(U_BS_SOLID, Color(brush->color), U_HS_SOLIDCLR)));
    Append(selectobject_set(handle, handles_->table));
    return handle;
}

// Also releases the table slot for the next object. The stock selections replace both pen and
// brush whichever one is deleted, so call this only after the last shape that uses either.
void EmfCanvas::Delete(std::uint32_t handle) {
    if (handle == 0) return;
    // Select stock objects first: an object in use is not deleted.
    Append(U_EMRSELECTOBJECT_set(U_NULL_PEN));
    Append(U_EMRSELECTOBJECT_set(U_NULL_BRUSH));
    Append(deleteobject_set(&handle, handles_->table));
}

void EmfCanvas::DrawPath(const Path& path, const Brush* brush, const Pen* pen) {
    // Closed rings go into one poly-polygon (filled and outlined), open ones
    // into one poly-polyline.
    std::vector<U_POINTL> closedPoints, openPoints;
    std::vector<std::uint32_t> closedCounts, openCounts;
    const PointF* p = path.points.data();
    for (const Path::Ring& ring : path.rings) {
        auto& points = ring.closed ? closedPoints : openPoints;
        auto& counts = ring.closed ? closedCounts : openCounts;
        if (ring.count > 0) {
            for (std::uint32_t i = 0; i < ring.count; ++i) points.push_back(point32_set(Coord(p[i].x), Coord(p[i].y)));
            // A ring of one point still shows as a dot.
            if (ring.count == 1) points.push_back(points.back());
            // The count must match the points pushed above: a ring of one point was doubled, so it
            // counts 2. Closed rings of 1 and 3 points give counts 2 and 3 and five points in all.
            counts.push_back(std::max<std::uint32_t>(ring.count, 2));
        }
        p += ring.count;
    }
    const std::uint32_t penHandle = SelectPen(pen);
    const std::uint32_t brushHandle = SelectBrush(brush);
    if (!closedCounts.empty() && (brush != nullptr || pen != nullptr))
        Append(U_EMRPOLYPOLYGON_set(Bounds(closedPoints), static_cast<std::uint32_t>(closedCounts.size()),
                                    closedCounts.data(), static_cast<std::uint32_t>(closedPoints.size()),
                                    closedPoints.data()));
    // Open rings are drawn by the pen alone; with only a brush they leave no record.
    if (!openCounts.empty() && pen != nullptr)
        Append(U_EMRPOLYPOLYLINE_set(Bounds(openPoints), static_cast<std::uint32_t>(openCounts.size()),
                                     openCounts.data(), static_cast<std::uint32_t>(openPoints.size()),
                                     openPoints.data()));
    Delete(penHandle);
    Delete(brushHandle);
}

void EmfCanvas::DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) {
    const Brush fill{symbol.fill.value_or(Rgba{})};
    const bool filled = symbol.fill && symbol.kind != SymbolKind::kCross;
    // A cross has lines only: it takes the outline pen if there is one, else a pen of width 1 in
    // the fill colour.
    Pen outline;
    if (symbol.outline)
        outline = *symbol.outline;
    else if (symbol.kind == SymbolKind::kCross && symbol.fill)
        outline = Pen{*symbol.fill, 1, {}};
    const bool outlined = symbol.outline || symbol.kind == SymbolKind::kCross;
    const std::uint32_t penHandle = SelectPen(outlined ? &outline : nullptr);
    const std::uint32_t brushHandle = SelectBrush(filled ? &fill : nullptr);
    const double r = symbol.size / 2;
    for (const PointF& c : at) {
        const U_RECTL box = Rect(Coord(c.x - r), Coord(c.y - r), Coord(c.x + r), Coord(c.y + r));
        switch (symbol.kind) {
            case SymbolKind::kCircle:
                Append(U_EMRELLIPSE_set(box));
                break;
            case SymbolKind::kSquare:
                Append(U_EMRRECTANGLE_set(box));
                break;
            case SymbolKind::kTriangle: {
                // A triangle with its corners on a circle of radius r, point up: 0.866 and 0.5 are
                // the cosine and sine of 30 degrees. With r = 10 the corners lie at (0, -10),
                // (8.66, 5) and (-8.66, 5) from the centre, before rounding.
                const U_POINTL points[3] = {point32_set(Coord(c.x), Coord(c.y - r)),
                                            point32_set(Coord(c.x + r * 0.866), Coord(c.y + r * 0.5)),
                                            point32_set(Coord(c.x - r * 0.866), Coord(c.y + r * 0.5))};
                Append(U_EMRPOLYGON_set(box, 3, points));
                break;
            }
            case SymbolKind::kCross: {
                const U_POINTL points[4] = {point32_set(box.left, Coord(c.y)), point32_set(box.right, Coord(c.y)),
                                            point32_set(Coord(c.x), box.top), point32_set(Coord(c.x), box.bottom)};
                const std::uint32_t counts[2] = {2, 2};
                Append(U_EMRPOLYPOLYLINE_set(box, 2, counts, 4, points));
                break;
            }
        }
    }
    Delete(penHandle);
    Delete(brushHandle);
}

void EmfCanvas::DrawText(const TextRun& text) {
    size_t length = 0;
    Malloced<std::uint16_t> utf16(U_Utf8ToUtf16le(text.utf8.c_str(), 0, &length));
    if (!utf16 || length == 0) return;
    // The face name is a fixed field of 32 UTF-16 units, zero-terminated.
    std::array<std::uint16_t, 32> face{};
    {
        size_t faceLength = 0;
        Malloced<std::uint16_t> converted(U_Utf8ToUtf16le(text.font.c_str(), 0, &faceLength));
        // At most 31 units are copied, which keeps the last one zero as the terminator.
        if (converted) std::copy_n(converted.get(), std::min<std::size_t>(faceLength, face.size() - 1), face.begin());
    }
    // Escapement turns anticlockwise in tenths of a degree; the run's angle
    // turns clockwise on the picture.
    const auto escapement = static_cast<std::int32_t>(std::lround(-text.angle * 1800 / std::numbers::pi));
    const U_LOGFONT font =
        logfont_set(-static_cast<std::int32_t>(std::lround(text.size)), 0, escapement, escapement,
                    text.bold ? U_FW_BOLD : U_FW_NORMAL, 0, 0, 0, U_DEFAULT_CHARSET, U_OUT_DEFAULT_PRECIS,
                    U_CLIP_DEFAULT_PRECIS, U_ANTIALIASED_QUALITY, U_DEFAULT_PITCH | U_FF_SWISS, face.data());
    U_LOGFONT_PANOSE panose = logfont_panose_set(font, nullptr, nullptr, 0, U_PAN_ALL1);
    std::uint32_t fontHandle = 0;
    Append(extcreatefontindirectw_set(&fontHandle, handles_->table, nullptr, reinterpret_cast<char*>(&panose)));
    Append(selectobject_set(fontHandle, handles_->table));
    Append(U_EMRSETTEXTCOLOR_set(Color(text.color)));
    Append(U_EMRSETTEXTALIGN_set(U_TA_CENTER | U_TA_BASELINE));
    // The reference point: the middle of the baseline, turned with the text.
    const double down = (text.ascent - text.descent) / 2;
    const double x = text.x - down * std::sin(text.angle), y = text.y + down * std::cos(text.angle);
    std::vector<std::uint32_t> advances(
        length, static_cast<std::uint32_t>(std::lround(text.width / static_cast<double>(length))));
    Malloced<char> run(emrtext_set(point32_set(Coord(x), Coord(y)), static_cast<U_NUM_STR>(length), 2, utf16.get(),
                                   U_ETO_NONE, Rect(0, 0, -1, -1), advances.data()));
    const double half = text.width / 2 + text.size;
    Append(U_EMREXTTEXTOUTW_set(
        Rect(Coord(text.x - half), Coord(text.y - half), Coord(text.x + half), Coord(text.y + half)), U_GM_COMPATIBLE,
        1, 1, reinterpret_cast<PU_EMRTEXT>(run.get())));
    // The font must be deselected before it is deleted. Delete cannot do this, as it replaces only
    // pen and brush.
    Append(U_EMRSELECTOBJECT_set(U_DEVICE_DEFAULT_FONT));
    Append(deleteobject_set(&fontHandle, handles_->table));
}

void EmfCanvas::DrawImage(const Image& image) {
    if (image.width <= 0 || image.height <= 0) return;
    // A bottom-up 32-bit DIB, placed on the box its corners span (rotation
    // is not kept: the raster stands upright in its box).
    std::vector<char> pixels(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int row = 0; row < image.height; ++row) {
        const std::uint8_t* in = image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4;
        char* out = pixels.data() + static_cast<std::size_t>(image.height - 1 - row) * image.width * 4;
        for (int col = 0; col < image.width; ++col, in += 4, out += 4) {
            out[0] = static_cast<char>(in[2]);
            out[1] = static_cast<char>(in[1]);
            out[2] = static_cast<char>(in[0]);
            out[3] = static_cast<char>(in[3]);
        }
    }
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (const auto& [col, row] : {std::pair{0, 0}, {image.width, 0}, {0, image.height}, {image.width, image.height}}) {
        // With m = 10, 2, 0, 50, 0, 2, an image of 5 × 4 pixels spans x 10 to 20 and y 50 to 58.
        const double x = image.m[0] + col * image.m[1] + row * image.m[2];
        const double y = image.m[3] + col * image.m[4] + row * image.m[5];
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    const U_BITMAPINFOHEADER header = bitmapinfoheader_set(image.width, image.height, 1, 32, U_BI_RGB,
                                                           static_cast<std::uint32_t>(pixels.size()), 0, 0, 0, 0);
    Malloced<U_BITMAPINFO> info(bitmapinfo_set(header, nullptr));
    const U_RECTL box = Rect(Coord(minX), Coord(minY), Coord(maxX), Coord(maxY));
    Append(U_EMRSTRETCHDIBITS_set(box, point32_set(box.left, box.top),
                                  point32_set(box.right - box.left, box.bottom - box.top), point32_set(0, 0),
                                  point32_set(image.width, image.height), U_DIB_RGB_COLORS, U_SRCCOPY, info.get(),
                                  static_cast<std::uint32_t>(pixels.size()), pixels.data()));
}

std::vector<std::uint8_t> EmfCanvas::Finish() {
    Handles& h = *handles_;
    // The end record goes in first because it counts in both totals, and because adding it may
    // move the buffer; header is taken afterwards.
    Append(U_EMREOF_set(0, nullptr, &h.track));
    // The header learns the totals only now.
    auto* header = reinterpret_cast<U_EMRHEADER*>(h.track.buf);
    header->nBytes = static_cast<std::uint32_t>(h.track.used);
    header->nRecords = h.track.records;
    // peak is the highest slot used so far; the + 1 covers the reserved index 0.
    header->nHandles = static_cast<std::uint16_t>(h.table->peak + 1);
    header->nPalEntries = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(h.track.buf);
    return {bytes, bytes + h.track.used};
}

}  // namespace orvex::engine
