// Pictures: a size in pixels and a resolution, a surface that the painter
// draws on, and the navigator that places the map on it.
//
// Limits, checked before anything large is made: each side 1..8192 pixels,
// at most 16,777,216 pixels in all, a resolution of 10..2400 dots per inch,
// a finite centre and a zoom in [1e-12, 1000000].
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "engine/data/Reprojection.h"
#include "engine/draw/Budget.h"
#include "engine/draw/Canvas.h"
#include "engine/draw/DisplayList.h"
#include "engine/draw/LabelPlacer.h"

namespace orvex::engine {

inline constexpr int kMaxPictureSide = 8192;
inline constexpr long kMaxPicturePixels = 16L * 1024 * 1024;
inline constexpr int kMinDpi = 10, kMaxDpi = 2400;
inline constexpr double kMinZoom = 1e-12, kMaxZoom = 1e6;

// Where the map lies on the picture. Map X is the northing, map Y the
// easting; zoom is the map scale as a fraction (a map length L is drawn
// L × zoom metres long), a pixel is 0.0254 / dpi metres. xAngle turns the map
// X axis anticlockwise from "right"; yMirror puts the Y axis a quarter turn
// clockwise from X (true) or anticlockwise (false).
class View {
public:
    View(int width, int height, int dpiX, int dpiY);
    void SetXAngle(double radians);
    void SetYMirror(bool mirror);
    // zoom is the scale along the picture's horizontal axis, verticalZoom
    // along its vertical one; sizes in map metres (of pens and symbols) take
    // zoom.
    void Navigate(double centerX, double centerY, double zoom, double verticalZoom);
    // The coordinate system of the map coordinates (RequestCrs's names);
    // empty: each layer's own.
    void SetCrs(std::string crs) { crs_ = std::move(crs); }
    const std::string& Crs() const { return crs_; }
    // The view's centre in map coordinates (x northing, y easting).
    double CenterX() const { return centerX_; }
    double CenterY() const { return centerY_; }

    PointF ToPixel(double x, double y) const {
        return {static_cast<float>(a_ * x + b_ * y + c_), static_cast<float>(d_ * x + e_ * y + f_)};
    }
    // The map point at a picture point.
    void ToMap(double px, double py, double& x, double& y) const;
    // The map box (x northing, y easting) that the picture shows.
    void MapExtent(double& minX, double& minY, double& maxX, double& maxY) const;

    int Width() const { return width_; }
    int Height() const { return height_; }
    double Dpi() const { return dpiX_; }
    // Picture pixels per map metre.
    double PixelsPerMetre() const { return zoom_ * dpiX_ / 0.0254; }
    // Picture pixels per map metre along the axis where a metre is drawn shortest.
    double FewestPixelsPerMetre() const { return std::min(zoom_ * dpiX_, verticalZoom_ * dpiY_) / 0.0254; }
    double MmToPixels(double mm) const { return mm * dpiX_ / 25.4; }

private:
    void Update();
    int width_, height_;
    double dpiX_, dpiY_;
    double xAngle_, centerX_ = 0, centerY_ = 0, zoom_ = 0.001;
    double verticalZoom_ = 0.001;  // equal to zoom_ unless the picture is stretched
    bool yMirror_ = true;
    std::string crs_;
    // px = a x + b y + c, py = d x + e y + f
    double a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0, f_ = 0;
};

// What a picture is drawn on: its view and its drawing so far.
class Surface : public automation::ISurface, public std::enable_shared_from_this<Surface> {
public:
    Surface(int width, int height, int dpiX, int dpiY)
        : view(width, height, dpiX, dpiY), budget(width, height), drawing(&budget), labels(width, height) {}
    automation::Ptr<automation::INavigator> Navigator() override;

    View view;
    Budget budget;  // its time runs from the surface's making
    DisplayList drawing;
    LabelPlacer labels;
    // The grids that move layers into the view's system, by the exact
    // transformation they stand for (kept alive by the grid).
    std::vector<std::pair<const Reprojection*, std::shared_ptr<const Reprojection::Local>>> movers;
};

// CreateObject(2): a new picture, 0 × 0 pixels at 96 dpi until set.
automation::Ptr<automation::IPicture> NewPicture();

}  // namespace orvex::engine
