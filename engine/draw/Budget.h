// What one picture may cost, charged where the cost is paid:
//
// - time: the picture must be drawn and encoded within ORVEX_RENDER_TIMEOUT_S
//   of its surface being made; checked between elements, features and
//   display list items, and during raster reads;
// - memory: what its drawing holds until it is encoded (points of paths and
//   symbols, pixels of rasters, texts) at most ORVEX_MAX_DRAWING_BYTES;
// - the rasteriser's work: Cairo's time grows with the pixel rows that the
//   edges of a shape cross (and, when edges cross each other, up to a few
//   microseconds a row), not with the pixels it fills. Each drawn edge costs
//   the rows it crosses within the clip box, a pen adds its width a vertex
//   (joins and caps) and a dash, a symbol its size: at most
//   ORVEX_MAX_DRAWING_ROWS in all;
// - raster reads: the samples (pixels times bands) read, at the overview that
//   GDAL reads, at most ORVEX_MAX_RASTER_SAMPLES;
// - a pen or symbol is at most the picture's diagonal wide.
//
// Charging fails the picture before the drawing is recorded, so nothing
// dear is made of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace orvex::engine {

struct Path;
struct Pen;
struct Brush;
struct Symbol;
struct TextRun;

class Budget {
public:
    using Clock = std::chrono::steady_clock;

    // Bounds from the process's limits; the time runs from now.
    Budget(int width, int height);

    // Fails once the time is up.
    void CheckTime() const {
        if (Clock::now() > deadline_) TimeIsUp();
    }
    // Fails when the drawing would hold more than its bound with `bytes` more
    // than it holds now (they are not charged).
    void CheckBytes(std::size_t bytes) const;
    // Fails, naming `what`, when a pen or symbol of `pixels` is wider than
    // the picture's diagonal.
    void CheckWidth(double pixels, const std::string& what) const;

    // Charges a path about to be recorded.
    void ChargePath(const Path& path, const Brush* brush, const Pen* pen);
    // Charges symbols about to be recorded.
    void ChargeSymbols(std::size_t count, const Symbol& symbol);
    void ChargeText(const TextRun& text);
    // Charges a raster of width × height pixels.
    void ChargeImage(int width, int height);
    // Charges raster samples about to be read, for the layer `id`.
    void ChargeSamples(double samples, const std::string& id);

    // For tests: other bounds, and the time already up.
    void SetBounds(std::size_t bytes, double rows, double samples) {
        maxBytes_ = bytes, maxRows_ = rows, maxSamples_ = samples;
    }
    void EndTime() { deadline_ = Clock::now() - std::chrono::seconds(1); }

    std::size_t Bytes() const { return bytes_; }
    double Rows() const { return rows_; }

private:
    [[noreturn]] void TimeIsUp() const;
    void ChargeBytes(std::size_t bytes);
    void ChargeRows(double rows);

    Clock::time_point deadline_;
    std::size_t timeoutS_;
    double clipRows_;  // rows of the clip box: the picture and its margins
    double diagonal_;
    std::size_t maxBytes_, bytes_ = 0;
    double maxRows_, rows_ = 0;
    double maxSamples_, samples_ = 0;
};

}  // namespace orvex::engine
