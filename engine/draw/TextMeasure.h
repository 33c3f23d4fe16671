// The extents of a line of text as the canvases draw it, for the painter and
// the labels to place texts by before anything is drawn.
#pragma once

#include <string>

namespace orvex::engine {

struct TextExtents {
    double width, ascent, descent;  // pixels
};
// The extents of utf8 in the font, bold or not, at size pixels. Any thread
// may call it; each keeps its own bounded cache of extents.
TextExtents MeasureText(const std::string& utf8, const std::string& font, bool bold, double size);

}  // namespace orvex::engine
