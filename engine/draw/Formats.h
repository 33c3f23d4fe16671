// Picture files made from a drawing: BMP (24-bit), JPEG, GIF (256 colours
// of a median-cut palette) through GDAL's drivers from an in-memory raster;
// PNG (24-bit) through libpng; EMF through the metafile canvas.
#pragma once

#include <cstdint>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "engine/draw/DisplayList.h"

namespace orvex::engine {

std::vector<std::uint8_t> Encode(const DisplayList& drawing, int width, int height, int dpiX, int dpiY,
                                 automation::PictureFormat format);

// A palette of at most 256 colours for 0x00RRGGBB pixels (rows of `stride`
// bytes) and each pixel's index into it. Exact when the picture has no more
// colours than that; otherwise by cutting a 15-bit colour histogram where the squared
// error is least (a median cut that keeps small, strong colours).
struct Palette {
    std::vector<std::uint32_t> colors;  // 0x00RRGGBB
    std::vector<std::uint8_t> indices;  // width × height, row by row
};
Palette Quantize(const std::uint8_t* pixels, int width, int height, int stride);

}  // namespace orvex::engine
