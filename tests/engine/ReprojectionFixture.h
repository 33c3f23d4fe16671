// The reprojection tests' database: a square and a raster in UTM zone 37N
// (EPSG:32637), pictures of them drawn in another system, and pictures read
// back by GDAL.
#pragma once

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "engine/control/Engine.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::testing {

// The square's centre in EPSG:32637, and its half side in metres.
inline constexpr double kEasting = 500000, kNorthing = 6100000, kHalf = 10;

// One picture read back: its bands, each width × height bytes.
struct Read {
    // Both sizes stay 0 and the bands empty when GDAL cannot open the picture, so a test should
    // check the number of bands before it calls At.
    int width = 0, height = 0;
    std::vector<std::vector<std::uint8_t>> bands;
    int noData = -1;  // a paletted picture's transparent index
    // Bands count from 0 here and rows run from the top: in a picture 100 wide, At(0, 2, 1) reads
    // byte 102 of the first band. Nothing checks the indexes.
    std::uint8_t At(int band, int x, int y) const { return bands[band][static_cast<std::size_t>(y) * width + x]; }
};

// Lends the bytes to GDAL as a file in memory, without a copy: FALSE leaves them owned by the
// caller, so the vector must outlive the name. Closing the handle at once keeps the name, which
// lasts until VSIUnlink. The inner block closes the dataset before that.
inline Read ReadBack(const std::vector<std::uint8_t>& file) {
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
                // A band that failed to read is still added, empty, so the later bands keep their
                // numbers.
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
    // Each pixel counts at its middle, hence the added half: columns 59 and 60 average 60.0, the
    // edge between them. With no matching pixel the result is -1, -1, which lies outside every
    // picture and avoids dividing by zero.
    double sx = 0, sy = 0;
    count = 0;
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
            if (test(x, y)) sx += x + 0.5, sy += y + 0.5, ++count;
    return count ? std::pair{sx / count, sy / count} : std::pair{-1.0, -1.0};
}

// The files in dir_ are built once for the suite and shared, while each test gets its own
// control_, so settings made on one control do not reach the next test.
class ReprojectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        GDALAllRegister();
        const std::string path = dir_->File("utm.gpkg");
        OGRSpatialReference utm;
        utm.importFromEPSG(32637);
        {
            // The block closes the dataset, and so finishes the GeoPackage, before the catalogue
            // is written into the same file.
            GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
            std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            OGRLayer* layer = ds->CreateLayer("square", &utm, wkbPolygon, nullptr);
            OGRFeatureUniquePtr f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
            // A fixed id lets a test name the square as "1" in Picture::outlined.
            f->SetFID(1);
            OGRPolygon square;
            OGRLinearRing ring;
            // Corner offsets in half sides, the first repeated to close the ring: eastings 499990
            // to 500010, northings 6099990 to 6100010.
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
        // The origin is the top left corner, and the negative height makes rows run south: from
        // 500035, 6100005, ten pixels each way put the centre at 500040, 6100000.
        double gt[6] = {kEasting + 35, 1, 0, kNorthing + 5, 0, -1};
        raster->SetGeoTransform(gt);
        raster->SetSpatialRef(&utm);
        for (int b = 1; b <= 3; ++b) raster->GetRasterBand(b)->Fill(b == 1 ? 255 : 0);
        // Closing the dataset writes the GeoTIFF out before a control reads it.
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
        // Without this order EPSG:4326 would give latitude first, as its definition does, and the
        // pair would come back swapped.
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (crs == "CRS:84")
            to.SetWellKnownGeogCS("WGS84");
        else
            to.SetFromUserInput(crs.c_str());
        to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&from, &to));
        double x = easting, y = northing;
        // A failed transformation is recorded but does not stop the test; with no transformation
        // at all the input comes back unmoved.
        EXPECT_TRUE(ct && ct->Transform(1, &x, &y));
        return {x, y};
    }

    struct Picture {
        std::string crs;           // empty: the database's own
        double centreE = 0, centreN = 0;
        double unitsPerPixel = 1;  // of the view's system
        std::string paint = R"(<layer oid="square"/>)";
        int format = automation::kPng;
        // Whether the ground is transparent, then its colour as 0xRRGGBB; when unset,
        // SetBackground is not called.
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
        automation::Ptr<automation::IPicture> picture = control_->CreatePicture();
        picture->SetWidth(100);
        picture->SetHeight(100);
        picture->SetResolutionX(96);
        picture->SetResolutionY(96);
        if (p.ground) picture->SetBackground(p.ground->first, p.ground->second);
        auto surface = picture->Surface();
        auto navigator = surface->Navigator();
        if (!p.crs.empty()) navigator->SetCrs(p.crs);
        // Northing goes first. The scale is a pixel's size at 96 dpi over the units it covers: 0.5
        // units give 0.000529, about 1:1890. For a system in degrees the units are degrees, so the
        // number is no scale on the ground.
        navigator->Navigate(p.centreN, p.centreE, 0.0254 / 96 / p.unitsPerPixel);
        auto db = control_->Orvex()->ActiveDb();
        db->PaintXml(*surface, p.paint);
        if (!p.outlined.empty()) {
            const automation::OutlinePen pen{0xFF0000, 0.5};
            db->PaintOutline(*surface, p.outlined, std::span(&pen, 1));
        }
        return picture->Data(p.format);
    }

    static inline TempDir* dir_ = nullptr;
    automation::Ptr<automation::IControl> control_;
};


}  // namespace orvex::testing
