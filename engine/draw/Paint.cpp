#include "engine/draw/Paint.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <string_view>
#include <unordered_set>

#include "core/Xml.h"
#include "engine/data/Boundary.h"
#include "engine/data/Features.h"
#include "engine/data/Geometry.h"
#include "engine/data/Reprojection.h"
#include "engine/data/Session.h"
#include "engine/draw/Labels.h"
#include "engine/draw/Picture.h"
#include "engine/draw/PixelPath.h"
#include "engine/draw/RasterLayer.h"
#include "engine/draw/Style.h"
#include "engine/draw/TextMeasure.h"

namespace orvex::engine {
namespace {

// ---- vector layers ----------------------------------------------------------

// Where a feature's label may go, gathered while its geometry is added.
struct Anchor {
    enum Kind { kNone, kPoint, kArea, kLine } kind = kNone;
    PointF point{};
    Clip box{};                  // the largest area's pixel box
    double boxArea = -1;         // its size
    std::size_t pointStart = 0;  // the longest line: its first point and count
    std::uint32_t count = 0;
    double lineLength = -1;
};

// The geometries of a layer's features into one path (areas and lines) and
// a list of symbol points.
class FeatureReader {
public:
    // move: from the layer's coordinate system into the view's; null when
    // they are the same.
    FeatureReader(const View& view, Path& path, std::vector<PointF>& dots, std::vector<PointF>& symbols,
                  const Reprojection::Local* move = nullptr)
        : view_(view), builder_(view, path, dots), path_(path), symbols_(symbols), move_(move) {}

    // A feature's geometry, read where it lies.
    void Add(const Features::Feature& feature, Anchor& anchor) {
        Visitor visitor{*this, anchor};
        feature.Visit(visitor);
    }

private:
    struct Visitor {
        FeatureReader& reader;
        Anchor& anchor;
        void Point(double x, double y) { reader.AddPoint(x, y, anchor); }
        void Line(const auto& line) { reader.AddLine(line, anchor); }
        void Polygon(const auto& rings) { reader.AddPolygon(rings, anchor); }
    };

    void AddPoint(double easting, double northing, Anchor& anchor) {
        // A point with no place in the view's system is not drawn.
        if (move_ != nullptr && !move_->Forward(1, &easting, &northing)) return;
        const PointF at = view_.ToPixel(northing, easting);
        if (!builder_.ClipBox().Contains(at)) return;
        // One symbol in a pixel is enough; the label still has its go.
        if (builder_.TakeDot(at)) symbols_.push_back(at);
        if (anchor.kind == Anchor::kNone) {
            anchor.kind = Anchor::kPoint;
            anchor.point = at;
        }
    }

    // rings: a range of curves, the outer ring first.
    template <typename Rings>
    void AddPolygon(const Rings& rings, Anchor& anchor) {
        bool outer = true;
        for (const auto& ring : rings) {
            const int added = AddCurve(ring, true, outer ? Turn::kOuter : Turn::kHole);
            if (outer && added > 0) {
                const Clip& box = builder_.LastBox();
                const double area = static_cast<double>(box.maxX - box.minX) * (box.maxY - box.minY);
                if (area > anchor.boxArea) {
                    anchor.kind = Anchor::kArea;
                    anchor.box = box;
                    anchor.boxArea = area;
                }
            }
            outer = false;
        }
    }

    template <typename Curve>
    int AddCurve(const Curve& curve, bool closed, Turn turn) {
        if (move_ != nullptr) {
            // Moved all at once; a curve with a point that has no place in
            // the view's system is not drawn.
            const std::uint32_t count = curve.Count();
            eastings_.resize(count);
            northings_.resize(count);
            for (std::uint32_t i = 0; i < count; ++i) eastings_[i] = curve.X(i), northings_[i] = curve.Y(i);
            if (!move_->Forward(count, eastings_.data(), northings_.data())) return 0;
            return builder_.Add(
                static_cast<int>(count),
                [this](int i, double& x, double& y) {
                    x = northings_[static_cast<std::size_t>(i)];
                    y = eastings_[static_cast<std::size_t>(i)];
                },
                closed, turn);
        }
        return builder_.Add(
            static_cast<int>(curve.Count()),
            [&curve](int i, double& x, double& y) {
                x = curve.Y(static_cast<std::uint32_t>(i));
                y = curve.X(static_cast<std::uint32_t>(i));
            },
            closed, turn);
    }

    template <typename Curve>
    void AddLine(const Curve& line, Anchor& anchor) {
        const std::size_t ringsBefore = path_.rings.size();
        std::size_t start = path_.points.size();
        AddCurve(line, false, Turn::kAny);
        for (std::size_t r = ringsBefore; r < path_.rings.size(); ++r) {
            const std::uint32_t count = path_.rings[r].count;
            double length = 0;
            for (std::uint32_t i = 1; i < count; ++i)
                length += std::hypot(path_.points[start + i].x - path_.points[start + i - 1].x,
                                     path_.points[start + i].y - path_.points[start + i - 1].y);
            if (length > anchor.lineLength) {
                anchor.kind = Anchor::kLine;
                anchor.lineLength = length;
                anchor.pointStart = start;
                anchor.count = count;
            }
            start += count;
        }
    }

    const View& view_;
    PathBuilder builder_;
    Path& path_;
    std::vector<PointF>& symbols_;
    const Reprojection::Local* move_;
    std::vector<double> eastings_, northings_;  // a curve being moved
};

void Label(Surface& surface, const LabelTool& tool, std::string text, const Anchor& anchor, const Path& path,
           double symbolSize, double ppm) {
    if (text.empty()) return;
    switch (anchor.kind) {
        case Anchor::kNone:
            return;
        case Anchor::kPoint: {
            // Beside the symbol, to its right.
            const double size = tool.size.Pixels(surface.view.Dpi(), ppm);
            if (size < 4) return;
            const TextExtents extents = MeasureText(text, tool.font, tool.bold, size);
            PlaceLabel(surface, tool, std::move(text), anchor.point.x + symbolSize / 2 + 3 + extents.width / 2,
                       anchor.point.y, 0);
            return;
        }
        case Anchor::kArea: {
            // In the middle of the area, when the area is large enough to hold it.
            const double size = tool.size.Pixels(surface.view.Dpi(), ppm);
            const double w = anchor.box.maxX - anchor.box.minX, h = anchor.box.maxY - anchor.box.minY;
            if (h < size * 1.2 || w < static_cast<double>(text.size()) * size / 3) return;
            if (MeasureText(text, tool.font, tool.bold, size).width > w) return;
            PlaceLabel(surface, tool, std::move(text), (anchor.box.minX + anchor.box.maxX) / 2,
                       (anchor.box.minY + anchor.box.maxY) / 2, 0);
            return;
        }
        case Anchor::kLine:
            LabelLine(surface, tool, text, path.points.data() + anchor.pointStart, anchor.count);
            return;
    }
}

// How far, in pixels, a point moved into the view's system through a grid
// may lie from where PROJ puts it.
constexpr double kGridTolerance = 0.05;

// The layer's style, parsed; a bad one fails naming the layer.
LayerStyle StyleOf(const LayerEntry& layer) {
    try {
        return ParseStyle(layer.style);
    } catch (const std::exception& e) {
        Fail("Layer \"" + layer.id + "\": " + e.what());
    }
}

// A layer's shapes (a path of areas and lines, pixels of features smaller
// than one, symbol points) drawn with its style: the brush and the first pen
// together, each further pen over them, then the symbols.
void DrawStyled(Surface& surface, const LayerStyle& style, const std::string& layerId, double dpi, double ppm,
                std::shared_ptr<Path> path, const std::vector<PointF>& dots, const std::vector<PointF>& symbols) {
    std::optional<Brush> brush;
    if (style.brush && !style.brush->none) brush = Brush{style.brush->color};
    std::vector<Pen> pens;
    for (const PenTool& tool : style.pens) {
        if (tool.none) continue;
        Pen pen{tool.color, tool.width.Pixels(dpi, ppm), {}};
        surface.budget.CheckWidth(pen.width, "Layer \"" + layerId + "\": PEN width");
        for (const Length& d : tool.dash) pen.dash.push_back(std::max(0.5, d.Pixels(dpi, ppm)));
        pens.push_back(std::move(pen));
    }
    if (!path->Empty()) {
        std::shared_ptr<const Path> shared = std::move(path);
        if (brush || !pens.empty())
            surface.drawing.DrawPath(shared, brush ? &*brush : nullptr, pens.empty() ? nullptr : &pens[0]);
        for (std::size_t i = 1; i < pens.size(); ++i) surface.drawing.DrawPath(shared, nullptr, &pens[i]);
    }
    // Features smaller than a pixel: a pixel each, in the colour of their outline.
    if (!dots.empty() && (brush || !pens.empty()))
        surface.drawing.DrawSymbols(
            dots, Symbol{SymbolKind::kSquare, 1, pens.empty() ? brush->color : pens.front().color, {}});
    if (!symbols.empty()) {
        Symbol symbol;
        const SymbolTool tool = style.symbol.value_or(SymbolTool{});
        symbol.kind = tool.kind;
        symbol.size = tool.size.Pixels(dpi, ppm);
        surface.budget.CheckWidth(symbol.size, "Layer \"" + layerId + "\": SYMBOL size");
        if (tool.filled)
            symbol.fill = tool.color;
        else
            symbol.outline = Pen{tool.color, std::max(1.0, symbol.size / 6), {}};
        if (tool.outline) symbol.outline = Pen{*tool.outline, std::max(1.0, symbol.size / 8), {}};
        surface.drawing.DrawSymbols(symbols, symbol);
    }
}

void DrawVectorLayer(Session& session, const LayerEntry& layer, Surface& surface) {
    const LayerStyle style = StyleOf(layer);
    const View& view = surface.view;
    // A view in another coordinate system: the layer's features are moved
    // into it, and sizes in metres keep their length on the ground.
    const std::shared_ptr<const Reprojection> move =
        view.Crs().empty() ? nullptr : session.ToCrs(&layer, view.Crs());
    const double ppm = view.PixelsPerMetre() *
                       (move ? move->TargetUnitsPerSourceUnit(view.CenterY(), view.CenterX()) : 1.0);
    const double dpi = view.Dpi();

    // Only the label's field is read with the geometry.
    const bool labelField = style.label && !style.label->field.empty();
    Features features(session, layer, labelField ? std::vector{style.label->field} : std::vector<std::string>{});
    if (features.Lacking() != nullptr)
        Fail("Layer \"" + layer.id + "\": LABEL names the field \"" + style.label->field + "\", which it lacks");

    // The map box that the picture shows, with room for the widest pen.
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    view.MapExtent(minX, minY, maxX, maxY);
    const double margin = kClipMargin / view.FewestPixelsPerMetre();
    Envelope box{minY - margin, maxY + margin, minX - margin, maxX + margin};  // easting, northing
    if (move) {
        // The box in the layer's system; where the view reaches past the
        // area that the layer's system covers, the layer's whole extent.
        Envelope own;
        if (move->BackwardBox(box, own)) {
            box = own;
        } else {
            const std::optional<Envelope> all = features.LayerExtent();
            if (!all) return;
            box = *all;
        }
    }

    // Layers in one system share the grid that moves their points.
    std::shared_ptr<const Reprojection::Local> local;
    if (move) {
        for (const auto& [exact, kept] : surface.movers)
            if (exact == move.get()) local = kept;
        if (!local) {
            local = std::make_shared<const Reprojection::Local>(move, box, kGridTolerance / view.FewestPixelsPerMetre());
            surface.movers.emplace_back(move.get(), local);
        }
    }

    auto path = std::make_shared<Path>();
    std::vector<PointF> dots, symbols;
    FeatureReader reader(view, *path, dots, symbols, local.get());
    const double symbolSize = style.symbol ? style.symbol->size.Pixels(dpi, ppm) : 6;
    // Each feature read is charged; each one with a geometry has it drawn,
    // then its label.
    features.Read(box);
    while (const Features::Feature* feature = features.Next()) {
        surface.budget.CheckTime();
        surface.budget.CheckBytes(path->points.size() * sizeof(PointF) + path->rings.size() * sizeof(Path::Ring) +
                                  (dots.size() + symbols.size()) * sizeof(PointF));
        if (!feature->HasGeometry()) continue;
        Anchor anchor;
        reader.Add(*feature, anchor);
        if (style.label)
            Label(surface, *style.label, labelField ? std::string(feature->Field(0)) : style.label->text, anchor,
                  *path, symbolSize, ppm);
    }

    DrawStyled(surface, style, layer.id, dpi, ppm, std::move(path), dots, symbols);
}

// ---- contours ---------------------------------------------------------------

[[noreturn]] void BadAttribute(const XmlNode& node, const char* name, const std::string& why) {
    Fail("Paint: <" + In(node.Name()) + "> " + (node.HasAttr(name) ? "attribute \"" : "lacks the attribute \"") + name +
         "\"" + (node.HasAttr(name) ? " " + why : ""));
}

std::string RequiredAttr(const XmlNode& node, const char* name) {
    for (const XmlAttribute& a : node.Attributes())
        if (a.Name() == name) return a.Text();
    BadAttribute(node, name, "");
}

double NumberAttr(const XmlNode& node, const char* name) {
    const std::string text = RequiredAttr(node, name);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        BadAttribute(node, name, "\"" + In(text) + "\" is not a number");
    return value;
}

Rgba ColorAttr(const XmlNode& node) {
    const std::string text = RequiredAttr(node, "color");
    const auto color = ParseColor(text);
    if (!color) BadAttribute(node, "color", "\"" + In(text) + "\" is not a colour #RRGGBB");
    return *color;
}

// One of the words the attribute may hold; the index of the word.
int ChoiceAttr(const XmlNode& node, const char* name, std::initializer_list<const char*> words) {
    const std::string text = RequiredAttr(node, name);
    int i = 0;
    std::string list;
    for (const char* word : words) {
        if (text == word) return i;
        list += (i++ ? "|" : "") + std::string(word);
    }
    BadAttribute(node, name, "\"" + In(text) + "\" is not one of " + list);
}

// A contour's path, and its parts smaller than a pixel as dots in the pen's
// colour (else the brush's).
void DrawContourPath(Surface& surface, std::shared_ptr<const Path> path, const std::vector<PointF>& dots,
                     const Brush* brush, const Pen* pen) {
    surface.drawing.DrawPath(std::move(path), brush, pen);
    if (!dots.empty() && (pen != nullptr || brush != nullptr))
        surface.drawing.DrawSymbols(dots, Symbol{SymbolKind::kSquare, 1, pen ? pen->color : brush->color, {}});
}

void DrawContour(const XmlNode& contour, Surface& surface) {
    const View& view = surface.view;
    std::optional<Pen> pen = Pen{{0, 0, 0, 255}, view.MmToPixels(0.25), {}};
    std::optional<Brush> brush;
    Path path;
    std::vector<PointF> dots;
    PathBuilder builder(view, path, dots);
    std::vector<double> xs, ys;
    for (const auto& child : contour.Children()) {
        if (!child->IsElement()) continue;
        const XmlNode& node = *child;
        const std::string_view name = node.Name();
        if (name == "pen") {
            const int style = ChoiceAttr(node, "style", {"solid", "dash", "none"});
            if (style == 2) {
                pen.reset();
                continue;
            }
            const double width = NumberAttr(node, "width");
            if (width < 0 || width > 100) BadAttribute(node, "width", "must be 0..100 millimetres");
            pen = Pen{ColorAttr(node), view.MmToPixels(width), {}};
            surface.budget.CheckWidth(pen->width, "Paint: <pen> width " + In(RequiredAttr(node, "width")) + " mm");
            if (style == 1) pen->dash = {std::max(1.0, pen->width * 4), std::max(1.0, pen->width * 2)};
        } else if (name == "brush") {
            if (ChoiceAttr(node, "style", {"none", "solid"}) == 0)
                brush.reset();
            else
                brush = Brush{ColorAttr(node)};
        } else if (name == "polygon") {
            surface.budget.CheckTime();
            const bool closed = ChoiceAttr(node, "closed", {"yes", "no"}) == 0;
            xs.clear();
            ys.clear();
            for (const auto& p : node.Children()) {
                if (!p->IsElement()) continue;
                if (p->Name() != "point") Fail("Paint: unknown element <" + In(p->Name()) + "> in <polygon>");
                if (!p->Children().empty()) Fail("Paint: <point> holds other elements");
                xs.push_back(NumberAttr(*p, "x"));
                ys.push_back(NumberAttr(*p, "y"));
                if (p->HasAttr("convexity")) NumberAttr(*p, "convexity");
            }
            builder.Add(
                static_cast<int>(xs.size()),
                [&](int i, double& x, double& y) {
                    x = xs[static_cast<std::size_t>(i)];
                    y = ys[static_cast<std::size_t>(i)];
                },
                closed, Turn::kAny);
        } else {
            Fail("Paint: unknown element <" + In(name) + "> in <contour>");
        }
    }
    DrawContourPath(surface, std::make_shared<const Path>(std::move(path)), dots, brush ? &*brush : nullptr,
                    pen ? &*pen : nullptr);
}

// ---- the paint text ---------------------------------------------------------

// One paint text's drawing: each layer is drawn once, at its first place.
struct PaintRun {
    Session& session;
    Surface& surface;
    std::unordered_set<const LayerEntry*> drawn;
};

// A sample of a layer's style that fills the picture, for a map's legend:
// a point layer's symbol in the middle, a line layer's pens along a line
// across, an area layer's brush and pens on a box inset by a few pixels; a
// raster layer draws nothing.
void DrawLegend(const LayerEntry& layer, Surface& surface) {
    if (layer.ogr == nullptr) return;
    const LayerStyle style = StyleOf(layer);
    const View& view = surface.view;
    const float w = static_cast<float>(view.Width()), h = static_cast<float>(view.Height());
    const DeclaredShape shape = ShapeOf(layer);
    auto path = std::make_shared<Path>();
    std::vector<PointF> symbols;
    if (shape == DeclaredShape::kPoints) {
        symbols.push_back({w / 2, h / 2});
    } else if (shape == DeclaredShape::kLines) {
        path->points = {{1, h * 0.7f}, {w * 0.4f, h * 0.3f}, {w * 0.6f, h * 0.7f}, {w - 1, h * 0.3f}};
        path->rings.push_back({4, false});
        path->allClosed = false;
    } else {
        const float inset = std::min({2.0f, w / 4, h / 4});
        path->points = {{inset, inset}, {w - inset, inset}, {w - inset, h - inset}, {inset, h - inset}};
        path->rings.push_back({4, true});
    }
    // Sizes in map metres are drawn at the picture's own scale.
    DrawStyled(surface, style, layer.id, view.Dpi(), view.PixelsPerMetre(), std::move(path), {}, symbols);
}

void DrawElement(PaintRun& run, const XmlNode& element, int nesting) {
    Surface& surface = run.surface;
    surface.budget.CheckTime();
    const std::string_view name = element.Name();
    if (name == "paint") {
        if (nesting >= kMaxPaintNesting)
            Fail("Paint: <paint> elements nested deeper than " + std::to_string(kMaxPaintNesting));
        for (const auto& child : element.Children())
            if (child->IsElement()) DrawElement(run, *child, nesting + 1);
    } else if (name == "layer") {
        const std::string id = In(RequiredAttr(element, "oid"));
        const LayerEntry* layer = run.session.FindLayer(id);
        if (layer == nullptr) Fail("Paint: <layer oid=\"" + id + "\">: there is no such layer");
        // A layer named again is drawn once, at its first place: each drawing
        // would cost its time and memory again.
        if (!run.drawn.insert(layer).second) return;
        if (layer->ogr == nullptr)
            DrawRaster(run.session, *layer, surface);
        else
            DrawVectorLayer(run.session, *layer, surface);
    } else if (name == "legend") {
        const std::string id = In(RequiredAttr(element, "oid"));
        const LayerEntry* layer = run.session.FindLayer(id);
        if (layer == nullptr) Fail("Paint: <legend oid=\"" + id + "\">: there is no such layer");
        DrawLegend(*layer, surface);
    } else if (name == "contour") {
        DrawContour(element, surface);
    } else {
        Fail("Paint: unknown element <" + In(name) + ">");
    }
}

}  // namespace

void PaintOutline(Surface& surface, std::span<const automation::Ptr<Part>> parts,
                  std::span<const automation::OutlinePen> pens, const Reprojection* move) {
    const View& view = surface.view;
    auto path = std::make_shared<Path>();
    std::vector<PointF> dots;
    PathBuilder builder(view, *path, dots);
    std::vector<double> eastings, northings;  // a part moved into the view's system
    for (const automation::Ptr<Part>& part : parts) {
        surface.budget.CheckTime();
        const std::vector<Part::Vertex>& vertices = part->Vertices();
        for (const Part::Vertex& v : vertices)
            if (!std::isfinite(v.x) || !std::isfinite(v.y)) Fail("Outline: a vertex is not a finite number");
        if (move != nullptr) {
            eastings.resize(vertices.size());
            northings.resize(vertices.size());
            for (std::size_t i = 0; i < vertices.size(); ++i) eastings[i] = vertices[i].y, northings[i] = vertices[i].x;
            if (!move->Forward(vertices.size(), eastings.data(), northings.data())) continue;
        }
        builder.Add(
            static_cast<int>(vertices.size()),
            [&](int i, double& x, double& y) {
                const auto at = static_cast<std::size_t>(i);
                x = move != nullptr ? northings[at] : vertices[at].x;
                y = move != nullptr ? eastings[at] : vertices[at].y;
            },
            part->IsClosed(), Turn::kAny);
    }
    const std::shared_ptr<const Path> shared = std::move(path);
    for (const automation::OutlinePen& tool : pens) {
        if (!(tool.widthMm >= 0 && tool.widthMm <= 100)) Fail("Outline: the pen width must be 0..100 millimetres");
        const Pen pen{{static_cast<std::uint8_t>(tool.rgb >> 16), static_cast<std::uint8_t>(tool.rgb >> 8),
                       static_cast<std::uint8_t>(tool.rgb), 255},
                      view.MmToPixels(tool.widthMm),
                      {}};
        surface.budget.CheckWidth(pen.width, "Outline: a pen");
        DrawContourPath(surface, shared, dots, nullptr, &pen);
    }
}

void PaintXml(Session& session, Surface& surface, const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    XmlDocument document;
    try {
        // The text is a sequence of elements: one wrapper makes it a document.
        document.Parse("<paint>" + text + "</paint>");
    } catch (const std::exception& e) {
        Fail("Paint: " + In(e.what()));
    }
    // The wrapper is ours: the text's own elements start at the top level.
    PaintRun run{session, surface, {}};
    for (const auto& child : document.DocumentElement()->Children())
        if (child->IsElement()) DrawElement(run, *child, 0);
}

}  // namespace orvex::engine
