/*
 * Reads tables of an SQLite file through the SqlSource and SqlRows interfaces. OpenSqlite opens
 * the file read-only, and the source's queries go through Prepare, which binds the parameters and
 * hands the statement to a SqliteRows. Rows are then stepped on demand, not collected first, so a
 * caller moves with Next and reads columns only after it returned true. The rows use the source's
 * connection and must be gone before it: sqlite3_close refuses while a statement is not finalized.
 */
#include <charconv>
#include <stdexcept>

#include "SqlSource.h"
#include "Sqlite.h"

namespace orvex::engine {
namespace {

class SqliteRows : public SqlRows {
public:
    explicit SqliteRows(SqliteStatement statement) : owner_(std::move(statement)), statement_(owner_.get()) {}
    bool Next() override {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("Cannot read the table: ") + sqlite3_errstr(rc));
    }
    std::size_t ColumnCount() const override { return static_cast<std::size_t>(sqlite3_column_count(statement_)); }
    void DisplayText(std::size_t column, std::string& out) const override {
        const int c = static_cast<int>(column);
        switch (sqlite3_column_type(statement_, c)) {
            case SQLITE_NULL:
                out.clear();
                return;
            case SQLITE_INTEGER: {
                // The longest 64-bit value, -9223372036854775808, has 20 characters, so the
                // conversion always fits.
                char buf[24];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(statement_, c));
                out.assign(buf, end);
                return;
            }
            case SQLITE_FLOAT:
                out = ShortestReal(sqlite3_column_double(statement_, c));
                return;
            default: {
                // The text is fetched before its length: this call may convert the value to UTF-8,
                // and sqlite3_column_bytes then counts that form. A length, not a terminator, ends
                // the copy, so embedded zero bytes survive.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, c));
                out.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, c)));
            }
        }
    }
    // NULL gives a default SqlValue. A real carries both its number and SQLite's text for it; an
    // integer is given as text alone, with real left unset.
    SqlValue Value(std::size_t column) const override {
        const int c = static_cast<int>(column);
        SqlValue value;
        // The type is asked first, since it is undefined once sqlite3_column_text has converted
        // the value.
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
    SqliteStatement owner_;
    // Declared after owner_, because members are initialised in this order and the pointer is
    // taken from owner_.
    sqlite3_stmt* statement_;
};

class SqliteSource : public SqlSource {
public:
    // Without SQLite's own mutex, one connection must not be used by two threads at once.
    explicit SqliteSource(const std::string& path)
        : owner_(OpenSqliteDb(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)), db_(owner_.get()) {
        // A locked database is retried for up to five seconds before a step fails as busy.
        sqlite3_busy_timeout(db_, 5000);
    }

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

private:
    std::unique_ptr<SqliteRows> Prepare(const std::string& sql, const std::vector<std::string>& params) {
        SqliteStatement statement = PrepareSqlite(db_, sql, "Cannot query the database");
        // SQLite numbers parameters from 1, so params[0] becomes ?1. SQLITE_TRANSIENT makes it
        // copy the text, as the callers' temporary lists end before the rows are stepped.
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
        return std::make_unique<SqliteRows>(std::move(statement));
    }

    SqliteDb owner_;
    sqlite3* db_;
};

}  // namespace

std::unique_ptr<SqlSource> OpenSqlite(const std::string& path) {
    return std::make_unique<SqliteSource>(path);
}

}  // namespace orvex::engine
