// What the engine and tool tests share: the hand-made GIS database (a
// GeoPackage with known shapes and values), opening it and reading its rows,
// and where the PostGIS server of tests/postgis/run.sh is.
#pragma once

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FailureText.h"
#include "TempDir.h"
#include "core/Cp1251.h"
#include "engine/access/PgConnect.h"
#include "engine/control/Engine.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::testing {

// Shapes (GDAL order: easting, northing) and semantic rows with edge cases.
inline void BuildFixture(const std::string& path) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference mercator;
    mercator.importFromEPSG(3857);
    OGRLayer* areas = ds->CreateLayer("areas", &mercator, wkbUnknown, nullptr);
    OGRLayer* points = ds->CreateLayer("points", &mercator, wkbPoint, nullptr);
    auto add = [](OGRLayer* layer, std::int64_t fid, const char* wkt) {
        OGRGeometry* g = nullptr;
        OGRGeometryFactory::createFromWkt(wkt, nullptr, &g);
        OGRFeatureUniquePtr f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        f->SetFID(fid);
        f->SetGeometryDirectly(g);
        ASSERT_EQ(layer->CreateFeature(f.get()), OGRERR_NONE);
    };
    add(areas, 10, "POLYGON((0 0,100 0,100 50,0 50,0 0),(10 10,20 10,20 20,10 10))");
    add(areas, 11, "MULTIPOLYGON(((200 0,210 0,210 10,200 0)),((300 0,310 0,310 10,300 0)))");
    add(areas, 12, "LINESTRING(0 100,50 150)");
    add(points, 20, "POINT(5 5)");
    add(points, 21, "POINT(1000 1000)");
    ds.reset();

    gisdb::Writer w(path);
    w.CreateCatalogue();
    w.Exec("CREATE TABLE area_info (ID INTEGER, name TEXT, kind TEXT, area REAL, code INTEGER)");
    auto rows = w.Prepare("area_info", {"ID", "name", "kind", "area", "code"});
    rows.Row({"10", "Парк", "park", "0.1", "5"});
    rows.Row({"11", "Острова \"Два\"; DROP TABLE area_info; --", "isle", "1e20", "7"});
    rows.Row({"12", "", "road", "2.5", ""}, {false, true, false, false, true});
    rows.Row({"10", "Парк (второе имя)", "park", "3", "5"});
    w.Exec("CREATE TABLE kinds (code TEXT, name TEXT)");
    w.Prepare("kinds", {"code", "name"}).Row({"5", "Зелёная зона"});
    namespace catalogue = engine::catalogue;
    w.Prepare(catalogue::kLayers.name, catalogue::kLayers.columns)
        .Row({"A", "Участки", "areas", "vector", "{ABCDEF00-0000-0000-0000-000000000001}", "3", "", "1"});
    w.Prepare(catalogue::kLayers.name, {"id", "name", "table_name", "kind"}).Row({"P", "Точки", "points", "vector"});
    w.Prepare(catalogue::kSemTables.name, catalogue::kSemTables.columns).Row({"S1", "A", "0", "Сведения", "area_info"});
    auto fields = w.Prepare(catalogue::kFields.name, catalogue::kFields.columns);
    fields.Row({"S1", "1", "kind", "Вид", "", "", ""}, {false, false, false, false, true, true, true});
    fields.Row({"S1", "0", "name", "", "", "", ""}, {false, false, false, true, true, true, true});
    fields.Row({"S1", "2", "code", "Код", "K", "name", "code"});
    w.Prepare(catalogue::kRefBooks.name, catalogue::kRefBooks.columns).Row({"K", "kinds"});
}

// A control object of the engine with the GIS database at path open.
inline automation::Ptr<automation::IControl> OpenGis(const std::string& path) {
    automation::Ptr<automation::IControl> control(engine::NewControl());
    control->SetSpatialDbId(path);
    control->SetDbActive(true);
    return control;
}

// All rows of a cursor in UTF-8, fields joined by "|".
inline std::vector<std::string> CursorRows(automation::Ptr<automation::ICursor> cursor) {
    std::vector<std::string> rows;
    for (; !cursor->Eof(); cursor->MoveNext()) {
        auto fields = cursor->Fields();
        std::string row;
        for (int i = 0; i < fields->Count(); ++i) row += (i ? "|" : "") + Cp1251ToUtf8(fields->Item(i)->DisplayValue());
        rows.push_back(row);
    }
    return rows;
}

// The PostGIS database that tests/postgis/run.sh started, from
// ORVEX_TEST_POSTGIS (host:port/dbname) and the logon variables; none
// without a server.
inline std::optional<engine::PgConnection> TestPostgis() {
    const char* location = std::getenv("ORVEX_TEST_POSTGIS");
    if (location == nullptr) return std::nullopt;
    const std::string text = location;
    const std::size_t slash = text.rfind('/');
    auto c = engine::ParsePgLocation(text.substr(0, slash), text.substr(slash + 1));
    c.user = std::getenv("ORVEX_TEST_POSTGIS_USER");
    c.password = std::getenv("ORVEX_TEST_POSTGIS_PASSWORD");
    return c;
}

// A control object with that PostGIS database open.
inline automation::Ptr<automation::IControl> OpenPostgis(const engine::PgConnection& c) {
    automation::Ptr<automation::IControl> control(engine::NewControl());
    control->SetSpatialServer(c.host + ":" + c.port);
    control->SetSpatialDbId(c.dbname);
    control->SetSpatialLogonName(c.user);
    control->SetSpatialLogonPassword(c.password);
    control->SetDbActive(true);
    return control;
}

// A test suite on the fixture, built once in a folder of the suite's own,
// with the map engine served in-process by its ProgID (the check tool
// creates control objects that way).
class GisSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        BuildFixture(dir_->File("fixture.gpkg"));
        automation::RegisterControlFactory(automation::kControlProgId,
                                           [] { return automation::Ptr<automation::IControl>(engine::NewControl()); });
    }
    static void TearDownTestSuite() {
        automation::RegisterControlFactory(automation::kControlProgId, nullptr);
        delete dir_;
        dir_ = nullptr;
    }
    static automation::Ptr<automation::IControl> Open(const std::string& path) { return OpenGis(path); }
    // All rows of a cursor, fields joined by "|".
    static std::vector<std::string> Rows(automation::Ptr<automation::ICursor> cursor) {
        return CursorRows(std::move(cursor));
    }
    static std::string Failure(const std::function<void()>& fn) { return FailureText(fn); }
    static inline TempDir* dir_ = nullptr;
};

}  // namespace orvex::testing
