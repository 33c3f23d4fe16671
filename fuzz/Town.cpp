#include "Town.h"

#include <gdal_priv.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/gisdb/GisDb.h"

namespace orvex::fuzz {
namespace {

namespace fs = std::filesystem;

// The town is 1275 m east-west and 800 m north-south from its south-west
// corner at easting 400000, northing 6200000 (see tools/gisdb/Demo.cpp).
constexpr double kEast0 = 400000, kNorth0 = 6200000;
constexpr int kBuildings = 40;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Replace(std::string& text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at == std::string::npos) throw std::runtime_error("The demo configuration lacks " + what);
    text.replace(at, what.size(), with);
}

void Make(Town& town) {
    char pattern[] = "/tmp/orvex-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("Cannot make a temporary folder");
    town.folder = pattern;
    town.gpkg = town.folder + "/demo.gpkg";
    town.rasters = town.folder + "/rasters";
    town.config = town.folder + "/OrvexWebServer.Config";
    town.log = town.folder + "/OrvexWebServer.log";
    gisdb::DemoOptions options;
    options.folder = town.folder;
    options.buildings = kBuildings;
    if (gisdb::Demo(options) != 0) throw std::runtime_error("The demo town was not made");

    // An aerial picture of the whole town: 64 x 40 pixels of 20 m, a
    // gradient so that resampling has something to do.
    fs::create_directories(town.rasters);
    GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr raster(tiff->Create((town.rasters + "/aerial.tif").c_str(), 64, 40, 3, GDT_Byte, nullptr));
    if (!raster) throw std::runtime_error("Cannot make the raster");
    double transform[6] = {kEast0, 20, 0, kNorth0 + 800, 0, -20};
    raster->SetGeoTransform(transform);
    std::vector<GByte> pixels(64 * 40);
    for (int band = 1; band <= 3; ++band) {
        for (int i = 0; i < 64 * 40; ++i) pixels[i] = static_cast<GByte>((i % 64) * 4 * band + i / 64);
        if (raster->GetRasterBand(band)->RasterIO(GF_Write, 0, 0, 64, 40, pixels.data(), 64, 40, GDT_Byte, 0, 0) !=
            CE_None)
            throw std::runtime_error("Cannot write the raster");
    }
    raster.reset();
    {
        gisdb::Writer writer(town.gpkg);
        writer.Prepare("orvex_layers", {"id", "name", "table_name", "kind", "style", "draw_order"})
            .Row({"aerial", "Снимок", "aerial.tif", "raster", "", "0"});
    }

    // Absolute paths, as the fuzz targets run from anywhere; a second
    // database that fails to open.
    std::string config = Read(town.config);
    Replace(config, "SpatialDbId=\"demo.gpkg\"",
            "SpatialDbId=\"" + town.gpkg + "\" RastersLocation=\"" + town.rasters + "\"");
    Replace(config, "</OrvexWebServerConfig>",
            "\t<Database Name=\"broken\" SpatialDbId=\"" + town.folder + "/broken.gpkg\"/>\n</OrvexWebServerConfig>");
    std::ofstream(town.folder + "/broken.gpkg", std::ios::binary) << "not a database at all";
    std::ofstream(town.config, std::ios::binary | std::ios::trunc) << config;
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
