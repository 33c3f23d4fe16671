// Geometry blobs as a GeoPackage holds them (or bare WKB), read where they
// lie as pictures read them: every vertex visited, and the box test of the
// spatial filter run. A blob is malformed, curved or read whole without a
// read past its end; and what is read whole here, OGR (which pictures fall
// back to for the rest) reads as the same linear geometry, with the same
// vertices.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <ogr_geometry.h>

#include "Wkb.h"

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

// OGR's count of the same vertices.
std::uint64_t OgrVertices(const OGRGeometry& g) {
    const OGRwkbGeometryType type = wkbFlatten(g.getGeometryType());
    if (type == wkbPoint) return g.IsEmpty() ? 0 : 1;
    if (type == wkbLineString) return static_cast<std::uint64_t>(g.toLineString()->getNumPoints());
    if (type == wkbPolygon) {
        std::uint64_t n = 0;
        for (const OGRLinearRing* ring : *g.toPolygon()) n += static_cast<std::uint64_t>(ring->getNumPoints());
        return n;
    }
    std::uint64_t n = 0;
    for (const OGRGeometry* member : *g.toGeometryCollection()) n += OgrVertices(*member);
    return n;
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
    const OGRErr error = OGRGeometryFactory::createFromWkb(geometry.data(), nullptr, &parsed, geometry.size());
    if (error == OGRERR_NONE && parsed != nullptr) {
        if (result == wkb::Result::kDone && (!Linear(*parsed) || ours.count != OgrVertices(*parsed))) std::abort();
        OGRGeometryFactory::destroyGeometry(parsed);
    }
    return 0;
}
