/*
 * Turns a paint text, a sequence of XML elements, into calls on a surface's drawing: nested groups
 * are walked in document order, and a layer or a contour is drawn where it stands. Geometry goes
 * through one builder per layer or contour, which projects vertices to pixels, thins them, clips
 * them and appends them to a single path, while shapes within a pixel become dots. For vector
 * layers an anchor is gathered per feature during reading, so that its label is placed before the
 * next feature is read. The path, the dots and the point symbols are drawn after that loop, in
 * this order. Bad input ends the painting through Fail with a message naming the element or layer.
 */
#include "Paint.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "Boundary.h"
#include "CairoCanvas.h"
#include "Geometry.h"
#include "Picture.h"
#include "Session.h"
#include "Style.h"
#include "Xml.h"

namespace orvex::engine {
namespace {

// Drawing reaches this far past the picture's edges, in pixels, so that
// clipped outlines never show their cut.
constexpr float kClipMargin = 64;
// Vertices closer than this to the last kept one are dropped.
constexpr float kMinStep2 = 0.25f;  // (0.5 px)^2

// Serves both as the clipping box and as a plain pixel box of a shape. All four bounds are
// inclusive, so a point exactly on an edge counts as inside.
struct Clip {
    float minX, minY, maxX, maxY;
    bool Contains(const PointF& p) const { return p.x >= minX && p.x <= maxX && p.y >= minY && p.y <= maxY; }
};

// ---- rings in picture pixels -------------------------------------------------

// Clips a closed ring to the box (Sutherland-Hodgman, one edge at a time).
std::vector<PointF> ClipRing(std::vector<PointF> ring, const Clip& clip) {
    std::vector<PointF> out;
    // One pass keeps the part of the ring on one side of one edge. With the ring (0,0) (10,0)
    // (10,10) (0,10) and the test x <= 5, the first edge gives (0,0) and the crossing (5,0), the
    // second nothing, the third the crossing (5,10), the fourth (0,10).
    auto pass = [&](auto inside, auto cross) {
        out.clear();
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const PointF& a = ring[i];
            // The modulo joins the last vertex to the first, so the ring must come without a
            // repeated closing vertex.
            const PointF& b = ring[(i + 1) % ring.size()];
            const bool ina = inside(a), inb = inside(b);
            if (ina) out.push_back(a);
            if (ina != inb) out.push_back(cross(a, b));
        }
        // The result becomes the input of the next pass, and the old input's memory is reused as
        // the next output buffer.
        ring.swap(out);
    };
    // The crossing is asked for only when a and b lie on different sides of the edge, so b.x - a.x
    // cannot be zero here. The clipped coordinate is set to the edge itself rather than computed,
    // which leaves no rounding error for later tests.
    auto atX = [](float x) {
        return [x](const PointF& a, const PointF& b) {
            return PointF{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)};
        };
    };
    auto atY = [](float y) {
        return [y](const PointF& a, const PointF& b) {
            return PointF{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y};
        };
    };
    pass([&](const PointF& p) { return p.x >= clip.minX; }, atX(clip.minX));
    if (!ring.empty()) pass([&](const PointF& p) { return p.x <= clip.maxX; }, atX(clip.maxX));
    if (!ring.empty()) pass([&](const PointF& p) { return p.y >= clip.minY; }, atY(clip.minY));
    if (!ring.empty()) pass([&](const PointF& p) { return p.y <= clip.maxY; }, atY(clip.maxY));
    return ring;
}

// Clips a line to the box (Liang-Barsky per segment); the parts inside go to
// `pieces`.
void ClipLine(const std::vector<PointF>& line, const Clip& clip, std::vector<std::vector<PointF>>& pieces) {
    // The piece being built. While it is not empty, the previous segment ended inside the box and
    // its end is the last point held.
    std::vector<PointF> current;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const PointF a = line[i], b = line[i + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        double t0 = 0, t1 = 1;
        // For box edge k, the point at t along the segment is inside when p[k] * t <= q[k]; the
        // order is left, right, top, bottom in terms of minX, maxX, minY, maxY. From (-100,0) to
        // (100,0) with minX = -64, p[0] = -200 and q[0] = -36, so t = 0.18 and the visible part
        // starts at x = -100 + 0.18 * 200 = -64.
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {a.x - clip.minX, clip.maxX - a.x, a.y - clip.minY, clip.maxY - a.y};
        bool visible = true;
        for (int k = 0; k < 4 && visible; ++k) {
            // The segment runs parallel to this edge, so there is no crossing to divide for: it is
            // either wholly on the inner side or wholly out.
            if (p[k] == 0) {
                if (q[k] < 0) visible = false;
            } else {
                const double t = q[k] / p[k];
                // A negative p means the segment enters across this edge and can only raise t0; a
                // positive one means it leaves and can only lower t1. Once t0 passes t1 nothing is
                // left inside.
                if (p[k] < 0)
                    t0 = std::max(t0, t);
                else
                    t1 = std::min(t1, t);
                if (t0 > t1) visible = false;
            }
        }
        if (!visible) {
            if (current.size() > 1) pieces.push_back(std::move(current));
            // A moved-from vector has unspecified contents, so it is cleared before it is used
            // again.
            current.clear();
            continue;
        }
        const PointF from{static_cast<float>(a.x + t0 * dx), static_cast<float>(a.y + t0 * dy)};
        const PointF to{static_cast<float>(a.x + t1 * dx), static_cast<float>(a.y + t1 * dy)};
        // When a piece is under way, `from` equals its last point and is not added twice.
        if (current.empty()) current.push_back(from);
        current.push_back(to);
        // The line leaves the box within this segment, so the piece ends here; if the line comes
        // back, a new piece starts at the new entry point.
        if (t1 < 1) {
            pieces.push_back(std::move(current));
            current.clear();
        }
    }
    if (current.size() > 1) pieces.push_back(std::move(current));
}

// Shoelace sum, taken in double because pixel products lose digits in float. It is positive when
// the ring turns from the x axis towards the y axis: (0,0) (1,0) (1,1) gives 0.5. For an empty
// ring size() - 1 wraps round, but the loop does not run and j is never used.
double SignedArea(const std::vector<PointF>& ring) {
    double area = 0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        area += static_cast<double>(ring[j].x) * ring[i].y - static_cast<double>(ring[i].x) * ring[j].y;
    return area / 2;
}

// How a ring turns once it is in the path: polygons' outer rings one way,
// their holes the other, so that the nonzero fill of many rings leaves holes.
enum class Turn { kAny, kOuter, kHole };

// Keeps references to the view, the path and the dot list, which must outlive it. The grid of
// taken pixels lasts as long as the builder, so one builder must serve all the shapes that are to
// share their dots.
class PathBuilder {
public:
    // Rings that fit in one pixel go to dots instead, as the pixel's centre.
    PathBuilder(const View& view, Path& path, std::vector<PointF>& dots)
        : view_(view),
          path_(path),
          dotsOut_(dots),
          clip_{-kClipMargin, -kClipMargin, static_cast<float>(view.Width()) + kClipMargin,
                static_cast<float>(view.Height()) + kClipMargin},
          dotsWidth_(view.Width() + 2 * static_cast<int>(kClipMargin)),
          dots_(static_cast<std::size_t>(dotsWidth_) * (view.Height() + 2 * static_cast<int>(kClipMargin))) {}

    // Adds one ring or line given by n vertices; at(i, x, y) gives vertex i in
    // map axes (x northing, y easting). Returns the number of rings added.
    template <typename At>
    int Add(int n, At at, bool closed, Turn turn) {
        project_.clear();
        float minX = HUGE_VALF, minY = HUGE_VALF, maxX = -HUGE_VALF, maxY = -HUGE_VALF;
        for (int i = 0; i < n; ++i) {
            double x = 0, y = 0;
            at(i, x, y);
            const PointF p = view_.ToPixel(x, y);
            // A vertex that does not project to a finite pixel is left out, which also keeps NaN
            // and infinity out of the box and of the pixel index made from it.
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
            // The distance is taken from the last kept vertex, so many tiny steps add up and are
            // kept in time. A step of (0.3, 0.3) gives 0.18 < 0.25 and is dropped. The last vertex
            // is exempt: a line must reach its true end, and a ring needs its closing vertex for
            // the test below.
            if (!project_.empty() && i + 1 < n) {
                const float dx = p.x - project_.back().x, dy = p.y - project_.back().y;
                if (dx * dx + dy * dy < kMinStep2) continue;
            }
            project_.push_back(p);
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
        if (closed && project_.size() > 1) {
            // A closed ring repeats its first vertex; the path closes itself.
            const PointF &first = project_.front(), &last = project_.back();
            if (std::abs(first.x - last.x) < 0.5f && std::abs(first.y - last.y) < 0.5f) project_.pop_back();
        }
        // Nothing to draw. lastBox_ still describes an earlier ring after this return, so callers
        // must look at the count before they ask for LastBox().
        if (project_.empty() || maxX < clip_.minX || minX > clip_.maxX || maxY < clip_.minY || minY > clip_.maxY)
            return 0;
        lastBox_ = {minX, minY, maxX, maxY};
        // A ring within one pixel shows as a dot, and one dot in a pixel is
        // enough: a town seen whole has far more houses than pixels.
        if (maxX - minX < 1 && maxY - minY < 1 && clip_.Contains({minX, minY})) {
            // Lines take this way too, not just rings. The dot sits in the pixel of the box's
            // smaller corner: minX = 12.3 gives 12.5. Returning 0 tells the caller that the path
            // did not grow, whether or not the dot was new.
            if (TakeDot({minX, minY})) dotsOut_.push_back({std::floor(minX) + 0.5f, std::floor(minY) + 0.5f});
            return 0;
        }
        // A box wholly within the clip box spares the shape the clipping.
        const bool inside = minX >= clip_.minX && maxX <= clip_.maxX && minY >= clip_.minY && maxY <= clip_.maxY;
        if (closed) {
            if (!inside) project_ = ClipRing(std::move(project_), clip_);
            if (project_.empty()) return 0;
            // The turn is judged after clipping, on the points that will be drawn. Outer rings
            // must end up with a positive area and holes with a negative one: a hole of area +12
            // gives true != false and is reversed to -12. With fewer than three points there is no
            // area to judge.
            if (turn != Turn::kAny && project_.size() > 2 && (SignedArea(project_) > 0) != (turn == Turn::kOuter))
                std::reverse(project_.begin(), project_.end());
            Push(project_, true);
            return 1;
        }
        if (inside || project_.size() == 1) {
            Push(project_, false);
            return 1;
        }
        // The line may fall into several pieces, or into none when its box meets the clip box but
        // the line itself passes by a corner.
        pieces_.clear();
        ClipLine(project_, clip_, pieces_);
        for (const auto& piece : pieces_) Push(piece, false);
        return static_cast<int>(pieces_.size());
    }

    // Marks the pixel of a point inside the clip box; false when it was
    // marked already.
    bool TakeDot(PointF at) {
        if (!clip_.Contains(at)) return true;
        // Subtracting the clip box's corner makes both offsets non-negative, so the casts round
        // down to whole pixels. In a picture 100 wide the grid is 228 wide, and the point (0, 0)
        // has the index 64 * 228 + 64 = 14656.
        const std::size_t dot = static_cast<std::size_t>(at.y - clip_.minY) * dotsWidth_ +
                                static_cast<std::size_t>(at.x - clip_.minX);
        // The box includes its far edge, so a point with y exactly maxY gives a row past the grid.
        // It is reported as free and is not recorded.
        if (dot >= dots_.size()) return true;
        if (dots_[dot]) return false;
        dots_[dot] = true;
        return true;
    }

    // The pixel box of the last ring added (before clipping).
    const Clip& LastBox() const { return lastBox_; }
    const Clip& ClipBox() const { return clip_; }

private:
    // Points of all rings lie back to back in one array and a ring stores just its count, so a
    // ring's start is the sum of the counts before it. Points and ring must therefore be added
    // together and in the same order.
    void Push(const std::vector<PointF>& points, bool closed) {
        path_.points.insert(path_.points.end(), points.begin(), points.end());
        path_.rings.push_back({static_cast<std::uint32_t>(points.size()), closed});
        if (!closed) path_.allClosed = false;
    }

    const View& view_;
    Path& path_;
    std::vector<PointF>& dotsOut_;
    Clip clip_;
    Clip lastBox_{};
    // Must stay declared before dots_: members are initialised in the order of declaration, and
    // the size of dots_ is computed from this one.
    int dotsWidth_;
    std::vector<bool> dots_;  // pixels (with the margin) that hold a dot already
    std::vector<PointF> project_;
    std::vector<std::vector<PointF>> pieces_;
};

// ---- labels ---------------------------------------------------------------------

// Places one label centred at (x, y), turned by angle, unless it would meet
// another label or leave the picture.
void PlaceLabel(Surface& surface, const LabelTool& tool, std::string text, double x, double y, double angle) {
    const View& view = surface.view;
    const double size = tool.size.Pixels(view.Dpi(), view.PixelsPerMetre());
    if (size < 4 || size > 200) return;  // unreadable, or larger than any label should be
    const TextExtents extents = MeasureText(text, tool.font, tool.bold, size);
    const double pad = tool.halo ? 2 : 1;
    const double halfW = extents.width / 2 + pad, halfH = (extents.ascent + extents.descent) / 2 + pad;
    // Half sizes of the upright box around the turned label. With halfW = 40 and halfH = 8, a
    // quarter turn gives c = 0 and s = 1, hence boxW = 8 and boxH = 40. The absolute values make
    // the direction of the turn irrelevant.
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
    // An eighth of the letter size, but at least one pixel: size 12 gives 1.5, size 4 gives 1.
    run.haloWidth = std::max(1.0, size / 8);
    surface.drawing.DrawLabel(std::move(run));
}

// A label along the middle of a line that is long enough to carry it.
void LabelLine(Surface& surface, const LabelTool& tool, const std::string& text, const PointF* points, std::uint32_t n) {
    double length = 0;
    for (std::uint32_t i = 1; i < n; ++i) length += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    const double size = tool.size.Pixels(surface.view.Dpi(), surface.view.PixelsPerMetre());
    // A cheap bound first: no glyph is narrower than a third of the size.
    if (length < static_cast<double>(text.size()) * size / 3) return;
    const TextExtents extents = MeasureText(text, tool.font, tool.bold, size);
    // Leaves about one letter size free at both ends: a text 60 pixels wide at size 12 needs a
    // line of at least 84.
    if (length < extents.width + 2 * size) return;
    // What remains to walk to the middle of the line. For segments of 30 and 70 it starts at 50,
    // the first segment leaves 20, and the second holds the middle at t = 20 / 70.
    double half = length / 2;
    for (std::uint32_t i = 1; i < n; ++i) {
        const PointF a = points[i - 1], b = points[i];
        const double step = std::hypot(b.x - a.x, b.y - a.y);
        // The second test keeps a segment of no length from being divided by.
        if (step >= half && step > 0) {
            double angle = std::atan2(b.y - a.y, b.x - a.x);
            // Keep the text upright.
            if (angle > std::numbers::pi / 2) angle -= std::numbers::pi;
            // The angle now lies within a quarter turn of horizontal; a line drawn from right to
            // left, at pi, is labelled at 0.
            if (angle < -std::numbers::pi / 2) angle += std::numbers::pi;
            const double t = half / step;
            PlaceLabel(surface, tool, text, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, angle);
            return;
        }
        half -= step;
    }
}

// ---- vector layers ----------------------------------------------------------

// Where a feature's label may go, gathered while its geometry is added.
struct Anchor {
    // Tells which of the fields below hold a value to use. In a feature of mixed parts an area or
    // a line replaces whatever kind stood before when it beats the best of its own kind so far,
    // while a point counts only if nothing else was found earlier.
    enum Kind { kNone, kPoint, kArea, kLine } kind = kNone;
    PointF point{};
    Clip box{};                 // the largest area's pixel box
    double boxArea = -1;        // its size
    // An index rather than a pointer, because the path's point array may move in memory as it
    // grows.
    std::size_t pointStart = 0;  // the longest line: its first point and count
    std::uint32_t count = 0;
    // Starts below zero so that even a line of zero length is taken as the first candidate;
    // boxArea does the same for areas.
    double lineLength = -1;
};

// The geometries of a layer's features into one path (areas and lines) and
// a list of symbol points.
class FeatureReader {
public:
    FeatureReader(const View& view, Path& path, std::vector<PointF>& dots, std::vector<PointF>& symbols)
        : view_(view), builder_(view, path, dots), path_(path), symbols_(symbols) {}

    void Add(const OGRGeometry& g, Anchor& anchor) {
        // Flattening drops the Z and M variants of the type, so the comparisons below need the
        // plain types alone.
        const OGRwkbGeometryType type = wkbFlatten(g.getGeometryType());
        // Multipoints, multilines and multipolygons are collections too. The members share one
        // anchor, so the feature gets one label however many parts it has.
        if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
            for (const OGRGeometry* member : *g.toGeometryCollection()) Add(*member, anchor);
        } else if (type == wkbPoint) {
            const OGRPoint& p = *g.toPoint();
            if (p.IsEmpty()) return;
            // OGR gives easting as X and northing as Y, while the view takes northing first, hence
            // the swap.
            const PointF at = view_.ToPixel(p.getY(), p.getX());
            if (!builder_.ClipBox().Contains(at)) return;
            // One symbol in a pixel is enough; the label still has its go.
            if (builder_.TakeDot(at)) symbols_.push_back(at);
            if (anchor.kind == Anchor::kNone) {
                anchor.kind = Anchor::kPoint;
                anchor.point = at;
            }
        } else if (type == wkbPolygon) {
            // The first ring of a polygon is its outer one; those after it are holes.
            bool outer = true;
            for (const OGRLinearRing* ring : *g.toPolygon()) {
                const int added = AddCurve(*ring, true, outer ? Turn::kOuter : Turn::kHole);
                // The areas compared are those of the outer rings' pixel boxes, not of the shapes
                // themselves. An outer ring that became a dot or lay outside adds 0 and leaves the
                // anchor alone, so such an area gets no label.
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
        } else if (type == wkbLineString) {
            AddLine(*g.toLineString(), anchor);
        } else if (OGR_GT_IsCurve(type) || OGR_GT_IsSurface(type)) {
            // Arcs and curved areas are drawn through their linear form.
            const OgrGeometryPtr linear(g.getLinearGeometry());
            if (linear) Add(*linear, anchor);
        }
    }

private:
    int AddCurve(const OGRSimpleCurve& curve, bool closed, Turn turn) {
        return builder_.Add(
            curve.getNumPoints(),
            [&curve](int i, double& x, double& y) {
                // The same swap as for points: map x is northing, which OGR keeps in Y.
                x = curve.getY(i);
                y = curve.getX(i);
            },
            closed, turn);
    }

    void AddLine(const OGRLineString& line, Anchor& anchor) {
        const std::size_t ringsBefore = path_.rings.size();
        // Clipping may have added several pieces, so start moves on by each piece's count and the
        // longest visible piece carries the label. A line that became a dot added none, and the
        // loop does not run.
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
};

void Label(Surface& surface, const LabelTool& tool, std::string text, const Anchor& anchor, const Path& path,
           double symbolSize) {
    if (text.empty()) return;
    switch (anchor.kind) {
        case Anchor::kNone:
            return;
        case Anchor::kPoint: {
            // Beside the symbol, to its right.
            const double size = tool.size.Pixels(surface.view.Dpi(), surface.view.PixelsPerMetre());
            if (size < 4) return;
            const TextExtents extents = MeasureText(text, tool.font, tool.bold, size);
            // Labels are placed by their centre, so half the text's width is added to the gap of 3
            // pixels. A point at x = 100 with a symbol of 6 and a text 40 wide gives 100 + 3 + 3 +
            // 20 = 126.
            PlaceLabel(surface, tool, std::move(text), anchor.point.x + symbolSize / 2 + 3 + extents.width / 2,
                       anchor.point.y, 0);
            return;
        }
        case Anchor::kArea: {
            // In the middle of the area, when the area is large enough to hold it.
            const double size = tool.size.Pixels(surface.view.Dpi(), surface.view.PixelsPerMetre());
            const double w = anchor.box.maxX - anchor.box.minX, h = anchor.box.maxY - anchor.box.minY;
            // Cheap tests before the text is measured: the box must have the height of a line with
            // some air, and a rough least width.
            if (h < size * 1.2 || w < static_cast<double>(text.size()) * size / 3) return;
            if (MeasureText(text, tool.font, tool.bold, size).width > w) return;
            PlaceLabel(surface, tool, std::move(text), (anchor.box.minX + anchor.box.maxX) / 2,
                       (anchor.box.minY + anchor.box.maxY) / 2, 0);
            return;
        }
        case Anchor::kLine:
            // The pointer stays valid because nothing is added to the path during the call. The
            // anchor must come from a reader that fills this same path.
            LabelLine(surface, tool, text, path.points.data() + anchor.pointStart, anchor.count);
            return;
    }
}

// Keeps the layer's reading state (spatial filter, ignored fields) for one
// drawing and puts it back afterwards, whatever happens.
class LayerReading {
public:
    explicit LayerReading(OGRLayer& layer) : layer_(layer) {}
    // Clears the filter and the list of ignored fields outright; settings made before this object
    // existed do not come back.
    ~LayerReading() {
        layer_.SetSpatialFilter(nullptr);
        layer_.SetIgnoredFields(nullptr);
    }
    LayerReading(const LayerReading&) = delete;
    LayerReading& operator=(const LayerReading&) = delete;

private:
    OGRLayer& layer_;
};

void DrawVectorLayer(const LayerEntry& layer, Surface& surface) {
    LayerStyle style;
    try {
        // Parsed before the layer is touched, so a bad style fails with the layer's id in the
        // message and no reading state to undo.
        style = ParseStyle(layer.style);
    } catch (const std::exception& e) {
        Fail("Layer \"" + layer.id + "\": " + e.what());
    }
    const View& view = surface.view;
    const double dpi = view.Dpi(), ppm = view.PixelsPerMetre();
    OGRLayer& ogr = *layer.ogr;
    OGRFeatureDefn& definition = *ogr.GetLayerDefn();

    // Only the label's field is read with the geometry.
    int labelField = -1;
    if (style.label && !style.label->field.empty()) {
        labelField = definition.GetFieldIndex(style.label->field.c_str());
        if (labelField < 0)
            Fail("Layer \"" + layer.id + "\": LABEL names the field \"" + style.label->field + "\", which it lacks");
    }
    // Created before the first setting is changed, so that an exception anywhere below still
    // clears them.
    LayerReading reading(ogr);
    std::vector<std::string> ignoredNames{"OGR_STYLE"};
    for (int i = 0; i < definition.GetFieldCount(); ++i)
        if (i != labelField) ignoredNames.emplace_back(definition.GetFieldDefn(i)->GetNameRef());
    // The pointers are taken in a second loop, once ignoredNames has stopped growing: a growing
    // vector moves its strings, which would leave earlier pointers dangling. The list ends with a
    // null pointer, as OGR expects.
    std::vector<const char*> ignored;
    for (const auto& name : ignoredNames) ignored.push_back(name.c_str());
    ignored.push_back(nullptr);
    ogr.SetIgnoredFields(ignored.data());

    // The map box that the picture shows, with room for the widest pen.
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    view.MapExtent(minX, minY, maxX, maxY);
    // The pixel margin in map units: at 0.5 pixels per metre, 64 pixels are 128 metres.
    const double margin = kClipMargin / ppm;
    ogr.SetSpatialFilterRect(minY - margin, minX - margin, maxY + margin, maxX + margin);  // easting, northing
    // Reading must start at the first feature, wherever an earlier reading stopped.
    ogr.ResetReading();

    auto path = std::make_shared<Path>();
    std::vector<PointF> dots, symbols;
    FeatureReader reader(view, *path, dots, symbols);
    const double symbolSize = style.symbol ? style.symbol->size.Pixels(dpi, ppm) : 6;
    while (OGRFeatureUniquePtr feature{ogr.GetNextFeature()}) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        if (geometry == nullptr || geometry->IsEmpty()) continue;
        Anchor anchor;
        reader.Add(*geometry, anchor);
        if (style.label) {
            // The text is copied while the feature is alive, since OGR's pointer belongs to the
            // feature. Labels are placed as features arrive, so where they crowd, earlier features
            // have the first claim to the room.
            std::string text = labelField >= 0 ? feature->GetFieldAsString(labelField) : style.label->text;
            Label(surface, *style.label, std::move(text), anchor, *path, symbolSize);
        }
    }

    std::optional<Brush> brush;
    if (style.brush && !style.brush->none) brush = Brush{style.brush->color};
    std::vector<Pen> pens;
    for (const PenTool& tool : style.pens) {
        if (tool.none) continue;
        Pen pen{tool.color, tool.width.Pixels(dpi, ppm), {}};
        // Very short dashes and gaps are raised to half a pixel, so none can shrink to zero at
        // small scales.
        for (const Length& d : tool.dash) pen.dash.push_back(std::max(0.5, d.Pixels(dpi, ppm)));
        pens.push_back(std::move(pen));
    }
    if (!path->Empty()) {
        // Path is empty from here on, and the drawing calls share the one object instead of
        // copying its points.
        std::shared_ptr<const Path> shared = std::move(path);
        if (brush || !pens.empty())
            surface.drawing.DrawPath(shared, brush ? &*brush : nullptr, pens.empty() ? nullptr : &pens[0]);
        // The further pens follow in the style's order and without the brush, as a second fill
        // would cover the outlines already drawn.
        for (std::size_t i = 1; i < pens.size(); ++i) surface.drawing.DrawPath(shared, nullptr, &pens[i]);
    }
    // Features smaller than a pixel: a pixel each, in the colour of their outline.
    if (!dots.empty() && (brush || !pens.empty()))
        surface.drawing.DrawSymbols(dots, Symbol{SymbolKind::kSquare, 1, pens.empty() ? brush->color : pens.front().color, {}});
    if (!symbols.empty()) {
        Symbol symbol;
        // Points are drawn even when the style names no symbol, with the tool's default values.
        const SymbolTool tool = style.symbol.value_or(SymbolTool{});
        symbol.kind = tool.kind;
        symbol.size = tool.size.Pixels(dpi, ppm);
        if (tool.filled)
            symbol.fill = tool.color;
        else
            symbol.outline = Pen{tool.color, std::max(1.0, symbol.size / 6), {}};
        // Replaces the outline set above for an unfilled symbol, colour and width both: a symbol
        // of 12 pixels has an outline of 2 without this setting and of 1.5 with it.
        if (tool.outline) symbol.outline = Pen{*tool.outline, std::max(1.0, symbol.size / 8), {}};
        surface.drawing.DrawSymbols(symbols, symbol);
    }
}

// ---- contours ---------------------------------------------------------------

[[noreturn]] void BadAttribute(const XmlNode& node, const char* name, const std::string& why) {
    // The reason is shown only when the attribute is present; a missing one is reported as
    // lacking, so callers may then pass an empty reason.
    Fail("Paint: <" + In(node.Name()) + "> " + (node.HasAttr(name) ? "attribute \"" : "lacks the attribute \"") +
         name + "\"" + (node.HasAttr(name) ? " " + why : ""));
}

std::string RequiredAttr(const XmlNode& node, const char* name) {
    for (const auto& a : node.Attributes())
        if (a.name == name) return ValueText(a.value);
    BadAttribute(node, name, "");
}

double NumberAttr(const XmlNode& node, const char* name) {
    const std::string text = RequiredAttr(node, name);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "1.5mm", a leading blank and an empty text all fail.
    // from_chars also accepts "inf" and "nan", which the last test refuses. The decimal sign is a
    // point whatever the locale.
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
    // The result is the word's place in the caller's list, so a list and the numbers compared with
    // it must change together. The words passed over are gathered for the message, as in
    // "solid|dash|none".
    const std::string text = RequiredAttr(node, name);
    int i = 0;
    std::string list;
    for (const char* word : words) {
        if (text == word) return i;
        list += (i++ ? "|" : "") + std::string(word);
    }
    BadAttribute(node, name, "\"" + In(text) + "\" is not one of " + list);
}

void DrawContour(const XmlNode& contour, Surface& surface) {
    const View& view = surface.view;
    // Without a pen element the outline is black and 0.25 mm wide, and without a brush there is no
    // fill. Drawing waits until all children are read, so the last pen and the last brush apply to
    // all polygons of the contour, even those standing before them.
    std::optional<Pen> pen = Pen{{0, 0, 0, 255}, view.MmToPixels(0.25), {}};
    std::optional<Brush> brush;
    Path path;
    std::vector<PointF> dots;
    PathBuilder builder(view, path, dots);
    std::vector<double> xs, ys;
    for (const auto& child : contour.Children()) {
        if (!child->IsElement()) continue;
        const XmlNode& node = *child;
        const std::string& name = node.Name();
        if (name == "pen") {
            const int style = ChoiceAttr(node, "style", {"solid", "dash", "none"});
            // Tested before width and colour are read, so a pen of style "none" need not have
            // them.
            if (style == 2) {
                pen.reset();
                continue;
            }
            const double width = NumberAttr(node, "width");
            if (width < 0 || width > 100) BadAttribute(node, "width", "must be 0..100 millimetres");
            pen = Pen{ColorAttr(node), view.MmToPixels(width), {}};
            // Dashes follow the pen's width: 2 pixels give 8 on and 4 off, and neither falls below
            // one pixel.
            if (style == 1) pen->dash = {std::max(1.0, pen->width * 4), std::max(1.0, pen->width * 2)};
        } else if (name == "brush") {
            if (ChoiceAttr(node, "style", {"none", "solid"}) == 0)
                brush.reset();
            else
                brush = Brush{ColorAttr(node)};
        } else if (name == "polygon") {
            const bool closed = ChoiceAttr(node, "closed", {"yes", "no"}) == 0;
            xs.clear();
            ys.clear();
            for (const auto& p : node.Children()) {
                if (!p->IsElement()) continue;
                if (p->Name() != "point") Fail("Paint: unknown element <" + In(p->Name()) + "> in <polygon>");
                if (!p->Children().empty()) Fail("Paint: <point> holds other elements");
                xs.push_back(NumberAttr(*p, "x"));
                ys.push_back(NumberAttr(*p, "y"));
                // Checked to be a number, but the value has no effect on the drawing.
                if (p->HasAttr("convexity")) NumberAttr(*p, "convexity");
            }
            // The coordinates go in unswapped, so x in the text is northing and y is easting.
            // Rings keep the direction in which they were written.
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
    surface.drawing.DrawPath(path, brush ? &*brush : nullptr, pen ? &*pen : nullptr);
    if (!dots.empty() && (pen || brush))
        surface.drawing.DrawSymbols(dots, Symbol{SymbolKind::kSquare, 1, pen ? pen->color : brush->color, {}});
}

// ---- the paint text ---------------------------------------------------------

void DrawElement(Session& session, Surface& surface, const XmlNode& element, int nesting) {
    const std::string& name = element.Name();
    if (name == "paint") {
        // The wrapper added by PaintXml is level 0 and counts towards the limit, which leaves the
        // text one level fewer for its own groups. The check also bounds the recursion.
        if (nesting >= kMaxPaintNesting)
            Fail("Paint: <paint> elements nested deeper than " + std::to_string(kMaxPaintNesting));
        for (const auto& child : element.Children())
            if (child->IsElement()) DrawElement(session, surface, *child, nesting + 1);
    } else if (name == "layer") {
        const std::string id = In(RequiredAttr(element, "oid"));
        const LayerEntry* layer = session.FindLayer(id);
        if (layer == nullptr) Fail("Paint: <layer oid=\"" + id + "\">: there is no such layer");
        // A layer without an OGR layer is a raster. The vector branch dereferences the pointer, so
        // this test has to come first.
        if (layer->ogr == nullptr)
            DrawRaster(session, *layer, surface);
        else
            DrawVectorLayer(*layer, surface);
    } else if (name == "contour") {
        DrawContour(element, surface);
    } else {
        Fail("Paint: unknown element <" + In(name) + ">");
    }
}

}  // namespace

void PaintXml(Session& session, Surface& surface, const std::string& text) {
    // A blank text paints nothing and is not an error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    XmlDocument document;
    try {
        // The text is a sequence of elements: one wrapper makes it a document.
        document.Parse("<paint>" + text + "</paint>");
    } catch (const std::exception& e) {
        Fail("Paint: " + In(e.what()));
    }
    // The root is the wrapper itself, so the text's own elements are drawn as its children, in
    // order. If one fails, those before it have already reached the surface.
    DrawElement(session, surface, *document.DocumentElement(), 0);
}

}  // namespace orvex::engine
