// Shapes and outline parts: the geometry of map objects as the automation
// interface shows it, in the engine's axis order (x northing, y easting),
// and its conversion from and to OGR geometries (easting, northing).
#pragma once

#include <memory>
#include <vector>

#include "automation/OrvexAutomation.h"

class OGRGeometry;

namespace orvex::engine {

// Owns an OGR geometry and frees it with the factory that made it.
struct OgrGeometryDeleter {
    void operator()(OGRGeometry* geometry) const;
};
using OgrGeometryPtr = std::unique_ptr<OGRGeometry, OgrGeometryDeleter>;

// One outline part.
class Part : public automation::IContour {
public:
    struct Vertex {
        double x, y, convexity;
    };
    Part(bool closed, std::vector<Vertex> vertices) : closed_(closed), vertices_(std::move(vertices)) {}
    bool Closed() override { return closed_; }
    void SetClosed(bool closed) override { closed_ = closed; }
    int VertexCount() override { return static_cast<int>(vertices_.size()); }
    void GetVertex(int index, double& x, double& y, double& convexity) override;
    void InsertVertex(int index, double x, double y, double convexity) override;

    const std::vector<Vertex>& Vertices() const { return vertices_; }
    bool IsClosed() const { return closed_; }

private:
    bool closed_;
    std::vector<Vertex> vertices_;
};

class Shape : public automation::IShape {
public:
    Shape() = default;
    explicit Shape(std::vector<automation::Ptr<Part>> parts) : parts_(std::move(parts)) {}
    bool DefineGeometry() override { return true; }
    automation::Ptr<automation::ICollection<automation::IContour>> Contour() override;
    automation::Ptr<automation::IContour> Insert(int index) override;

    const std::vector<automation::Ptr<Part>>& Parts() const { return parts_; }

private:
    std::vector<automation::Ptr<Part>> parts_;
};

// Appends one shape per polygon, line or point of the geometry (a
// collection gives one per member); other kinds of geometry give none.
void AddShapes(const OGRGeometry& geometry, std::vector<automation::Ptr<automation::IShape>>& shapes);

// The shape as an OGR geometry: a closed part of three or more vertices is a
// polygon ring, a closed part of two a segment, an open part a line, a single
// vertex a point. Fails for a shape of another maker or without vertices.
OgrGeometryPtr ToGeometry(automation::IShape& shape);

}  // namespace orvex::engine
