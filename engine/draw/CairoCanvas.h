// The raster canvas: Cairo drawing, antialiased, into a picture on its
// ground: a colour (white unless told), or transparent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/draw/Canvas.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace orvex::engine {

struct CairoDeleter {
    void operator()(cairo_t* cr) const;
    void operator()(cairo_surface_t* surface) const;
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;

class CairoCanvas : public Canvas {
public:
    // width × height pixels; fails when Cairo cannot make the surface.
    // A transparent ground makes the pixels premultiplied ARGB.
    CairoCanvas(int width, int height, Ground ground = {});
    bool Transparent() const { return transparent_; }

    void DrawPath(const Path& path, const Brush* brush, const Pen* pen) override;
    void DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) override;
    void DrawText(const TextRun& text) override;
    void DrawImage(const Image& image) override;

    // The pixels: rows of `Stride()` bytes, each pixel 32 bits in native
    // order 0x00RRGGBB (0xAARRGGBB, premultiplied, on a transparent ground).
    // Valid while the canvas lives.
    const std::uint8_t* Pixels();
    int Stride() const;
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    int width_, height_;
    bool transparent_;
    CairoSurfacePtr surface_;
    CairoPtr cr_;
};

// Sets the face, weight and size that the canvas draws a text with; the text
// measure (TextMeasure.h) sets the same, so labels are placed by the extents
// they are drawn with.
void SelectFont(cairo_t* cr, const std::string& font, bool bold, double size);

}  // namespace orvex::engine
