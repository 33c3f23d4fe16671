#include "engine/data/Reprojection.h"

#include <cpl_error.h>
#include <ogr_spatialref.h>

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
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::lock_guard lock(mutex);
    if (kept.size() >= kKeptSystems) kept.clear();
    kept.emplace(text, srs);
    return srs;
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
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    const Quiet quiet;
    if (!backward_->ct->TransformBounds(target.minX, target.minY, target.maxX, target.maxY, &minX, &minY, &maxX,
                                        &maxY, kEdgePoints))
        return false;
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) || !std::isfinite(maxY)) return false;
    source = Envelope{minX, maxX, minY, maxY};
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

}  // namespace orvex::engine
