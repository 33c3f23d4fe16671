// Coordinate systems that a request names, and the transformations between
// them and a layer's own. Points go in GIS order (easting or longitude
// first) whatever a definition's own axis order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/ObjectFinder.h"

class OGRSpatialReference;
class OGRCoordinateTransformation;

namespace orvex::engine {

// The coordinate system a request names: "EPSG:<code>" or "CRS:84" (WGS 84
// with the longitude first). Nothing else is read, so that a request cannot
// name a file or a URL for PROJ to open. Fails naming the text when it is
// neither, or when the code is not in the EPSG registry.
std::shared_ptr<const OGRSpatialReference> RequestCrs(std::string_view name);

// The definition (WKT) of the coordinate system a request names, for data
// in the system `own` (null: none) to be moved into; none when `own` is
// that system. Fails as RequestCrs does.
std::optional<std::string> WktToMoveInto(std::string_view name, const OGRSpatialReference* own);

// Points from one coordinate system into another, and back.
class Reprojection {
public:
    // Null when the two are the same system: nothing need be moved. Fails
    // when PROJ knows no way between them.
    static std::shared_ptr<const Reprojection> Between(const OGRSpatialReference& from, const OGRSpatialReference& to);
    ~Reprojection();
    Reprojection(const Reprojection&) = delete;
    Reprojection& operator=(const Reprojection&) = delete;

    // Moves count points in place (x easting, y northing); false when any of
    // them has no place in the target system (off its area of use), those
    // then being left as they were.
    bool Forward(std::size_t count, double* x, double* y) const;
    bool Backward(std::size_t count, double* x, double* y) const;
    // The box in the source system that holds a target box (its edges
    // followed, not its corners alone); false when it has none.
    bool BackwardBox(const Envelope& target, Envelope& source) const;
    // How many target units one source unit spans at a target point: the
    // mean of the two axes' stretch there; 1 where it cannot be told.
    double TargetUnitsPerSourceUnit(double x, double y) const;

    // The same over a source box, by a grid of moved points: a point in
    // the box is placed between the grid's, which is checked to be within
    // `tolerance` target units of PROJ's own placing at each cell's middle;
    // points outside the box, or all of them where the grid is not that
    // close, are moved by PROJ. A picture moves many short lines, where a
    // call into PROJ costs more than its points.
    class Local {
    public:
        Local(std::shared_ptr<const Reprojection> exact, const Envelope& box, double tolerance);
        bool Forward(std::size_t count, double* x, double* y) const;
        bool Gridded() const { return !nodes_.empty(); }

    private:
        std::shared_ptr<const Reprojection> exact_;
        Envelope box_;
        double cellW_ = 0, cellH_ = 0;
        std::vector<double> nodes_;  // x, y of (cells + 1)² nodes, row by row from the box's minimum
        mutable std::vector<std::size_t> outside_;
        mutable std::vector<double> outsideX_, outsideY_;
    };

private:
    struct Transform;
    Reprojection(std::unique_ptr<Transform> forward, std::unique_ptr<Transform> backward);
    std::unique_ptr<Transform> forward_, backward_;
};

}  // namespace orvex::engine
