#include <charconv>
#include <mutex>
#include <stdexcept>

#include "engine/access/Sqlite.h"
#include "engine/data/ReadAhead.h"
#include "engine/data/SqlSource.h"

namespace orvex::engine {
namespace {

constexpr int kBusyTimeoutMs = 5000;

class SqliteRows : public SqlRows {
public:
    // `connection` is kept until the statement is finalised.
    explicit SqliteRows(SqliteStatement statement, std::shared_ptr<sqlite3> connection = nullptr)
        : connection_(std::move(connection)), owner_(std::move(statement)), statement_(owner_.get()) {}
    bool Next() override {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("Cannot read the table: ") + sqlite3_errstr(rc));
    }
    std::size_t ColumnCount() const override { return static_cast<std::size_t>(sqlite3_column_count(statement_)); }
    void DisplayText(std::size_t column, std::string& out) const override {
        out.clear();
        AppendDisplayText(column, out);
    }
    void AppendDisplayText(std::size_t column, std::string& out) const override {
        // One call for the column and cheaper calls on its value: the
        // connections here have no mutex, and only this thread uses this one.
        sqlite3_value* value = sqlite3_column_value(statement_, static_cast<int>(column));
        switch (sqlite3_value_type(value)) {
            case SQLITE_NULL:
                return;
            case SQLITE_INTEGER: {
                char buf[24];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_value_int64(value));
                out.append(buf, end);
                return;
            }
            case SQLITE_FLOAT:
                out += ShortestReal(sqlite3_value_double(value));
                return;
            default: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
                if (text) out.append(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
            }
        }
    }
    SqlValue Value(std::size_t column) const override {
        const int c = static_cast<int>(column);
        SqlValue value;
        switch (sqlite3_column_type(statement_, c)) {
            case SQLITE_NULL:
                return value;
            case SQLITE_FLOAT:
                value.real = true;
                value.number = sqlite3_column_double(statement_, c);
                break;
            default:
                break;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, c));
        value.text = std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, c)));
        return value;
    }

private:
    std::shared_ptr<sqlite3> connection_;  // first: it outlives the statement
    SqliteStatement owner_;
    sqlite3_stmt* statement_;
};

SqliteDb OpenReadOnly(const std::string& path) {
    SqliteDb db = OpenSqliteDb(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db;
}

SqliteStatement PrepareBound(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) {
    SqliteStatement statement = PrepareSqlite(db, sql, "Cannot query the database");
    for (std::size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    return statement;
}

// Connections of their own for the threads that read whole tables ahead;
// one that a read has finished with is kept for the next. A connection is
// used by one thread at a time: the pool's lock hands it over.
class ReaderPool : public std::enable_shared_from_this<ReaderPool> {
public:
    explicit ReaderPool(std::string path) : path_(std::move(path)) {}

    // The rows of the query over a pooled connection, which goes back to
    // the pool when they are destroyed.
    std::unique_ptr<SqlRows> Open(const std::string& sql) {
        SqliteDb db = Take();
        SqliteStatement statement = PrepareBound(db.get(), sql, {});
        auto connection = std::shared_ptr<sqlite3>(
            db.release(), [pool = shared_from_this()](sqlite3* raw) { pool->GiveBack(SqliteDb(raw)); });
        return std::make_unique<SqliteRows>(std::move(statement), std::move(connection));
    }

private:
    SqliteDb Take() {
        {
            std::lock_guard lock(mutex_);
            if (idle_) return std::move(idle_);
        }
        SqliteDb db = OpenReadOnly(path_);
        MapSqliteFile(db.get());
        return db;
    }
    void GiveBack(SqliteDb db) {
        std::lock_guard lock(mutex_);
        if (!idle_) idle_ = std::move(db);
    }

    const std::string path_;
    std::mutex mutex_;
    SqliteDb idle_;  // guarded by mutex_
};

class SqliteSource : public SqlSource {
public:
    explicit SqliteSource(const std::string& path)
        : owner_(OpenReadOnly(path)), db_(owner_.get()), readers_(std::make_shared<ReaderPool>(path)) {}

    bool HasTable(const std::string& table) override {
        auto rows = Prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1", {table});
        return rows->Next();
    }

    std::vector<std::string> Columns(const std::string& table) override {
        if (!HasTable(table)) throw std::runtime_error("No table \"" + table + "\"");
        auto rows = Prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table});
        std::vector<std::string> names;
        while (rows->Next()) names.push_back(*rows->Value(0).text);
        return names;
    }

    std::unique_ptr<SqlRows> Select(const std::string& table, const std::vector<std::string>& columns,
                                    const std::string& whereColumn,
                                    const std::optional<std::string>& whereValue) override {
        // The column's affinity converts the text for number columns.
        if (whereValue)
            return Prepare(SelectSql(table, columns, QuoteIdentifier(whereColumn) + " = ?1"), {*whereValue});
        return Prepare(SelectSql(table, columns, ""), {});
    }

    // A whole table is read on a thread and connection of its own, which see
    // the file as it stands when the reading begins.
    std::unique_ptr<TextRows> SelectAll(const std::string& table, const std::vector<std::string>& columns) override {
        return ReadAhead([readers = readers_, sql = SelectSql(table, columns, "")] { return readers->Open(sql); });
    }

private:
    std::unique_ptr<SqliteRows> Prepare(const std::string& sql, const std::vector<std::string>& params) {
        return std::make_unique<SqliteRows>(PrepareBound(db_, sql, params));
    }

    SqliteDb owner_;
    sqlite3* db_;
    std::shared_ptr<ReaderPool> readers_;
};

}  // namespace

std::unique_ptr<SqlSource> OpenSqlite(const std::string& path) {
    return std::make_unique<SqliteSource>(path);
}

}  // namespace orvex::engine
