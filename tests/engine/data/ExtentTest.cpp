// The map extent: the layers' boxes together, as the file changes, and the
// coordinate system it needs.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>

#include "EngineFixture.h"
#include "engine/control/Engine.h"

namespace orvex {
namespace {

using automation::Ptr;
using testing::Backend;
using testing::Cp;
using testing::EngineBackendTest;
using testing::EngineTest;

TEST_P(EngineBackendTest, TheMapExtentIsTheUnionOfTheLayersBoxes) {
    const automation::MapExtent extent = Db()->GetMapExtent();
    EXPECT_EQ(extent.epsg, 3857);
    EXPECT_FALSE(extent.northingFirst);
    // From the polygon's corner (0, 0) to the point (1000, 1000).
    EXPECT_EQ(std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2), std::make_tuple(0.0, 0.0, 1000.0, 1000.0));
    // The spherical Mercator: longitude x / R, latitude 2 atan(exp(y / R)) - pi / 2.
    constexpr double kRadius = 6378137, kDegrees = 180 / std::numbers::pi;
    const double longitude = 1000 / kRadius * kDegrees;
    const double latitude = (2 * std::atan(std::exp(1000 / kRadius)) - std::numbers::pi / 2) * kDegrees;
    EXPECT_NEAR(extent.west, 0, 1e-12);
    EXPECT_NEAR(extent.south, 0, 1e-12);
    EXPECT_NEAR(extent.east, longitude, 1e-12);
    EXPECT_NEAR(extent.north, latitude, 1e-12);
}

// Another program that adds to a served GeoPackage moves its extent: the
// next read of the extent sees it.
TEST_F(EngineTest, TheMapExtentFollowsChangesToTheFile) {
    const std::string path = dir_->File("growing.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto db = Open(path)->Orvex()->ActiveDb();
    const auto box = [&db] {
        const automation::MapExtent extent = db->GetMapExtent();
        return std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2);  // northing first
    };
    EXPECT_EQ(box(), std::make_tuple(0.0, 0.0, 1000.0, 1000.0));
    {
        std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        OGRLayer* points = ds->GetLayerByName("points");
        OGRFeatureUniquePtr far(OGRFeature::CreateFeature(points->GetLayerDefn()));
        OGRPoint where(100000, 50000);  // easting, northing
        far->SetGeometry(&where);
        ASSERT_EQ(points->CreateFeature(far.get()), OGRERR_NONE);
    }
    EXPECT_EQ(box(), std::make_tuple(0.0, 0.0, 50000.0, 100000.0));
}

TEST_F(EngineTest, AMapExtentNeedsOneEpsgCodedSystemAndSomeGeometry) {
    // Two map layers "a" and "b", each in the system of its definition (empty: none) and
    // holding the point (easting 1, northing 2) unless told otherwise.
    struct Case {
        const char* name;
        const char* systemA;
        const char* systemB;
        bool withPoints;
        std::string failure;
    };
    const Case cases[] = {
        {"two", "EPSG:3857", "EPSG:4326", true,
         "The map layers lie in different coordinate systems (EPSG:3857 and EPSG:4326 of \"b\")"},
        // A GeoPackage layer without a system has GeoPackage's undefined one.
        {"none", "", "EPSG:3857", true, "The coordinate system of the map layer \"a\" has no EPSG code"},
        {"local", "EPSG:3857", "+proj=tmerc +lat_0=0 +lon_0=41.123 +k=1 +x_0=1300000 +y_0=-5000 +ellps=krass", true,
         "The coordinate system of the map layer \"b\" has no EPSG code"},
        {"empty", "EPSG:3857", "EPSG:3857", false, "The map layers hold no geometry, so they have no extent"},
        {"degrees", "EPSG:4326", "EPSG:4326", true, "<no failure>"},
    };
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    for (const Case& c : cases) {
        const std::string path = dir_->File(std::string("extent-") + c.name + ".gpkg");
        {
            std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            for (const auto& [layerName, system] : {std::pair{"a", c.systemA}, {"b", c.systemB}}) {
                OGRSpatialReference srs;
                if (*system != 0) {
                    ASSERT_EQ(srs.SetFromUserInput(system), OGRERR_NONE) << system;
                }
                OGRLayer* layer = ds->CreateLayer(layerName, *system != 0 ? &srs : nullptr, wkbPoint, nullptr);
                if (!c.withPoints) continue;
                OGRFeatureUniquePtr f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
                f->SetGeometryDirectly(new OGRPoint(1, 2));
                ASSERT_EQ(layer->CreateFeature(f.get()), OGRERR_NONE);
            }
        }
        gisdb::Writer w(path);
        w.CreateCatalogue();
        auto layers = w.Prepare("orvex_layers", {"id", "name", "table_name", "kind"});
        layers.Row({"a", "A", "a", "vector"});
        layers.Row({"b", "B", "b", "vector"});
        auto db = Open(path)->Orvex()->ActiveDb();
        EXPECT_EQ(Failure([&] { db->GetMapExtent(); }), c.failure) << c.name;
    }
    // Latitude names the northing, and EPSG:4326 names it first.
    auto db = Open(dir_->File("extent-degrees.gpkg"))->Orvex()->ActiveDb();
    const automation::MapExtent extent = db->GetMapExtent();
    EXPECT_EQ(extent.epsg, 4326);
    EXPECT_TRUE(extent.northingFirst);
    EXPECT_EQ(std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2), std::make_tuple(2.0, 1.0, 2.0, 1.0));
    EXPECT_EQ(std::make_tuple(extent.west, extent.south, extent.east, extent.north),
              std::make_tuple(1.0, 2.0, 1.0, 2.0));
}

}  // namespace
}  // namespace orvex
