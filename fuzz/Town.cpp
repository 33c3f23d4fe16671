#include "Town.h"

#include <gdal_priv.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

#include "DemoTown.h"

namespace orvex::fuzz {
namespace {

namespace fs = std::filesystem;

// The town is 1275 m east-west and 800 m north-south from its south-west
// corner at easting 400000, northing 6200000 (see tools/gisdb/Demo.cpp).
constexpr double kEast0 = 400000, kNorth0 = 6200000;
constexpr int kBuildings = 40;

void Make(Town& town) {
    char pattern[] = "/tmp/orvex-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("Cannot make a temporary folder");
    town.folder = pattern;
    testing::DemoTown demo(town.folder, kBuildings);
    town.gpkg = demo.Gpkg();
    town.rasters = town.folder + "/rasters";
    town.config = demo.ConfigPath();
    town.log = town.folder + "/OrvexWebServer.log";

    // An aerial picture of the whole town: 64 x 40 pixels of 20 m, a
    // gradient so that resampling has something to do.
    GDALDatasetUniquePtr raster = demo.AddRasterLayer({.id = "aerial",
                                                       .name = "Снимок",
                                                       .width = 64,
                                                       .height = 40,
                                                       .transform = {kEast0, 20, 0, kNorth0 + 800, 0, -20},
                                                       .options = {},
                                                       .drawOrder = 0});
    std::vector<GByte> pixels(64 * 40);
    for (int band = 1; band <= 3; ++band) {
        for (int i = 0; i < 64 * 40; ++i) pixels[i] = static_cast<GByte>((i % 64) * 4 * band + i / 64);
        if (raster->GetRasterBand(band)->RasterIO(GF_Write, 0, 0, 64, 40, pixels.data(), 64, 40, GDT_Byte, 0, 0) !=
            CE_None)
            throw std::runtime_error("Cannot write the raster");
    }
    raster.reset();

    // The database by its full path, as the fuzz targets run from anywhere;
    // a second database that fails to open.
    demo.SetDemoAttribute("SpatialDbId", town.gpkg);
    demo.AddBrokenDatabase("broken");
}

Town* gTown = nullptr;

void RemoveTown() {
    std::error_code ignored;
    if (gTown != nullptr) fs::remove_all(gTown->folder, ignored);
}

}  // namespace

const Town& DemoTown() {
    if (gTown == nullptr) {
        gTown = new Town;
        try {
            Make(*gTown);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The fuzz fixture could not be made: %s\n", e.what());
            RemoveTown();
            std::exit(2);
        }
        std::atexit(RemoveTown);
    }
    return *gTown;
}

}  // namespace orvex::fuzz
