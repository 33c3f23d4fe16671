// Pictures in another coordinate system than the database's, and pictures
// on a transparent or coloured ground, read back by GDAL: the square and the
// raster must land on the pixels that PROJ puts them on in Web Mercator and
// in WGS 84.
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
using testing::Centre;
using testing::kEasting;
using testing::kHalf;
using testing::kNorthing;
using testing::Read;
using testing::ReadBack;
using testing::ReprojectionTest;

TEST_F(ReprojectionTest, ShapesAndRastersLandWhereProjPutsThem) {
    struct Case {
        const char* crs;
        double unitsPerPixel;  // about half a metre on the ground
    };
    const Case cases[] = {{"", 0.5}, {"EPSG:3857", 1}, {"EPSG:4326", 5e-6}, {"CRS:84", 5e-6}, {"EPSG:32637", 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crs);
        const std::string crs = c.crs;
        // The square's centre in the view's system, and a view centred 10
        // pixels west and 20 pixels south of it.
        const auto [e, n] = crs.empty() ? std::pair{kEasting, kNorthing} : Moved(crs, kEasting, kNorthing);
        Picture p = At(crs, e - 10 * c.unitsPerPixel, n - 20 * c.unitsPerPixel, c.unitsPerPixel);
        const Read square = ReadBack(Render(p));
        ASSERT_EQ(square.bands.size(), 3u);
        int count = 0;
        const auto [x, y] = Centre(square, count, [&](int px, int py) {
            return square.At(2, px, py) > 200 && square.At(0, px, py) < 60;
        });
        // 50 + 10 pixels across, 50 - 20 down; the square is 20 m a side.
        EXPECT_NEAR(x, 60, 0.75);
        EXPECT_NEAR(y, 30, 0.75);
        // Its size: the box of its corners as PROJ moves them, in pixels.
        double minE = HUGE_VAL, maxE = -HUGE_VAL, minN = HUGE_VAL, maxN = -HUGE_VAL;
        for (const auto& [de, dn] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
            const auto [ce, cn] = crs.empty() ? std::pair{kEasting + de * kHalf, kNorthing + dn * kHalf}
                                              : Moved(crs, kEasting + de * kHalf, kNorthing + dn * kHalf);
            minE = std::min(minE, ce), maxE = std::max(maxE, ce), minN = std::min(minN, cn), maxN = std::max(maxN, cn);
        }
        int minX = 100, maxX = -1, minY = 100, maxY = -1;
        for (int py = 0; py < 100; ++py)
            for (int px = 0; px < 100; ++px)
                if (square.At(2, px, py) > 128 && square.At(0, px, py) < 128)
                    minX = std::min(minX, px), maxX = std::max(maxX, px), minY = std::min(minY, py), maxY = std::max(maxY, py);
        EXPECT_NEAR(maxX + 1 - minX, (maxE - minE) / c.unitsPerPixel, 1.5);
        EXPECT_NEAR(maxY + 1 - minY, (maxN - minN) / c.unitsPerPixel, 1.5);

        // The raster's centre, 40 m east of the square's, warped into place.
        const auto [re, rn] = crs.empty() ? std::pair{kEasting + 40, kNorthing} : Moved(crs, kEasting + 40, kNorthing);
        p.paint = R"(<layer oid="red"/>)";
        p.centreE = re, p.centreN = rn;
        // Red drawn around the middle of the picture: at least `least`
        // pixels, their centre within `near` of the middle.
        const auto expectRedInTheMiddle = [&](const Read& r, int greenBelow, int least, double near) {
            int reds = 0;
            const auto [cx, cy] = Centre(r, reds, [&](int px, int py) {
                return r.At(0, px, py) > 200 && r.At(1, px, py) < greenBelow;
            });
            EXPECT_GT(reds, least);
            EXPECT_NEAR(cx, 50, near);
            EXPECT_NEAR(cy, 50, near);
        };
        expectRedInTheMiddle(ReadBack(Render(p)), 60, 100, 1.0);

        // The outline of the square lands on it too.
        p = At(crs, e, n, c.unitsPerPixel);
        p.paint.clear();
        p.outlined = "1";
        expectRedInTheMiddle(ReadBack(Render(p)), 100, 40, 0.75);
    }
}

TEST_F(ReprojectionTest, TheGroundIsTransparentOrTheColourAsked) {
    Picture p = At("", kEasting, kNorthing, 0.5);
    // The square fills the middle 40 pixels; the corner is empty.
    {
        SCOPED_TRACE("PNG, transparent");
        p.ground = {true, 0xFFFFFF};
        const Read r = ReadBack(Render(p));
        ASSERT_EQ(r.bands.size(), 4u);
        EXPECT_EQ(r.At(3, 2, 2), 0);
        EXPECT_EQ(r.At(3, 50, 50), 255);
        EXPECT_EQ(r.At(2, 50, 50), 255);
    }
    {
        SCOPED_TRACE("GIF, transparent");
        p.format = automation::kGif;
        const Read r = ReadBack(Render(p));
        ASSERT_EQ(r.bands.size(), 1u);
        ASSERT_GE(r.noData, 0);
        EXPECT_EQ(r.At(0, 2, 2), r.noData);
        EXPECT_NE(r.At(0, 50, 50), r.noData);
    }
    struct Opaque {
        int format;
        std::uint32_t rgb;
    };
    for (const Opaque& o :
         {Opaque{automation::kJpeg, 0x000000}, Opaque{automation::kBmp, 0x336699}, Opaque{automation::kPng, 0x336699}}) {
        SCOPED_TRACE("format " + std::to_string(o.format));
        p.format = o.format;
        // JPEG and BMP have no transparency: a transparent ground is the colour.
        p.ground = {o.format == automation::kJpeg || o.format == automation::kBmp, o.rgb};
        const Read r = ReadBack(Render(p));
        ASSERT_EQ(r.bands.size(), 3u);
        EXPECT_NEAR(r.At(0, 2, 2), (o.rgb >> 16) & 0xFF, 4);
        EXPECT_NEAR(r.At(1, 2, 2), (o.rgb >> 8) & 0xFF, 4);
        EXPECT_NEAR(r.At(2, 2, 2), o.rgb & 0xFF, 4);
    }
    // Without a ground set, the picture is what it always was.
    p.format = automation::kPng;
    p.ground.reset();
    const auto plain = Render(p);
    p.ground = {false, 0xFFFFFF};
    EXPECT_EQ(Render(p), plain);
}

}  // namespace
}  // namespace orvex
