// What a picture is drawn with. The painter records its drawing, in picture
// pixels (x right, y down), into a DisplayList; a picture file is made by
// replaying the list into a canvas of its kind: Cairo for the raster formats,
// an EMF writer for the metafile. So every format holds the same shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::engine {

// What a picture is drawn on: a colour (0xRRGGBB), or nothing.
struct Ground {
    bool transparent = false;
    std::uint32_t rgb = 0xFFFFFF;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// Single precision is plenty: the painter clips to a little around the
// picture, so coordinates stay within some thousands of pixels.
struct PointF {
    float x, y;
};

// Rings and lines in one path. Closed rings are filled by a brush with the
// nonzero rule, so an outer ring and its holes must turn opposite ways;
// every ring is stroked by a pen.
struct Path {
    struct Ring {
        std::uint32_t count;
        bool closed;
    };
    std::vector<PointF> points;
    std::vector<Ring> rings;
    bool allClosed = true;

    bool Empty() const { return rings.empty(); }
    void Clear() {
        points.clear();
        rings.clear();
        allClosed = true;
    }
};

struct Pen {
    Rgba color;
    double width = 1;          // pixels
    std::vector<double> dash;  // on, off, ... in pixels; empty for solid
};

struct Brush {
    Rgba color;
};

enum class SymbolKind { kCircle, kSquare, kTriangle, kCross };

struct Symbol {
    SymbolKind kind = SymbolKind::kCircle;
    double size = 8;  // pixels across
    std::optional<Rgba> fill;
    std::optional<Pen> outline;
};

// One line of text centred on (x, y), turned by angle (radians, clockwise
// on the picture). width, ascent and descent are its measured extents.
struct TextRun {
    std::string utf8;
    double x = 0, y = 0, angle = 0;
    double size = 12;  // pixels
    std::string font;
    bool bold = false;
    double width = 0, ascent = 0, descent = 0;
    Rgba color;
    std::optional<Rgba> halo;
    double haloWidth = 0;  // pixels around each glyph
};

// A raster: rows of straight (not premultiplied) RGBA pixels, placed on the
// picture by an affine map from raster pixels (column, row) to picture pixels:
// x = m[0] + col m[1] + row m[2], y = m[3] + col m[4] + row m[5].
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    double m[6] = {0, 1, 0, 0, 0, 1};
};

class Canvas {
public:
    virtual ~Canvas() = default;
    // Fills the closed rings with brush (if any), then strokes every ring
    // with pen (if any).
    virtual void DrawPath(const Path& path, const Brush* brush, const Pen* pen) = 0;
    virtual void DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) = 0;
    virtual void DrawText(const TextRun& text) = 0;
    virtual void DrawImage(const Image& image) = 0;
};

}  // namespace orvex::engine
