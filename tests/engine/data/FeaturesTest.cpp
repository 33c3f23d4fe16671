// The features that drawing reads: the same layers read straight from a
// GeoPackage (with spatial indexes) and through OGR (without them, or from
// PostGIS) give the same features, geometries and field values in the same
// order, and a reading through OGR leaves the layer as it found it.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FailureText.h"
#include "GisFixture.h"
#include "ReadingFixture.h"
#include "TempDir.h"
#include "engine/data/Features.h"
#include "engine/data/Session.h"
#include "tools/gisdb/GisDb.h"

namespace orvex {
namespace {

// A geometry as its visit shows it: "P x y" for a point, "L x y,x y" for a
// line, "A x y,...;x y,..." for a polygon's rings, at full precision; and
// the box around its vertices.
struct GeometryText {
    std::string text;
    engine::Envelope around{HUGE_VAL, -HUGE_VAL, HUGE_VAL, -HUGE_VAL};
    std::string Vertex(double x, double y) {
        around.minX = std::min(around.minX, x), around.maxX = std::max(around.maxX, x);
        around.minY = std::min(around.minY, y), around.maxY = std::max(around.maxY, y);
        return Number(x) + " " + Number(y);
    }
    static std::string Number(double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return buf;
    }
    std::string Vertices(const auto& curve) {
        std::string out;
        for (std::uint32_t i = 0; i < curve.Count(); ++i) out += (i ? "," : "") + Vertex(curve.X(i), curve.Y(i));
        return out;
    }
    void Point(double x, double y) { text += "P " + Vertex(x, y) + "|"; }
    void Line(const auto& line) { text += "L " + Vertices(line) + "|"; }
    void Polygon(const auto& rings) {
        text += "A ";
        bool first = true;
        for (const auto& ring : rings) {
            text += (first ? "" : ";") + Vertices(ring);
            first = false;
        }
        text += "|";
    }
};

engine::ConnectionSettings At(const std::string& path) {
    engine::ConnectionSettings settings;
    settings.spatialDbId = path;
    return settings;
}

// Every feature of a reading: its geometry (or "none") and the fields' texts.
std::vector<GeometryText> ReadAll(engine::Features& features, const engine::Envelope& box, std::size_t fields) {
    features.Read(box);
    std::vector<GeometryText> read;
    // Bounded: the fixture's layers hold a few features each.
    for (int i = 0; i < 100; ++i) {
        const engine::Features::Feature* feature = features.Next();
        if (feature == nullptr) return read;
        GeometryText geometry;
        if (feature->HasGeometry())
            feature->Visit(geometry);
        else
            geometry.text = "none";
        for (std::size_t k = 0; k < fields; ++k) geometry.text += " [" + std::string(feature->Field(k)) + "]";
        read.push_back(geometry);
    }
    ADD_FAILURE() << "the reading does not end";
    return read;
}

std::vector<std::string> Texts(const std::vector<GeometryText>& read) {
    std::vector<std::string> texts;
    for (const GeometryText& feature : read) texts.push_back(feature.text);
    return texts;
}

enum class Backend { GeoPackage, Postgis };

// The same layers read through OGR from a GeoPackage without spatial
// indexes, or copied into PostGIS: tests/postgis/run.sh starts a server with
// a database of the tests' own for it (ORVEX_TEST_POSTGIS_SPARE).
class FeaturesBackendTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::GeoPackage) {
            testing::BuildReadingFixture(dir_.File("indexed.gpkg"), true);
            testing::BuildReadingFixture(dir_.File("plain.gpkg"), false);
            return;
        }
        testing::BuildReadingFixture(dir_.File("indexed.gpkg"), true, true);
        const char* spare = std::getenv("ORVEX_TEST_POSTGIS_SPARE");
        if (spare == nullptr || !testing::TestPostgis()) GTEST_SKIP() << "no PostGIS server (tests/postgis/run.sh)";
        postgis_ = *testing::TestPostgis();
        postgis_.dbname = spare;
        ASSERT_EQ(gisdb::CopyToPostgis(dir_.File("indexed.gpkg"), postgis_, true), 0);
    }
    engine::ConnectionSettings ThroughOgr() const {
        if (GetParam() == Backend::GeoPackage) return At(dir_.File("plain.gpkg"));
        engine::ConnectionSettings settings;
        settings.spatialServer = postgis_.host + ":" + postgis_.port;
        settings.spatialDbId = postgis_.dbname;
        settings.spatialLogonName = postgis_.user;
        settings.spatialLogonPassword = postgis_.password;
        return settings;
    }

    testing::TempDir dir_;
    engine::PgConnection postgis_;
};
INSTANTIATE_TEST_SUITE_P(GeoPackage, FeaturesBackendTest, ::testing::Values(Backend::GeoPackage));
INSTANTIATE_TEST_SUITE_P(Postgis, FeaturesBackendTest, ::testing::Values(Backend::Postgis));

TEST_P(FeaturesBackendTest, ReadInSqlAndThroughOgrTheSameFeaturesAndFields) {
    engine::Session sql(At(dir_.File("indexed.gpkg"))), ogr(ThroughOgr());
    struct Box {
        const char* what;
        engine::Envelope box;  // easting, northing
    };
    const Box boxes[] = {
        // Shapes whose box meets it though they do not, areas around it,
        // lines across it without a vertex inside.
        {"near", {1950, 2050, 950, 1050}},
        {"a corner of the arcs", {1995, 2005, 975, 985}},
        {"all of every layer", {0, 5000, 0, 5000}},
        {"nothing", {9000, 9100, 9000, 9100}},
    };
    const std::vector<std::vector<std::string>> askings = {{}, {"label"}, {"code", "label"}};
    for (const testing::ReadingLayer& layer : testing::ReadingLayers()) {
        for (const Box& b : boxes) {
            for (const std::vector<std::string>& fields : askings) {
                SCOPED_TRACE(std::string(layer.name) + ", " + b.what + ", " + std::to_string(fields.size()) +
                             " fields");
                engine::Features inSql(sql, *sql.FindLayer(layer.name), fields);
                engine::Features throughOgr(ogr, *ogr.FindLayer(layer.name), fields);
                ASSERT_EQ(inSql.Lacking(), nullptr);
                const std::vector<GeometryText> inOgr = ReadAll(throughOgr, b.box, fields.size());
                const std::vector<std::string> expected = Texts(ReadAll(inSql, b.box, fields.size()));
                EXPECT_TRUE(inSql.ReadInSql());
                EXPECT_FALSE(throughOgr.ReadInSql());
                if (GetParam() == Backend::GeoPackage) {
                    EXPECT_EQ(Texts(inOgr), expected);
                } else {
                    // PostGIS's filter tests the box around each geometry
                    // alone: it gives the features read in SQL, in their
                    // order, among those whose box meets the box.
                    std::size_t matched = 0;
                    for (const GeometryText& feature : inOgr) {
                        if (matched < expected.size() && feature.text == expected[matched]) {
                            ++matched;
                            continue;
                        }
                        const engine::Envelope& e = feature.around;
                        EXPECT_TRUE(e.minX <= b.box.maxX && e.maxX >= b.box.minX && e.minY <= b.box.maxY &&
                                    e.maxY >= b.box.minY)
                            << feature.text;
                    }
                    EXPECT_EQ(matched, expected.size()) << ::testing::PrintToString(Texts(inOgr));
                }
                if (std::string(b.what) == "all of every layer") {
                    EXPECT_EQ(Texts(inOgr), expected);
                    EXPECT_EQ(expected.size(), layer.wkt.size() - (std::string(layer.name) == "mixed" ? 2 : 0))
                        << "every feature with a geometry";
                }
            }
        }
    }
}

// A field the layer lacks is told before anything is read; a field that SQL
// does not show as OGR does (a real number) sends the reading through OGR.
TEST(FeaturesTest, FieldsDecideTheWayOfReading) {
    testing::TempDir dir;
    const std::string path = dir.File("indexed.gpkg");
    testing::BuildReadingFixture(path, true);
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayerByName("numbers");
        OGRFieldDefn share("share", OFTReal);
        ASSERT_EQ(layer->CreateField(&share), OGRERR_NONE);
        OGRFeatureUniquePtr first(layer->GetFeature(1));
        ASSERT_TRUE(first);
        first->SetField("share", 0.25);
        ASSERT_EQ(layer->SetFeature(first.get()), OGRERR_NONE);
    }
    engine::Session session(At(path));
    const engine::LayerEntry& numbers = *session.FindLayer("numbers");
    engine::Features lacking(session, numbers, {"label", "nope"});
    ASSERT_NE(lacking.Lacking(), nullptr);
    EXPECT_EQ(*lacking.Lacking(), "nope");
    EXPECT_EQ(testing::FailureText([&] {
                  lacking.Read({0, 5000, 0, 5000});
              }),
              "The layer \"numbers\" lacks the field \"nope\"");

    engine::Features real(session, numbers, {"share", "label"});
    EXPECT_EQ(Texts(ReadAll(real, {0, 5000, 0, 5000}, 2)),
              (std::vector<std::string>{"P 1960 960| [0.25] [101]", "P 2030 1030| [] [102]", "P 1970 1035| [] [103]",
                                        "P 2300 2300| [] [104]"}));
    EXPECT_FALSE(real.ReadInSql());
}

// A reading through OGR sets the layer's spatial filter and leaves its
// other fields unread; both are undone when the reading ends or is left.
TEST(FeaturesTest, ReadingThroughOgrLeavesTheLayerAsItWas) {
    testing::TempDir dir;
    const std::string path = dir.File("plain.gpkg");
    testing::BuildReadingFixture(path, false);
    engine::Session session(At(path));
    const engine::LayerEntry& numbers = *session.FindLayer("numbers");
    OGRLayer& layer = *numbers.ogr;
    auto untouched = [&layer](const char* when) {
        EXPECT_EQ(layer.GetSpatialFilter(), nullptr) << when;
        EXPECT_FALSE(layer.GetLayerDefn()->GetFieldDefn(layer.GetLayerDefn()->GetFieldIndex("code"))->IsIgnored())
            << when;
    };
    {
        engine::Features features(session, numbers, {"label"});
        ReadAll(features, {1950, 2050, 950, 1050}, 1);
        untouched("after the last feature");
    }
    {
        engine::Features features(session, numbers, {"label"});
        features.Read({1950, 2050, 950, 1050});
        ASSERT_NE(features.Next(), nullptr);
        EXPECT_NE(layer.GetSpatialFilter(), nullptr) << "while reading";
    }
    untouched("left after the first feature");
}

}  // namespace
}  // namespace orvex
