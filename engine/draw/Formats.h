// Picture files made from a drawing: BMP (24-bit), JPEG, GIF (256 colours
// of a median-cut palette) through GDAL's drivers from an in-memory raster;
// PNG (24-bit) through libpng; EMF through the metafile canvas.
#pragma once

#include <cstdint>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "engine/draw/Canvas.h"
#include "engine/draw/DisplayList.h"

namespace orvex::engine {

// On a transparent ground PNG has an alpha channel and GIF a transparent
// index; BMP and JPEG are drawn on the ground's colour.
std::vector<std::uint8_t> Encode(const DisplayList& drawing, int width, int height, int dpiX, int dpiY,
                                 automation::PictureFormat format, Ground ground = {});

class CairoCanvas;

// A rectangle of a picture's pixels.
struct Region {
    int left = 0, top = 0, width = 0, height = 0;
};

// A file of the region of a drawn raster canvas, in a raster format (not
// EMF); photo: the drawing holds rasters (PNG then filters its rows).
std::vector<std::uint8_t> EncodeRaster(CairoCanvas& canvas, automation::PictureFormat format, bool photo,
                                       const Region& region);

// A palette of at most 256 colours for 0x00RRGGBB pixels (rows of `stride`
// bytes) and each pixel's index into it. Exact when the picture has no more
// colours than that; otherwise by cutting a 15-bit colour histogram where the squared
// error is least (a median cut that keeps small, strong colours).
// With clear, pixels less than half covered (0xAARRGGBB, straight alpha)
// take the last index of a palette of 256, which is theirs alone.
struct Palette {
    std::vector<std::uint32_t> colors;  // 0x00RRGGBB
    std::vector<std::uint8_t> indices;  // width × height, row by row
    int clearIndex = -1;                // the index of the pixels left out; none without clear
};
Palette Quantize(const std::uint8_t* pixels, int width, int height, int stride, bool clear = false);

}  // namespace orvex::engine
