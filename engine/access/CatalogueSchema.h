// The four catalogue tables of a GIS database, which say which tables are map
// layers and which hold their attributes: their names, their columns in the
// order the engine reads them, and the statements that make them. The engine
// reads them; the GIS database tool makes and fills them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace orvex::engine::catalogue {

struct Column {
    const char* name;
    const char* definition;  // its type and constraints, as CREATE TABLE gives them
};

// A table, from its columns: each is one row of the table's list, and both
// the column names and the statement are made from that list.
struct Table {
    Table(const char* tableName, std::initializer_list<Column> tableColumns) : name(tableName) {
        create = std::string("CREATE TABLE ") + name + " (";
        for (const Column& column : tableColumns) {
            create += (columns.empty() ? "" : ", ") + std::string(column.name) + " " + column.definition;
            columns.emplace_back(column.name);
        }
        create += ")";
    }

    const char* name;
    std::vector<std::string> columns;  // every column, in the order of the statement
    std::string create;                // the CREATE TABLE statement
};

// The statements are the ones databases were made with: their text, not only
// their meaning, is what a database's catalogue holds (sqlite_master), so it
// stays as it is.
inline const Table kLayers{"orvex_layers",
                            {{"id", "TEXT PRIMARY KEY"},
                             {"name", "TEXT NOT NULL"},
                             {"table_name", "TEXT NOT NULL"},
                             {"kind", "TEXT NOT NULL DEFAULT 'vector'"},
                             {"global_id", "TEXT"},
                             {"global_number", "INTEGER"},
                             {"style", "TEXT"},
                             {"draw_order", "INTEGER"}}};

inline const Table kSemTables{"orvex_semtables",
                               {{"id", "TEXT PRIMARY KEY"},
                                {"layer_id", "TEXT NOT NULL"},
                                {"position", "INTEGER NOT NULL"},
                                {"name", "TEXT NOT NULL"},
                                {"table_name", "TEXT NOT NULL"}}};

inline const Table kFields{"orvex_fields",
                            {{"semtable_id", "TEXT NOT NULL"},
                             {"position", "INTEGER NOT NULL"},
                             {"field_name", "TEXT NOT NULL"},
                             {"caption", "TEXT"},
                             {"refbook_id", "TEXT"},
                             {"refbook_display_fields", "TEXT"},
                             {"refbook_key_field", "TEXT"}}};

inline const Table kRefBooks{"orvex_refbooks", {{"id", "TEXT PRIMARY KEY"}, {"table_name", "TEXT NOT NULL"}}};

inline const Table* const kTables[] = {&kLayers, &kSemTables, &kFields, &kRefBooks};

}  // namespace orvex::engine::catalogue
