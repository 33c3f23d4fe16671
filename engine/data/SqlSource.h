// Plain tables of a GIS database (the catalogue, semantic tables, reference
// books) read with SQL whose values are always bound as parameters and whose
// names are always checked against the database's own tables and columns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::engine {

// One value as read: null, or its text (UTF-8); a real number also as such.
struct SqlValue {
    std::optional<std::string> text;
    bool real = false;
    double number = 0;
};

// A forward-only cursor over the display texts of a query's rows, as the
// automation interface shows them.
class TextRows {
public:
    virtual ~TextRows() = default;
    // Moves to the next row; false at the end.
    virtual bool Next() = 0;
    virtual std::size_t ColumnCount() const = 0;
    // The value as display text (see SqlRows::DisplayText) in windows-1251.
    virtual void WindowsText(std::size_t column, std::string& out) const = 0;
};

// A forward-only cursor over the rows of one query.
class SqlRows : public TextRows {
public:
    virtual SqlValue Value(std::size_t column) const = 0;
    // The value as display text (UTF-8) into out: NULL empty, integers in
    // decimal, reals in the shortest form that reads back the same, with ".".
    virtual void DisplayText(std::size_t column, std::string& out) const;
    // Appends what DisplayText gives.
    virtual void AppendDisplayText(std::size_t column, std::string& out) const;
    void WindowsText(std::size_t column, std::string& out) const override;
};

class SqlSource {
public:
    virtual ~SqlSource() = default;
    // False once the connection behind it is known to be gone (a server
    // restart, a time-out); a new source must be opened then.
    virtual bool Healthy() const { return true; }
    virtual bool HasTable(const std::string& table) = 0;
    // The table's column names in table order; fails for an unknown table.
    virtual std::vector<std::string> Columns(const std::string& table) = 0;
    // SELECT of the given columns of a table in storage order, optionally
    // WHERE column = value (value bound as a parameter). Names must have
    // been checked by the caller against Columns.
    virtual std::unique_ptr<SqlRows> Select(const std::string& table, const std::vector<std::string>& columns,
                                            const std::string& whereColumn = {},
                                            const std::optional<std::string>& whereValue = std::nullopt) = 0;
    // The rows of a query in the source's own dialect, with values bound as
    // parameters ($1, $2, ...); null for a source that takes no such queries
    // (only PostgreSQL does).
    virtual std::unique_ptr<SqlRows> Query(const std::string& sql, const std::vector<std::string>& params) {
        (void)sql, (void)params;
        return nullptr;
    }
    // All rows of the given columns of a table, for a reader that goes
    // through them all: the same rows as Select, which this default is;
    // a source may read them ahead on a connection of their own.
    virtual std::unique_ptr<TextRows> SelectAll(const std::string& table, const std::vector<std::string>& columns) {
        return Select(table, columns);
    }
};

// A GeoPackage or other SQLite file, opened read-only.
std::unique_ptr<SqlSource> OpenSqlite(const std::string& path);

struct PgConnection;

// A PostgreSQL database, read-only.
std::unique_ptr<SqlSource> OpenPostgres(const PgConnection& connection);

// The shortest text that reads back as the same double, with ".".
std::string ShortestReal(double value);

// SELECT of the columns of a table, with a WHERE expression when one is given.
std::string SelectSql(const std::string& table, const std::vector<std::string>& columns,
                      const std::string& whereExpression);

// Double-quotes an SQL identifier ("a""b").
std::string QuoteIdentifier(const std::string& name);

}  // namespace orvex::engine
