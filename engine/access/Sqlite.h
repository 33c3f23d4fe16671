// Owners of SQLite handles, the two calls that make them, and the mapping
// that read connections read through.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::engine {

struct SqliteRelease {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteRelease>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteRelease>;

// Opens with the SQLITE_OPEN_* flags; fails with "Cannot open "<path>": <reason>".
inline SqliteDb OpenSqliteDb(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error("Cannot open \"" + path + "\": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    return db;
}

// Prepares one statement; fails with "<what>: <reason>".
inline SqliteStatement PrepareSqlite(sqlite3* db, const std::string& sql, const char* what) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    SqliteStatement statement(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    return statement;
}

// Read connections read their file through a mapping of its first GiB: no
// read call and no copy for each page.
inline constexpr sqlite3_int64 kSqliteMappedBytes = sqlite3_int64{1} << 30;
inline void MapSqliteFile(sqlite3* db) {
    static_assert(kSqliteMappedBytes == 1073741824);
    sqlite3_exec(db, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
}

// Fills in the page tables of the connection's mapping of its file for the
// pages that the system holds in memory already, so that its first reads
// find them without a page fault each (one costs tens of microseconds on
// some virtual machines; a picture of a whole town reads some tens of
// thousands of pages). Nothing is read from disk. Each connection maps the
// file on its own. A file that grows is mapped anew and then faults in as
// before.
void MapPagesInMemory(sqlite3* db);

}  // namespace orvex::engine
