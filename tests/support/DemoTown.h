// The demo town that "orvex-gisdb demo" makes, in a folder of a test's own:
// demo.gpkg and the configuration that serves it as the database "demo",
// with what a test adds to them. The end-to-end tests and the fuzz targets
// share it; it fails by throwing, so it needs no test framework.
#pragma once

#include <gdal_priv.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/registry/Registry.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::testing {

// A raster layer a test adds to the town: a 3-band GeoTIFF of its own.
struct RasterLayer {
    std::string id;                     // the layer's id; its picture is rasters/<id>.tif
    std::string name;                   // its name (UTF-8)
    int width = 0, height = 0;          // pixels
    std::array<double, 6> transform{};  // GDAL's geotransform of the picture
    std::vector<std::string> options;   // GeoTIFF creation options ("TILED=YES", ...)
    std::optional<int> drawOrder;       // none: the catalogue's default
};

class DemoTown {
public:
    // Makes the town with this many buildings in folder (made when missing).
    DemoTown(std::string folder, std::size_t buildings) : folder_(std::move(folder)) {
        gisdb::DemoOptions options;
        options.folder = folder_;
        options.buildings = buildings;
        if (gisdb::Demo(options) != 0) throw std::runtime_error("The demo town was not made in " + folder_);
    }

    const std::string& Folder() const { return folder_; }
    std::string Gpkg() const { return folder_ + "/demo.gpkg"; }
    std::string ConfigPath() const { return folder_ + "/" + TDbRegistry::kConfigFileName; }
    // The configuration's bytes (windows-1251), and a new one in its place.
    std::string Config() const {
        std::ifstream in(ConfigPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void SetConfig(const std::string& config) const {
        std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
        if (!(out << config)) throw std::runtime_error("Cannot write " + ConfigPath());
    }

    // Sets an attribute of the database "demo" in the configuration (an
    // ASCII value, as a path of a temporary folder is).
    void SetDemoAttribute(const std::string& name, const std::string& value) const {
        std::string config = Config();
        const std::size_t tag = Find(config, "<Database Name=\"demo\""), end = Find(config, ">", tag);
        const std::size_t at = config.substr(tag, end - tag).find(" " + name + "=\"");
        if (at == std::string::npos) {
            config.insert(end, " " + name + "=\"" + value + "\"");
        } else {
            const std::size_t begin = tag + at + name.size() + 3;
            config.replace(begin, Find(config, "\"", begin) - begin, value);
        }
        SetConfig(config);
    }
    // Adds a database configured as "demo" is (layers, searches), of this
    // name on this file (beside the configuration, or a full path).
    void AddDemoCopy(const std::string& name, const std::string& file) const {
        std::string config = Config();
        const std::size_t begin = Find(config, "<Database Name=\"demo\""),
                          end = Find(config, "</Database>", begin) + std::string("</Database>").size();
        std::string copy = config.substr(begin, end - begin);
        copy.replace(0, std::string("<Database Name=\"demo\"").size(), "<Database Name=\"" + name + "\"");
        const std::size_t file0 = Find(copy, "SpatialDbId=\"") + std::string("SpatialDbId=\"").size();
        copy.replace(file0, Find(copy, "\"", file0) - file0, file);
        config.insert(end, "\n\t" + copy);
        SetConfig(config);
    }
    // Adds the database `name` on a file beside the configuration that is
    // no database at all; the server fails to open it.
    void AddBrokenDatabase(const std::string& name) const {
        const std::string path = folder_ + "/" + name + ".gpkg";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a database at all";
        std::string config = Config();
        config.insert(Find(config, "</OrvexWebServerConfig>"),
                      "\t<Database Name=\"" + name + "\" SpatialDbId=\"" + path + "\"/>\n");
        SetConfig(config);
    }
    // Adds a raster layer to demo.gpkg, its GeoTIFF to the rasters' folder
    // beside it and that folder to the configuration (RastersLocation).
    // Returns the GeoTIFF, open for the test to write pixels; what it does
    // not write reads as black.
    GDALDatasetUniquePtr AddRasterLayer(const RasterLayer& layer) const {
        GDALAllRegister();
        const std::string rasters = folder_ + "/rasters";
        std::filesystem::create_directories(rasters);
        std::vector<const char*> options;
        for (const std::string& option : layer.options) options.push_back(option.c_str());
        options.push_back(nullptr);
        GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDatasetUniquePtr raster(tiff->Create((rasters + "/" + layer.id + ".tif").c_str(), layer.width, layer.height,
                                                 3, GDT_Byte, const_cast<char**>(options.data())));
        if (!raster) throw std::runtime_error("Cannot make the raster " + layer.id + ": " + CPLGetLastErrorMsg());
        std::array<double, 6> transform = layer.transform;
        raster->SetGeoTransform(transform.data());

        std::vector<std::string> columns{"id", "name", "table_name", "kind", "style"};
        std::vector<std::string> row{layer.id, layer.name, layer.id + ".tif", "raster", ""};
        if (layer.drawOrder) {
            columns.emplace_back("draw_order");
            row.push_back(std::to_string(*layer.drawOrder));
        }
        gisdb::Writer(Gpkg()).Prepare(engine::catalogue::kLayers.name, columns).Row(row);
        SetDemoAttribute("RastersLocation", rasters);
        return raster;
    }
    // Copies demo.gpkg and the configuration into another folder.
    void CopyTo(const std::string& folder) const {
        for (const std::string& file : {Gpkg(), ConfigPath()})
            std::filesystem::copy_file(file, std::filesystem::path(folder) / std::filesystem::path(file).filename());
    }

private:
    // Where `what` is in the configuration, at or after `from`; fails when it is not there.
    static std::size_t Find(const std::string& config, const std::string& what, std::size_t from = 0) {
        const std::size_t at = config.find(what, from);
        if (at == std::string::npos) throw std::runtime_error("The demo configuration lacks " + what);
        return at;
    }

    std::string folder_;
};

}  // namespace orvex::testing
