// Labels: placed where they meet no other label and stay inside the picture.
#pragma once

#include <cstdint>
#include <string>

#include "engine/draw/Canvas.h"

namespace orvex::engine {

class Surface;
struct LabelTool;

// Places one label centred at (x, y), turned by angle (radians, clockwise),
// unless it would meet another label or leave the picture.
void PlaceLabel(Surface& surface, const LabelTool& tool, std::string text, double x, double y, double angle);
// A label along the middle of a line of n points, when the line is long
// enough to carry it; turned to stay upright.
void LabelLine(Surface& surface, const LabelTool& tool, const std::string& text, const PointF* points, std::uint32_t n);

}  // namespace orvex::engine
