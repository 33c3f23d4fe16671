/*
 * Turns column values into display text and builds SELECT statements with quoted names; the
 * default conversions all go through the virtual DisplayText, so overriding it changes them too.
 */
#include "engine/data/SqlSource.h"

#include <charconv>

#include "core/Cp1251.h"
#include "core/StrUtils.h"

namespace orvex::engine {

void SqlRows::DisplayText(std::size_t column, std::string& out) const {
    const SqlValue value = Value(column);
    if (!value.text)
        out.clear();
    else if (value.real)
        out = ShortestReal(value.number);
    else
        out = *value.text;
}

void SqlRows::AppendDisplayText(std::size_t column, std::string& out) const {
    // DisplayText replaces its output, hence the temporary. An override of DisplayText that calls
    // this method must override this one too, or the two recurse without end.
    std::string text;
    DisplayText(column, text);
    out += text;
}

void SqlRows::WindowsText(std::size_t column, std::string& out) const {
    DisplayText(column, out);
    Utf8ToCp1251InPlace(out);
}

std::string ShortestReal(double value) {
    // The longest result takes 24 characters, as in -2.2250738585072014e-308, so the conversion
    // cannot run out of room.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, end);
}

std::string QuoteIdentifier(const std::string& name) {
    return DoubleQuoted(name);
}

std::string SelectSql(const std::string& table, const std::vector<std::string>& columns,
                      const std::string& whereExpression) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + QuoteIdentifier(columns[i]);
    sql += " FROM " + QuoteIdentifier(table);
    // The expression goes in verbatim: callers quote its names and put placeholders such as ?1 for
    // values.
    if (!whereExpression.empty()) sql += " WHERE " + whereExpression;
    return sql;
}

}  // namespace orvex::engine
