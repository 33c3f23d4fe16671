// The GIS database tool (orvex-gisdb): the demo town, imports of vector data,
// configurations it writes and checks, and copies into PostGIS.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "FailureText.h"
#include "GisFixture.h"
#include "TempDir.h"
#include "core/Cp1251.h"
#include "engine/control/Engine.h"
#include "server/registry/Registry.h"
#include "server/worker/Server.h"
#include "tools/gisdb/GisDb.h"

namespace orvex {
namespace {

using automation::Ptr;

std::string Cp(const char* utf8) {
    return Utf8ToCp1251(utf8);
}

// The server configuration in a folder (of the suite's).
std::string ConfigIn(const std::string& folder) {
    return folder + "/" + TDbRegistry::kConfigFileName;
}

class GisDbTest : public testing::GisSuite {};

// Copies into the PostGIS database of tests/postgis/run.sh, which runs the
// tests named Postgis/*: the fixture goes there first, whatever was there
// before.
class PostgisCopyTest : public GisDbTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        if (!testing::TestPostgis()) GTEST_SKIP() << "no PostGIS server (tests/postgis/run.sh)";
        ::testing::internal::CaptureStdout();
        const int copied = gisdb::CopyToPostgis(dir_->File("fixture.gpkg"), *testing::TestPostgis(), true);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(copied, 0);
    }
    Ptr<automation::IDatabase> Db() { return testing::OpenPostgis(*testing::TestPostgis())->Orvex()->ActiveDb(); }
};
INSTANTIATE_TEST_SUITE_P(Postgis, PostgisCopyTest, ::testing::Values(0));

TEST_P(PostgisCopyTest, CopyKeepsExistingTablesUnlessToldToReplaceThem) {
    // The fixture is there already: a second copy changes nothing, in any table.
    const std::string refused =
        Failure([&] { gisdb::CopyToPostgis(dir_->File("fixture.gpkg"), *testing::TestPostgis()); });
    EXPECT_EQ(refused, "the target already has a table \"areas\"; --replace replaces its tables");
    EXPECT_EQ(Rows(Db()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable()->SelectData("t.[ID]", "")).size(), 4u);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gisdb::CopyToPostgis(dir_->File("fixture.gpkg"), *testing::TestPostgis(), true), 0);
    ::testing::internal::GetCapturedStdout();
    auto objects = Db()->MapObjects();
    EXPECT_TRUE(objects->IsObjectExists("11"));
    EXPECT_EQ(objects->GetObject("11")->Shapes()->Count(), 2);
}

TEST_F(GisDbTest, TheDemoTownOpensAndChecks) {
    gisdb::DemoOptions options;
    options.folder = dir_->File("demo");
    options.buildings = 150;
    ASSERT_EQ(gisdb::Demo(options), 0);
    auto db = Open(dir_->File("demo/demo.gpkg"))->Orvex()->ActiveDb();
    auto layer = db->LayerFromID("buildings");
    EXPECT_EQ(layer->Name(), Cp("Здания"));
    EXPECT_EQ(layer->SemTables()->Count(), 2);
    EXPECT_EQ(Rows(db->RefBookFromID("materials")->SemDbTable()->SelectData("t.[name],t.[code]", "")).size(), 4u);
    // Four street spacings of 25 m plots in UTM zone 37N, from (400000,
    // 6200000); map X is the northing. It lies 1.6 degrees west of the zone's
    // middle (39 E), a little north of 55.93 N.
    const automation::MapExtent extent = db->GetMapExtent();
    EXPECT_EQ(extent.epsg, 32637);
    EXPECT_FALSE(extent.northingFirst);
    EXPECT_EQ(std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2),
              std::make_tuple(6200000.0, 400000.0, 6200800.0, 401275.0));
    // A degree of latitude is 111.3 km, of longitude there 62.4 km.
    EXPECT_NEAR(extent.west, 37.40, 5e-3);
    EXPECT_NEAR(extent.south, 55.935, 5e-3);
    EXPECT_NEAR(extent.east - extent.west, 1275 / 62400.0, 5e-4);
    EXPECT_NEAR(extent.north - extent.south, 800 / 111300.0, 5e-4);
    ::testing::internal::CaptureStdout();
    // The configuration names demo.gpkg relative to its own folder.
    EXPECT_EQ(gisdb::Check(dir_->File(ConfigIn("demo"))), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("check: 1 database(s), 4 search layer(s), 0 problem(s)"), std::string::npos) << out;

    // A second run keeps what is there, unless told to replace it.
    std::ofstream(dir_->File(ConfigIn("demo")), std::ios::app) << "<!-- mine -->";
    const std::string mine = dir_->Read(ConfigIn("demo"));
    EXPECT_EQ(Failure([&] { gisdb::Demo(options); }), dir_->File("demo/demo.gpkg") + " exists; --force replaces it");
    EXPECT_EQ(dir_->Read(ConfigIn("demo")), mine);
    options.force = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gisdb::Demo(options), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dir_->Read(ConfigIn("demo")), mine);
}

// The catalogue tables are made with the statements that every database
// made before holds (SQLite keeps their text in sqlite_master), and SQLite
// reads from each the columns the engine reads, in their order.
TEST_F(GisDbTest, TheCatalogueIsMadeAsDatabasesHoldIt) {
    const std::pair<const engine::catalogue::Table*, const char*> tables[] = {
        {&engine::catalogue::kLayers,
         "CREATE TABLE orvex_layers (id TEXT PRIMARY KEY, name TEXT NOT NULL, table_name TEXT NOT NULL, "
         "kind TEXT NOT NULL DEFAULT 'vector', global_id TEXT, global_number INTEGER, style TEXT, draw_order INTEGER)"},
        {&engine::catalogue::kSemTables,
         "CREATE TABLE orvex_semtables (id TEXT PRIMARY KEY, layer_id TEXT NOT NULL, position INTEGER NOT NULL, "
         "name TEXT NOT NULL, table_name TEXT NOT NULL)"},
        {&engine::catalogue::kFields,
         "CREATE TABLE orvex_fields (semtable_id TEXT NOT NULL, position INTEGER NOT NULL, field_name TEXT NOT NULL, "
         "caption TEXT, refbook_id TEXT, refbook_display_fields TEXT, refbook_key_field TEXT)"},
        {&engine::catalogue::kRefBooks, "CREATE TABLE orvex_refbooks (id TEXT PRIMARY KEY, table_name TEXT NOT NULL)"},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir_->File("fixture.gpkg").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto rows = [db](const std::string& sql, const std::string& table) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::string> out;
        while (sqlite3_step(statement) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return out;
    };
    for (const auto& [table, statement] : tables) {
        SCOPED_TRACE(table->name);
        EXPECT_EQ(table->create, statement);
        EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table->name),
                  std::vector<std::string>{statement});
        EXPECT_EQ(rows("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table->name), table->columns);
    }
    sqlite3_close(db);
}

TEST_F(GisDbTest, ImportMakesAGisDatabaseOfAnyVectorData) {
    dir_->Write("roads.geojson", R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "Тверская", "lanes": 6},
         "geometry": {"type": "LineString", "coordinates": [[37.6, 55.75], [37.61, 55.76]]}},
        {"type": "Feature", "properties": {"name": null, "lanes": 2},
         "geometry": {"type": "Point", "coordinates": [37.5, 55.7]}}]})");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(gisdb::Import(dir_->File("roads.geojson"), dir_->File("roads.gpkg")), 0);
    ::testing::internal::GetCapturedStdout();
    auto db = Open(dir_->File("roads.gpkg"))->Orvex()->ActiveDb();
    auto layer = db->LayerFromID("layer1");
    EXPECT_EQ(layer->Name(), "roads");
    auto table = layer->SemTables()->Item(0);
    EXPECT_EQ(table->FieldInfos()->Count(), 2);
    EXPECT_EQ(Rows(table->SemDbTable()->SelectData("t.[ID],t.[name],t.[lanes]", "")),
              (std::vector<std::string>{"1|Тверская|6", "2||2"}));
    auto objects = db->MapObjects();
    EXPECT_EQ(objects->LayerIDFromObjectID("2"), "layer1");
    auto road = objects->GetObject("1");
    EXPECT_DOUBLE_EQ(road->X1(), 55.75);  // latitude first
    EXPECT_DOUBLE_EQ(road->Y2(), 37.61);
    EXPECT_EQ(Failure([] { gisdb::Import(dir_->File("roads.geojson"), dir_->File("roads.gpkg")); }),
              dir_->File("roads.gpkg") + " exists already; remove it first");
}

TEST_F(GisDbTest, ImportThenServe) {
    // Import adds the database to a configuration: a web layer that shows it
    // and a search over its text attributes, so the server answers at once.
    dir_->Write("streets.geojson", R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "Тверская", "kind": "улица", "lanes": 6},
         "geometry": {"type": "LineString", "coordinates": [[37.6, 55.75], [37.61, 55.76]]}},
        {"type": "Feature", "properties": {"name": "Арбат", "kind": "<b>улица</b>", "lanes": 2},
         "geometry": {"type": "LineString", "coordinates": [[37.58, 55.75], [37.59, 55.75]]}}]})");
    std::filesystem::create_directories(dir_->Path() / "config");
    const std::string config = dir_->File(ConfigIn("config"));
    dir_->Write(ConfigIn("config"), "<OrvexWebServerConfig><Database Name='other'/></OrvexWebServerConfig>");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(gisdb::Import(dir_->File("streets.geojson"), dir_->File("streets.gpkg"), config), 0);
    EXPECT_EQ(gisdb::Check(config), 1);  // "other" names no database file; "streets" is sound
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("database \"streets\":"), std::string::npos) << out;

    TServer server(config, dir_->File("import.log"));
    const std::string reply = server.ProcessRequest(Cp("<Search DbName='streets' Filter='арбат'/>")).text;
    XmlDocument doc;
    doc.Parse(reply);
    ASSERT_NE(doc.DocumentElement(), nullptr) << dir_->Read("import.log");
    EXPECT_EQ(doc.DocumentElement()->Attr("TotalFound"), "1");
    EXPECT_EQ(Cp1251ToUtf8(doc.DocumentElement()->FirstChild("Object")->Text()), "Арбат");
    const std::string point =
        server.ProcessRequest("<Search DbName='streets' X='55.75' Y='37.585' ZoomScale='0.0001'/>").text;
    EXPECT_NE(point.find("Id=\"2\""), std::string::npos) << point;

    // A database of that name in the configuration already: nothing is written.
    std::filesystem::create_directories(dir_->Path() / "again");
    EXPECT_EQ(Failure([&] { gisdb::Import(dir_->File("streets.geojson"), dir_->File("again/streets.gpkg"), config); }),
              config + " has a database \"streets\" already");
    EXPECT_FALSE(std::filesystem::exists(dir_->File("again/streets.gpkg")));
}

// The attribute table has an "ID" column of its own: a source field that
// meets it, or an earlier field, without regard to case is written under a
// name of its own, captioned as the source names it, and served.
TEST_F(GisDbTest, ImportKeepsFieldsNamedLikeTheIdColumn) {
    dir_->Write("places.geojson", R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"id": "Дом-7", "id_1": "x", "Id_2": "y", "name": "Тверская"},
         "geometry": {"type": "Point", "coordinates": [37.6, 55.75]}}]})");
    // Elsewhere than the database, so that the configuration names it whole
    // (the server takes a relative name from its own folder).
    std::filesystem::create_directories(dir_->Path() / "places-config");
    const std::string config = dir_->File(ConfigIn("places-config"));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(gisdb::Import(dir_->File("places.geojson"), dir_->File("places.gpkg"), config), 0);
    ::testing::internal::GetCapturedStdout();
    auto db = Open(dir_->File("places.gpkg"))->Orvex()->ActiveDb();
    auto table = db->LayerFromID("layer1")->SemTables()->Item(0);
    std::vector<std::string> fields;
    for (int i = 0; i < table->FieldInfos()->Count(); ++i)
        fields.push_back(table->FieldInfos()->Item(i)->FieldName() + "=" + table->FieldInfos()->Item(i)->Caption());
    // "id" meets ID; "id_1" and "Id_2" are the source's own, so it is id_3.
    EXPECT_EQ(fields, (std::vector<std::string>{"id_3=id", "id_1=id_1", "Id_2=Id_2", "name=name"}));
    EXPECT_EQ(Rows(table->SemDbTable()->SelectData("t.[ID],t.[id_3],t.[id_1],t.[Id_2],t.[name]", "")),
              (std::vector<std::string>{"1|Дом-7|x|y|Тверская"}));
    TServer server(config, dir_->File("places.log"));
    XmlDocument doc;
    doc.Parse(server.ProcessRequest(Cp("<Search DbName='places' Filter='дом 7'/>")).text);
    ASSERT_NE(doc.DocumentElement(), nullptr) << dir_->Read("places.log");
    EXPECT_EQ(doc.DocumentElement()->Attr("TotalFound"), "1");
    EXPECT_EQ(Cp1251ToUtf8(doc.DocumentElement()->FirstChild("Object")->Text()), "Дом-7");
}

// The tools write a configuration whole and with the mode it had, whatever
// the umask: one holding passwords at 0600 stays so, a link to it stays a
// link, and a new one is its writer's alone.
TEST_F(GisDbTest, ToolsKeepAConfigurationsModeWhateverTheUmask) {
    namespace fs = std::filesystem;
    const mode_t umaskBefore = ::umask(0);
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    };
    dir_->Write("mode-lines.geojson", R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "a"}, "geometry": {"type": "Point", "coordinates": [1, 2]}}]})");
    const std::string config =
        "<OrvexWebServerConfig><Database Name='pg' SpatialLogonPassword='secret'/>"
        "</OrvexWebServerConfig>";
    ::testing::internal::CaptureStdout();

    dir_->Write("mode-private.Config", config);
    fs::permissions(dir_->File("mode-private.Config"), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(
        gisdb::Import(dir_->File("mode-lines.geojson"), dir_->File("mode-a.gpkg"), dir_->File("mode-private.Config")),
        0);
    EXPECT_EQ(mode(dir_->File("mode-private.Config")), S_IFREG | 0600u);
    EXPECT_NE(dir_->Read("mode-private.Config").find("Name=\"mode-a\""), std::string::npos);

    ASSERT_EQ(gisdb::Import(dir_->File("mode-lines.geojson"), dir_->File("mode-b.gpkg"), dir_->File("mode-new.Config")),
              0);
    EXPECT_EQ(mode(dir_->File("mode-new.Config")), S_IFREG | 0600u);

    dir_->Write("mode-shared.Config", config);
    fs::permissions(dir_->File("mode-shared.Config"), static_cast<fs::perms>(0640));
    fs::create_symlink(dir_->File("mode-shared.Config"), dir_->File("mode-link.Config"));
    ASSERT_EQ(
        gisdb::Import(dir_->File("mode-lines.geojson"), dir_->File("mode-c.gpkg"), dir_->File("mode-link.Config")), 0);
    EXPECT_TRUE(fs::is_symlink(dir_->File("mode-link.Config")));
    EXPECT_EQ(mode(dir_->File("mode-shared.Config")), S_IFREG | 0640u);
    EXPECT_NE(dir_->Read("mode-shared.Config").find("Name=\"mode-c\""), std::string::npos);

    gisdb::DemoOptions demo;
    demo.folder = dir_->File("mode-demo");
    demo.buildings = 10;
    ASSERT_EQ(gisdb::Demo(demo), 0);
    EXPECT_EQ(mode(dir_->File(ConfigIn("mode-demo"))), S_IFREG | 0600u);
    fs::permissions(dir_->File(ConfigIn("mode-demo")), static_cast<fs::perms>(0640));
    demo.force = true;
    ASSERT_EQ(gisdb::Demo(demo), 0);
    EXPECT_EQ(mode(dir_->File(ConfigIn("mode-demo"))), S_IFREG | 0640u);
    ::testing::internal::GetCapturedStdout();
    ::umask(umaskBefore);
    // Nothing is left beside them.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_->Path()))
        if (entry.path().filename().string().rfind("mode-", 0) == 0 &&
            entry.path().string().find(".Config.") != std::string::npos)
            names.push_back(entry.path().string());
    EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(GisDbTest, CheckReportsEachProblemWithItsPlace) {
    dir_->Write("bad.Config", Cp("<C><Database Name='x' SpatialDbId='fixture.gpkg'><Search>"
                                 "<Layer Id='A'><SearchText>{=Сведения.name} {=Сведения.nope}</SearchText></Layer>"
                                 "<Layer Id='Z'/><Layer/></Search>"
                                 "<Layer Id='web'><Paint><layer oid='P'/><layer oid='Q'/></Paint></Layer>"
                                 "</Database><Database Name='gone' SpatialDbId='gone.gpkg'/>"
                                 "<Database Name='blind' SpatialDbId='fixture.gpkg'/></C>"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gisdb::Check(dir_->File("bad.Config")), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const std::string& line : std::vector<std::string>{
             "database \"x\", search layer \"A\": SemTableField \"Сведения.nope\" not found in layer \"Участки[A]\"",
             "database \"x\", search layer \"Z\": No layer \"Z\"", "database \"x\", search layer \"\": no Id attribute",
             "database \"x\", web layer \"web\": No layer \"Q\"",
             "database \"gone\": Cannot open the GIS database \"" + dir_->File("gone.gpkg") + "\": no such file",
             "database \"blind\": warning: no web layer shows a map layer, so a point search finds nothing",
             "check: 3 database(s), 3 search layer(s), 5 problem(s)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("database \"x\": warning"), std::string::npos) << "x shows its layers";
}

}  // namespace
}  // namespace orvex
