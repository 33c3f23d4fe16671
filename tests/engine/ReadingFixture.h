// GeoPackages whose layers test the reading of features for drawing, the
// same layers with spatial indexes (read in SQL) and without (read through
// OGR).
#pragma once

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/access/Sqlite.h"
#include "engine/data/Wkb.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::testing {

// Layers whose features test the reading for pictures: shapes whose box
// meets the picture though they do not, areas around it, arcs, lines that
// cross it without a vertex inside, integer labels, collections, solids and
// triangles, empty and missing geometries, a byte order as older writers
// wrote it. Written with or without spatial indexes: a layer with
// one is read in SQL for drawing, one without through OGR.
struct ReadingLayer {
    const char* name;
    OGRwkbGeometryType type;
    OGRFieldType labelType;
    std::vector<const char*> wkt;  // one feature each; empty text: no geometry
    const char* style;
    bool seenNear;            // whether the near view shows something of it
    bool asciiOrder = false;  // written with the byte order as the character '1', as some older writers did
};

inline const std::vector<ReadingLayer>& ReadingLayers() {
    static const std::vector<ReadingLayer> layers = {
        {"u_shape", wkbPolygon, OFTString,
         {"POLYGON((1800 800,2200 800,2200 1200,2150 1200,2150 850,1850 850,1850 1200,1800 1200,1800 800))"},
         "BRUSH(fc:#0000FF);LABEL(t:{label},s:10pt,c:#000000)", false},
        {"holed", wkbPolygon, OFTString,
         {"POLYGON((1500 500,2500 500,2500 1500,1500 1500,1500 500),(1700 700,1700 1300,2300 1300,2300 700,1700 700))"},
         "BRUSH(fc:#00FF00);PEN(c:#000000,w:2px);LABEL(t:{label},s:10pt,c:#000000)", false},
        {"cover", wkbMultiPolygon, OFTString,
         {"MULTIPOLYGON(((1700 700,2300 700,2300 1300,1700 1300,1700 700)))"},
         "BRUSH(fc:#C0C0FF);PEN(c:#000000,w:1px)", true},
        {"arcs", wkbUnknown, OFTString,
         {"CURVEPOLYGON(CIRCULARSTRING(1980 980,2020 1020,1980 980))", "COMPOUNDCURVE((1900 1040,1960 1040),"
          "CIRCULARSTRING(1960 1040,2000 1000,2040 1040))"},
         "BRUSH(fc:#FFC000);PEN(c:#800000,w:2px);LABEL(t:{label},s:8pt,c:#000000)", true},
        {"crossing", wkbUnknown, OFTString,
         {"MULTILINESTRING((1800 900,2300 1100),(1800 1200,2300 990))", "LINESTRING Z(1900 1060 5,2100 940 7)"},
         "PEN(c:#008000,w:3px);LABEL(t:{label},s:8pt,c:#000000,o:#FFFFFF)", true},
        {"numbers", wkbPoint, OFTInteger,
         {"POINT(1960 960)", "POINT(2030 1030)", "POINT Z(1970 1035 3)", "POINT(2300 2300)"},
         "SYMBOL(id:ogr-sym-3,c:#D03030,s:7px);LABEL(t:{label},s:8pt,c:#000000)", true},
        {"mixed", wkbUnknown, OFTString,
         {"GEOMETRYCOLLECTION(POINT(2040 960),POLYGON((1955 1000,1975 1000,1975 1020,1955 1020,1955 1000)))",
          "POLYGON EMPTY", "", "MULTIPOINT((2000 960),(2010 1045))"},
         "BRUSH(fc:#A0A0A0);PEN(c:#202020,w:1px);SYMBOL(c:#0000A0,s:5px);LABEL(t:{label},s:7pt,c:#000000)", true},
        {"solids", wkbUnknown, OFTString,
         {"TIN(((1940 940,2000 940,1940 1000,1940 940)),((2000 940,2000 1000,1940 1000,2000 940)))",
          "POLYHEDRALSURFACE Z(((2010 1010 0,2050 1010 0,2050 1050 5,2010 1010 0)))",
          "TRIANGLE((1960 1020,1990 1020,1975 1045,1960 1020))"},
         "BRUSH(fc:#40A040);PEN(c:#000000,w:1px);LABEL(t:{label},s:8pt,c:#000000)", true},
        {"older", wkbPolygon, OFTString, {"POLYGON((1940 940,2060 940,2060 1060,1940 1060,1940 940))"},
         "BRUSH(fc:#FF00FF);PEN(c:#000000,w:1px)", true, true},
    };
    return layers;
}

// Rewrites the byte order of each WKB geometry of the table (after the
// GeoPackage header and its envelope) as the character '1'.
inline void WriteByteOrderAsCharacter(const std::string& path, const char* name) {
    using namespace engine;
    const SqliteDb db = OpenSqliteDb(path, SQLITE_OPEN_READWRITE);
    const std::string table = std::string("\"") + name + "\"";
    // The R-tree's triggers call functions that only GDAL's SQLite has; the
    // boxes stay as they are.
    std::vector<std::string> triggers;
    const SqliteStatement named =
        PrepareSqlite(db.get(), "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1", "triggers");
    sqlite3_bind_text(named.get(), 1, name, -1, SQLITE_STATIC);
    while (sqlite3_step(named.get()) == SQLITE_ROW)
        triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(named.get(), 0)));
    sqlite3_reset(named.get());
    for (const std::string& trigger : triggers)
        ASSERT_EQ(sqlite3_exec(db.get(), ("DROP TRIGGER \"" + trigger + "\"").c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
    std::vector<std::pair<sqlite3_int64, std::string>> rows;
    const SqliteStatement read = PrepareSqlite(db.get(), "SELECT fid, geom FROM " + table, "geometries");
    while (sqlite3_step(read.get()) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int64(read.get(), 0),
                          std::string(static_cast<const char*>(sqlite3_column_blob(read.get(), 1)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 1))));
    sqlite3_reset(read.get());
    const SqliteStatement write = PrepareSqlite(db.get(), "UPDATE " + table + " SET geom = ?1 WHERE fid = ?2", "update");
    for (auto& [fid, blob] : rows) {
        std::string_view geometry;
        ASSERT_TRUE(wkb::GeoPackageWkb(blob, geometry));
        const std::size_t at = static_cast<std::size_t>(geometry.data() - blob.data());
        ASSERT_EQ(blob.at(at), 1);
        blob[at] = '1';
        sqlite3_bind_blob(write.get(), 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(write.get(), 2, fid);
        EXPECT_EQ(sqlite3_step(write.get()), SQLITE_DONE) << sqlite3_errmsg(db.get());
        sqlite3_reset(write.get());
    }
}

// flat: every geometry in two dimensions, as a PostGIS column of a layer of
// several kinds takes them.
inline void BuildReadingFixture(const std::string& path, bool spatialIndex, bool flat = false) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    const char* options[] = {spatialIndex ? "SPATIAL_INDEX=YES" : "SPATIAL_INDEX=NO", nullptr};
    for (const ReadingLayer& layer : ReadingLayers()) {
        OGRLayer* l = ds->CreateLayer(layer.name, nullptr, layer.type, const_cast<char**>(options));
        OGRFieldDefn label("label", layer.labelType);
        ASSERT_EQ(l->CreateField(&label), OGRERR_NONE);
        // Beyond 32 bits, and null for every other feature.
        OGRFieldDefn code("code", OFTInteger64);
        ASSERT_EQ(l->CreateField(&code), OGRERR_NONE);
        int number = 0;
        for (const char* wkt : layer.wkt) {
            OGRFeatureUniquePtr f(OGRFeature::CreateFeature(l->GetLayerDefn()));
            if (*wkt != '\0') {
                OGRGeometry* g = nullptr;
                ASSERT_EQ(OGRGeometryFactory::createFromWkt(wkt, nullptr, &g), OGRERR_NONE) << wkt;
                if (flat) g->flattenTo2D();
                f->SetGeometryDirectly(g);
            }
            ++number;
            if (number % 2 == 1) f->SetField("code", static_cast<GIntBig>(number) * 5000000000LL);
            if (layer.labelType == OFTInteger)
                f->SetField("label", 100 + number);
            else
                f->SetField("label", (std::string(layer.name) + " " + std::to_string(number)).c_str());
            ASSERT_EQ(l->CreateFeature(f.get()), OGRERR_NONE);
        }
    }
    ds.reset();
    for (const ReadingLayer& layer : ReadingLayers())
        if (layer.asciiOrder) WriteByteOrderAsCharacter(path, layer.name);
    gisdb::Writer w(path);
    w.CreateCatalogue();
    auto layers = w.Prepare("orvex_layers", {"id", "name", "table_name", "kind", "style"});
    for (const ReadingLayer& layer : ReadingLayers()) layers.Row({layer.name, layer.name, layer.name, "vector", layer.style});
}

}  // namespace orvex::testing
