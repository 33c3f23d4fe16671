/*
 * Keeps running totals of the bytes, pixel rows and raster samples a picture has used, and fails
 * it when a new charge would pass a bound. The Charge methods for drawn items first look at the
 * clock, then turn the item into bytes and an estimate of rows, and pass both to ChargeBytes and
 * ChargeRows. Totals only grow, so the cost of a shape depends on its own geometry but its
 * acceptance on what was charged before.
 */
#include "engine/draw/Budget.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/Limits.h"
#include "engine/data/Boundary.h"
#include "engine/draw/Canvas.h"
#include "engine/draw/PixelPath.h"

namespace orvex::engine {
namespace {

std::string Whole(double v) {
    return std::to_string(static_cast<long long>(std::llround(v)));
}

}  // namespace

// A 300 by 400 picture gets a diagonal of 500; the margin counts twice in clipRows_, above and
// below.
Budget::Budget(int width, int height)
    : deadline_(Clock::now() + std::chrono::seconds(Limits().renderTimeoutS)),
      timeoutS_(Limits().renderTimeoutS),
      clipRows_(height + 2.0 * kClipMargin),
      diagonal_(std::hypot(static_cast<double>(width), static_cast<double>(height))),
      maxBytes_(Limits().drawingBytes),
      maxRows_(static_cast<double>(Limits().drawingRows)),
      maxSamples_(static_cast<double>(Limits().rasterSamples)) {}

void Budget::TimeIsUp() const {
    Fail("The picture was not drawn in " + std::to_string(timeoutS_) + " s (ORVEX_RENDER_TIMEOUT_S)");
}

void Budget::CheckBytes(std::size_t bytes) const {
    // Comparing with what is left avoids a sum that could wrap. The min makes the remainder 0, not
    // a huge unsigned number, when bytes_ is already past a bound lowered by SetBounds.
    if (bytes > maxBytes_ - std::min(bytes_, maxBytes_))
        Fail("The picture's drawing would hold more than " + std::to_string(maxBytes_) +
             " bytes (ORVEX_MAX_DRAWING_BYTES)");
}

void Budget::CheckWidth(double pixels, const std::string& what) const {
    if (pixels > diagonal_)
        Fail(what + " is " + Whole(pixels) + " pixels, wider than the picture's diagonal (" + Whole(diagonal_) +
             " pixels)");
}

void Budget::ChargeBytes(std::size_t bytes) {
    CheckBytes(bytes);
    bytes_ += bytes;
}

void Budget::ChargeRows(double rows) {
    // Written as a negated <= so that a NaN estimate fails too, rather than slipping through and
    // spoiling the total.
    if (!(rows <= maxRows_ - rows_))
        Fail("The picture's shapes would cross more than " + Whole(maxRows_) +
             " pixel rows in all (ORVEX_MAX_DRAWING_ROWS)");
    rows_ += rows;
}

void Budget::ChargePath(const Path& path, const Brush* brush, const Pen* pen) {
    CheckTime();
    if (path.Empty() || (brush == nullptr && pen == nullptr)) return;
    ChargeBytes(sizeof(Path) + path.points.size() * sizeof(PointF) + path.rings.size() * sizeof(Path::Ring));
    // A filled edge crosses its rows once; a stroked one is two edges of the
    // pen's outline, and each vertex adds a join (or cap) as high as the pen
    // is wide. A dash adds two caps.
    const double width = pen != nullptr ? std::min(std::max(pen->width, 1.0), clipRows_) : 0;
    const double period = pen != nullptr ? std::accumulate(pen->dash.begin(), pen->dash.end(), 0.0) : 0;
    double rows = 0;
    const PointF* p = path.points.data();
    for (const Path::Ring& ring : path.rings) {
        const bool filled = brush != nullptr && ring.closed;
        // An open ring of n points has n - 1 segments; the comparison subtracts 0 for an empty
        // ring, so the unsigned count cannot wrap.
        const std::uint32_t segments = ring.closed ? ring.count : ring.count - (ring.count > 0);
        double crossed = 0, length = 0;
        for (std::uint32_t i = 0; i < segments; ++i) {
            const PointF& a = p[i];
            const PointF& b = p[(i + 1) % ring.count];
            // The extra row gives a level edge a cost.
            crossed += std::min(static_cast<double>(std::abs(b.y - a.y)), clipRows_) + 1;
            if (period > 0) length += std::hypot(b.x - a.x, b.y - a.y);
        }
        if (filled) rows += crossed;
        if (pen != nullptr) {
            // An open line of two points falling 10 rows under a pen 3 wide has crossed = 11, so
            // it adds 22 + 3 * 2 * 3 = 40 rows.
            rows += 2 * crossed + (ring.count + 1.0) * 2 * width;
            if (period > 0) rows += length / period * (pen->dash.size() / 2.0) * 2 * width;
        }
        // Rings share one point array, so this must run for unfilled and empty rings alike.
        p += ring.count;
    }
    ChargeRows(rows);
}

void Budget::ChargeSymbols(std::size_t count, const Symbol& symbol) {
    CheckTime();
    if (count == 0) return;
    ChargeBytes(sizeof(Symbol) + count * sizeof(PointF));
    const double size = std::min(std::max(symbol.size, 1.0), clipRows_);
    double each = 2 * size + 1;
    // Size 8 costs 17 rows plain, and 35 with an outline 1 wide.
    if (symbol.outline) each += 2 * (size + std::min(std::max(symbol.outline->width, 1.0), clipRows_));
    ChargeRows(static_cast<double>(count) * each);
}

void Budget::ChargeText(const TextRun& text) {
    CheckTime();
    ChargeBytes(sizeof(TextRun) + text.utf8.size() + text.font.size());
    // Each glyph's outline crosses its height twice; a halo strokes it again.
    const double height = std::min(text.size + 2 * text.haloWidth, clipRows_);
    // Counts UTF-8 bytes, so a character of several bytes is charged several times.
    ChargeRows(static_cast<double>(text.utf8.size()) * 2 * height * (text.halo ? 2 : 1));
}

void Budget::ChargeImage(int width, int height) {
    CheckTime();
    // Widened before multiplying, as the product could overflow int.
    ChargeBytes(sizeof(Image) + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    ChargeRows(2 * clipRows_);
}

void Budget::ChargeSamples(double samples, const std::string& id) {
    CheckTime();
    if (!(samples <= maxSamples_ - samples_))
        Fail("Raster layer \"" + id + "\": this view would read " + Whole(samples) +
             " samples of the raster, more than " + Whole(maxSamples_ - samples_) +
             " (ORVEX_MAX_RASTER_SAMPLES); overviews of the raster (gdaladdo) make such views cheap");
    samples_ += samples;
}

}  // namespace orvex::engine
