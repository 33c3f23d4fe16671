#include "engine/data/Reprojection.h"

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "engine/data/Boundary.h"

namespace orvex::engine {
namespace {

// Points along each edge of a box that go through the transformation, so
// that a box whose edges bend is held whole.
constexpr int kEdgePoints = 21;

// Systems read from the registry are kept; a request names few of them, and
// at most this many are kept, so that a run of codes cannot fill memory.
constexpr std::size_t kKeptSystems = 64;

// Keeps GDAL's and PROJ's reports off standard error while it lives: a code
// that a request names, or a point off a system's area, is the request's
// failure, told in its answer, and a picture may move many such points.
class Quiet {
public:
    Quiet() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~Quiet() { CPLPopErrorHandler(); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

}  // namespace

struct Reprojection::Transform {
    struct Deleter {
        void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
    };
    std::unique_ptr<OGRCoordinateTransformation, Deleter> ct;
};

std::shared_ptr<const OGRSpatialReference> RequestCrs(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const OGRSpatialReference>, std::less<>> kept;
    {
        const std::lock_guard lock(mutex);
        if (auto found = kept.find(name); found != kept.end()) return found->second;
    }
    const std::string text(name);
    int code = 0;
    if (text == "CRS:84" || text == "OGC:CRS84") {
        code = 4326;
    } else if (text.size() > 5 && text.compare(0, 5, "EPSG:") == 0 && text.size() <= 11) {
        const char* first = text.data() + 5;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, code);
        if (error != std::errc() || end != last || code <= 0) code = 0;
    }
    if (code == 0) Fail("Unknown coordinate system \"" + In(text) + "\": EPSG:<code> or CRS:84 is expected");
    auto srs = std::make_shared<OGRSpatialReference>();
    const Quiet quiet;
    if (srs->importFromEPSG(code) != OGRERR_NONE)
        Fail("Unknown coordinate system \"" + In(text) + "\": the EPSG registry has no such code");
    // A map is drawn in a plane: of a geographic or projected system with
    // two axes, not a geocentric, vertical or three-dimensional one.
    if (!(srs->IsProjected() || srs->IsGeographic()) || srs->GetAxesCount() != 2)
        Fail("The coordinate system \"" + In(text) + "\" is not a geographic or projected one of two axes");
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::lock_guard lock(mutex);
    if (kept.size() >= kKeptSystems) kept.clear();
    kept.emplace(text, srs);
    return srs;
}

std::optional<std::string> WktToMoveInto(std::string_view name, const OGRSpatialReference* own) {
    const std::shared_ptr<const OGRSpatialReference> target = RequestCrs(name);
    if (own != nullptr && own->IsSame(target.get())) return std::nullopt;
    char* wkt = nullptr;
    target->exportToWkt(&wkt);
    std::string text = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    return text;
}

Reprojection::Reprojection(std::unique_ptr<Transform> forward, std::unique_ptr<Transform> backward)
    : forward_(std::move(forward)), backward_(std::move(backward)) {}

Reprojection::~Reprojection() = default;

std::shared_ptr<const Reprojection> Reprojection::Between(const OGRSpatialReference& from,
                                                          const OGRSpatialReference& to) {
    OGRSpatialReference source(from), target(to);
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (source.IsSame(&target)) return nullptr;
    const Quiet quiet;
    auto make = [](const OGRSpatialReference& a, const OGRSpatialReference& b) {
        auto transform = std::make_unique<Transform>();
        transform->ct.reset(OGRCreateCoordinateTransformation(&a, &b));
        if (!transform->ct) Fail(std::string("No transformation between the coordinate systems: ") + CPLGetLastErrorMsg());
        return transform;
    };
    auto forward = make(source, target);
    auto backward = make(target, source);
    return std::shared_ptr<const Reprojection>(new Reprojection(std::move(forward), std::move(backward)));
}

namespace {

bool Move(OGRCoordinateTransformation& ct, std::size_t count, double* x, double* y) {
    if (count == 0) return true;
    const Quiet quiet;
    std::vector<int> ok(count, 0);
    const std::vector<double> keepX(x, x + count), keepY(y, y + count);
    const bool all = ct.Transform(count, x, y, nullptr, ok.data()) != 0;
    bool fine = all;
    for (std::size_t i = 0; i < count && fine; ++i) fine = ok[i] != 0 && std::isfinite(x[i]) && std::isfinite(y[i]);
    if (!fine) {
        std::copy(keepX.begin(), keepX.end(), x);
        std::copy(keepY.begin(), keepY.end(), y);
    }
    return fine;
}

}  // namespace

bool Reprojection::Forward(std::size_t count, double* x, double* y) const {
    return Move(*forward_->ct, count, x, y);
}

bool Reprojection::Backward(std::size_t count, double* x, double* y) const {
    return Move(*backward_->ct, count, x, y);
}

bool Reprojection::BackwardBox(const Envelope& target, Envelope& source) const {
    // The points along the box's edges, moved one by one in a single call:
    // the box of those that have a place in the source system. (GDAL's own
    // bounds transformation makes a transformation of its own each time.)
    constexpr int kSide = kEdgePoints - 1;
    std::vector<double> xs, ys;
    xs.reserve(4 * kSide);
    ys.reserve(4 * kSide);
    for (int i = 0; i < kSide; ++i) {
        const double fx = target.minX + (target.maxX - target.minX) * i / kSide;
        const double fy = target.minY + (target.maxY - target.minY) * i / kSide;
        const double tx = target.maxX - (target.maxX - target.minX) * i / kSide;
        const double ty = target.maxY - (target.maxY - target.minY) * i / kSide;
        xs.push_back(fx), ys.push_back(target.minY);
        xs.push_back(target.maxX), ys.push_back(fy);
        xs.push_back(tx), ys.push_back(target.maxY);
        xs.push_back(target.minX), ys.push_back(ty);
    }
    std::vector<int> ok(xs.size(), 0);
    const Quiet quiet;
    backward_->ct->Transform(xs.size(), xs.data(), ys.data(), nullptr, ok.data());
    Envelope box{HUGE_VAL, -HUGE_VAL, HUGE_VAL, -HUGE_VAL};
    std::size_t placed = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (!ok[i] || !std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
        box.minX = std::min(box.minX, xs[i]), box.maxX = std::max(box.maxX, xs[i]);
        box.minY = std::min(box.minY, ys[i]), box.maxY = std::max(box.maxY, ys[i]);
        ++placed;
    }
    // A box only partly placed may miss what lies in the rest.
    if (placed != xs.size()) return false;
    source = box;
    return true;
}

double Reprojection::TargetUnitsPerSourceUnit(double x, double y) const {
    double sx[3] = {x, x, x}, sy[3] = {y, y, y};
    if (!Backward(1, sx, sy)) return 1;
    sx[1] = sx[0] + 1, sy[1] = sy[0];
    sx[2] = sx[0], sy[2] = sy[0] + 1;
    if (!Forward(3, sx, sy)) return 1;
    const double stretch = (std::hypot(sx[1] - sx[0], sy[1] - sy[0]) + std::hypot(sx[2] - sx[0], sy[2] - sy[0])) / 2;
    return std::isfinite(stretch) && stretch > 0 ? stretch : 1;
}

namespace {

// Cells of a grid a side: fine enough for a city's view in any usual
// system, and few enough points to cost less than a tile's lines.
constexpr int kCells = 8;

}  // namespace

Reprojection::Local::Local(std::shared_ptr<const Reprojection> exact, const Envelope& box, double tolerance)
    : exact_(std::move(exact)), box_(box) {
    if (!(box.maxX > box.minX && box.maxY > box.minY)) return;
    cellW_ = (box.maxX - box.minX) / kCells;
    cellH_ = (box.maxY - box.minY) / kCells;
    constexpr int kNodes = kCells + 1;
    std::vector<double> xs(kNodes * kNodes + kCells * kCells), ys(xs.size());
    for (int j = 0; j < kNodes; ++j)
        for (int i = 0; i < kNodes; ++i) xs[j * kNodes + i] = box.minX + i * cellW_, ys[j * kNodes + i] = box.minY + j * cellH_;
    const std::size_t middles = kNodes * kNodes;
    for (int j = 0; j < kCells; ++j)
        for (int i = 0; i < kCells; ++i) {
            xs[middles + j * kCells + i] = box.minX + (i + 0.5) * cellW_;
            ys[middles + j * kCells + i] = box.minY + (j + 0.5) * cellH_;
        }
    if (!exact_->Forward(xs.size(), xs.data(), ys.data())) return;
    std::vector<double> nodes(2 * middles);
    for (std::size_t k = 0; k < middles; ++k) nodes[2 * k] = xs[k], nodes[2 * k + 1] = ys[k];
    nodes_ = std::move(nodes);
    for (int j = 0; j < kCells; ++j)
        for (int i = 0; i < kCells; ++i) {
            const std::size_t k = middles + static_cast<std::size_t>(j * kCells + i);
            // Between the four corners of the cell, at its middle: their mean.
            const auto node = [&](int ni, int nj, int axis) {
                return nodes_[2 * static_cast<std::size_t>(nj * kNodes + ni) + static_cast<std::size_t>(axis)];
            };
            const double gx = (node(i, j, 0) + node(i + 1, j, 0) + node(i, j + 1, 0) + node(i + 1, j + 1, 0)) / 4;
            const double gy = (node(i, j, 1) + node(i + 1, j, 1) + node(i, j + 1, 1) + node(i + 1, j + 1, 1)) / 4;
            if (!(std::hypot(gx - xs[k], gy - ys[k]) <= tolerance)) {
                nodes_.clear();
                return;
            }
        }
}

bool Reprojection::Local::Forward(std::size_t count, double* x, double* y) const {
    if (nodes_.empty()) return exact_->Forward(count, x, y);
    constexpr int kNodes = kCells + 1;
    outside_.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const double u = (x[k] - box_.minX) / cellW_, v = (y[k] - box_.minY) / cellH_;
        if (!(u >= 0 && u <= kCells && v >= 0 && v <= kCells)) {
            outside_.push_back(k);
            continue;
        }
        const int i = std::min(static_cast<int>(u), kCells - 1), j = std::min(static_cast<int>(v), kCells - 1);
        const double fu = u - i, fv = v - j;
        const double* a = &nodes_[2 * static_cast<std::size_t>(j * kNodes + i)];
        const double* b = a + 2;
        const double* c = a + 2 * kNodes;
        const double* d = c + 2;
        x[k] = (a[0] * (1 - fu) + b[0] * fu) * (1 - fv) + (c[0] * (1 - fu) + d[0] * fu) * fv;
        y[k] = (a[1] * (1 - fu) + b[1] * fu) * (1 - fv) + (c[1] * (1 - fu) + d[1] * fu) * fv;
    }
    if (outside_.empty()) return true;
    outsideX_.resize(outside_.size());
    outsideY_.resize(outside_.size());
    for (std::size_t n = 0; n < outside_.size(); ++n) outsideX_[n] = x[outside_[n]], outsideY_[n] = y[outside_[n]];
    if (!exact_->Forward(outside_.size(), outsideX_.data(), outsideY_.data())) return false;
    for (std::size_t n = 0; n < outside_.size(); ++n) x[outside_[n]] = outsideX_[n], y[outside_[n]] = outsideY_[n];
    return true;
}

}  // namespace orvex::engine
