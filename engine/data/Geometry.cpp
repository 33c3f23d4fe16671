/*
 * Moves outlines between the automation interface's shapes and OGR geometries. AddShapes takes an
 * OGR geometry apart into shapes made of parts, and ToGeometry builds one back from the parts.
 * Both swap the axes at each vertex, so a change to one needs the same change to the other.
 * Convexity has no counterpart in OGR: it comes in as 0 and is dropped on the way out.
 */
#include "engine/data/Geometry.h"

#include <ogr_geometry.h>

#include <string>

#include "engine/data/Boundary.h"
#include "engine/data/List.h"

namespace orvex::engine {

using automation::Ptr;

void OgrGeometryDeleter::operator()(OGRGeometry* geometry) const {
    OGRGeometryFactory::destroyGeometry(geometry);
}

void Part::GetVertex(int index, double& x, double& y, double& convexity) {
    AtBoundary([&] {
        if (index < 0 || index >= VertexCount()) Fail("Vertex " + std::to_string(index) + " is out of range");
        const Vertex& v = vertices_[static_cast<std::size_t>(index)];
        x = v.x;
        y = v.y;
        convexity = v.convexity;
    });
}

// An index outside 0..VertexCount() appends instead of failing: with three vertices, 1 inserts
// before the second, while -1 and 7 both add at the end.
void Part::InsertVertex(int index, double x, double y, double convexity) {
    if (index < 0 || index > VertexCount())
        vertices_.push_back({x, y, convexity});
    else
        vertices_.insert(vertices_.begin() + index, {x, y, convexity});
}

Ptr<automation::ICollection<automation::IContour>> Shape::Contour() {
    // The list is a copy taken now: a part inserted later is missing from it, but vertices added
    // to a listed part show, as the parts are shared.
    return std::make_shared<List<automation::IContour>>(
        std::vector<Ptr<automation::IContour>>(parts_.begin(), parts_.end()));
}

Ptr<automation::IContour> Shape::Insert(int index) {
    // The new part is open and empty; the caller fills it through the returned pointer, which the
    // shape shares.
    auto part = std::make_shared<Part>(false, std::vector<Part::Vertex>{});
    if (index < 0 || index > static_cast<int>(parts_.size()))
        parts_.push_back(part);
    else
        parts_.insert(parts_.begin() + index, part);
    return part;
}

namespace {

std::vector<Part::Vertex> Vertices(const OGRSimpleCurve& curve) {
    std::vector<Part::Vertex> out;
    out.reserve(static_cast<std::size_t>(curve.getNumPoints()));
    for (int i = 0; i < curve.getNumPoints(); ++i) out.push_back({curve.getY(i), curve.getX(i), 0});
    return out;
}

}  // namespace

void AddShapes(const OGRGeometry& geometry, std::vector<Ptr<automation::IShape>>& shapes) {
    // Flattening drops the Z and M variants, so a polygon with heights still equals wkbPolygon
    // below.
    const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
    // Multipolygons and the other multi kinds count as collections too, and nested ones are taken
    // apart by the recursion.
    if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        for (const OGRGeometry* member : *geometry.toGeometryCollection()) AddShapes(*member, shapes);
        return;
    }
    std::vector<Ptr<Part>> parts;
    if (type == wkbPolygon) {
        for (const OGRLinearRing* ring : *geometry.toPolygon())
            parts.push_back(std::make_shared<Part>(true, Vertices(*ring)));
    } else if (type == wkbLineString) {
        parts.push_back(std::make_shared<Part>(false, Vertices(*geometry.toLineString())));
    } else if (type == wkbPoint) {
        const OGRPoint& p = *geometry.toPoint();
        parts.push_back(std::make_shared<Part>(false, std::vector<Part::Vertex>{{p.getY(), p.getX(), 0}}));
    } else {
        return;  // curves and surfaces of other kinds are not drawn as outlines
    }
    shapes.push_back(std::make_shared<Shape>(std::move(parts)));
}

OgrGeometryPtr ToGeometry(automation::IShape& shape) {
    auto* ours = dynamic_cast<Shape*>(&shape);
    if (ours == nullptr) Fail("The contour was not made by this map engine");
    auto* collection = new OGRGeometryCollection();
    // Owns the collection from here on, so a failure below frees it with the members added so far.
    OgrGeometryPtr owner(collection);
    for (const auto& part : ours->Parts()) {
        const auto& v = part->Vertices();
        if (v.empty()) continue;
        if (v.size() == 1) {
            collection->addGeometryDirectly(new OGRPoint(v[0].y, v[0].x));
        } else if (part->IsClosed() && v.size() >= 3) {
            auto ring = std::make_unique<OGRLinearRing>();
            for (const auto& p : v) ring->addPoint(p.y, p.x);
            // Repeats the first vertex only if the last differs: a triangle of 3 vertices becomes
            // 4 points, a ring already closed stays as it is.
            ring->closeRings();
            auto polygon = std::make_unique<OGRPolygon>();
            polygon->addRingDirectly(ring.release());
            collection->addGeometryDirectly(polygon.release());
        } else {
            auto line = std::make_unique<OGRLineString>();
            for (const auto& p : v) line->addPoint(p.y, p.x);
            collection->addGeometryDirectly(line.release());
        }
    }
    if (collection->getNumGeometries() == 0) Fail("The contour has no vertices");
    // The collection still owns its member and is freed on return, hence the clone.
    if (collection->getNumGeometries() == 1) return OgrGeometryPtr(collection->getGeometryRef(0)->clone());
    return owner;
}

}  // namespace orvex::engine
