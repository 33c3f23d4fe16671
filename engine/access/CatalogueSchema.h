// The four catalogue tables of a GIS database, which say which tables are map
// layers and which hold their attributes: their names, their columns in the
// order the engine reads them, and the statements that make them. The engine
// reads them; the GIS database tool makes and fills them.
#pragma once

#include <string>
#include <vector>

namespace orvex::engine::catalogue {

struct TTable {
    const char* name;
    std::vector<std::string> columns;  // every column, in the order of the statement
    const char* create;                // the CREATE TABLE statement
};

inline const TTable kLayers{
    "orvex_layers",
    {"id", "name", "table_name", "kind", "global_id", "global_number", "style", "draw_order"},
    "CREATE TABLE orvex_layers (id TEXT PRIMARY KEY, name TEXT NOT NULL, table_name TEXT NOT NULL, "
    "kind TEXT NOT NULL DEFAULT 'vector', global_id TEXT, global_number INTEGER, style TEXT, draw_order INTEGER)"};

inline const TTable kSemTables{
    "orvex_semtables",
    {"id", "layer_id", "position", "name", "table_name"},
    "CREATE TABLE orvex_semtables (id TEXT PRIMARY KEY, layer_id TEXT NOT NULL, position INTEGER NOT NULL, "
    "name TEXT NOT NULL, table_name TEXT NOT NULL)"};

inline const TTable kFields{
    "orvex_fields",
    {"semtable_id", "position", "field_name", "caption", "refbook_id", "refbook_display_fields", "refbook_key_field"},
    "CREATE TABLE orvex_fields (semtable_id TEXT NOT NULL, position INTEGER NOT NULL, field_name TEXT NOT NULL, "
    "caption TEXT, refbook_id TEXT, refbook_display_fields TEXT, refbook_key_field TEXT)"};

inline const TTable kRefBooks{"orvex_refbooks",
                              {"id", "table_name"},
                              "CREATE TABLE orvex_refbooks (id TEXT PRIMARY KEY, table_name TEXT NOT NULL)"};

inline const TTable* const kTables[] = {&kLayers, &kSemTables, &kFields, &kRefBooks};

}  // namespace orvex::engine::catalogue
