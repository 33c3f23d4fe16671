// Map objects: their geometry and boxes, lookups by id as the file changes,
// shared reads, and the objects an area meets.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "EngineFixture.h"
#include "engine/control/Engine.h"
#include "engine/data/ObjectFinder.h"

namespace orvex {
namespace {

using automation::Ptr;
using testing::Backend;
using testing::Cp;
using testing::EngineBackendTest;
using testing::EngineTest;

// Area 10 measures 50 along X and 100 along Y, so its box tells a swap of the two axes, which a
// square area would hide. The rest of the test follows objects of each kind, polygon with a hole,
// multipolygon, line and point, through the same chain of shapes, contours and vertices.
TEST_P(EngineBackendTest, MapObjectsInGeodeticAxisOrder) {
    auto objects = Db()->MapObjects();
    EXPECT_TRUE(objects->IsObjectExists("10"));
    EXPECT_TRUE(objects->IsObjectExists("21"));
    // An id has to match as a whole: "10 " with its trailing space isn't object 10. The id that
    // names nothing gets a plain false here, while LayerIDFromObjectID fails with a message for
    // it.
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
    // This has to be an ASSERT, because the next lines reach for Item(1), the hole.
    ASSERT_EQ(rings->Count(), 2);  // outer ring, then the hole
    EXPECT_TRUE(rings->Item(1)->Closed());
    EXPECT_EQ(rings->Item(1)->VertexCount(), 4);
    // Convexity starts at -1, a value not expected back, so the 0 compared below must have been
    // written by GetVertex.
    double x = 0, y = 0, convexity = -1;
    rings->Item(0)->GetVertex(1, x, y, convexity);
    EXPECT_EQ(std::make_tuple(x, y, convexity), std::make_tuple(0.0, 100.0, 0.0));

    EXPECT_EQ(objects->GetObject("11")->Shapes()->Count(), 2);  // one shape per polygon of the multipolygon
    auto line = objects->GetObject("12")->Shapes()->Item(0)->Contour()->Item(0);
    EXPECT_FALSE(line->Closed());
    EXPECT_EQ(line->VertexCount(), 2);
    // A point goes through the same interface as a contour of a single vertex.
    auto point = objects->GetObject("20")->Shapes()->Item(0)->Contour()->Item(0);
    ASSERT_EQ(point->VertexCount(), 1);
    point->GetVertex(0, x, y, convexity);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(5.0, 5.0));
}

TEST_P(EngineBackendTest, APointAndAMultipolygonHaveTheirBoxes) {
    auto objects = Db()->MapObjects();
    auto point = objects->GetObject("21");
    // The box is compared in the order X1, X2, Y1, Y2, lower bound before upper on each axis. A
    // point's box has no size, so both bounds of an axis are equal.
    EXPECT_EQ(std::make_tuple(point->X1(), point->X2(), point->Y1(), point->Y2()),
              std::make_tuple(1000.0, 1000.0, 1000.0, 1000.0));
    // Object 11 is the multipolygon, and it has one box over all its polygons, here 0 to 10 by 200
    // to 310.
    auto triangle = objects->GetObject("11");
    EXPECT_EQ(std::make_tuple(triangle->X1(), triangle->X2(), triangle->Y1(), triangle->Y2()),
              std::make_tuple(0.0, 10.0, 200.0, 310.0));
}

TEST_P(EngineBackendTest, QueryByContourFindsWhatTheAreaMeets) {
    auto db = Db();
    auto control = OpenBackend();
    // Builds a one-part contour from (northing, easting) pairs, queries with it and returns the
    // ids in the order the cursor gives them. That order matters to the expectations: layers {"P",
    // "A"} give 20 before 10, so the results follow the layers as requested and not the ids.
    auto found = [&](std::vector<std::string> layers, std::vector<std::array<double, 2>> vertices, bool closed) {
        auto shape = control->CreateShape();
        auto part = shape->Insert(-1);
        for (const auto& v : vertices) part->InsertVertex(-1, v[0], v[1], 1);
        part->SetClosed(closed);
        std::vector<std::string> ids;
        // The cursor stands on its first object from the start, so Eof is tested before the first
        // read, and a query that finds nothing returns an empty list.
        for (auto cursor = db->MapObjects()->QueryByContour(layers, *shape, 1, 1); !cursor->Eof(); cursor->MoveNext())
            ids.push_back(cursor->ObjectID());
        return ids;
    };
    using V = std::vector<std::string>;
    // A short segment around the point (northing 5, easting 5): inside area 10, on point 20.
    EXPECT_EQ(found({"P", "A"}, {{5, 4.9}, {5, 5.1}}, true), (V{"20", "10"}));
    EXPECT_EQ(found({"A"}, {{15, 17}, {15, 17.5}}, true), V{}) << "inside the hole";
    // The rectangle spans northing -10 to 300 and easting -10 to 400, around all the objects
    // expected from layer A. Point 20 at (5, 5) lies inside it too but is absent, because layer P
    // wasn't asked for.
    EXPECT_EQ(found({"A"}, {{-10, -10}, {-10, 400}, {300, 400}, {300, -10}}, true), (V{"10", "11", "12"}));
    // The line passes northing 0 at an easting of about 3.2 and northing 50 at about 69.4, so it
    // runs through the box of area 10. Between northing 0 and 10 its easting stays below 17, far
    // from object 11, which begins at 200.
    EXPECT_EQ(found({"A"}, {{-10, -10}, {300, 400}}, false), (V{"10"})) << "an open line crosses area 10 only";
    // This small triangle lies within the box of object 11, and area 10 ends at easting 100, so
    // only one id comes back.
    EXPECT_EQ(found({"A"}, {{1, 201}, {9, 201}, {9, 209}}, true), (V{"11"}));
    // An empty layer list means no layers, not all of them. An unknown layer, in contrast, is an
    // error and not an empty result.
    EXPECT_EQ(found({}, {{5, 5}}, true), V{});
    EXPECT_EQ(Failure([&] { found({"Q"}, {{5, 5}}, true); }), "No layer \"Q\"");
}

// Another program changes the file while the engine has it open.
TEST_F(EngineTest, ObjectLookupsFollowChangesToTheFile) {
    // The test writes to a copy of its own, so the shared fixture keeps its objects for other
    // tests.
    const std::string path = dir_->File("changing.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto objects = Open(path)->Orvex()->ActiveDb()->MapObjects();
    // Both ids are looked up before the file changes, so the later answers can't pass just because
    // they are the first ones read.
    ASSERT_TRUE(objects->IsObjectExists("21"));
    ASSERT_FALSE(objects->IsObjectExists("22"));
    {
        // The dataset lives in this block alone: it is closed, and its changes are written out,
        // before the lookups below run.
        std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        ASSERT_EQ(ds->GetLayerByName("points")->DeleteFeature(21), OGRERR_NONE);
        OGRLayer* areas = ds->GetLayerByName("areas");
        // The feature is fetched before it is deleted and stays valid, since the caller owns it.
        // Created again with FID 22, the line moves from id 12 to id 22 with its geometry
        // unchanged, which the vertex count of 2 checks at the end.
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

// Lookups that share their reads hold the file's read lock between them: a
// writer waits at most the age of a shared read, sees no lock once the
// sharing ends, and the lookups see what it wrote.
TEST_F(EngineTest, SharedReadsLetWritersInAndEndWithTheirHolder) {
    const std::string path = dir_->File("shared.gpkg");
    std::filesystem::copy_file(dir_->File("fixture.gpkg"), path, std::filesystem::copy_options::overwrite_existing);
    auto objects = Open(path)->Orvex()->ActiveDb()->MapObjects();
    // Runs one statement over a connection of its own and returns SQLite's result code. With a
    // timeout of 0 a locked file gives SQLITE_BUSY at once; otherwise SQLite retries for up to
    // that many milliseconds. The connection is closed on each call, so no lock of the writer
    // outlasts it.
    auto write = [&path](const char* sql, int busyTimeoutMs) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, busyTimeoutMs);
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc;
    };
    // Sharing lasts as long as this holder does, until the reset near the end of the test.
    auto shared = objects->ShareReads();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(objects->IsObjectExists("21"));
    // The lookup's read is still open: a writer that does not wait is refused.
    EXPECT_EQ(write("DELETE FROM points WHERE fid = 20", 0), SQLITE_BUSY);
    // The refused DELETE changed nothing, so point 20 is still found.
    ASSERT_TRUE(objects->IsObjectExists("20"));

    // A writer that waits gets in while the lookups go on.
    std::atomic<int> written{-1};
    // The value -1 stands for "not finished", as it differs from SQLITE_OK and SQLITE_BUSY. The
    // main thread may read it during the write because it is atomic.
    std::thread writer([&] { written = write("DELETE FROM points WHERE fid = 21", 5000); });
    const auto start = std::chrono::steady_clock::now();
    // Constant lookups leave the writer no idle moment, so it gets in only if the shared read is
    // given up from time to time. The three-second limit keeps the loop from running forever if it
    // doesn't.
    while (written == -1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        objects->IsObjectExists("10");
    writer.join();
    EXPECT_EQ(written, SQLITE_OK);
    // Past the maximum age, the next lookup can't use the old read and has to begin one that sees
    // the deletion.
    std::this_thread::sleep_for(engine::ObjectFinder::kSharedReadAge + std::chrono::milliseconds(2));
    EXPECT_FALSE(objects->IsObjectExists("21"));
    EXPECT_TRUE(objects->IsObjectExists("20"));

    // The same DELETE with the same zero timeout was refused while the sharing lasted, so its
    // success shows that the lock went with the holder.
    shared.reset();
    EXPECT_EQ(write("DELETE FROM points WHERE fid = 20", 0), SQLITE_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(objects->IsObjectExists("20"));
}

TEST(GeoPackageHeader, BoxesAsTheHeaderTellsThem) {
    // Gives the bytes of a value as they lie in memory, which is little-endian order on a
    // little-endian host. The argument's type sets the length, hence the explicit std::int32_t and
    // std::uint32_t: 4 bytes for those, 8 for a double.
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
    // The envelope's order is minX, maxX, minY, maxY, so 1, 2, 3, 4 means x from 1 to 2 and y from
    // 3 to 4.
    const std::string box = le(1.0) + le(2.0) + le(3.0) + le(4.0);
    const std::string point = std::string("\x01", 1) + le(std::uint32_t{1}) + le(7.0) + le(8.0);
    // The length is passed explicitly because "\x00" alone would make an empty string. This
    // big-endian point is later put behind a little-endian header: the geometry states its own
    // byte order.
    const std::string pointZ = std::string("\x00", 1) + be(std::uint32_t{1001}) + be(7.0) + be(8.0) + be(9.0);
    const std::string line = std::string("\x01", 1) + le(std::uint32_t{2}) + le(std::uint32_t{0});
    // WKB has no count to mark a point as empty, so NaN coordinates do it.
    const std::string nanPoint = std::string("\x01", 1) + le(std::uint32_t{1}) + le(std::nan("")) + le(std::nan(""));
    // There are three outcomes: known with a box, known without one for an empty geometry, and not
    // known, when the header can't tell.
    struct Case {
        const char* what;
        std::string blob;
        bool known;
        std::optional<std::array<double, 4>> box;
    };
    // The fourth byte holds the flags: bit 0 is the byte order, bits 1 to 3 the envelope kind, bit
    // 4 emptiness. So 0x03 is little-endian with kind 1, 0x05 is kind 2 with z, 0x11 is empty
    // without an envelope, and 0x0f asks for kind 7, which doesn't exist. "Cut short" promises an
    // envelope of 32 bytes and brings 8.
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
        // Stopping here when only one side has a box keeps the dereference of header.box below
        // valid.
        ASSERT_EQ(header.box.has_value(), c.box.has_value()) << c.what;
        if (c.box) {
            EXPECT_EQ((std::array<double, 4>{header.box->minX, header.box->maxX, header.box->minY, header.box->maxY}),
                      *c.box)
                << c.what;
        }
    }
}

}  // namespace
}  // namespace orvex
