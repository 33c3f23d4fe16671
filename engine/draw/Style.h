// A layer's style: an OGR feature style string such as
//   PEN(c:#806040,w:1px);BRUSH(fc:#D8C8B0);LABEL(t:{name},s:8pt,c:#303030,o:#FFFFFF)
// Tools are drawn in this order: BRUSH, each PEN in its order, SYMBOL for
// points, LABEL. Unknown tools and parameters are passed over, as other
// readers of such strings do; a known parameter with a bad value fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/draw/Canvas.h"

namespace orvex::engine {

// A length in one of the style units; a bare number is in ground units
// (map metres), as OGR reads it.
struct Length {
    enum Unit { kGround, kPixel, kPoint, kMillimetre, kCentimetre, kInch };
    double value = 0;
    Unit unit = kPixel;
    // In picture pixels, at dpi and with pixelsPerMetre of the map.
    double Pixels(double dpi, double pixelsPerMetre) const;
};

struct PenTool {
    Rgba color;
    Length width{1, Length::kPixel};
    std::vector<Length> dash;  // on, off, ...
    bool none = false;         // ogr-pen-1: nothing drawn
};

struct BrushTool {
    Rgba color{128, 128, 128, 255};
    bool none = false;  // ogr-brush-1: no fill
};

struct SymbolTool {
    SymbolKind kind = SymbolKind::kCircle;
    bool filled = true;
    Rgba color;
    Length size{8, Length::kPixel};
    std::optional<Rgba> outline;
};

struct LabelTool {
    std::string field;  // the attribute whose text is shown ({name}); empty when text is fixed
    std::string text;   // fixed text (t:"...")
    Length size{10, Length::kPoint};
    Rgba color;
    std::optional<Rgba> halo;
    std::string font = "DejaVu Sans";
    bool bold = false;
};

struct LayerStyle {
    std::optional<BrushTool> brush;
    std::vector<PenTool> pens;
    std::optional<SymbolTool> symbol;
    std::optional<LabelTool> label;
};

// Parses a style string; an empty one gives the default style (a grey
// outline, a light fill, dark dots). Failures say what was not understood.
LayerStyle ParseStyle(const std::string& utf8);

// "#RRGGBB" or "#RRGGBBAA".
std::optional<Rgba> ParseColor(const std::string& text);

}  // namespace orvex::engine
