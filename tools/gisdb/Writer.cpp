/*
 * Writes rows and schema into a SQLite file and replaces configuration files. A Writer holds one
 * connection; Exec runs SQL text on it, and an Insert keeps one prepared statement that each Row
 * binds and runs again. Nothing here opens a transaction, so callers send BEGIN and COMMIT through
 * Exec themselves.
 */
#include <filesystem>
#include <stdexcept>

#include "core/FileReplace.h"
#include "core/StrUtils.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::gisdb {

std::string Quote(const std::string& identifier) {
    return DoubleQuoted(identifier);
}

void WriteConfigFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    // canonical fails for a missing file; the path is then used as given.
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    ReplaceFile(ec ? path : target.string(), text, {0600, true});
}

// The flags do not include SQLITE_OPEN_CREATE: Import has GDAL create and close the file first.
Writer::Writer(const std::string& path) : db_(engine::OpenSqliteDb(path, SQLITE_OPEN_READWRITE)) {}

void Writer::Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string reason = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQL failed (" + reason + "): " + sql.substr(0, 200));
    }
}

// Borrows the connection, so an Insert must not outlive its Writer.
Writer::Insert::Insert(sqlite3* db, const std::string& table, const std::vector<std::string>& columns) : db_(db) {
    std::string sql = "INSERT INTO " + Quote(table) + " (";
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? "," : "") + Quote(columns[i]);
        marks += (i ? ",?" : "?");
    }
    sql += ") VALUES (" + marks + ")";
    statement_ = engine::PrepareSqlite(db_, sql, "Cannot prepare an insert");
}

void Writer::Insert::Row(const std::vector<std::string>& values, const std::vector<bool>& isNull) {
    // A statement that has been stepped refuses new bindings until it is reset.
    sqlite3_reset(statement_.get());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        // Flags may be fewer than values; a value without one is bound as text.
        if (i < isNull.size() && isNull[i])
            sqlite3_bind_null(statement_.get(), index);
        else
            sqlite3_bind_text(statement_.get(), index, values[i].data(), static_cast<int>(values[i].size()),
                              SQLITE_TRANSIENT);
    }
    if (sqlite3_step(statement_.get()) != SQLITE_DONE)
        throw std::runtime_error(std::string("Cannot insert a row: ") + sqlite3_errmsg(db_));
}

void Writer::CreateCatalogue() {
    for (const engine::catalogue::Table* table : engine::catalogue::kTables) Exec(table->create);
}

}  // namespace orvex::gisdb
