// Copy: a GIS database from a GeoPackage into a PostGIS database, with the
// same feature ids, catalogue, semantic tables and reference books.
#include <gdal_priv.h>
#include <libpq-fe.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "tools/gisdb/GisDb.h"

namespace orvex::gisdb {
namespace {

// Copies a GeoPackage into PostgreSQL over one connection, reading the source by two routes: GDAL
// for the layers that have geometry, SQLite directly for the plain tables. CopyToPostgis lists
// both sets, refuses or drops tables of the same names, then creates and fills the layers, then
// the plain tables, and commits last. Pg turns a refused statement into an exception, which leaves
// the function before COMMIT, so none of the transaction's work is kept. ColumnType and PgType
// choose the column types for the two routes, and values travel as text on both.
class Pg {
public:
    explicit Pg(const engine::PgConnection& c) : conn_(engine::ConnectPostgres(c)) {}
    // Runs one statement with its values bound; the rows of its first column.
    std::vector<std::string> Exec(const std::string& sql, const std::vector<const char*>& params = {}) {
        // No parameter types are given, so the server infers them from the columns or casts around
        // each placeholder. Values are text that ends at a zero byte, and a null pointer is sent
        // as SQL NULL. PQexecParams takes a single command per call.
        const engine::PgResultPtr r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                                                 params.data(), nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(r.get());
        const std::string message = PQresultErrorMessage(r.get());
        // A SELECT reports PGRES_TUPLES_OK even with no rows, so an empty result is not an error;
        // the caller sees an empty vector.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error("PostgreSQL refused (" + message + "): " + sql.substr(0, 200));
        std::vector<std::string> out;
        for (int row = 0; row < PQntuples(r.get()); ++row)
            out.emplace_back(PQnfields(r.get()) > 0 ? PQgetvalue(r.get(), row, 0) : "");
        return out;
    }

private:
    engine::PgConnPtr conn_;
};

// Looks for uppercase words inside the declared type: "INTEGER" gives bigint, "DOUBLE PRECISION"
// gives double precision, and an empty type gives text.
std::string PgType(const std::string& sqliteType) {
    if (sqliteType.find("INT") != std::string::npos) return "bigint";
    if (sqliteType.find("REAL") != std::string::npos || sqliteType.find("DOUBLE") != std::string::npos)
        return "double precision";
    return "text";
}

// Dates, lists and other field types become text, which can hold what GetFieldAsString returns for
// them.
std::string ColumnType(OGRFieldType type) {
    if (type == OFTInteger || type == OFTInteger64) return "bigint";
    if (type == OFTReal) return "double precision";
    return "text";
}

}  // namespace

// Returns 0 once the commit has succeeded; failures leave as exceptions. The progress lines are
// printed before the commit, so they do not yet mean that a table is kept.
int CopyToPostgis(const std::string& gpkgPath, const engine::PgConnection& target, bool replace) {
    GDALAllRegister();
    GDALDatasetUniquePtr src(
        GDALDataset::Open(gpkgPath.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!src) throw std::runtime_error("Cannot open " + gpkgPath + ": " + CPLGetLastErrorMsg());
    const engine::SqliteDb source = engine::OpenSqliteDb(gpkgPath, SQLITE_OPEN_READONLY);
    sqlite3* db = source.get();
    auto rows = [db](const std::string& sql, const std::vector<std::string>& params) {
        engine::SqliteStatement s = engine::PrepareSqlite(db, sql, "Cannot read");
        // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy each value, which is
        // needed because the returned statement outlives the temporary vector that callers pass.
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(s.get(), static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        return s;
    };

    // What will be written: the map layers, then the plain tables.
    std::set<std::string> featureTables;
    std::vector<std::string> plainTables;
    // GDAL can also list tables without geometry as layers; those are left to the plain route, so
    // that no table is copied twice.
    for (OGRLayer* layer : src->GetLayers())
        if (layer->GetGeomType() != wkbNone) featureTables.insert(layer->GetName());
    {
        // Leaves out the GeoPackage's own metadata, the spatial index tables and SQLite's internal
        // tables. The feature tables are still in this list and are filtered out below.
        auto tables = rows(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'gpkg%' AND name NOT "
            "LIKE 'rtree%' AND name NOT LIKE 'sqlite%' ORDER BY name",
            {});
        while (sqlite3_step(tables.get()) == SQLITE_ROW) {
            const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0));
            if (!featureTables.count(table)) plainTables.push_back(table);
        }
    }

    // Everything in one transaction: the target has all of it or none.
    Pg pg(target);
    // libpq prints server notices on stderr by default; this keeps those below a warning out of
    // the output.
    pg.Exec("SET client_min_messages = warning");
    // The server's time-outs bound its reads; a copy writes and indexes whole
    // tables, which may take minutes, and waits for readers to let go of a
    // table it replaces. Ctrl-C stops it.
    pg.Exec("SET statement_timeout = 0");
    pg.Exec("SET lock_timeout = 0");
    // PostgreSQL rolls back DROP TABLE and CREATE TABLE with the rest, so a failed copy with
    // replace leaves the old tables in place.
    pg.Exec("BEGIN");
    std::vector<std::string> all(featureTables.begin(), featureTables.end());
    all.insert(all.end(), plainTables.begin(), plainTables.end());
    for (const std::string& table : all) {
        // Looks in the current schema because the unqualified CREATE TABLE statements below put
        // their tables there.
        const bool exists = !pg.Exec(
                                   "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                                   "AND table_name = $1",
                                   {table.c_str()})
                                 .empty();
        if (!exists) continue;
        if (!replace)
            throw std::runtime_error("the target already has a table \"" + table + "\"; --replace replaces its tables");
        // Without CASCADE the drop is refused when something else, such as a view, depends on the
        // table, and the whole copy stops.
        pg.Exec("DROP TABLE " + Quote(table));
    }

    // The map layers, feature by feature with their ids, geometries as WKB.
    for (OGRLayer* layer : src->GetLayers()) {
        if (layer->GetGeomType() == wkbNone) continue;
        const std::string table = layer->GetName();
        const OGRSpatialReference* srs = layer->GetSpatialRef();
        const char* code = srs != nullptr ? srs->GetAuthorityCode(nullptr) : nullptr;
        // The code becomes the column's SRID and must match the one given to ST_GeomFromWKB: a
        // layer in EPSG:3857 gets 3857 in both places. A layer without a code gets 0, which
        // PostGIS reads as unknown.
        const std::string srid = code != nullptr ? code : "0";
        OGRFeatureDefn& definition = *layer->GetLayerDefn();
        std::string ddl =
            "CREATE TABLE " + Quote(table) + " (fid bigint PRIMARY KEY, geom geometry(Geometry, " + srid + ")";
        std::string insert =
            "INSERT INTO " + Quote(table) + " VALUES ($1, ST_GeomFromWKB(decode($2, 'hex'), " + srid + ")";
        // $1 is the id and $2 the geometry, so field 0 is $3; two fields end the insert with ",
        // $3, $4)". The INSERT names no columns, so the table, the placeholders and the values
        // must all follow this field order.
        for (int f = 0; f < definition.GetFieldCount(); ++f) {
            const OGRFieldDefn& field = *definition.GetFieldDefn(f);
            ddl += ", " + Quote(field.GetNameRef()) + " " + ColumnType(field.GetType());
            insert += ", $" + std::to_string(f + 3);
        }
        pg.Exec(ddl + ")");
        insert += ")";
        std::size_t count = 0;
        for (auto& feature : *layer) {
            // The id, the geometry as hex WKB, the attributes; null where unset.
            std::vector<std::optional<std::string>> values{std::to_string(feature->GetFID())};
            if (const OGRGeometry* g = feature->GetGeometryRef()) {
                std::vector<unsigned char> wkb(g->WkbSize());
                g->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
                static const char kHex[] = "0123456789abcdef";
                std::string hex;
                hex.reserve(wkb.size() * 2);
                // Two digits per byte: 0x1f gives "1f". Raw WKB contains zero bytes, which would
                // cut a text parameter short; decode in the INSERT turns the digits back into
                // bytes.
                for (unsigned char b : wkb) hex += {kHex[b >> 4], kHex[b & 15]};
                values.emplace_back(std::move(hex));
            } else {
                // A null here passes through decode and ST_GeomFromWKB as null, so the object is
                // kept without a geometry.
                values.emplace_back();
            }
            for (int f = 0; f < definition.GetFieldCount(); ++f)
                values.push_back(feature->IsFieldSetAndNotNull(f)
                                     ? std::optional<std::string>(feature->GetFieldAsString(f))
                                     : std::nullopt);
            std::vector<const char*> params;
            // The pointers are taken only now that values is complete: growing it could move its
            // strings and leave them dangling.
            for (const auto& value : values) params.push_back(value ? value->c_str() : nullptr);
            pg.Exec(insert, params);
            ++count;
        }
        // Built after the rows are in, which costs less than updating the index on every insert.
        pg.Exec("CREATE INDEX ON " + Quote(table) + " USING gist (geom)");
        std::printf("copy: %s (%zu objects)\n", table.c_str(), count);
    }
    // Ends the life of the layer pointers; the SQLite connection stays open for the plain tables.
    src.reset();

    // The plain tables: catalogue, semantic tables, reference books.
    for (const std::string& table : plainTables) {
        std::vector<std::string> columns;
        std::string ddl = "CREATE TABLE " + Quote(table) + " (";
        // Only names and declared types are carried over, not keys, defaults or constraints.
        auto info = rows("SELECT name, type FROM pragma_table_info(?1) ORDER BY cid", {table});
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            const std::string column = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0));
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
            ddl += (columns.empty() ? "" : ", ") + Quote(column) + " " + PgType(type ? type : "");
            columns.push_back(column);
        }
        pg.Exec(ddl + ")");
        std::string insert = "INSERT INTO " + Quote(table) + " VALUES (";
        for (std::size_t c = 0; c < columns.size(); ++c) insert += (c ? ",$" : "$") + std::to_string(c + 1);
        insert += ")";
        std::string select = "SELECT ";
        for (std::size_t c = 0; c < columns.size(); ++c) select += (c ? "," : "") + Quote(columns[c]);
        // Keeps the source's row order, and needs a table that has a rowid.
        auto data = rows(select + " FROM " + Quote(table) + " ORDER BY rowid", {});
        std::size_t count = 0;
        while (sqlite3_step(data.get()) == SQLITE_ROW) {
            // Sized in full at the start, so the strings never move and the pointers in params
            // stay valid until Exec.
            std::vector<std::string> values(columns.size());
            std::vector<const char*> params(columns.size());
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const int i = static_cast<int>(c);
                // The type is asked before the text, since sqlite3_column_text may convert the
                // value and leave its type undefined.
                if (sqlite3_column_type(data.get(), i) == SQLITE_NULL) continue;  // params[c] stays null
                values[c] = reinterpret_cast<const char*>(sqlite3_column_text(data.get(), i));
                params[c] = values[c].c_str();
            }
            pg.Exec(insert, params);
            ++count;
        }
        std::printf("copy: table %s (%zu rows)\n", table.c_str(), count);
    }
    // Dropped tables stay locked until this point, so their readers wait for the copy to finish.
    pg.Exec("COMMIT");
    return 0;
}

}  // namespace orvex::gisdb
