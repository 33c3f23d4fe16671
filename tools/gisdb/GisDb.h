// The GIS database tool: builds GIS databases (the demo town, imports of
// any vector data GDAL reads) and checks a server configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/access/GisDbAccess.h"

namespace orvex::gisdb {

// A read-write SQLite connection with prepared statements, for the plain
// tables of a GeoPackage. Values are always bound, names always quoted.
class Writer {
public:
    explicit Writer(const std::string& path);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Exec(const std::string& sql);
    // A prepared INSERT into table with the given columns; Row binds and runs it.
    class Insert {
    public:
        Insert(sqlite3* db, const std::string& table, const std::vector<std::string>& columns);
        Insert(const Insert&) = delete;
        Insert& operator=(const Insert&) = delete;
        // Binds the values (null for a missing optional) and inserts the row.
        void Row(const std::vector<std::string>& values, const std::vector<bool>& isNull = {});

    private:
        sqlite3* db_;
        engine::SqliteStatement statement_;
    };
    Insert Prepare(const std::string& table, const std::vector<std::string>& columns) {
        return Insert(db_.get(), table, columns);
    }
    // Creates the four catalogue tables.
    void CreateCatalogue();

private:
    engine::SqliteDb db_;
};

std::string Quote(const std::string& identifier);

// Writes a server configuration whole. One that exists keeps its mode and
// owner, since it may hold database passwords, and a link to it stays a link
// (its target is written); a new one is its writer's alone (0600): the
// installed service reads it through systemd as root.
void WriteConfigFile(const std::string& path, const std::string& text);

struct DemoOptions {
    std::string folder;  // where demo.gpkg and OrvexWebServer.Config go
    std::size_t buildings = 2000;
    bool force = false;  // replace demo.gpkg and OrvexWebServer.Config when they exist
};
int Demo(const DemoOptions& options);
// Makes a GIS database of SOURCE at TARGET (refused when TARGET exists) and,
// unless configPath is empty, adds it to that configuration (made when
// missing; refused when it has a database of TARGET's name).
int Import(const std::string& source, const std::string& target, const std::string& configPath = {});
int Check(const std::string& configPath);
}  // namespace orvex::gisdb

namespace orvex::gisdb {
// Copies a GIS database from a GeoPackage into PostGIS in one transaction.
// Fails, writing nothing, when a table it would write exists, unless replace.
int CopyToPostgis(const std::string& gpkgPath, const engine::PgConnection& target, bool replace = false);

}  // namespace orvex::gisdb
