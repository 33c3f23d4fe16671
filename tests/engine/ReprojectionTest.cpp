// Pictures and points in another coordinate system than the database's, and
// pictures on a transparent or coloured ground, read back by GDAL: a square
// and a raster in UTM zone 37N (EPSG:32637) must land on the pixels that
// PROJ puts them on in Web Mercator and in WGS 84.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "FailureText.h"
#include "TempDir.h"
#include "engine/control/Engine.h"
#include "tools/gisdb/GisDb.h"

namespace orvex {
namespace {

using automation::Ptr;

// The square's centre in EPSG:32637, and its half side in metres.
constexpr double kEasting = 500000, kNorthing = 6100000, kHalf = 10;

// One picture read back: its bands, each width × height bytes.
struct Read {
    int width = 0, height = 0;
    std::vector<std::vector<std::uint8_t>> bands;
    int noData = -1;  // a paletted picture's transparent index
    std::uint8_t At(int band, int x, int y) const { return bands[band][static_cast<std::size_t>(y) * width + x]; }
};

Read ReadBack(const std::vector<std::uint8_t>& file) {
    static int counter = 0;
    const std::string name = "/vsimem/reprojection_test_" + std::to_string(counter++);
    VSIFCloseL(VSIFileFromMemBuffer(name.c_str(), const_cast<GByte*>(file.data()), file.size(), FALSE));
    Read out;
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (ds) {
            out.width = ds->GetRasterXSize();
            out.height = ds->GetRasterYSize();
            for (int b = 1; b <= ds->GetRasterCount(); ++b) {
                std::vector<std::uint8_t> band(static_cast<std::size_t>(out.width) * out.height);
                if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, out.width, out.height, band.data(), out.width,
                                                   out.height, GDT_Byte, 0, 0, nullptr) != CE_None)
                    band.clear();
                out.bands.push_back(std::move(band));
            }
            int has = 0;
            const double value = ds->GetRasterBand(1)->GetNoDataValue(&has);
            if (has) out.noData = static_cast<int>(value);
        }
    }
    VSIUnlink(name.c_str());
    return out;
}

// The centre of the pixels where a test holds, and how many there are.
template <typename Test>
std::pair<double, double> Centre(const Read& r, int& count, Test test) {
    double sx = 0, sy = 0;
    count = 0;
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
            if (test(x, y)) sx += x + 0.5, sy += y + 0.5, ++count;
    return count ? std::pair{sx / count, sy / count} : std::pair{-1.0, -1.0};
}

class ReprojectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        GDALAllRegister();
        const std::string path = dir_->File("utm.gpkg");
        OGRSpatialReference utm;
        utm.importFromEPSG(32637);
        {
            GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
            std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            OGRLayer* layer = ds->CreateLayer("square", &utm, wkbPolygon, nullptr);
            OGRFeatureUniquePtr f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
            f->SetFID(1);
            OGRPolygon square;
            OGRLinearRing ring;
            for (const auto& [e, n] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}})
                ring.addPoint(kEasting + e * kHalf, kNorthing + n * kHalf);
            square.addRing(&ring);
            f->SetGeometry(&square);
            ASSERT_EQ(layer->CreateFeature(f.get()), OGRERR_NONE);
        }
        // A red raster of 10 × 10 one-metre pixels, 40 m east of the square.
        std::filesystem::create_directories(dir_->Path() / "rasters");
        GDALDatasetUniquePtr raster(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            dir_->File("rasters/red.tif").c_str(), 10, 10, 3, GDT_Byte, nullptr));
        double gt[6] = {kEasting + 35, 1, 0, kNorthing + 5, 0, -1};
        raster->SetGeoTransform(gt);
        raster->SetSpatialRef(&utm);
        for (int b = 1; b <= 3; ++b) raster->GetRasterBand(b)->Fill(b == 1 ? 255 : 0);
        raster.reset();

        gisdb::Writer w(path);
        w.CreateCatalogue();
        auto layers = w.Prepare("orvex_layers", {"id", "name", "table_name", "kind", "style"});
        layers.Row({"square", "Square", "square", "vector", "BRUSH(fc:#0000FF)"});
        layers.Row({"red", "Red", "red.tif", "raster", ""});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        control_.reset(engine::NewControl());
        control_->SetSpatialDbId(dir_->File("utm.gpkg"));
        control_->SetRastersLocation(dir_->File("rasters"));
        control_->SetDbActive(true);
    }

    // Where PROJ puts a point of EPSG:32637 in another system (GIS order:
    // easting or longitude first).
    static std::pair<double, double> Moved(const std::string& crs, double easting, double northing) {
        OGRSpatialReference from, to;
        from.importFromEPSG(32637);
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (crs == "CRS:84")
            to.SetWellKnownGeogCS("WGS84");
        else
            to.SetFromUserInput(crs.c_str());
        to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&from, &to));
        double x = easting, y = northing;
        EXPECT_TRUE(ct && ct->Transform(1, &x, &y));
        return {x, y};
    }

    struct Picture {
        std::string crs;           // empty: the database's own
        double centreE = 0, centreN = 0;
        double unitsPerPixel = 1;  // of the view's system
        std::string paint = R"(<layer oid="square"/>)";
        int format = automation::kPng;
        std::optional<std::pair<bool, std::uint32_t>> ground;
        std::string outlined;      // an object to outline
    };
    static Picture At(std::string crs, double centreE, double centreN, double unitsPerPixel) {
        Picture p;
        p.crs = std::move(crs);
        p.centreE = centreE, p.centreN = centreN, p.unitsPerPixel = unitsPerPixel;
        return p;
    }

    std::vector<std::uint8_t> Render(const Picture& p) {
        Ptr<automation::IPicture> picture = control_->CreatePicture();
        picture->SetWidth(100);
        picture->SetHeight(100);
        picture->SetResolutionX(96);
        picture->SetResolutionY(96);
        if (p.ground) picture->SetBackground(p.ground->first, p.ground->second);
        auto surface = picture->Surface();
        auto navigator = surface->Navigator();
        if (!p.crs.empty()) navigator->SetCrs(p.crs);
        navigator->Navigate(p.centreN, p.centreE, 0.0254 / 96 / p.unitsPerPixel);
        auto db = control_->Orvex()->ActiveDb();
        db->PaintXml(*surface, p.paint);
        if (!p.outlined.empty()) {
            const automation::OutlinePen pen{0xFF0000, 0.5};
            db->PaintOutline(*surface, p.outlined, std::span(&pen, 1));
        }
        return picture->Data(p.format);
    }

    static testing::TempDir* dir_;
    Ptr<automation::IControl> control_;
};
testing::TempDir* ReprojectionTest::dir_ = nullptr;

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
