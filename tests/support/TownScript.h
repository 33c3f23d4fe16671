// A small scripted town for the search tests: one building layer with an
// address table, a building table with a reference-book field, and a street
// layer without display HTML.
#pragma once

#include "ScriptedControl.h"
#include "core/Cp1251.h"

namespace orvex::testing {

// Adds to the script by key, so entries under other ids stay, while an entry under L1, L2, RB1 or
// one of the object ids is replaced. Cyrillic text goes through cp because the literals are UTF-8.
inline void FillTown(Script& script) {
    auto cp = [](const char* utf8) { return Utf8ToCp1251(utf8); };
    ScriptedLayer buildings;
    buildings.name = cp("Здания");
    ScriptedSemTable addresses{
        "T1", cp("Адреса"), "addr", {{"STREET", cp("Улица"), "", "", ""}, {"HOUSE", cp("Дом"), "", "", ""}}, {}};
    // The rows differ in small ways on purpose: houses 5 and 51 share a first digit, ID 3 has the
    // street word inside its name, and ID 4 has two rows, so one object carries two addresses.
    addresses.rows = {{{"ID", "1"}, {"STREET", cp("Ленина")}, {"HOUSE", "5"}},
                      {{"ID", "2"}, {"STREET", cp("Ленина")}, {"HOUSE", "51"}},
                      {{"ID", "3"}, {"STREET", cp("улица Ленина")}, {"HOUSE", "5"}},
                      {{"ID", "4"}, {"STREET", cp("Садовая")}, {"HOUSE", "1"}},
                      {{"ID", "4"}, {"STREET", cp("Мира")}, {"HOUSE", "2"}}};
    ScriptedSemTable materials{"T2", cp("Здания"), "bld", {{"MAT", cp("Материал"), "RB1", "NAME", "CODE"}}, {}};
    // Code 9 of ID 3 has no row in RB1, IDs 2 and 4 have no material row, and ID 9 has no address
    // row.
    materials.rows = {{{"ID", "1"}, {"MAT", "5"}}, {{"ID", "3"}, {"MAT", "9"}}, {{"ID", "9"}, {"MAT", "5"}}};
    buildings.semTables = {addresses, materials};
    script.layers["L1"] = buildings;
    ScriptedLayer streets;
    streets.name = cp("Улицы");
    streets.semTables = {
        ScriptedSemTable{"T3", "t", "streets", {{"NAME", "", "", "", ""}}, {{{"ID", "100"}, {"NAME", cp("Ленина")}}}}};
    script.layers["L2"] = streets;
    script.refBooks["RB1"] = {{{"CODE", "5"}, {"NAME", cp("Кирпичный")}}, {{"CODE", "7"}, {"NAME", cp("Деревянный")}}};
    // Covers each ID used in the tables above. Extents follow from the id and do not overlap:
    // object 4 spans x 4 to 5 and y 8 to 8.5.
    for (const char* id : {"1", "2", "3", "4", "9", "100"}) {
        ScriptedObject object;
        object.layerId = std::string(id) == "100" ? "L2" : "L1";
        const double base = std::stod(id);
        object.x1 = base;
        object.x2 = base + 1;
        object.y1 = 2 * base;
        object.y2 = 2 * base + 0.5;
        script.objects[id] = object;
    }
}

// The town's configuration: search definitions for both layers and a web
// map layer that draws them.
inline std::string TownConfig() {
    // Placeholders name a column either by table name and caption or, as in addr.STREET, by
    // database table and field name.
    return Utf8ToCp1251(
        "<C><Database Name='A'>"
        "<Layer Id='web'><Paint><layer oid='L1'/><layer oid='l1'/><layer oid='L2'/><layer/></Paint></Layer>"
        "<Search>"
        "<Layer Id='L1'><SearchText>{=Адреса.Улица} {=Адреса.Дом}</SearchText>"
        "<DisplayHtml>&lt;b&gt;{=addr.STREET}, {=Адреса.Дом}&lt;/b&gt; ({=Здания.Материал})</DisplayHtml></Layer>"
        "<Layer Id='L2'><SearchText>{=t.NAME}</SearchText></Layer>"
        "</Search></Database></C>");
}

}  // namespace orvex::testing
