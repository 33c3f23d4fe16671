// Geometry blobs as a GeoPackage holds them (or bare WKB), read where they
// lie as pictures read them: every vertex visited, and the box test of the
// spatial filter run. A blob is malformed, curved or read whole without a
// read past its end; and what is read whole here, OGR (which pictures fall
// back to for the rest) reads as the same linear geometry, with as many
// vertices that add up to the same sum.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <cpl_error.h>
#include <ogr_geometry.h>

#include "engine/data/Wkb.h"

namespace {

using namespace orvex::engine;

// Counts the vertices, and reads every coordinate.
struct Vertices {
    std::uint64_t count = 0;
    double sum = 0;
    void Point(double x, double y) {
        if (std::isnan(x) && std::isnan(y)) return;  // an empty point
        ++count;
        sum += x + y;
    }
    void Line(const wkb::Coordinates& c) {
        for (std::uint32_t i = 0; i < c.Count(); ++i) sum += c.X(i) + c.Y(i);
        count += c.Count();
    }
    void Polygon(const wkb::Rings& rings) {
        for (const wkb::Coordinates& ring : rings) Line(ring);
    }
};

// OGR's reading of the same vertices, added up in the same order.
void OgrVertices(const OGRGeometry& g, Vertices& out) {
    const OGRwkbGeometryType type = wkbFlatten(g.getGeometryType());
    if (type == wkbPoint) {
        const OGRPoint& p = *g.toPoint();
        if (!p.IsEmpty()) out.Point(p.getX(), p.getY());
    } else if (type == wkbLineString) {
        const OGRLineString& line = *g.toLineString();
        for (int i = 0; i < line.getNumPoints(); ++i) out.sum += line.getX(i) + line.getY(i);
        out.count += static_cast<std::uint64_t>(line.getNumPoints());
    } else if (type == wkbPolygon) {
        for (const OGRLinearRing* ring : *g.toPolygon()) OgrVertices(*ring, out);
    } else {
        for (const OGRGeometry* member : *g.toGeometryCollection()) OgrVertices(*member, out);
    }
}

bool Linear(const OGRGeometry& g) {
    const OGRwkbGeometryType type = wkbFlatten(g.getGeometryType());
    if (type >= wkbPoint && type <= wkbPolygon) return true;
    if (type < wkbMultiPoint || type > wkbGeometryCollection) return false;
    for (const OGRGeometry* member : *g.toGeometryCollection())
        if (!Linear(*member)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view geometry = bytes;
    if (std::string_view inner; wkb::GeoPackageWkb(bytes, inner)) geometry = inner;

    Vertices ours;
    const wkb::Result result = wkb::Walk(geometry, ours);
    if (result == wkb::Result::kDone) {
        const Envelope box{-1, 1, -1, 1};
        (void)wkb::MeetsBox(geometry, nullptr, box);
    }

    OGRGeometry* parsed = nullptr;
    const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    const OGRErr error = OGRGeometryFactory::createFromWkb(geometry.data(), nullptr, &parsed, geometry.size());
    if (error == OGRERR_NONE && parsed != nullptr) {
        if (result == wkb::Result::kDone) {
            if (!Linear(*parsed)) std::abort();
            Vertices theirs;
            OgrVertices(*parsed, theirs);
            const bool sameSum = ours.sum == theirs.sum || (std::isnan(ours.sum) && std::isnan(theirs.sum));
            if (ours.count != theirs.count || !sameSum) std::abort();
        }
        OGRGeometryFactory::destroyGeometry(parsed);
    }
    return 0;
}
