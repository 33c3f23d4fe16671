// The daemon serving the demo town for real, over TCP on 127.0.0.1:3065;
// every answer checked against the GeoPackage read directly with SQLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "Cp1251.h"
#include "Daemon.h"
#include "GisDb.h"
#include "Search.h"
#include "WireClient.h"
#include "Xml.h"

namespace orvex {
namespace {

constexpr int kPort = 3065;

// Rows of a query on the demo file, values as UTF-8 text joined by "|".
std::vector<std::string> Sql(const std::string& path, const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            row += (c ? "|" : "") + std::string(text ? text : "");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        gisdb::DemoOptions options;
        options.folder = dir_.Path().string();
        options.buildings = 300;
        ASSERT_EQ(gisdb::Demo(options), 0);
        gpkg_ = dir_.File("demo.gpkg");
        daemon_.Start();
    }
    // The parsed reply to a request written in UTF-8.
    std::unique_ptr<XmlDocument> Ask(const std::string& utf8Request) {
        testing::WireClient client(kPort);
        client.SendRequest(TUtility::EncodeText(Utf8ToCp1251(utf8Request)));
        const std::string reply = testing::ReplyText(client.ReadFrame().value_or(""));
        auto doc = std::make_unique<XmlDocument>();
        if (!reply.empty()) doc->Parse(reply);
        return doc;
    }
    // Centre of a building as the rtree of its layer holds the extent:
    // northing then easting, as the server writes them.
    std::pair<double, double> Centre(const std::string& layer, const std::string& fid) {
        const auto rows =
            Sql(gpkg_, "SELECT (miny+maxy)/2, (minx+maxx)/2 FROM rtree_" + layer + "_geom WHERE id = " + fid);
        EXPECT_EQ(rows.size(), 1u);
        const std::size_t bar = rows.at(0).find('|');
        return {std::stod(rows[0].substr(0, bar)), std::stod(rows[0].substr(bar + 1))};
    }
    std::string Html(const std::string& fid) {
        const auto rows = Sql(gpkg_,
                              "SELECT a.street, a.house, m.name, b.floors FROM addresses a JOIN buildings_info b ON "
                              "b.ID = a.ID JOIN materials m ON m.code = b.material WHERE a.ID = " +
                                  fid);
        std::vector<std::string> v;
        std::size_t p = 0, q;
        while ((q = rows.at(0).find('|', p)) != std::string::npos) {
            v.push_back(rows[0].substr(p, q - p));
            p = q + 1;
        }
        v.push_back(rows[0].substr(p));
        return Utf8ToCp1251("<b>" + v[0] + ", " + v[1] + "</b><br/>Материал: " + v[2] + ", этажей: " + v[3]);
    }

    testing::TempDir dir_;
    testing::Daemon daemon_{dir_};
    std::string gpkg_;
};

TEST_F(DemoTest, AnswersEveryRequestFromTheGeoPackage) {
    auto names = Ask("<GetDbNames/>");
    ASSERT_NE(names->DocumentElement(), nullptr) << "no reply; stderr: " << dir_.Read("stderr.txt");
    EXPECT_EQ(names->DocumentElement()->Serialise(), "\r\n<Response>\r\n\t<DbName>demo</DbName>\r\n</Response>");
    auto config = Ask("<GetDbConfiguration DbName='demo'/>");
    EXPECT_NE(config->DocumentElement()->FirstChild("Search"), nullptr);

    // Text: "ленина 5" ranks house 5 on Ленина first, then the houses 5x.
    const auto lenina = Sql(gpkg_, "SELECT ID, house FROM addresses WHERE street = 'Ленина' AND house LIKE '5%'");
    auto found = Ask("<Search DbName='demo' Filter='ленина 5'/>");
    const XmlNode* root = found->DocumentElement();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Attr("TotalFound"), std::to_string(lenina.size()));
    const auto objects = root->ChildElements("Object");
    ASSERT_EQ(objects.size(), lenina.size());
    const std::string exactId = Sql(gpkg_, "SELECT ID FROM addresses WHERE street = 'Ленина' AND house = '5'").at(0);
    EXPECT_EQ(objects[0]->Attr("Id"), exactId);
    for (const XmlNode* object : objects) {
        const std::string id = object->Attr("Id");
        const auto [x, y] = Centre("buildings", id);
        EXPECT_DOUBLE_EQ(object->NumAttr("X"), x) << id;
        EXPECT_DOUBLE_EQ(object->NumAttr("Y"), y) << id;
        EXPECT_EQ(object->Text(), Html(id)) << id;
    }

    // Identifiers, one of them twice.
    const std::string a = Sql(gpkg_, "SELECT ID FROM addresses ORDER BY ID LIMIT 1 OFFSET 40").at(0);
    const std::string b = Sql(gpkg_, "SELECT ID FROM addresses ORDER BY ID LIMIT 1 OFFSET 41").at(0);
    auto byIds = Ask("<Search DbName='demo' ObjectIDs='" + a + "," + b + "," + a + "'/>");
    const auto idObjects = byIds->DocumentElement()->ChildElements("Object");
    ASSERT_EQ(idObjects.size(), 3u);
    EXPECT_EQ(idObjects[1]->Attr("Id"), b);
    EXPECT_EQ(idObjects[2]->Text(), Html(a));

    // A point in the middle of building b finds b (and what else lies under it).
    const auto [north, east] = Centre("buildings", b);
    auto byPoint = Ask("<Search DbName='demo' X='" + std::to_string(north) + "' Y='" + std::to_string(east) +
                       "' ZoomScale='0.0005'/>");
    const auto pointObjects = byPoint->DocumentElement()->ChildElements("Object");
    ASSERT_FALSE(pointObjects.empty());
    bool hasB = false;
    for (const XmlNode* o : pointObjects) hasB = hasB || o->Attr("Id") == b;
    EXPECT_TRUE(hasB);

    // Identifiers by a semantic value, by the field's caption.
    const auto withA = Sql(gpkg_, "SELECT ID FROM addresses WHERE house = '8а' ORDER BY rowid");
    ASSERT_FALSE(withA.empty());
    auto query =
        Ask("<QueryObjectIdsBySemData DbName='demo' LayerId='{6F1A2B3C-0000-4000-8000-000000000013}1' "
            "TableName='Адреса' FieldName='Дом' Value='8а'/>");
    const auto ids = query->DocumentElement()->ChildElements("ObjectId");
    ASSERT_EQ(ids.size(), withA.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i]->Text(), withA[i]);
    EXPECT_EQ(query->DocumentElement()->Attr("TotalFound"), std::to_string(withA.size()));
}

TEST_F(DemoTest, ABrokenDatabaseFailsWhileOthersServe) {
    daemon_.Stop();
    dir_.Write("broken.gpkg", "not a database at all");
    std::string config = dir_.Read("OrvexWebServer.Config");
    config.replace(config.find("</OrvexWebServerConfig>"), 0,
                   "<Database Name=\"broken\" SpatialDbId=\"broken.gpkg\"/>");
    dir_.Write("OrvexWebServer.Config", config);
    daemon_.Start();
    EXPECT_EQ(Ask("<Search DbName='broken' Filter='x'/>")->DocumentElement(), nullptr);
    auto good = Ask("<Search DbName='demo' Filter='ленина'/>");
    ASSERT_NE(good->DocumentElement(), nullptr);
    EXPECT_NE(good->DocumentElement()->Attr("TotalFound"), "0");
    const std::string log = dir_.Read("OrvexWebServerService.log");
    EXPECT_NE(log.find("Cannot open the GIS database \"" + dir_.File("broken.gpkg") + "\": "), std::string::npos)
        << log;
}

}  // namespace
}  // namespace orvex
