// Copy: a GIS database from a GeoPackage into a PostGIS database, with the
// same feature ids, catalogue, semantic tables and reference books.
#include <gdal_priv.h>
#include <libpq-fe.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

#include "GisDb.h"
#include "PgConnect.h"
#include "SqlSource.h"

namespace orvex::gisdb {
namespace {

class Pg {
public:
    explicit Pg(const engine::PgConnection& c) : conn_(engine::ConnectPostgres(c)) {}
    void Exec(const std::string& sql, const std::vector<const char*>& params = {}) {
        const engine::PgResultPtr r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                                                 params.data(), nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(r.get());
        const std::string message = PQresultErrorMessage(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error("PostgreSQL refused (" + message + "): " + sql.substr(0, 200));
    }

private:
    engine::PgConnPtr conn_;
};

std::string PgType(const std::string& sqliteType) {
    if (sqliteType.find("INT") != std::string::npos) return "bigint";
    if (sqliteType.find("REAL") != std::string::npos || sqliteType.find("DOUBLE") != std::string::npos)
        return "double precision";
    return "text";
}

}  // namespace

int CopyToPostgis(const std::string& gpkgPath, const engine::PgConnection& target) {
    GDALAllRegister();
    GDALDatasetUniquePtr src(
        GDALDataset::Open(gpkgPath.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!src) throw std::runtime_error("Cannot open " + gpkgPath + ": " + CPLGetLastErrorMsg());
    const std::string name = "PG:" + engine::PgConnectionString(target);
    GDALDatasetUniquePtr dst(
        GDALDataset::Open(name.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr));
    if (!dst) throw std::runtime_error(std::string("Cannot open the PostGIS database: ") + CPLGetLastErrorMsg());

    // The map layers, feature by feature with their ids.
    std::set<std::string> featureTables;
    for (OGRLayer* layer : src->GetLayers()) {
        if (layer->GetGeomType() == wkbNone) continue;
        featureTables.insert(layer->GetName());
        char* options[] = {const_cast<char*>("GEOMETRY_NAME=geom"), const_cast<char*>("FID=fid"),
                           const_cast<char*>("OVERWRITE=YES"), nullptr};
        OGRLayer* out = dst->CreateLayer(layer->GetName(), layer->GetSpatialRef(), layer->GetGeomType(), options);
        if (out == nullptr) throw std::runtime_error(std::string("Cannot create layer ") + layer->GetName());
        dst->StartTransaction();
        std::size_t count = 0;
        for (auto& feature : *layer) {
            OGRFeatureUniquePtr copy(OGRFeature::CreateFeature(out->GetLayerDefn()));
            copy->SetFID(feature->GetFID());
            if (const OGRGeometry* g = feature->GetGeometryRef()) copy->SetGeometry(g);
            if (out->CreateFeature(copy.get()) != OGRERR_NONE)
                throw std::runtime_error(std::string("Cannot write a feature of ") + layer->GetName());
            ++count;
        }
        if (dst->CommitTransaction() != OGRERR_NONE) throw std::runtime_error("Cannot commit the map layers");
        std::printf("copy: %s (%zu objects)\n", layer->GetName(), count);
    }
    src.reset();
    dst.reset();

    // The plain tables: catalogue, semantic tables, reference books.
    const engine::SqliteDb source = engine::OpenSqliteDb(gpkgPath, SQLITE_OPEN_READONLY);
    sqlite3* db = source.get();
    auto rows = [db](const std::string& sql, const std::vector<std::string>& params) {
        engine::SqliteStatement s = engine::PrepareSqlite(db, sql, "Cannot read");
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(s.get(), static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        return s;
    };
    Pg pg(target);
    pg.Exec("SET client_min_messages = warning");
    pg.Exec("BEGIN");
    auto tables = rows(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'gpkg%' AND name NOT "
        "LIKE 'rtree%' AND name NOT LIKE 'sqlite%' ORDER BY name",
        {});
    while (sqlite3_step(tables.get()) == SQLITE_ROW) {
        const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0));
        if (featureTables.count(table)) continue;
        std::vector<std::string> columns;
        pg.Exec("DROP TABLE IF EXISTS " + Quote(table));
        std::string ddl = "CREATE TABLE " + Quote(table) + " (";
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
        auto data = rows(select + " FROM " + Quote(table) + " ORDER BY rowid", {});
        std::size_t count = 0;
        while (sqlite3_step(data.get()) == SQLITE_ROW) {
            std::vector<std::string> values(columns.size());
            std::vector<const char*> params(columns.size());
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const int i = static_cast<int>(c);
                if (sqlite3_column_type(data.get(), i) == SQLITE_NULL) continue;  // params[c] stays null
                values[c] = reinterpret_cast<const char*>(sqlite3_column_text(data.get(), i));
                params[c] = values[c].c_str();
            }
            pg.Exec(insert, params);
            ++count;
        }
        std::printf("copy: table %s (%zu rows)\n", table.c_str(), count);
    }
    pg.Exec("COMMIT");
    return 0;
}

}  // namespace orvex::gisdb
