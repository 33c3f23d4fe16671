// Opening a GIS database: failures, the catalogue, the data's version and
// the file's pages in memory.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "engine/control/Engine.h"

namespace orvex {
namespace {

using automation::Ptr;
using testing::Backend;
using testing::Cp;
using testing::EngineBackendTest;
using testing::EngineTest;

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

}  // namespace
}  // namespace orvex
