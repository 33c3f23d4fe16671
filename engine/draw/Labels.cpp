#include "engine/draw/Labels.h"

#include <cmath>
#include <numbers>

#include "engine/draw/Picture.h"
#include "engine/draw/Style.h"
#include "engine/draw/TextMeasure.h"

namespace orvex::engine {

// Places one label centred at (x, y), turned by angle, unless it would meet
// another label or leave the picture.
void PlaceLabel(Surface& surface, const LabelTool& tool, std::string text, double x, double y, double angle) {
    const View& view = surface.view;
    const double size = tool.size.Pixels(view.Dpi(), view.PixelsPerMetre());
    if (size < 4 || size > 200) return;  // unreadable, or larger than any label should be
    const TextExtents extents = MeasureText(text, tool.font, tool.bold, size);
    const double pad = tool.halo ? 2 : 1;
    const double halfW = extents.width / 2 + pad, halfH = (extents.ascent + extents.descent) / 2 + pad;
    const double c = std::abs(std::cos(angle)), s = std::abs(std::sin(angle));
    const double boxW = halfW * c + halfH * s, boxH = halfW * s + halfH * c;
    if (!surface.labels.Take(x - boxW, y - boxH, x + boxW, y + boxH)) return;
    TextRun run;
    run.utf8 = std::move(text);
    run.x = x;
    run.y = y;
    run.angle = angle;
    run.size = size;
    run.font = tool.font;
    run.bold = tool.bold;
    run.width = extents.width;
    run.ascent = extents.ascent;
    run.descent = extents.descent;
    run.color = tool.color;
    run.halo = tool.halo;
    run.haloWidth = std::max(1.0, size / 8);
    surface.drawing.DrawLabel(std::move(run));
}

// A label along the middle of a line that is long enough to carry it.
void LabelLine(Surface& surface, const LabelTool& tool, const std::string& text, const PointF* points,
               std::uint32_t n) {
    double length = 0;
    for (std::uint32_t i = 1; i < n; ++i)
        length += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    const double size = tool.size.Pixels(surface.view.Dpi(), surface.view.PixelsPerMetre());
    // A cheap bound first: no glyph is narrower than a third of the size.
    if (length < static_cast<double>(text.size()) * size / 3) return;
    const TextExtents extents = MeasureText(text, tool.font, tool.bold, size);
    if (length < extents.width + 2 * size) return;
    double half = length / 2;
    for (std::uint32_t i = 1; i < n; ++i) {
        const PointF a = points[i - 1], b = points[i];
        const double step = std::hypot(b.x - a.x, b.y - a.y);
        if (step >= half && step > 0) {
            double angle = std::atan2(b.y - a.y, b.x - a.x);
            // Keep the text upright.
            if (angle > std::numbers::pi / 2) angle -= std::numbers::pi;
            if (angle < -std::numbers::pi / 2) angle += std::numbers::pi;
            const double t = half / step;
            PlaceLabel(surface, tool, text, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, angle);
            return;
        }
        half -= step;
    }
}

}  // namespace orvex::engine
