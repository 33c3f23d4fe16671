// The map engine on GeoPackage files that the tests build (a hand-made one
// with known shapes and values, and files that are not GIS databases) and on
// PostGIS.
#include <arpa/inet.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "FailureText.h"
#include "GisFixture.h"
#include "TempDir.h"
#include "core/Cp1251.h"
#include "engine/access/PgConnect.h"
#include "engine/control/Connector.h"
#include "engine/control/Engine.h"
#include "engine/data/ObjectFinder.h"
#include "engine/data/ReadAhead.h"
#include "engine/data/SqlSource.h"
#include "engine/data/Wkb.h"
#include "server/worker/Server.h"
#include "tools/gisdb/GisDb.h"

namespace orvex {
namespace {

using automation::Ptr;

std::string Cp(const char* utf8) {
    return Utf8ToCp1251(utf8);
}

class EngineTest : public testing::GisSuite {
protected:
    static std::string OpenFailure(const std::string& path) {
        return testing::FailureText([&] { Open(path); });
    }
    Ptr<automation::IDatabase> Db() { return Open(dir_->File("fixture.gpkg"))->Orvex()->ActiveDb(); }
};

enum class Backend { GeoPackage, Postgis };

// The same checks on the fixture as a GeoPackage and copied into PostGIS.
// The PostGIS runs need a server: tests/postgis/run.sh starts one and says
// where through ORVEX_TEST_POSTGIS (host:port/dbname) and the logon variables.
class EngineBackendTest : public EngineTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        if (GetParam() != Backend::Postgis) return;
        if (std::getenv("ORVEX_TEST_POSTGIS") == nullptr) GTEST_SKIP() << "no PostGIS server (tests/postgis/run.sh)";
        if (!copied_) {
            ASSERT_EQ(gisdb::CopyToPostgis(dir_->File("fixture.gpkg"), Connection()), 0);
            copied_ = true;
        }
    }
    static engine::PgConnection Connection() { return *testing::TestPostgis(); }
    Ptr<automation::IControl> OpenBackend() {
        if (GetParam() == Backend::GeoPackage) return Open(dir_->File("fixture.gpkg"));
        return testing::OpenPostgis(Connection());
    }
    Ptr<automation::IDatabase> Db() { return OpenBackend()->Orvex()->ActiveDb(); }
    static bool copied_;
};
bool EngineBackendTest::copied_ = false;

INSTANTIATE_TEST_SUITE_P(GeoPackage, EngineBackendTest, ::testing::Values(Backend::GeoPackage));
INSTANTIATE_TEST_SUITE_P(Postgis, EngineBackendTest, ::testing::Values(Backend::Postgis));

// The seconds that a failure answered from memory says are left of its
// back-off ("... (tried again in 1.0 s)"); 0 when it says none.
double RetryIn(const std::string& failure) {
    const std::size_t at = failure.rfind(" (tried again in ");
    return at == std::string::npos ? 0 : std::stod(failure.substr(at + 17));
}

// How many objects of the layers lie in an area around the fixture's
// features: a read of the map layers (through GDAL's connection).
std::size_t ObjectsInArea(automation::IControl& control, const std::vector<std::string>& layers) {
    auto shape = control.CreateShape();
    auto part = shape->Insert(-1);
    for (const auto& [x, y] : {std::pair{-10.0, -10.0}, {-10.0, 400.0}, {300.0, 400.0}, {300.0, -10.0}})
        part->InsertVertex(-1, x, y, 1);
    part->SetClosed(true);
    std::size_t count = 0;
    for (auto cursor = control.Orvex()->ActiveDb()->MapObjects()->QueryByContour(layers, *shape, 1, 1); !cursor->Eof();
         cursor->MoveNext())
        ++count;
    return count;
}

// Logons belong to PostGIS alone.
class PostgisLogonTest : public EngineBackendTest {};
INSTANTIATE_TEST_SUITE_P(Postgis, PostgisLogonTest, ::testing::Values(Backend::Postgis));

TEST_P(PostgisLogonTest, ARefusedLogonFailsClearlyWithoutThePassword) {
    auto c = Connection();
    Ptr<automation::IControl> control(engine::NewControl());
    control->SetSpatialServer(c.host + ":" + c.port);
    control->SetSpatialDbId(c.dbname);
    control->SetSpatialLogonName(c.user);
    control->SetSpatialLogonPassword("wrong' password=x");
    const std::string refused = Failure([&] { control->SetDbActive(true); });
    EXPECT_EQ(refused.rfind("Cannot open the GIS database \"" + c.host + ":" + c.port + "/" + c.dbname + "\": ", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("password authentication failed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("wrong"), std::string::npos) << "the password never shows";
}

TEST_P(PostgisLogonTest, TheNextRequestAfterARestartConnectsAgain) {
    const char* restart = std::getenv("ORVEX_TEST_POSTGIS_RESTART");
    if (restart == nullptr) GTEST_SKIP() << "no restart command (tests/postgis/run.sh)";
    // Requests that read the database through each of the engine's two
    // connections: its own (the plain tables) and GDAL's (the map layers).
    // Each gives a count that a lost connection would change.
    struct Case {
        const char* what;
        std::function<std::size_t(automation::IControl&)> request;
    };
    const std::vector<Case> cases = {
        {"rows of a semantic table",
         [](automation::IControl& control) {
             return Rows(control.Orvex()->ActiveDb()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable()->SelectData(
                             "t.[ID]", ""))
                 .size();
         }},
        {"objects of the map layers in an area",
         [](automation::IControl& control) { return ObjectsInArea(control, {"A", "P"}); }},
    };
    for (const Case& c : cases) {
        auto control = OpenBackend();
        const std::size_t before = c.request(*control);
        EXPECT_GT(before, 0u) << c.what;
        ASSERT_EQ(std::system(restart), 0);
        // The first request after the restart may fail on the dead connection
        // (the server went away), but never answers as if the data were not
        // there; the next one is served on a new connection.
        try {
            EXPECT_EQ(c.request(*control), before) << c.what << ": the first request after the restart";
        } catch (const std::exception&) {
        }
        EXPECT_EQ(c.request(*control), before) << c.what;
        EXPECT_EQ(c.request(*control), before) << c.what;
    }
}

// A read that waits on a lock fails after the lock time-out (a lookup too,
// rather than answer that the object is not there), and the next requests
// are answered at once with that failure until its back-off has passed;
// then the database is read again.
TEST_P(PostgisLogonTest, AReadThatWaitsOnALockFailsFastUntilItsBackOffEnds) {
    struct Case {
        const char* what;
        std::function<std::size_t(automation::IControl&)> request;
    };
    const std::vector<Case> cases = {
        {"objects of a layer in an area",
         [](automation::IControl& control) { return ObjectsInArea(control, {"A"}); }},
        {"a lookup of an object by its id",
         [](automation::IControl& control) {
             return static_cast<std::size_t>(control.Orvex()->ActiveDb()->MapObjects()->IsObjectExists("11"));
         }},
    };
    const auto timed = [](const std::function<void()>& fn) {
        const auto start = std::chrono::steady_clock::now();
        std::string failure = Failure(fn);
        return std::pair{failure, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    for (const Case& c : cases) {
        auto control = OpenBackend();
        const std::size_t before = c.request(*control);
        ASSERT_GT(before, 0u) << c.what;
        // Another session holds the layer's table.
        engine::PgConnPtr locker = engine::ConnectPostgres(Connection());
        for (const char* sql : {"BEGIN", "LOCK TABLE areas IN ACCESS EXCLUSIVE MODE"})
            ASSERT_EQ(PQresultStatus(engine::PgResultPtr(PQexec(locker.get(), sql)).get()), PGRES_COMMAND_OK) << sql;

        const auto [first, firstSeconds] = timed([&] { c.request(*control); });
        EXPECT_NE(first.find("lock timeout"), std::string::npos) << c.what << ": " << first;
        EXPECT_GE(firstSeconds, 0.2) << c.what << ": the lock is waited for";
        EXPECT_LT(firstSeconds, 5.0) << c.what << ": for the lock time-out only";
        const auto [second, secondSeconds] = timed([&] { c.request(*control); });
        EXPECT_EQ(second.rfind(first + " (tried again in ", 0), 0u) << c.what << ": " << second;
        EXPECT_LT(secondSeconds, 0.2) << c.what << ": answered from memory";

        // Still locked once the back-off has passed: the read waits and
        // fails again, and the back-off doubles, although the database
        // opened again in between.
        std::this_thread::sleep_for(std::chrono::duration<double>(RetryIn(second) + 0.2));
        const auto [third, thirdSeconds] = timed([&] { c.request(*control); });
        EXPECT_GE(thirdSeconds, 0.2) << c.what << ": " << third;
        const auto [fourth, fourthSeconds] = timed([&] { c.request(*control); });
        EXPECT_GT(RetryIn(fourth), 1.5 * RetryIn(second)) << c.what << ": " << second << " then " << fourth;

        engine::PgResultPtr(PQexec(locker.get(), "COMMIT"));
        std::this_thread::sleep_for(std::chrono::duration<double>(RetryIn(fourth) + 0.2));
        EXPECT_EQ(c.request(*control), before) << c.what;
    }
}

// A PostGIS location names one server or several (a primary and its
// replicas); the connection string that GDAL gets says the same to libpq,
// whose own parser reads it here.
TEST_F(EngineTest, APostgisLocationNamesOneServerOrSeveral) {
    struct Case {
        std::string location, host, port, attrs;
    };
    const std::vector<Case> cases = {
        {"db.example", "db.example", "", ""},
        {"db.example:5433", "db.example", "5433", ""},
        {"[::1]:5433", "::1", "5433", ""},
        {"pg1:5432,pg2:5433", "pg1,pg2", "5432,5433", "prefer-standby"},
        {"pg1,pg2:5433", "pg1,pg2", ",5433", "prefer-standby"},
        {"[::1]:5432,10.0.0.2", "::1,10.0.0.2", "5432,", "prefer-standby"},
        {"pg1,pg2,pg3", "pg1,pg2,pg3", "", "prefer-standby"},
    };
    for (const Case& c : cases) {
        engine::PgConnection connection = engine::ParsePgLocation(c.location, "town");
        EXPECT_EQ(connection.host, c.host) << c.location;
        EXPECT_EQ(connection.port, c.port) << c.location;
        EXPECT_EQ(connection.targetSessionAttrs, c.attrs) << c.location;
        connection.password = "it's \\ secret";
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(engine::PgConnectionString(connection).c_str(), &error);
        ASSERT_NE(options, nullptr) << c.location << ": " << (error ? error : "");
        std::map<std::string, std::string> parsed;
        for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
            if (o->val != nullptr) parsed[o->keyword] = o->val;
        PQconninfoFree(options);
        EXPECT_EQ(parsed["host"], c.host) << c.location;
        EXPECT_EQ(parsed["port"], c.port) << c.location;
        EXPECT_EQ(parsed["dbname"], "town") << c.location;
        EXPECT_EQ(parsed["password"], connection.password) << c.location;
        EXPECT_EQ(parsed.count("target_session_attrs") ? parsed["target_session_attrs"] : "", c.attrs) << c.location;
    }
}

TEST_F(EngineTest, OpeningFailsClearly) {
    EXPECT_EQ(OpenFailure(dir_->File("missing.gpkg")),
              "Cannot open the GIS database \"" + dir_->File("missing.gpkg") + "\": no such file");
    dir_->Write("garbage.gpkg", "this is not a database");
    EXPECT_EQ(OpenFailure(dir_->File("garbage.gpkg"))
                  .rfind("Cannot open the GIS database \"" + dir_->File("garbage.gpkg") + "\": ", 0),
              0u);
    // A GeoPackage without the catalogue is someone else's database.
    {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        std::unique_ptr<GDALDataset> ds(
            driver->Create(dir_->File("foreign.gpkg").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ds->CreateLayer("roads", nullptr, wkbLineString, nullptr);
    }
    EXPECT_EQ(OpenFailure(dir_->File("foreign.gpkg")), "Cannot open the GIS database \"" + dir_->File("foreign.gpkg") +
                                                           "\": it has no Orvex catalogue (no table orvex_layers)");
    Ptr<automation::IControl> control(engine::NewControl());
    EXPECT_EQ(control->SemDataLogonMode(), 0);
    EXPECT_EQ(control->SemDataLocation(), "");
    EXPECT_EQ(Failure([&] { control->Orvex(); }), "The database is not open (DbActive is false)");
}

TEST_P(EngineBackendTest, CatalogueInPositionOrderWithCaptionFallback) {
    auto layer = Db()->LayerFromID("A");
    EXPECT_EQ(layer->ID(), "A");
    EXPECT_EQ(layer->Name(), Cp("Участки"));
    auto tables = layer->SemTables();
    ASSERT_EQ(tables->Count(), 1);
    auto table = tables->Item(0);
    EXPECT_EQ(table->Id(), "S1");
    EXPECT_EQ(table->Name(), Cp("Сведения"));
    EXPECT_EQ(table->SemDbTableName(), "area_info");
    auto fields = table->FieldInfos();
    ASSERT_EQ(fields->Count(), 3);
    EXPECT_EQ(fields->Item(0)->FieldName(), "name");
    EXPECT_EQ(fields->Item(0)->Caption(), "name");  // no caption: the field name
    EXPECT_EQ(fields->Item(0)->RefBookID(), "");
    EXPECT_EQ(fields->Item(1)->Caption(), Cp("Вид"));
    EXPECT_EQ(fields->Item(2)->RefBookID(), "K");
    EXPECT_EQ(fields->Item(2)->RefBookDisplayFields(), "name");
    EXPECT_EQ(fields->Item(2)->RefBookKeyField(), "code");
    EXPECT_EQ(fields->Item(0).get(), table->FieldInfos()->Item(0).get()) << "the same field object every time";
    EXPECT_EQ(Db()->GlobalIDToLocalID("{abcdef00-0000-0000-0000-000000000001}", 3), "A");
    EXPECT_EQ(Failure([&] { Db()->GlobalIDToLocalID("{ABCDEF00-0000-0000-0000-000000000001}", 4); }),
              "No layer with the global identifier {ABCDEF00-0000-0000-0000-000000000001} and number 4");
    EXPECT_EQ(Failure([&] { Db()->LayerFromID("Z"); }), "No layer \"Z\"");
    EXPECT_EQ(Rows(Db()->RefBookFromID("K")->SemDbTable()->SelectData("t.[name],t.[code]", "")),
              (std::vector<std::string>{"Зелёная зона|5"}));
}

TEST_P(EngineBackendTest, MapObjectsInGeodeticAxisOrder) {
    auto objects = Db()->MapObjects();
    EXPECT_TRUE(objects->IsObjectExists("10"));
    EXPECT_TRUE(objects->IsObjectExists("21"));
    for (const char* id : {"13", "", "x", "10 ", "-1"}) EXPECT_FALSE(objects->IsObjectExists(id)) << id;
    EXPECT_EQ(objects->LayerIDFromObjectID("20"), "P");
    EXPECT_EQ(Failure([&] { objects->LayerIDFromObjectID("99"); }), "No map object \"99\"");
    // A feature id has one name: other spellings of the number name nothing.
    for (const char* id : {"010", "0010", "+10", "-0"}) {
        EXPECT_FALSE(objects->IsObjectExists(id)) << id;
        EXPECT_EQ(Failure([&] { objects->LayerIDFromObjectID(id); }), "No map object \"" + std::string(id) + "\"");
    }

    auto area = objects->GetObject("10");
    // X is the northing, Y the easting.
    EXPECT_EQ(area->X1(), 0);
    EXPECT_EQ(area->X2(), 50);
    EXPECT_EQ(area->Y1(), 0);
    EXPECT_EQ(area->Y2(), 100);
    auto shapes = area->Shapes();
    ASSERT_EQ(shapes->Count(), 1);
    auto rings = shapes->Item(0)->Contour();
    ASSERT_EQ(rings->Count(), 2);  // outer ring, then the hole
    EXPECT_TRUE(rings->Item(1)->Closed());
    EXPECT_EQ(rings->Item(1)->VertexCount(), 4);
    double x = 0, y = 0, convexity = -1;
    rings->Item(0)->GetVertex(1, x, y, convexity);
    EXPECT_EQ(std::make_tuple(x, y, convexity), std::make_tuple(0.0, 100.0, 0.0));

    EXPECT_EQ(objects->GetObject("11")->Shapes()->Count(), 2);  // one shape per polygon of the multipolygon
    auto line = objects->GetObject("12")->Shapes()->Item(0)->Contour()->Item(0);
    EXPECT_FALSE(line->Closed());
    EXPECT_EQ(line->VertexCount(), 2);
    auto point = objects->GetObject("20")->Shapes()->Item(0)->Contour()->Item(0);
    ASSERT_EQ(point->VertexCount(), 1);
    point->GetVertex(0, x, y, convexity);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(5.0, 5.0));
}

TEST_P(EngineBackendTest, TheMapExtentIsTheUnionOfTheLayersBoxes) {
    const automation::MapExtent extent = Db()->GetMapExtent();
    EXPECT_EQ(extent.epsg, 3857);
    EXPECT_FALSE(extent.northingFirst);
    // From the polygon's corner (0, 0) to the point (1000, 1000).
    EXPECT_EQ(std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2), std::make_tuple(0.0, 0.0, 1000.0, 1000.0));
    // The spherical Mercator: longitude x / R, latitude 2 atan(exp(y / R)) - pi / 2.
    constexpr double kRadius = 6378137, kDegrees = 180 / std::numbers::pi;
    const double longitude = 1000 / kRadius * kDegrees;
    const double latitude = (2 * std::atan(std::exp(1000 / kRadius)) - std::numbers::pi / 2) * kDegrees;
    EXPECT_NEAR(extent.west, 0, 1e-12);
    EXPECT_NEAR(extent.south, 0, 1e-12);
    EXPECT_NEAR(extent.east, longitude, 1e-12);
    EXPECT_NEAR(extent.north, latitude, 1e-12);
}

TEST_P(EngineBackendTest, APointAndAMultipolygonHaveTheirBoxes) {
    auto objects = Db()->MapObjects();
    auto point = objects->GetObject("21");
    EXPECT_EQ(std::make_tuple(point->X1(), point->X2(), point->Y1(), point->Y2()),
              std::make_tuple(1000.0, 1000.0, 1000.0, 1000.0));
    auto triangle = objects->GetObject("11");
    EXPECT_EQ(std::make_tuple(triangle->X1(), triangle->X2(), triangle->Y1(), triangle->Y2()),
              std::make_tuple(0.0, 10.0, 200.0, 310.0));
}

// Another program changes the file while the engine has it open.
TEST_F(EngineTest, ObjectLookupsFollowChangesToTheFile) {
    const std::string path = dir_->File("changing.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto objects = Open(path)->Orvex()->ActiveDb()->MapObjects();
    ASSERT_TRUE(objects->IsObjectExists("21"));
    ASSERT_FALSE(objects->IsObjectExists("22"));
    {
        std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        ASSERT_EQ(ds->GetLayerByName("points")->DeleteFeature(21), OGRERR_NONE);
        OGRLayer* areas = ds->GetLayerByName("areas");
        OGRFeatureUniquePtr line(areas->GetFeature(12));
        ASSERT_EQ(areas->DeleteFeature(12), OGRERR_NONE);
        line->SetFID(22);
        ASSERT_EQ(areas->CreateFeature(line.get()), OGRERR_NONE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(objects->IsObjectExists("21"));
    EXPECT_EQ(Failure([&] { objects->GetObject("21"); }), "No map object \"21\"");
    EXPECT_EQ(objects->LayerIDFromObjectID("22"), "A");
    EXPECT_EQ(objects->GetObject("22")->Shapes()->Item(0)->Contour()->Item(0)->VertexCount(), 2);
}

// Another program that adds to a served GeoPackage moves its extent: the
// next read of the extent sees it.
TEST_F(EngineTest, TheMapExtentFollowsChangesToTheFile) {
    const std::string path = dir_->File("growing.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto db = Open(path)->Orvex()->ActiveDb();
    const auto box = [&db] {
        const automation::MapExtent extent = db->GetMapExtent();
        return std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2);  // northing first
    };
    EXPECT_EQ(box(), std::make_tuple(0.0, 0.0, 1000.0, 1000.0));
    {
        std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        OGRLayer* points = ds->GetLayerByName("points");
        OGRFeatureUniquePtr far(OGRFeature::CreateFeature(points->GetLayerDefn()));
        OGRPoint where(100000, 50000);  // easting, northing
        far->SetGeometry(&where);
        ASSERT_EQ(points->CreateFeature(far.get()), OGRERR_NONE);
    }
    EXPECT_EQ(box(), std::make_tuple(0.0, 0.0, 50000.0, 100000.0));
}

// The data's version changes with a write that leaves the box as it was,
// and stays while nothing is written; a new session of the same file tells
// the same version, as another process would.
TEST_F(EngineTest, TheDataVersionChangesWithEveryWrite) {
    const std::string path = dir_->File("versioned.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto db = Open(path)->Orvex()->ActiveDb();
    const auto version = [](const Ptr<automation::IDatabase>& of) {
        return of->GetMapExtent().version;
    };
    const std::string first = version(db);
    EXPECT_NE(first, "");
    EXPECT_EQ(version(db), first);
    EXPECT_EQ(version(Open(path)->Orvex()->ActiveDb()), first);
    {
        // A point inside the box: the box stays.
        std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        OGRLayer* points = ds->GetLayerByName("points");
        OGRFeatureUniquePtr inside(OGRFeature::CreateFeature(points->GetLayerDefn()));
        OGRPoint where(500, 500);
        inside->SetGeometry(&where);
        ASSERT_EQ(points->CreateFeature(inside.get()), OGRERR_NONE);
    }
    const std::string second = version(db);
    EXPECT_NE(second, first);
    EXPECT_EQ(version(Open(path)->Orvex()->ActiveDb()), second);
}

// Lookups that share their reads hold the file's read lock between them: a
// writer waits at most the age of a shared read, sees no lock once the
// sharing ends, and the lookups see what it wrote.
TEST_F(EngineTest, SharedReadsLetWritersInAndEndWithTheirHolder) {
    const std::string path = dir_->File("shared.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto objects = Open(path)->Orvex()->ActiveDb()->MapObjects();
    auto write = [&path](const char* sql, int busyTimeoutMs) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, busyTimeoutMs);
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc;
    };
    auto shared = objects->ShareReads();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(objects->IsObjectExists("21"));
    // The lookup's read is still open: a writer that does not wait is refused.
    EXPECT_EQ(write("DELETE FROM points WHERE fid = 20", 0), SQLITE_BUSY);
    ASSERT_TRUE(objects->IsObjectExists("20"));

    // A writer that waits gets in while the lookups go on.
    std::atomic<int> written{-1};
    std::thread writer([&] { written = write("DELETE FROM points WHERE fid = 21", 5000); });
    const auto start = std::chrono::steady_clock::now();
    while (written == -1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        objects->IsObjectExists("10");
    writer.join();
    EXPECT_EQ(written, SQLITE_OK);
    std::this_thread::sleep_for(engine::ObjectFinder::kSharedReadAge + std::chrono::milliseconds(2));
    EXPECT_FALSE(objects->IsObjectExists("21"));
    EXPECT_TRUE(objects->IsObjectExists("20"));

    shared.reset();
    EXPECT_EQ(write("DELETE FROM points WHERE fid = 20", 0), SQLITE_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(objects->IsObjectExists("20"));
}

// Resident memory of this process's largest mapping of `path`, as the
// kernel counts it.
std::size_t MappedBytesInMemory(const std::string& path) {
    std::ifstream smaps("/proc/self/smaps");
    std::size_t best = 0;
    bool ofFile = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.size() > 1 && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17)
            ofFile = line.ends_with(" " + path);
        else if (ofFile && line.starts_with("Rss:"))
            best = std::max(best, std::stoul(line.substr(4)) * 1024);
    }
    return best;
}

// Opening a GeoPackage maps the pages of it that the system holds already,
// before any lookup: pages that no one has read yet are in memory for this
// process.
TEST_F(EngineTest, OpeningMapsTheFilesPagesInMemory) {
    const std::string path = std::filesystem::canonical(dir_->File("fixture.gpkg")).parent_path() / "ballast.gpkg";
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Two megabytes that nothing of the engine reads, a row a page.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                               "FROM n WHERE i < 512) INSERT INTO ballast SELECT randomblob(4000) FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The ballast was just written, so the system holds its pages; the rest
    // of the file was copied, which on some file systems shares blocks
    // without bringing them into memory.
    constexpr std::size_t kBallast = 512 * 4000;
    ASSERT_GT(std::filesystem::file_size(path), kBallast);
    EXPECT_LT(MappedBytesInMemory(path), std::size_t{1} << 20) << "mapped before the engine opened it";
    auto db = Open(path)->Orvex()->ActiveDb();
    EXPECT_GE(MappedBytesInMemory(path), kBallast);
    // Lookups go on as before.
    EXPECT_TRUE(db->MapObjects()->IsObjectExists("21"));
}

TEST(GeoPackageHeader, BoxesAsTheHeaderTellsThem) {
    auto le = [](auto value) {
        std::string bytes(sizeof value, '\0');
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    };
    auto be = [&](auto value) {
        std::string bytes = le(value);
        std::reverse(bytes.begin(), bytes.end());
        return bytes;
    };
    const std::string srs = le(std::int32_t{4326});
    const std::string box = le(1.0) + le(2.0) + le(3.0) + le(4.0);
    const std::string point = std::string("\x01", 1) + le(std::uint32_t{1}) + le(7.0) + le(8.0);
    const std::string pointZ = std::string("\x00", 1) + be(std::uint32_t{1001}) + be(7.0) + be(8.0) + be(9.0);
    const std::string line = std::string("\x01", 1) + le(std::uint32_t{2}) + le(std::uint32_t{0});
    const std::string nanPoint = std::string("\x01", 1) + le(std::uint32_t{1}) + le(std::nan("")) + le(std::nan(""));
    struct Case {
        const char* what;
        std::string blob;
        bool known;
        std::optional<std::array<double, 4>> box;
    };
    const std::vector<Case> cases = {
        {"little-endian envelope", std::string("GP\x00\x03", 4) + srs + box + line, true, {{1, 2, 3, 4}}},
        {"big-endian envelope",
         std::string("GP\x00\x02", 4) + be(std::int32_t{4326}) + be(1.0) + be(2.0) + be(3.0) + be(4.0) + line,
         true,
         {{1, 2, 3, 4}}},
        {"envelope with z", std::string("GP\x00\x05", 4) + srs + box + le(0.0) + le(1.0) + line, true, {{1, 2, 3, 4}}},
        {"point without envelope", std::string("GP\x00\x01", 4) + srs + point, true, {{7, 7, 8, 8}}},
        {"big-endian 3D point", std::string("GP\x00\x01", 4) + srs + pointZ, true, {{7, 7, 8, 8}}},
        {"empty geometry", std::string("GP\x00\x11", 4) + srs + line, true, std::nullopt},
        {"empty point", std::string("GP\x00\x01", 4) + srs + nanPoint, true, std::nullopt},
        {"line without envelope", std::string("GP\x00\x01", 4) + srs + line, false, std::nullopt},
        {"bad envelope kind", std::string("GP\x00\x0f", 4) + srs + box, false, std::nullopt},
        {"cut short", std::string("GP\x00\x03", 4) + srs + le(1.0), false, std::nullopt},
        {"not a GeoPackage geometry", std::string("XY\x00\x01", 4) + srs + point, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const engine::HeaderBox header = engine::ReadHeaderBox(c.blob);
        EXPECT_EQ(header.known, c.known) << c.what;
        ASSERT_EQ(header.box.has_value(), c.box.has_value()) << c.what;
        if (c.box) {
            EXPECT_EQ((std::array<double, 4>{header.box->minX, header.box->maxX, header.box->minY, header.box->maxY}),
                      *c.box)
                << c.what;
        }
    }
}

// What the WKB reader visits, as text: "P x y" for a point, "L x y,x y" for
// a line, "A x y,...;x y,..." for a polygon's rings.
struct WkbText {
    std::string text;
    static std::string Vertices(const engine::wkb::Coordinates& c) {
        std::string out;
        for (std::uint32_t i = 0; i < c.Count(); ++i)
            out += (i ? "," : "") + ShortNumber(c.X(i)) + " " + ShortNumber(c.Y(i));
        return out;
    }
    static std::string ShortNumber(double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return buf;
    }
    void Point(double x, double y) { text += "P " + ShortNumber(x) + " " + ShortNumber(y) + "|"; }
    void Line(const engine::wkb::Coordinates& c) { text += "L " + Vertices(c) + "|"; }
    void Polygon(const engine::wkb::Rings& rings) {
        text += "A ";
        bool first = true;
        for (const engine::wkb::Coordinates ring : rings) {
            text += (first ? "" : ";") + Vertices(ring);
            first = false;
        }
        text += "|";
    }
};

TEST(WkbReader, ReadsWhatOgrWritesInEitherOrderAndForm) {
    struct Case {
        const char* wkt;
        const char* visits;
    };
    const Case cases[] = {
        {"POINT (1 2)", "P 1 2|"},
        {"POINT Z (1 2 3)", "P 1 2|"},
        {"POINT ZM (1 2 3 4)", "P 1 2|"},
        {"LINESTRING (1 2,3 4,5 6)", "L 1 2,3 4,5 6|"},
        {"LINESTRING M (1 2 9,3 4 9)", "L 1 2,3 4|"},
        {"POLYGON ((0 0,4 0,4 4,0 0),(1 1,2 1,1 2,1 1))", "A 0 0,4 0,4 4,0 0;1 1,2 1,1 2,1 1|"},
        {"MULTIPOINT (1 2,3 4)", "P 1 2|P 3 4|"},
        {"MULTILINESTRING ((1 2,3 4),(5 6,7 8))", "L 1 2,3 4|L 5 6,7 8|"},
        {"MULTIPOLYGON Z (((0 0 1,1 0 1,1 1 1,0 0 1)),((5 5 2,6 5 2,6 6 2,5 5 2)))",
         "A 0 0,1 0,1 1,0 0|A 5 5,6 5,6 6,5 5|"},
        {"GEOMETRYCOLLECTION (POINT (1 2),GEOMETRYCOLLECTION (LINESTRING (3 4,5 6)))", "P 1 2|L 3 4,5 6|"},
        {"LINESTRING EMPTY", "L |"},
    };
    for (const Case& c : cases) {
        OGRGeometry* raw = nullptr;
        ASSERT_EQ(OGRGeometryFactory::createFromWkt(c.wkt, nullptr, &raw), OGRERR_NONE) << c.wkt;
        const std::unique_ptr<OGRGeometry, void (*)(OGRGeometry*)> geometry(raw, OGRGeometryFactory::destroyGeometry);
        for (const OGRwkbByteOrder order : {wkbNDR, wkbXDR}) {
            for (const OGRwkbVariant variant : {wkbVariantIso, wkbVariantOldOgc}) {
                if (variant == wkbVariantOldOgc && geometry->IsMeasured()) continue;  // the old form has no m
                std::string bytes(geometry->WkbSize(), '\0');
                ASSERT_EQ(geometry->exportToWkb(order, reinterpret_cast<unsigned char*>(bytes.data()), variant),
                          OGRERR_NONE);
                WkbText seen;
                EXPECT_EQ(engine::wkb::Walk(bytes, seen), engine::wkb::Result::kDone) << c.wkt;
                EXPECT_EQ(seen.text, c.visits) << c.wkt << " byte order " << order << " form " << variant;
                // Every shorter piece is cut short, and nothing of it is visited.
                for (std::size_t n = 0; n < bytes.size(); ++n) {
                    WkbText partial;
                    EXPECT_EQ(engine::wkb::Walk(std::string_view(bytes).substr(0, n), partial),
                              engine::wkb::Result::kMalformed)
                        << c.wkt << " cut to " << n << " bytes";
                    EXPECT_EQ(partial.text, "");
                }
            }
        }
    }
}

TEST(WkbReader, HostileAndCurvedBlobsAreToldApart) {
    auto le = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    const std::string point = std::string("\x01", 1) + le(1) + std::string(16, '\0');
    std::string deep;
    for (int i = 0; i <= engine::wkb::kMaxNesting + 1; ++i) deep += std::string("\x01", 1) + le(7) + le(1);
    deep += point;
    struct Case {
        const char* what;
        std::string bytes;
        engine::wkb::Result result;
    };
    const Case cases[] = {
        {"a line of four billion vertices", std::string("\x01", 1) + le(2) + le(0xFFFFFFFFu), engine::wkb::Result::kMalformed},
        {"a polygon of four billion rings", std::string("\x01", 1) + le(3) + le(0xFFFFFFFFu), engine::wkb::Result::kMalformed},
        {"a collection of four billion members", std::string("\x01", 1) + le(7) + le(0xFFFFFFFFu) + point,
         engine::wkb::Result::kMalformed},
        {"collections nested too deep", deep, engine::wkb::Result::kMalformed},
        {"a byte order other than 0 or 1", std::string("\x02", 1) + le(1) + std::string(16, '\0'),
         engine::wkb::Result::kMalformed},
        {"an unknown type", std::string("\x01", 1) + le(99) + std::string(16, '\0'), engine::wkb::Result::kMalformed},
        {"an unknown dimension", std::string("\x01", 1) + le(4001) + std::string(32, '\0'),
         engine::wkb::Result::kMalformed},
        {"a circular string", std::string("\x01", 1) + le(8) + le(0), engine::wkb::Result::kCurved},
        {"a curved polygon in a collection", std::string("\x01", 1) + le(7) + le(2) + point + std::string("\x01", 1) + le(1010) + le(0),
         engine::wkb::Result::kCurved},
    };
    for (const Case& c : cases) {
        WkbText seen;
        EXPECT_EQ(engine::wkb::Walk(c.bytes, seen), c.result) << c.what;
        EXPECT_EQ(seen.text, "") << c.what;
    }
}

TEST_P(EngineBackendTest, QueryByContourFindsWhatTheAreaMeets) {
    auto db = Db();
    auto control = OpenBackend();
    auto found = [&](std::vector<std::string> layers, std::vector<std::array<double, 2>> vertices, bool closed) {
        auto shape = control->CreateShape();
        auto part = shape->Insert(-1);
        for (const auto& v : vertices) part->InsertVertex(-1, v[0], v[1], 1);
        part->SetClosed(closed);
        std::vector<std::string> ids;
        for (auto cursor = db->MapObjects()->QueryByContour(layers, *shape, 1, 1); !cursor->Eof(); cursor->MoveNext())
            ids.push_back(cursor->ObjectID());
        return ids;
    };
    using V = std::vector<std::string>;
    // A short segment around the point (northing 5, easting 5): inside area 10, on point 20.
    EXPECT_EQ(found({"P", "A"}, {{5, 4.9}, {5, 5.1}}, true), (V{"20", "10"}));
    EXPECT_EQ(found({"A"}, {{15, 17}, {15, 17.5}}, true), V{}) << "inside the hole";
    EXPECT_EQ(found({"A"}, {{-10, -10}, {-10, 400}, {300, 400}, {300, -10}}, true), (V{"10", "11", "12"}));
    EXPECT_EQ(found({"A"}, {{-10, -10}, {300, 400}}, false), (V{"10"})) << "an open line crosses area 10 only";
    EXPECT_EQ(found({"A"}, {{1, 201}, {9, 201}, {9, 209}}, true), (V{"11"}));
    EXPECT_EQ(found({}, {{5, 5}}, true), V{});
    EXPECT_EQ(Failure([&] { found({"Q"}, {{5, 5}}, true); }), "No layer \"Q\"");
}

TEST_P(EngineBackendTest, SelectDataFormsAndValues) {
    auto table = Db()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable();
    EXPECT_EQ(Rows(table->SelectData("t.[ID],t.[name],t.[area],t.[code]", "")),
              (std::vector<std::string>{"10|Парк|0.1|5", "11|Острова \"Два\"; DROP TABLE area_info; --|1e+20|7",
                                        "12||2.5|", "10|Парк (второе имя)|3|5"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", Cp("t.[name] = \"Парк\""))), (std::vector<std::string>{"10"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "t.[code] = \"5\"")), (std::vector<std::string>{"10", "10"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "t.[area] = \"3\"")), (std::vector<std::string>{"10"}));
    auto cursor = table->SelectData("t.[ID],t.[kind]", "");
    EXPECT_EQ(cursor->ObjectID(), "10");
    EXPECT_EQ(cursor->Fields()->ItemByName("kind")->DisplayValue(), "park");

    cursor.reset();  // a PostgreSQL connection streams one query at a time

    // Rows at once, from the row where the cursor stands: the values that its fields give.
    auto rest = table->SelectData("t.[ID],t.[name],t.[area],t.[code]", "");
    rest->MoveNext();
    std::vector<std::string> rows;
    rest->ReadRows([&rows](std::span<const std::string_view> values) {
        std::string row;
        for (std::size_t i = 0; i < values.size(); ++i) row += (i ? "|" : "") + Cp1251ToUtf8(values[i]);
        rows.push_back(row);
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"11|Острова \"Два\"; DROP TABLE area_info; --|1e+20|7", "12||2.5|",
                                              "10|Парк (второе имя)|3|5"}));
    EXPECT_TRUE(rest->Eof());
}

// A whole table is read on a thread of its own, a bounded way ahead of its
// reader: every row arrives in order, a reader that stops early is not kept
// waiting, and a failure arrives after the rows before it.
TEST_F(EngineTest, WholeTablesAreReadAheadInOrder) {
    constexpr int kRows = 50000;  // several times what is read ahead
    const std::string path = dir_->File("long.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t (id INTEGER, name TEXT, x REAL, note TEXT);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                               "INSERT INTO t SELECT i, 'Дом ' || i, i / 4.0, CASE WHEN i % 3 THEN 'да' END FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto source = engine::OpenSqlite(path);
    auto rows = source->SelectAll("t", {"id", "name", "x", "note"});
    std::string id, name, x, note;
    int count = 0;
    while (rows->Next()) {
        ++count;
        ASSERT_EQ(rows->ColumnCount(), 4u);
        rows->WindowsText(0, id);
        rows->WindowsText(1, name);
        rows->WindowsText(2, x);
        rows->WindowsText(3, note);
        ASSERT_EQ(id, std::to_string(count));
        ASSERT_EQ(name, Cp("Дом ") + id);
        ASSERT_EQ(note, count % 3 ? Cp("да") : "") << count;
        if (count == 2 || count == 4) {
            EXPECT_EQ(x, count == 2 ? "0.5" : "1");
        }
    }
    EXPECT_EQ(count, kRows);

    // Readers that stop after a row, while the thread waits with a full lead.
    for (int i = 0; i < 3; ++i) {
        auto early = source->SelectAll("t", {"id"});
        ASSERT_TRUE(early->Next());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A source that fails to open, and one that fails after some rows.
    auto unopened = engine::ReadAhead([]() -> std::unique_ptr<engine::SqlRows> { throw std::runtime_error("gone"); });
    EXPECT_EQ(Failure([&] { unopened->Next(); }), "gone");
    class Failing : public engine::SqlRows {
    public:
        bool Next() override {
            if (++n_ > kRows) throw std::runtime_error("disk I/O error");
            return true;
        }
        std::size_t ColumnCount() const override { return 1; }
        engine::SqlValue Value(std::size_t) const override { return {std::to_string(n_)}; }

    private:
        int n_ = 0;
    };
    auto failing = engine::ReadAhead([] { return std::make_unique<Failing>(); });
    int read = 0;
    EXPECT_EQ(Failure([&] {
                  while (failing->Next()) {
                      failing->WindowsText(0, id);
                      ASSERT_EQ(id, std::to_string(++read));
                  }
              }),
              "disk I/O error");
    EXPECT_EQ(read, kRows);
}

TEST_P(EngineBackendTest, SelectDataRefusesOtherFormsAndKeepsValuesOutOfSql) {
    auto table = Db()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable();
    const std::pair<const char*, const char*> bad[] = {
        {"*", "SelectData does not understand the column list \"*\" at \"*\""},
        {"t.[ID], t.[name]", "SelectData does not understand the column list \"t.[ID], t.[name]\" at \" t.[name]\""},
        {"t.[ID];DROP TABLE area_info",
         "SelectData does not understand the column list \"t.[ID];DROP TABLE area_info\" "
         "at \";DROP TABLE area_info\""},
        {"t.[]", "SelectData does not understand the column list \"t.[]\" at \"t.[]\""},
        {"t.[nope]", "No column \"nope\" in table \"area_info\""},
        {"t.[ID]\"", "SelectData does not understand the column list \"t.[ID]\"\" at \"\"\""},
    };
    for (const auto& [columns, message] : bad) EXPECT_EQ(Failure([&] { table->SelectData(columns, ""); }), message);
    const std::pair<const char*, const char*> badConditions[] = {
        {"t.[name] = 'x'", "SelectData does not understand the condition \"t.[name] = 'x'\" at \" = 'x'\""},
        {"t.[name] = \"x\" OR 1=1",
         "SelectData does not understand the condition \"t.[name] = \"x\" OR 1=1\" at \" OR 1=1\""},
        {"t.[name] = \"x", "SelectData does not understand the condition \"t.[name] = \"x\" at \"\""},
        {"1=1", "SelectData does not understand the condition \"1=1\" at \"1=1\""},
        {"t.[secret] = \"x\"", "No column \"secret\" in table \"area_info\""},
    };
    for (const auto& [condition, message] : badConditions)
        EXPECT_EQ(Failure([&] { table->SelectData("t.[ID]", condition); }), message);
    // Quotes, semicolons and SQL in a value are only text to compare with.
    const std::string hostile = Cp("t.[name] = \"Острова \"\"Два\"\"; DROP TABLE area_info; --\"");
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", hostile)), (std::vector<std::string>{"11"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "t.[name] = \"x\"\" OR \"\"1\"\"=\"\"1\"")), std::vector<std::string>{});
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "")).size(), 4u) << "the data is intact";
}

// A server that takes the connection and never answers holds no caller
// longer than the short wait: the connection is made on a thread of its own,
// a later call takes its outcome (here the connect time-out's failure), and
// that failure is answered at once until its back-off has passed. Each call
// makes a control object of its own, as the server does after a failed open.
TEST_F(EngineTest, APostgisServerThatNeverAnswersHoldsNoCaller) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::setenv("ORVEX_PG_CONNECT_TIMEOUT", "2", 1);
    ::setenv("ORVEX_PG_OPEN_WAIT_MS", "300", 1);
    struct Call {
        std::string failure;
        double seconds;
    };
    const auto open = [&] {
        Ptr<automation::IControl> control(engine::NewControl());
        control->SetSpatialServer(server);
        control->SetSpatialDbId("town");
        const auto start = std::chrono::steady_clock::now();
        std::string failure = Failure([&] { control->SetDbActive(true); });
        return Call{failure, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    const std::string waiting = "The database server has not answered yet: the connection to " + server + "/town";
    const std::string refused = "Cannot open the GIS database \"" + server + "/town\": ";
    std::vector<Call> calls{open()};
    // Bounded: the connect time-out ends the attempt within seconds.
    for (int i = 0; i < 300 && calls.back().failure.rfind(waiting, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls.push_back(open());
    }
    const Call remembered = open();
    ::unsetenv("ORVEX_PG_CONNECT_TIMEOUT");
    ::unsetenv("ORVEX_PG_OPEN_WAIT_MS");
    ::close(listener);  // the kernel had taken the connections for it

    ASSERT_GE(calls.size(), 2u);
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].failure.rfind(waiting, 0), 0u) << calls[i].failure;
        // The first waits the short wait; the later ones, the attempt being
        // older than that, not at all.
        EXPECT_LT(calls[i].seconds, i == 0 ? 1.5 : 0.25) << "call " << i;
    }
    EXPECT_EQ(calls.back().failure.rfind(refused, 0), 0u) << calls.back().failure;
    EXPECT_EQ(remembered.failure.rfind(calls.back().failure + " (tried again in ", 0), 0u) << remembered.failure;
    EXPECT_LT(remembered.seconds, 0.2) << "the failure is answered from memory";
}

TEST_F(EngineTest, AMapExtentNeedsOneEpsgCodedSystemAndSomeGeometry) {
    // Two map layers "a" and "b", each in the system of its definition (empty: none) and
    // holding the point (easting 1, northing 2) unless told otherwise.
    struct Case {
        const char* name;
        const char* systemA;
        const char* systemB;
        bool withPoints;
        std::string failure;
    };
    const Case cases[] = {
        {"two", "EPSG:3857", "EPSG:4326", true,
         "The map layers lie in different coordinate systems (EPSG:3857 and EPSG:4326 of \"b\")"},
        // A GeoPackage layer without a system has GeoPackage's undefined one.
        {"none", "", "EPSG:3857", true, "The coordinate system of the map layer \"a\" has no EPSG code"},
        {"local", "EPSG:3857", "+proj=tmerc +lat_0=0 +lon_0=41.123 +k=1 +x_0=1300000 +y_0=-5000 +ellps=krass", true,
         "The coordinate system of the map layer \"b\" has no EPSG code"},
        {"empty", "EPSG:3857", "EPSG:3857", false, "The map layers hold no geometry, so they have no extent"},
        {"degrees", "EPSG:4326", "EPSG:4326", true, "<no failure>"},
    };
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    for (const Case& c : cases) {
        const std::string path = dir_->File(std::string("extent-") + c.name + ".gpkg");
        {
            std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            for (const auto& [layerName, system] : {std::pair{"a", c.systemA}, {"b", c.systemB}}) {
                OGRSpatialReference srs;
                if (*system != 0) {
                    ASSERT_EQ(srs.SetFromUserInput(system), OGRERR_NONE) << system;
                }
                OGRLayer* layer = ds->CreateLayer(layerName, *system != 0 ? &srs : nullptr, wkbPoint, nullptr);
                if (!c.withPoints) continue;
                OGRFeatureUniquePtr f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
                f->SetGeometryDirectly(new OGRPoint(1, 2));
                ASSERT_EQ(layer->CreateFeature(f.get()), OGRERR_NONE);
            }
        }
        gisdb::Writer w(path);
        w.CreateCatalogue();
        auto layers = w.Prepare("orvex_layers", {"id", "name", "table_name", "kind"});
        layers.Row({"a", "A", "a", "vector"});
        layers.Row({"b", "B", "b", "vector"});
        auto db = Open(path)->Orvex()->ActiveDb();
        EXPECT_EQ(Failure([&] { db->GetMapExtent(); }), c.failure) << c.name;
    }
    // Latitude names the northing, and EPSG:4326 names it first.
    auto db = Open(dir_->File("extent-degrees.gpkg"))->Orvex()->ActiveDb();
    const automation::MapExtent extent = db->GetMapExtent();
    EXPECT_EQ(extent.epsg, 4326);
    EXPECT_TRUE(extent.northingFirst);
    EXPECT_EQ(std::make_tuple(extent.x1, extent.y1, extent.x2, extent.y2), std::make_tuple(2.0, 1.0, 2.0, 1.0));
    EXPECT_EQ(std::make_tuple(extent.west, extent.south, extent.east, extent.north),
              std::make_tuple(1.0, 2.0, 1.0, 2.0));
}

}  // namespace
}  // namespace orvex
