// orvex-gisdb: builds and checks GIS databases for the server.
//
//   orvex-gisdb demo FOLDER [--buildings N] [--force]   the demo town and its configuration
//   orvex-gisdb import SOURCE TARGET.gpkg [CONFIG]   any vector data GDAL reads, added to a configuration
//   orvex-gisdb check CONFIG                  opens what a configuration lists
//   orvex-gisdb copy SOURCE.gpkg HOST[:PORT]/DB [--user ROLE] [--replace]   into PostGIS
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/Cp1251.h"
#include "core/Settings.h"
#include "server/registry/Registry.h"
#include "tools/gisdb/GisDb.h"

namespace {

// Maps the first argument to one subcommand, checks its argument count, turns the remaining
// arguments into options and calls the function that does the work, whose return value becomes the
// exit status. Errors travel as exceptions: main catches those derived from std::exception, prints
// them on stderr after the command's name and returns 1. A command line that no branch accepts
// leaves the try block and ends with the usage text on stderr and status 2, while --help prints
// the same text on stdout and returns 0.
constexpr const char* kUsage =
    "usage:\n"
    "  orvex-gisdb demo FOLDER [--buildings N] [--force]\n"
    "                                            write demo.gpkg and OrvexWebServer.Config (default 2000 buildings;\n"
    "                                            --force replaces them when they exist)\n"
    "  orvex-gisdb import SOURCE TARGET.gpkg [CONFIG]\n"
    "                                            make a GIS database of any vector data GDAL reads and add it to\n"
    "                                            CONFIG (default: OrvexWebServer.Config beside TARGET)\n"
    "  orvex-gisdb check CONFIG                  open every database of a configuration and parse its templates\n"
    "  orvex-gisdb copy SOURCE.gpkg HOST[:PORT]/DBNAME [--user ROLE] [--replace]\n"
    "                                            copy a GIS database into PostGIS in one transaction (password:\n"
    "                                            PGPASSWORD or ~/.pgpass; --replace replaces existing tables)\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        // Stands before the branches, so every command, --help included, goes through it, and
        // inside the try, so an exception from it is reported like any other.
        orvex::CheckSettings();
        if (command == "demo" && argc >= 3) {
            orvex::gisdb::DemoOptions options;
            options.folder = argv[2];
            for (int i = 3; i < argc; ++i) {
                const std::string option = argv[i];
                if (option == "--force") {
                    options.force = true;
                } else if (option == "--buildings" && i + 1 < argc) {
                    // ++i steps over the number, so that the loop does not take it for an option.
                    // With --buildings as the last argument there is no number, and the branch
                    // below rejects it.
                    options.buildings = std::strtoull(argv[++i], nullptr, 10);
                } else {
                    throw std::runtime_error("unknown option " + option);
                }
            }
            return orvex::gisdb::Demo(options);
        }
        // The target is made absolute first because a bare "town.gpkg" has an empty parent path;
        // run in /data it gives /data as the configuration's folder.
        if (command == "import" && (argc == 4 || argc == 5)) {
            // The configuration beside the new database unless one is named.
            const std::string config =
                argc == 5
                    ? argv[4]
                    : (std::filesystem::absolute(argv[3]).parent_path() / orvex::TDbRegistry::kConfigFileName).string();
            return orvex::gisdb::Import(argv[2], argv[3], config);
        }
        if (command == "check" && argc == 3) return orvex::gisdb::Check(argv[2]);
        if (command == "copy" && argc >= 4) {
            const std::string target = argv[3];
            // Splits at the last slash: "gis:5433/town" becomes the location "gis:5433" and the
            // database "town".
            const std::size_t slash = target.rfind('/');
            if (slash == std::string::npos) throw std::runtime_error("the target is HOST[:PORT]/DBNAME");
            auto connection = orvex::engine::ParsePgLocation(target.substr(0, slash), target.substr(slash + 1));
            bool replace = false;
            for (int i = 4; i < argc; ++i) {
                const std::string option = argv[i];
                // Replaces whatever user ParsePgLocation left in the connection.
                if (option == "--user" && i + 1 < argc)
                    connection.user = argv[++i];
                else if (option == "--replace")
                    replace = true;
                else
                    throw std::runtime_error("unknown option " + option);
            }
            return orvex::gisdb::CopyToPostgis(argv[2], connection, replace);
        }
        if (command == "--help" || command == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-gisdb %s: %s\n", command.c_str(), orvex::Cp1251ToUtf8(e.what()).c_str());
        return 1;
    }
    // A known command with a wrong argument count also ends here, such as import with a source but
    // no target (argc 3).
    std::fputs(kUsage, stderr);
    return 2;
}
