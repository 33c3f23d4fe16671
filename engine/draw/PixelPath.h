// Map shapes as rings and lines in picture pixels: projected through the
// view, thinned to what the pixels can show, clipped to a little around the
// picture, and turned so that the nonzero fill of many rings leaves holes.
#pragma once

#include <cmath>
#include <vector>

#include "engine/draw/Canvas.h"
#include "engine/draw/Picture.h"

namespace orvex::engine {

// Drawing reaches this far past the picture's edges, in pixels, so that
// clipped outlines never show their cut.
inline constexpr float kClipMargin = 64;
// Vertices closer than this to the last kept one are dropped.
inline constexpr float kMinStep2 = 0.25f;  // (0.5 px)^2

struct Clip {
    float minX, minY, maxX, maxY;
    bool Contains(const PointF& p) const { return p.x >= minX && p.x <= maxX && p.y >= minY && p.y <= maxY; }
};

// Clips a closed ring to the box (Sutherland-Hodgman, one edge at a time).
inline std::vector<PointF> ClipRing(std::vector<PointF> ring, const Clip& clip) {
    std::vector<PointF> out;
    auto pass = [&](auto inside, auto cross) {
        out.clear();
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const PointF& a = ring[i];
            const PointF& b = ring[(i + 1) % ring.size()];
            const bool ina = inside(a), inb = inside(b);
            if (ina) out.push_back(a);
            if (ina != inb) out.push_back(cross(a, b));
        }
        ring.swap(out);
    };
    auto atX = [](float x) {
        return [x](const PointF& a, const PointF& b) { return PointF{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
    };
    auto atY = [](float y) {
        return [y](const PointF& a, const PointF& b) { return PointF{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
    };
    pass([&](const PointF& p) { return p.x >= clip.minX; }, atX(clip.minX));
    if (!ring.empty()) pass([&](const PointF& p) { return p.x <= clip.maxX; }, atX(clip.maxX));
    if (!ring.empty()) pass([&](const PointF& p) { return p.y >= clip.minY; }, atY(clip.minY));
    if (!ring.empty()) pass([&](const PointF& p) { return p.y <= clip.maxY; }, atY(clip.maxY));
    return ring;
}

// Clips a line to the box (Liang-Barsky per segment); the parts inside go to
// `pieces`.
inline void ClipLine(const std::vector<PointF>& line, const Clip& clip, std::vector<std::vector<PointF>>& pieces) {
    std::vector<PointF> current;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const PointF a = line[i], b = line[i + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        double t0 = 0, t1 = 1;
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {a.x - clip.minX, clip.maxX - a.x, a.y - clip.minY, clip.maxY - a.y};
        bool visible = true;
        for (int k = 0; k < 4 && visible; ++k) {
            if (p[k] == 0) {
                if (q[k] < 0) visible = false;
            } else {
                const double t = q[k] / p[k];
                if (p[k] < 0)
                    t0 = std::max(t0, t);
                else
                    t1 = std::min(t1, t);
                if (t0 > t1) visible = false;
            }
        }
        if (!visible) {
            if (current.size() > 1) pieces.push_back(std::move(current));
            current.clear();
            continue;
        }
        const PointF from{static_cast<float>(a.x + t0 * dx), static_cast<float>(a.y + t0 * dy)};
        const PointF to{static_cast<float>(a.x + t1 * dx), static_cast<float>(a.y + t1 * dy)};
        if (current.empty()) current.push_back(from);
        current.push_back(to);
        if (t1 < 1) {
            pieces.push_back(std::move(current));
            current.clear();
        }
    }
    if (current.size() > 1) pieces.push_back(std::move(current));
}

inline double SignedArea(const std::vector<PointF>& ring) {
    double area = 0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        area += static_cast<double>(ring[j].x) * ring[i].y - static_cast<double>(ring[i].x) * ring[j].y;
    return area / 2;
}

// How a ring turns once it is in the path: polygons' outer rings one way,
// their holes the other, so that the nonzero fill of many rings leaves holes.
enum class Turn { kAny, kOuter, kHole };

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
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
            if (!project_.empty() && i + 1 < n) {
                const float dx = p.x - project_.back().x, dy = p.y - project_.back().y;
                if (dx * dx + dy * dy < kMinStep2) continue;
            }
            project_.push_back(p);
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y),
            maxY = std::max(maxY, p.y);
        }
        if (closed && project_.size() > 1) {
            // A closed ring repeats its first vertex; the path closes itself.
            const PointF &first = project_.front(), &last = project_.back();
            if (std::abs(first.x - last.x) < 0.5f && std::abs(first.y - last.y) < 0.5f) project_.pop_back();
        }
        if (project_.empty() || maxX < clip_.minX || minX > clip_.maxX || maxY < clip_.minY || minY > clip_.maxY)
            return 0;
        lastBox_ = {minX, minY, maxX, maxY};
        // A ring within one pixel shows as a dot, and one dot in a pixel is
        // enough: a town seen whole has far more houses than pixels.
        if (maxX - minX < 1 && maxY - minY < 1 && clip_.Contains({minX, minY})) {
            if (TakeDot({minX, minY})) dotsOut_.push_back({std::floor(minX) + 0.5f, std::floor(minY) + 0.5f});
            return 0;
        }
        const bool inside = minX >= clip_.minX && maxX <= clip_.maxX && minY >= clip_.minY && maxY <= clip_.maxY;
        if (closed) {
            if (!inside) project_ = ClipRing(std::move(project_), clip_);
            if (project_.empty()) return 0;
            if (turn != Turn::kAny && project_.size() > 2 && (SignedArea(project_) > 0) != (turn == Turn::kOuter))
                std::reverse(project_.begin(), project_.end());
            Push(project_, true);
            return 1;
        }
        if (inside || project_.size() == 1) {
            Push(project_, false);
            return 1;
        }
        pieces_.clear();
        ClipLine(project_, clip_, pieces_);
        for (const auto& piece : pieces_) Push(piece, false);
        return static_cast<int>(pieces_.size());
    }

    // Marks the pixel of a point inside the clip box; false when it was
    // marked already.
    bool TakeDot(PointF at) {
        if (!clip_.Contains(at)) return true;
        const std::size_t dot =
            static_cast<std::size_t>(at.y - clip_.minY) * dotsWidth_ + static_cast<std::size_t>(at.x - clip_.minX);
        if (dot >= dots_.size()) return true;
        if (dots_[dot]) return false;
        dots_[dot] = true;
        return true;
    }

    // The pixel box of the last ring added (before clipping).
    const Clip& LastBox() const { return lastBox_; }
    const Clip& ClipBox() const { return clip_; }

private:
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
    int dotsWidth_;
    std::vector<bool> dots_;  // pixels (with the margin) that hold a dot already
    std::vector<PointF> project_;
    std::vector<std::vector<PointF>> pieces_;
};

}  // namespace orvex::engine
