// orvex-gisdb: builds and checks GIS databases for the server.
//
//   orvex-gisdb demo FOLDER [--buildings N]   the demo town and its configuration
//   orvex-gisdb import SOURCE TARGET.gpkg      any vector data GDAL reads
//   orvex-gisdb check CONFIG                  opens what a configuration lists
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Cp1251.h"
#include "GisDb.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  orvex-gisdb demo FOLDER [--buildings N]   write demo.gpkg and OrvexWebServer.Config (default 2000 buildings)\n"
    "  orvex-gisdb import SOURCE TARGET.gpkg     make a GIS database of any vector data GDAL reads\n"
    "  orvex-gisdb check CONFIG                  open every database of a configuration and parse its templates\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "demo" && argc >= 3) {
            orvex::gisdb::DemoOptions options;
            options.folder = argv[2];
            for (int i = 3; i + 1 < argc; i += 2) {
                if (std::string(argv[i]) != "--buildings") throw std::runtime_error(std::string("unknown option ") + argv[i]);
                options.buildings = std::strtoull(argv[i + 1], nullptr, 10);
            }
            return orvex::gisdb::Demo(options);
        }
        if (command == "import" && argc == 4) return orvex::gisdb::Import(argv[2], argv[3]);
        if (command == "check" && argc == 3) return orvex::gisdb::Check(argv[2]);
        if (command == "--help" || command == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-gisdb %s: %s\n", command.c_str(), orvex::Cp1251ToUtf8(e.what()).c_str());
        return 1;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
