/*
 * Holds a picture's size, resolution and ground, places the map on it through an affine view, and
 * encodes the recorded drawing as a whole or by region. The picture object makes one surface on
 * first request; navigators obtained from it steer that surface's view, while drawing collects in
 * its display list. Size and resolution must be set before the surface is requested, because the
 * view copies them. Encoding replays the display list, and region reads keep the replayed canvas
 * for the next region. Input is checked before state changes or large allocations, and failures go
 * through Fail.
 */
#include "engine/draw/Picture.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <string>

#include "engine/data/Boundary.h"
#include "engine/data/Reprojection.h"
#include "engine/draw/CairoCanvas.h"
#include "engine/draw/Formats.h"

namespace orvex::engine {
namespace {

using automation::Ptr;

// cos and sin with the near-zero results of quarter turns made exact, so the
// usual views map grid lines onto grid lines.
double Exact(double v) {
    // The cosine of a quarter turn comes out near 6e-17 in floating point, which becomes 0 here.
    return std::abs(v) < 1e-15 ? 0 : v;
}

// Shares ownership of the surface, so the view it changes stays alive even if the picture is
// released first.
class Navigator : public automation::INavigator {
public:
    explicit Navigator(std::shared_ptr<Surface> surface) : surface_(std::move(surface)) {}
    void SetXAngle(double radians) override {
        AtBoundary([&] { surface_->view.SetXAngle(radians); });
    }
    void SetYMirror(bool mirror) override { surface_->view.SetYMirror(mirror); }
    void SetCrs(const std::string& crs) override {
        AtBoundary([&] {
            RequestCrs(crs);  // known, or it fails here
            surface_->view.SetCrs(crs);
        });
    }
    void Navigate(double centerX, double centerY, double zoomScale) override {
        // Passing the one scale for both axes also undoes an earlier stretch.
        AtBoundary([&] { surface_->view.Navigate(centerX, centerY, zoomScale, zoomScale); });
    }
    void NavigateStretched(double centerX, double centerY, double zoomScale, double verticalZoomScale) override {
        AtBoundary([&] { surface_->view.Navigate(centerX, centerY, zoomScale, verticalZoomScale); });
    }

private:
    std::shared_ptr<Surface> surface_;
};

class Picture : public automation::IPicture {
public:
    void SetWidth(int pixels) override {
        AtBoundary([&] { width_ = Side("width", pixels); });
    }
    void SetHeight(int pixels) override {
        AtBoundary([&] { height_ = Side("height", pixels); });
    }
    void SetResolutionX(int dpi) override {
        AtBoundary([&] { dpiX_ = Resolution(dpi); });
    }
    void SetResolutionY(int dpi) override {
        AtBoundary([&] { dpiY_ = Resolution(dpi); });
    }
    void SetBackground(bool transparent, std::uint32_t rgb) override {
        // Keeps the low 24 bits, so 0xFF102030 is stored as 0x102030.
        ground_ = Ground{transparent, rgb & 0xFFFFFF};
    }
    Ptr<automation::ISurface> Surface() override {
        return AtBoundary([&] {
            if (!surface_) {
                // Must come before the surface is made, since its budget and label placer are
                // built from these sides.
                CheckSize();
                // Made once; later calls hand out the same surface with its view and drawing. The
                // name is qualified because here plain Surface means this method.
                surface_ = std::make_shared<engine::Surface>(width_, height_, dpiX_, dpiY_);
            }
            return Ptr<automation::ISurface>(surface_);
        });
    }
    std::vector<std::uint8_t> Data(int format) override {
        return AtBoundary([&] {
            if (automation::FindPictureFormat(format) == nullptr) {
                std::string known;
                for (const auto& [code, name] : automation::kPictureFormats)
                    known += (known.empty() ? "" : ", ") + std::to_string(code) + " " + std::string(name);
                Fail("Unknown picture format " + std::to_string(format) + " (" + known + ")");
            }
            CheckSize();
            // A picture whose surface was never requested has no display list, so this empty one
            // stands in and the ground alone is encoded.
            static const DisplayList kNothing;
            const DisplayList& drawing = surface_ ? surface_->drawing : kNothing;
            return Encode(drawing, width_, height_, dpiX_, dpiY_, static_cast<automation::PictureFormat>(format), ground_);
        });
    }

    std::vector<std::uint8_t> RegionData(int format, int left, int top, int width, int height) override {
        return AtBoundary([&] {
            if (automation::FindPictureFormat(format) == nullptr || format == automation::kEmf)
                Fail("Regions are cut in the raster formats only, not in format " + std::to_string(format));
            CheckSize();
            // Subtracting instead of adding left and width avoids integer overflow. In a picture
            // 100 wide, a region 11 wide at left 90 fails, since 90 > 89; at left 89 it fits.
            if (left < 0 || top < 0 || width < 1 || height < 1 || left > width_ - width || top > height_ - height)
                Fail("The region " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                     std::to_string(left) + "," + std::to_string(top) + " is not inside the picture of " +
                     std::to_string(width_) + "x" + std::to_string(height_) + " pixels");
            static const DisplayList kNothing;
            const DisplayList& drawing = surface_ ? surface_->drawing : kNothing;
            // BMP and JPEG have no transparency: they are drawn on the colour.
            Ground ground = ground_;
            if (format != automation::kPng && format != automation::kGif) ground.transparent = false;
            // Tiles of an unchanged drawing share one replay. With a transparent ground, switching
            // between PNG and BMP changes the flag and replays the list.
            if (!drawn_ || drawnItems_ != drawing.Size() || drawnTransparent_ != ground.transparent) {
                // Frees the old canvas before the new one is allocated, so the two are not in
                // memory together.
                drawn_.reset();
                drawn_ = std::make_unique<CairoCanvas>(width_, height_, ground);
                drawing.Replay(*drawn_);
                drawnItems_ = drawing.Size();
                drawnTransparent_ = ground.transparent;
            }
            return EncodeRaster(*drawn_, static_cast<automation::PictureFormat>(format), drawing.HasImages(),
                                Region{left, top, width, height});
        });
    }

private:
    // Throws before the caller assigns, so a refused value leaves the earlier side in place.
    static int Side(const char* what, int pixels) {
        if (pixels < 1 || pixels > kMaxPictureSide)
            Fail(std::string("The picture ") + what + " " + std::to_string(pixels) + " is out of range 1.." +
                 std::to_string(kMaxPictureSide));
        return pixels;
    }
    static int Resolution(int dpi) {
        if (dpi < kMinDpi || dpi > kMaxDpi)
            Fail("The picture resolution " + std::to_string(dpi) + " dpi is out of range " + std::to_string(kMinDpi) +
                 ".." + std::to_string(kMaxDpi));
        return dpi;
    }
    void CheckSize() const {
        // Zero can only mean unset, because Side refuses it.
        if (width_ == 0 || height_ == 0) Fail("The picture has no size (Width and Height are not set)");
        // Each setter sees one side only, so the product is checked here: 8192x2048 is exactly the
        // limit and passes, 8192x2049 fails.
        if (static_cast<long>(width_) * height_ > kMaxPicturePixels)
            Fail("The picture of " + std::to_string(width_) + "x" + std::to_string(height_) +
                 " pixels is larger than " + std::to_string(kMaxPicturePixels) + " pixels");
    }

    int width_ = 0, height_ = 0, dpiX_ = 96, dpiY_ = 96;
    Ground ground_;
    // The drawing replayed for RegionData, while it has as many shapes and
    // the same kind of ground.
    std::unique_ptr<CairoCanvas> drawn_;
    std::size_t drawnItems_ = 0;
    bool drawnTransparent_ = false;
    std::shared_ptr<engine::Surface> surface_;  // made at the first Surface, with the size then set
};

}  // namespace

View::View(int width, int height, int dpiX, int dpiY)
    : width_(width), height_(height), dpiX_(dpiX), dpiY_(dpiY), xAngle_(std::numbers::pi / 2) {
    Update();
}

void View::SetXAngle(double radians) {
    if (!std::isfinite(radians)) Fail("XAngle must be a finite number of radians");
    xAngle_ = radians;
    Update();
}

void View::SetYMirror(bool mirror) {
    yMirror_ = mirror;
    Update();
}

void View::Navigate(double centerX, double centerY, double zoom, double verticalZoom) {
    if (!std::isfinite(centerX) || !std::isfinite(centerY)) Fail("Navigate: the centre must be a finite point");
    // Below the least zoom the scale of the view underflows and the picture
    // could not be turned back into map coordinates.
    if (!(zoom >= kMinZoom && zoom <= kMaxZoom))
        Fail("Navigate: the zoom scale must be a number from 1e-12 to 1000000");
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(verticalZoom >= kMinZoom && verticalZoom <= kMaxZoom))
        Fail("Navigate: the vertical zoom scale must be a number from 1e-12 to 1000000");
    // Update overwrites the coefficients in place, so the whole view is copied to restore it if
    // the new centre overflows.
    const View before = *this;
    centerX_ = centerX;
    centerY_ = centerY;
    zoom_ = zoom;
    verticalZoom_ = verticalZoom;
    Update();
    // The centre is multiplied by the scale: 1e300 at zoom 1e6 and 96 dpi gives about 3.8e309,
    // beyond a double.
    if (!std::isfinite(c_) || !std::isfinite(f_)) {
        *this = before;
        Fail("Navigate: the centre is too far out to be drawn at this zoom scale");
    }
}

// Rebuilds the six coefficients from angle, mirror, centre and zooms; every setter that changes
// one of these must call it, or ToPixel keeps using the old placement.
void View::Update() {
    // Pixels per map metre along each picture axis: zoom 0.001 at 96 dpi gives about 3.78.
    const double sx = zoom_ * dpiX_ / 0.0254, sy = verticalZoom_ * dpiY_ / 0.0254;
    // With the starting angle of pi/2 and the mirror on, this is 0: northing points up and easting
    // right.
    const double yAngle = xAngle_ + (yMirror_ ? -std::numbers::pi / 2 : std::numbers::pi / 2);
    const double uxx = Exact(std::cos(xAngle_)), uxy = Exact(std::sin(xAngle_));
    const double uyx = Exact(std::cos(yAngle)), uyy = Exact(std::sin(yAngle));
    // On the picture y grows downwards.
    a_ = sx * uxx;
    b_ = sx * uyx;
    d_ = -sy * uxy;
    e_ = -sy * uyy;
    // Solved so that the centre lands mid-picture, at (400, 300) for 800x600.
    c_ = width_ / 2.0 - a_ * centerX_ - b_ * centerY_;
    f_ = height_ / 2.0 - d_ * centerX_ - e_ * centerY_;
}

// Inverts ToPixel by Cramer's rule. The determinant is the product of both scales, positive with
// the mirror on and negative with it off.
void View::ToMap(double px, double py, double& x, double& y) const {
    const double det = a_ * e_ - b_ * d_;
    assert(det != 0);  // the axes are a quarter turn apart and the scales at least kMinZoom
    const double u = px - c_, v = py - f_;
    x = (e_ * u - b_ * v) / det;
    y = (a_ * v - d_ * u) / det;
}

// The transformation is affine, so the extremes lie at the picture's corners. For a turned view
// the box also covers ground outside the picture.
void View::MapExtent(double& minX, double& minY, double& maxX, double& maxY) const {
    minX = minY = HUGE_VAL;
    maxX = maxY = -HUGE_VAL;
    for (const auto& [px, py] : {std::pair{0, 0}, {width_, 0}, {0, height_}, {width_, height_}}) {
        double x = 0, y = 0;
        ToMap(px, py, x, y);
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
}

// Needs the surface to be owned by a shared_ptr, as Picture makes it. Each call returns a new
// navigator, all acting on the same view.
Ptr<automation::INavigator> Surface::Navigator() {
    return std::make_shared<engine::Navigator>(shared_from_this());
}

Ptr<automation::IPicture> NewPicture() {
    return std::make_shared<Picture>();
}

}  // namespace orvex::engine
