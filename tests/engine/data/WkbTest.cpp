// The WKB reader: what OGR writes, in either byte order and form, and
// hostile or curved blobs told apart.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/Wkb.h"

namespace orvex {
namespace {

// What the WKB reader visits, as text: "P x y" for a point, "L x y,x y" for
// a line, "A x y,...;x y,..." for a polygon's rings.
struct WkbText {
    // Grows with every visit, so it records the order of visits as well as their content. Each
    // test run starts with a fresh object.
    std::string text;
    // Reads only X and Y, so a z or m value never shows in the text. No vertices give an empty
    // string.
    static std::string Vertices(const engine::wkb::Coordinates& c) {
        std::string out;
        for (std::uint32_t i = 0; i < c.Count(); ++i)
            out += (i ? "," : "") + ShortNumber(c.X(i)) + " " + ShortNumber(c.Y(i));
        return out;
    }
    // %g drops trailing zeros, so 1.0 becomes "1" and the expected texts stay short.
    static std::string ShortNumber(double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return buf;
    }
    // The closing "|" marks the end of a visit, so an empty line, "L |", differs from no visit at
    // all.
    void Point(double x, double y) { text += "P " + ShortNumber(x) + " " + ShortNumber(y) + "|"; }
    void Line(const engine::wkb::Coordinates& c) { text += "L " + Vertices(c) + "|"; }
    // All rings of a polygon arrive in one call, outer ring and holes together, with ";" between
    // them.
    void Polygon(const engine::wkb::Rings& rings) {
        text += "A ";
        bool first = true;
        for (const engine::wkb::Coordinates ring : rings) {
            text += (first ? "" : ";") + Vertices(ring);
            first = false;
        }
        text += "|";
    }
};

TEST(WkbReader, ReadsWhatOgrWritesInEitherOrderAndForm) {
    struct Case {
        const char* wkt;
        const char* visits;
    };
    // Multi-geometries and nested collections have no visit of their own: their members arrive one
    // by one, in order, as if they stood alone.
    const Case cases[] = {
        {"POINT (1 2)", "P 1 2|"},
        {"POINT Z (1 2 3)", "P 1 2|"},
        {"POINT ZM (1 2 3 4)", "P 1 2|"},
        {"LINESTRING (1 2,3 4,5 6)", "L 1 2,3 4,5 6|"},
        {"LINESTRING M (1 2 9,3 4 9)", "L 1 2,3 4|"},
        {"POLYGON ((0 0,4 0,4 4,0 0),(1 1,2 1,1 2,1 1))", "A 0 0,4 0,4 4,0 0;1 1,2 1,1 2,1 1|"},
        {"MULTIPOINT (1 2,3 4)", "P 1 2|P 3 4|"},
        {"MULTILINESTRING ((1 2,3 4),(5 6,7 8))", "L 1 2,3 4|L 5 6,7 8|"},
        {"MULTIPOLYGON Z (((0 0 1,1 0 1,1 1 1,0 0 1)),((5 5 2,6 5 2,6 6 2,5 5 2)))",
         "A 0 0,1 0,1 1,0 0|A 5 5,6 5,6 6,5 5|"},
        {"GEOMETRYCOLLECTION (POINT (1 2),GEOMETRYCOLLECTION (LINESTRING (3 4,5 6)))", "P 1 2|L 3 4,5 6|"},
        {"LINESTRING EMPTY", "L |"},
    };
    for (const Case& c : cases) {
        OGRGeometry* raw = nullptr;
        ASSERT_EQ(OGRGeometryFactory::createFromWkt(c.wkt, nullptr, &raw), OGRERR_NONE) << c.wkt;
        // createFromWkt hands over ownership, and a geometry from OGR's factory goes back through
        // destroyGeometry, also when an ASSERT leaves the test early.
        const std::unique_ptr<OGRGeometry, void (*)(OGRGeometry*)> geometry(raw, OGRGeometryFactory::destroyGeometry);
        for (const OGRwkbByteOrder order : {wkbNDR, wkbXDR}) {
            // The two forms differ in how the type number tells of z: ISO adds 1000, the old form
            // sets the highest bit.
            for (const OGRwkbVariant variant : {wkbVariantIso, wkbVariantOldOgc}) {
                if (variant == wkbVariantOldOgc && geometry->IsMeasured()) continue;  // the old form has no m
                // exportToWkb isn't told the buffer's length, so the buffer must have the full
                // WkbSize beforehand.
                std::string bytes(geometry->WkbSize(), '\0');
                ASSERT_EQ(geometry->exportToWkb(order, reinterpret_cast<unsigned char*>(bytes.data()), variant),
                          OGRERR_NONE);
                WkbText seen;
                EXPECT_EQ(engine::wkb::Walk(bytes, seen), engine::wkb::Result::kDone) << c.wkt;
                EXPECT_EQ(seen.text, c.visits) << c.wkt << " byte order " << order << " form " << variant;
                // Every shorter piece is cut short, and nothing of it is visited.
                for (std::size_t n = 0; n < bytes.size(); ++n) {
                    WkbText partial;
                    EXPECT_EQ(engine::wkb::Walk(std::string_view(bytes).substr(0, n), partial),
                              engine::wkb::Result::kMalformed)
                        << c.wkt << " cut to " << n << " bytes";
                    // The text stays empty even if the cut falls late: a MULTIPOINT cut inside its
                    // second point doesn't give "P 1 2|". The reader must therefore check the
                    // whole blob before its first visit.
                    EXPECT_EQ(partial.text, "");
                }
            }
        }
    }
}

TEST(WkbReader, HostileAndCurvedBlobsAreToldApart) {
    auto le = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    // A valid point of 21 bytes: byte order, type 1 and two zero doubles. Being valid, it can't be
    // the reason for a failure in the cases that contain it.
    const std::string point = std::string("\x01", 1) + le(1) + std::string(16, '\0');
    std::string deep;
    // The loop runs kMaxNesting + 2 times, and each pass opens a collection (type 7) of one
    // member. The point at the end completes the blob, so depth alone makes it malformed.
    for (int i = 0; i <= engine::wkb::kMaxNesting + 1; ++i) deep += std::string("\x01", 1) + le(7) + le(1);
    deep += point;
    struct Case {
        const char* what;
        std::string bytes;
        engine::wkb::Result result;
    };
    // The huge counts claim data that the few bytes behind them can't hold. Type 4001 carries 32
    // bytes, enough for four doubles, so its dimension is refused and not its length. Curves are
    // well-formed but of a kind the reader doesn't visit, so they get a result of their own; 1010
    // is a curved polygon with z.
    const Case cases[] = {
        {"a line of four billion vertices", std::string("\x01", 1) + le(2) + le(0xFFFFFFFFu), engine::wkb::Result::kMalformed},
        {"a polygon of four billion rings", std::string("\x01", 1) + le(3) + le(0xFFFFFFFFu), engine::wkb::Result::kMalformed},
        {"a collection of four billion members", std::string("\x01", 1) + le(7) + le(0xFFFFFFFFu) + point,
         engine::wkb::Result::kMalformed},
        {"collections nested too deep", deep, engine::wkb::Result::kMalformed},
        {"a byte order other than 0 or 1", std::string("\x02", 1) + le(1) + std::string(16, '\0'),
         engine::wkb::Result::kMalformed},
        {"an unknown type", std::string("\x01", 1) + le(99) + std::string(16, '\0'), engine::wkb::Result::kMalformed},
        {"an unknown dimension", std::string("\x01", 1) + le(4001) + std::string(32, '\0'),
         engine::wkb::Result::kMalformed},
        {"a circular string", std::string("\x01", 1) + le(8) + le(0), engine::wkb::Result::kCurved},
        {"a curved polygon in a collection", std::string("\x01", 1) + le(7) + le(2) + point + std::string("\x01", 1) + le(1010) + le(0),
         engine::wkb::Result::kCurved},
    };
    for (const Case& c : cases) {
        WkbText seen;
        EXPECT_EQ(engine::wkb::Walk(c.bytes, seen), c.result) << c.what;
        // In the last case a valid point precedes the curved polygon, and even that point must not
        // be visited.
        EXPECT_EQ(seen.text, "") << c.what;
    }
}

}  // namespace
}  // namespace orvex
