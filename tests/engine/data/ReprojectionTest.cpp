// Points moved between the database's coordinate system and the one a
// request names, and the names a request may give.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "FailureText.h"
#include "ReprojectionFixture.h"

namespace orvex {
namespace {

using automation::Ptr;
using testing::kEasting;
using testing::kHalf;
using testing::kNorthing;
using testing::ReprojectionTest;

TEST_F(ReprojectionTest, PointsMoveBothWaysWithTheirScale) {
    auto db = control_->Orvex()->ActiveDb();
    const auto [lon, lat] = Moved("EPSG:4326", kEasting, kNorthing);
    // Map axes: x the northing (latitude), y the easting (longitude).
    const auto there = db->PointToDatabase("CRS:84", lat, lon);
    EXPECT_NEAR(there.x, kNorthing, 1e-3);
    EXPECT_NEAR(there.y, kEasting, 1e-3);
    const auto back = db->PointFromDatabase("CRS:84", kNorthing, kEasting);
    EXPECT_NEAR(back.x, lat, 1e-9);
    EXPECT_NEAR(back.y, lon, 1e-9);
    // A metre is about 1/111 km of a degree of latitude and 1/64 km of one
    // of longitude at 55°N; the scale is metres per degree by their mean.
    const double degreesPerMetre = (1 / 111.2e3 + 1 / (111.2e3 * std::cos(lat * std::numbers::pi / 180))) / 2;
    EXPECT_NEAR(there.scale * degreesPerMetre, 1, 0.01);
    EXPECT_NEAR(back.scale * there.scale, 1, 0.05);
    // A Web Mercator metre is cos(latitude) of a metre on the ground.
    const auto [mx, my] = Moved("EPSG:3857", kEasting, kNorthing);
    EXPECT_NEAR(db->PointToDatabase("EPSG:3857", my, mx).scale, std::cos(lat * std::numbers::pi / 180), 0.01);
}

TEST_F(ReprojectionTest, OnlyRegisteredSystemsAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"EPSG:0", "Unknown coordinate system \"EPSG:0\": EPSG:<code> or CRS:84 is expected"},
        {"EPSG:999999", "Unknown coordinate system \"EPSG:999999\": the EPSG registry has no such code"},
        {"EPSG:3857 ", "Unknown coordinate system \"EPSG:3857 \": EPSG:<code> or CRS:84 is expected"},
        {"+proj=longlat", "Unknown coordinate system \"+proj=longlat\": EPSG:<code> or CRS:84 is expected"},
        {"/etc/passwd", "Unknown coordinate system \"/etc/passwd\": EPSG:<code> or CRS:84 is expected"},
        {"epsg:3857", "Unknown coordinate system \"epsg:3857\": EPSG:<code> or CRS:84 is expected"},
        // Geocentric, vertical and three-dimensional systems draw no map.
        {"EPSG:4978", "The coordinate system \"EPSG:4978\" is not a geographic or projected one of two axes"},
        {"EPSG:5703", "The coordinate system \"EPSG:5703\" is not a geographic or projected one of two axes"},
        {"EPSG:4979", "The coordinate system \"EPSG:4979\" is not a geographic or projected one of two axes"},
    };
    for (const auto& [crs, message] : cases) {
        SCOPED_TRACE(crs);
        Ptr<automation::IPicture> picture = control_->CreatePicture();
        picture->SetWidth(10);
        picture->SetHeight(10);
        EXPECT_EQ(testing::FailureText([&] { picture->Surface()->Navigator()->SetCrs(crs); }), message);
        EXPECT_EQ(testing::FailureText([&] { control_->Orvex()->ActiveDb()->PointToDatabase(crs, 0, 0); }), message);
    }
    // A point that has no place in the other system.
    EXPECT_EQ(testing::FailureText([&] { control_->Orvex()->ActiveDb()->PointToDatabase("EPSG:4326", 95, 0); }),
              "The point 95.000000, 0.000000 has no place in the database's coordinate system");
}

}  // namespace
}  // namespace orvex
