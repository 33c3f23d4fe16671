// Cursors over rows of plain tables and over object identifiers, and the
// data table whose SelectData makes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/OrvexAutomation.h"

namespace orvex::engine {

class Session;

// A semantic or reference-book table. SelectData accepts exactly the forms
// the server builds:
//   columns:   t.[NAME] items joined by ","
//   condition: empty, or t.[NAME] = "TEXT" with a double quote inside TEXT doubled
// Names are checked against the table's columns; the value is bound.
class DataTable : public automation::IDataTable {
public:
    DataTable(std::shared_ptr<Session> session, std::string table)
        : session_(std::move(session)), table_(std::move(table)) {}
    automation::Ptr<automation::ICursor> SelectData(const std::string& columns, const std::string& condition) override;

private:
    std::shared_ptr<Session> session_;
    std::string table_;  // UTF-8
};

// The objects found by a query, as a cursor with the one field "ID".
automation::Ptr<automation::ICursor> NewIdCursor(std::vector<std::int64_t> ids);

}  // namespace orvex::engine
