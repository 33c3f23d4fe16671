#include "engine/data/ObjectFinder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/data/SqlSource.h"

namespace orvex::engine {
namespace {

template <typename T>
T Read(std::string_view bytes, std::size_t at, bool little) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, bytes.data() + at, sizeof raw);
    // Values in the other byte order than the machine's are turned round.
    if (little != (std::endian::native == std::endian::little))
        for (std::size_t i = 0; i < sizeof raw / 2; ++i) std::swap(raw[i], raw[sizeof raw - 1 - i]);
    T value;
    std::memcpy(&value, raw, sizeof value);
    return value;
}

}  // namespace

void MapPagesInMemory(sqlite3* db) {
#ifdef MADV_POPULATE_READ
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 3)
        return;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return;
    size = std::min(size, kSqliteMappedBytes);
    void* mapped = nullptr;
    // The whole file, mapped by SQLite itself; no mapping, no pointer.
    if (size <= 0 || file->pMethods->xFetch(file, 0, static_cast<int>(size), &mapped) != SQLITE_OK || mapped == nullptr)
        return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = (static_cast<std::size_t>(size) + page - 1) / page;
    std::vector<unsigned char> inMemory(pages);
    if (mincore(mapped, static_cast<std::size_t>(size), inMemory.data()) == 0) {
        // A run of pages in memory at a time; a file scattered in memory
        // gets its first runs.
        constexpr int kRuns = 4096;
        int runs = 0;
        for (std::size_t i = 0; i < pages && runs < kRuns;) {
            if ((inMemory[i] & 1) == 0) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < pages && (inMemory[end] & 1) != 0) ++end;
            madvise(static_cast<char*>(mapped) + i * page, (end - i) * page, MADV_POPULATE_READ);
            ++runs;
            i = end;
        }
    }
    file->pMethods->xUnfetch(file, 0, mapped);
#else
    (void)db;
#endif
}


HeaderBox ReadHeaderBox(std::string_view blob) {
    // "GP", version, flags, srs id (4 bytes), envelope, then the geometry as WKB.
    if (blob.size() < 8 || blob[0] != 'G' || blob[1] != 'P') return {};
    const auto flags = static_cast<unsigned char>(blob[3]);
    const bool little = (flags & 1) != 0;
    const int contents = (flags >> 1) & 7;
    if (contents > 4) return {};
    if ((flags & 0x10) != 0) return {true, std::nullopt};  // empty geometry
    if (contents != 0) {
        if (blob.size() < 8 + 32) return {};
        return {true, Envelope{Read<double>(blob, 8, little), Read<double>(blob, 16, little),
                               Read<double>(blob, 24, little), Read<double>(blob, 32, little)}};
    }
    // No envelope: only a point tells its box as cheaply.
    const std::size_t wkb = 8;
    if (blob.size() < wkb + 5 + 16) return {};
    const bool wkbLittle = blob[wkb] == 1;
    const auto type = Read<std::uint32_t>(blob, wkb + 1, wkbLittle);
    if (type % 1000 != 1) return {};
    const double x = Read<double>(blob, wkb + 5, wkbLittle), y = Read<double>(blob, wkb + 13, wkbLittle);
    if (std::isnan(x) || std::isnan(y)) return {true, std::nullopt};
    return {true, Envelope{x, x, y, y}};
}

ObjectFinder::ObjectFinder(const std::string& path, const std::vector<std::optional<Table>>& tables)
    : db_(OpenSqliteDb(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {
    sqlite3_busy_timeout(db_.get(), 5000);
    MapSqliteFile(db_.get());
    for (const auto& table : tables) {
        if (!table) {
            lookups_.emplace_back();
            continue;
        }
        // The names come from the dataset's own description of its tables.
        const std::string geometry = table->geometryColumn.empty() ? "NULL" : QuoteIdentifier(table->geometryColumn);
        lookups_.push_back(PrepareSqlite(db_.get(),
                                         "SELECT " + geometry + " FROM " + QuoteIdentifier(table->name) + " WHERE " +
                                             QuoteIdentifier(table->fidColumn) + " = ?1",
                                         "Cannot look up map objects"));
    }
    MapPagesInMemory(db_.get());
}

std::optional<ObjectFinder::Found> ObjectFinder::Find(std::int64_t fid) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && last_->fid == fid && now - last_->at < std::chrono::milliseconds(1)) return last_->found;
    last_ = Answer{fid, Lookup(fid), now};
    return last_->found;
}

void ObjectFinder::Execute(const char* sql) {
    if (const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); rc != SQLITE_OK)
        throw std::runtime_error(std::string("Cannot look up map objects: ") + sqlite3_errmsg(db_.get()));
}

void ObjectFinder::ShareReads() {
    ++sharers_;
}

void ObjectFinder::EndSharedReads() {
    if (sharers_ > 0 && --sharers_ == 0) EndTransaction();
}

void ObjectFinder::EndTransaction() {
    inTransaction_ = false;
    // The transaction only read: ending it keeps nothing, and its lock must
    // go whatever happens, or every writer of the file would wait for it.
    if (!sqlite3_get_autocommit(db_.get()) && sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<ObjectFinder::Found> ObjectFinder::Lookup(std::int64_t fid) {
    if (sharers_ > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (inTransaction_ && now - transactionSince_ >= kSharedReadAge) EndTransaction();
        if (!inTransaction_) {
            // Deferred: the read lock is taken by the first lookup.
            Execute("BEGIN");
            inTransaction_ = true;
            transactionSince_ = now;
        }
    }
    const std::size_t count = lookups_.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t layer = (lastLayer_ + k) % count;
        sqlite3_stmt* lookup = lookups_[layer].get();
        if (lookup == nullptr) continue;
        sqlite3_bind_int64(lookup, 1, fid);
        const int rc = sqlite3_step(lookup);
        std::optional<Found> found;
        if (rc == SQLITE_ROW) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(lookup, 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(lookup, 0));
            found = Found{layer, sqlite3_column_type(lookup, 0) == SQLITE_NULL
                                     ? HeaderBox{true, std::nullopt}
                                     : ReadHeaderBox(std::string_view(bytes ? bytes : "", size))};
        }
        // Outside a shared read, reset ends the read, so the next lookup sees
        // what others wrote since.
        sqlite3_reset(lookup);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw std::runtime_error(std::string("Cannot look up map objects: ") + sqlite3_errstr(rc));
        if (found) {
            lastLayer_ = layer;
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace orvex::engine
