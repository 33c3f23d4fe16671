// The fixture of the fuzz targets that reach the map engine: the demo town
// with few buildings, a small raster layer and a database that cannot be
// opened, made once in a temporary folder that goes when the process ends.
#pragma once

#include <string>

namespace orvex::fuzz {

struct Town {
    std::string folder;   // the temporary folder
    std::string gpkg;     // the demo town's GeoPackage
    std::string rasters;  // the rasters folder (RastersLocation)
    std::string config;   // OrvexWebServer.Config: "demo" and "broken"
    std::string log;      // where a server may write its log
};

// Made at the first call; fails the process when it cannot be made.
const Town& DemoTown();

}  // namespace orvex::fuzz
