// The daemon serving the demo town for real, over TCP on 127.0.0.1:3065;
// every answer checked against the GeoPackage read directly with SQLite.
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "Daemon.h"
#include "DemoTown.h"
#include "WireClient.h"
#include "core/Cp1251.h"
#include "core/Xml.h"
#include "server/search/Search.h"

namespace orvex {
namespace {

using testing::kPort;

// Rows of a query on the demo file, values as UTF-8 text joined by "|".
std::vector<std::string> Sql(const std::string& path, const std::string& query) {
    sqlite3* db = nullptr;
    // Read-only, so a query here cannot change the file that the daemon is serving.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // A query that does not compile records a failure and leaves the statement null. The loop then
    // ends at once and the result is empty, so a caller that takes at(0) throws and its test fails
    // there.
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // The pointer is valid only until the next step, hence the copy into a string. A NULL
            // becomes empty text but keeps its bar, so the columns after it stay in place.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            row += (c ? "|" : "") + std::string(text ? text : "");
        }
        rows.push_back(row);
    }
    // The statement goes before the connection: sqlite3_close refuses to close while a statement
    // is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// GoogleTest builds this fixture anew for each test, so a database added or a daemon stopped in
// one test does not reach the next.
class DemoTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the town exists before the daemon starts. A test that
    // changes the set of databases has to stop the daemon and start it again.
    void SetUp() override { daemon_.Start(); }
    // The parsed reply to a request written in UTF-8.
    std::unique_ptr<XmlDocument> Ask(const std::string& utf8Request) {
        // Each request has a connection of its own. No frame at all is treated as an empty text,
        // and an empty text is not parsed, so callers recognise a failed request by a null
        // DocumentElement().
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
        // The rtree keeps 32-bit floats: near 6,200,000 they step by 0.5 and near 400,000 by
        // 0.03125. The centre may therefore lie slightly off the geometry's own, but it has few
        // digits and comes through the text form exactly.
        const auto rows =
            Sql(gpkg_, "SELECT (miny+maxy)/2, (minx+maxx)/2 FROM rtree_" + layer + "_geom WHERE id = " + fid);
        EXPECT_EQ(rows.size(), 1u);
        const std::size_t bar = rows.at(0).find('|');
        return {std::stod(rows[0].substr(0, bar)), std::stod(rows[0].substr(bar + 1))};
    }
    // The description expected as an object's text, in CP1251 like the replies. Both joins are
    // inner ones: an address without its buildings_info or materials row gives no row, and at(0)
    // throws.
    std::string Html(const std::string& fid) {
        const auto rows = Sql(gpkg_,
                              "SELECT a.street, a.house, m.name, b.floors FROM addresses a JOIN buildings_info b ON "
                              "b.ID = a.ID JOIN materials m ON m.code = b.material WHERE a.ID = " +
                                  fid);
        std::vector<std::string> v;
        std::size_t p = 0, q;
        // Each bar ends a piece. A row such as "Ленина|5|кирпич|9" gives three pieces here and the
        // fourth after the loop, as no bar follows it.
        while ((q = rows.at(0).find('|', p)) != std::string::npos) {
            v.push_back(rows[0].substr(p, q - p));
            p = q + 1;
        }
        v.push_back(rows[0].substr(p));
        return Utf8ToCp1251("<b>" + v[0] + ", " + v[1] + "</b><br/>Материал: " + v[2] + ", этажей: " + v[3]);
    }

    // The picture of a MakeImage reply, decoded by GDAL (RGB rows), with its size.
    struct Picture {
        // Both stay 0 when no picture could be decoded, and rgb is then empty. IsRed does not
        // check its range, so compare the size before asking for a pixel.
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
        std::vector<std::uint8_t> file;
        bool IsRed(int x, int y) const {
            // Three bytes a pixel, row after row: in a picture 400 wide, pixel (200, 130) starts
            // at (130 * 400 + 200) * 3 = 156600.
            const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // The margins also accept reds shifted a little by JPEG compression or a palette.
            return p[0] > 200 && p[1] < 60 && p[2] < 60;
        }
    };
    // Draws all four layers of the town. A reply without a picture is recorded as a failure, but
    // the caller goes on with an empty Picture.
    Picture Image(const std::string& attributes) {
        const std::string paint =
            "<Paint><layer oid='districts'/><layer oid='streets'/><layer oid='buildings'/><layer oid='pois'/></Paint>";
        auto reply = Ask("<MakeImage DbName='demo' " + attributes + ">" + paint + "</MakeImage>");
        Picture picture;
        const XmlNode* root = reply->DocumentElement();
        if (root == nullptr || root->FirstChild("Image") == nullptr) {
            ADD_FAILURE() << "no picture; log: " << dir_.Read("OrvexWebServerService.log");
            return picture;
        }
        std::string base64 = root->FirstChild("Image")->Text();
        // The decoder reads up to a zero byte and writes the result over its input. Its return
        // value is the decoded length, and only that many bytes are kept.
        base64.push_back('\0');
        const int size = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(base64.data()));
        picture.file.assign(base64.data(), base64.data() + size);
        const std::string name = "/vsimem/demo_picture";
        // FALSE leaves the bytes in the ownership of picture.file, which GDAL reads in place: the
        // vector must not be resized while this name exists. Closing the handle keeps the file
        // under its name.
        VSIFCloseL(VSIFileFromMemBuffer(name.c_str(), picture.file.data(), picture.file.size(), FALSE));
        GDALAllRegister();
        GDALDatasetUniquePtr ds(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (ds) {
            picture.width = ds->GetRasterXSize();
            picture.height = ds->GetRasterYSize();
            picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
            // RGB(A) bands, or a palette expanded by GDAL's own RGB view.
            GDALDatasetUniquePtr rgb;
            GDALDataset* source = ds.get();
            // A single band, as in a GIF, holds palette indices and not colours, so it is expanded
            // to three bands in memory. The expanded dataset is declared outside this block
            // because source still points to it during the reads below.
            if (ds->GetRasterCount() == 1) {
                const char* options[] = {"-expand", "rgb", "-of", "MEM", nullptr};
                GDALTranslateOptions* translate = GDALTranslateOptionsNew(const_cast<char**>(options), nullptr);
                rgb.reset(GDALDataset::FromHandle(GDALTranslate("", ds.get(), translate, nullptr)));
                GDALTranslateOptionsFree(translate);
                source = rgb.get();
            }
            // Each band is written with a step of 3 bytes from offset b, which interleaves them as
            // R, G, B. A fourth band, alpha, is not read.
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ(source->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, picture.width, picture.height,
                                                                 picture.rgb.data() + b, picture.width, picture.height,
                                                                 GDT_Byte, 3, picture.width * 3),
                          CE_None);
        }
        // Frees the name for the next picture, as every call uses the same one.
        VSIUnlink(name.c_str());
        return picture;
    }

    // The order of these members matters: town_ needs the folder, daemon_ takes dir_ and gpkg_
    // asks town_. They are destroyed in reverse, so dir_ goes last.
    testing::TempDir dir_;
    testing::DemoTown town_{dir_.Path().string(), 300};
    testing::Daemon daemon_{dir_};
    const std::string gpkg_ = town_.Gpkg();
};

TEST_F(DemoTest, AnswersEveryRequestFromTheGeoPackage) {
    auto names = Ask("<GetDbNames/>");
    ASSERT_NE(names->DocumentElement(), nullptr) << "no reply; stderr: " << dir_.Read("stderr.txt");
    // Compared as whole text, so a second database or a change in line breaks or tabs fails here
    // too.
    EXPECT_EQ(names->DocumentElement()->Serialise(), "\r\n<Response>\r\n\t<DbName>demo</DbName>\r\n</Response>");
    auto config = Ask("<GetDbConfiguration DbName='demo'/>");
    EXPECT_NE(config->DocumentElement()->FirstChild("Search"), nullptr);

    // Text: "ленина 5" ranks house 5 on Ленина first, then the houses 5x.
    const auto lenina = Sql(gpkg_, "SELECT ID, house FROM addresses WHERE street = 'Ленина' AND house LIKE '5%'");
    auto found = Ask("<Search DbName='demo' Filter='ленина 5'/>");
    const XmlNode* root = found->DocumentElement();
    ASSERT_NE(root, nullptr);
    // The number in the filter matches as a prefix: lenina holds house 5 and also such as 52, and
    // all of them must be both counted and returned.
    EXPECT_EQ(root->Attr("TotalFound"), std::to_string(lenina.size()));
    const auto objects = root->ChildElements("Object");
    ASSERT_EQ(objects.size(), lenina.size());
    const std::string exactId = Sql(gpkg_, "SELECT ID FROM addresses WHERE street = 'Ленина' AND house = '5'").at(0);
    // Only the first place is fixed. The objects after it are looked up by their own Id, so their
    // order among themselves is free.
    EXPECT_EQ(objects[0]->Attr("Id"), exactId);
    for (const XmlNode* object : objects) {
        const std::string id = object->Attr("Id");
        // x is the northing and y the easting, the reverse of the rtree's column names.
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
    // A repeated identifier is answered each time it is named, in the order of the request: a, b,
    // a gives three objects.
    ASSERT_EQ(idObjects.size(), 3u);
    EXPECT_EQ(idObjects[1]->Attr("Id"), b);
    EXPECT_EQ(idObjects[2]->Text(), Html(a));

    // A point in the middle of building b finds b (and what else lies under it).
    const auto [north, east] = Centre("buildings", b);
    // Six decimals are enough, since halves of the rtree's rounded coordinates end well before
    // that.
    auto byPoint = Ask("<Search DbName='demo' X='" + std::to_string(north) + "' Y='" + std::to_string(east) +
                       "' ZoomScale='0.0005'/>");
    const auto pointObjects = byPoint->DocumentElement()->ChildElements("Object");
    ASSERT_FALSE(pointObjects.empty());
    // Other objects may cover the same point, so b may stand anywhere in the answer.
    bool hasB = false;
    for (const XmlNode* o : pointObjects) hasB = hasB || o->Attr("Id") == b;
    EXPECT_TRUE(hasB);

    // Identifiers by a semantic value, by the field's caption.
    const auto withA = Sql(gpkg_, "SELECT ID FROM addresses WHERE house = '8а' ORDER BY rowid");
    // Without this, an empty answer would agree with an empty expectation and prove nothing.
    ASSERT_FALSE(withA.empty());
    auto query =
        Ask("<QueryObjectIdsBySemData DbName='demo' LayerId='{6F1A2B3C-0000-4000-8000-000000000013}1' "
            "TableName='Адреса' FieldName='Дом' Value='8а'/>");
    const auto ids = query->DocumentElement()->ChildElements("ObjectId");
    ASSERT_EQ(ids.size(), withA.size());
    // Compared place by place: the identifiers must come in the rowid order of the query above.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i]->Text(), withA[i]);
    EXPECT_EQ(query->DocumentElement()->Attr("TotalFound"), std::to_string(withA.size()));
}

TEST_F(DemoTest, ABrokenDatabaseFailsWhileOthersServe) {
    // The second database is added while the daemon is down, so the new start meets both.
    daemon_.Stop();
    town_.AddBrokenDatabase("broken");
    daemon_.Start();
    // The failed request brings an empty reply, which Ask turns into a document without a root.
    EXPECT_EQ(Ask("<Search DbName='broken' Filter='x'/>")->DocumentElement(), nullptr);
    auto good = Ask("<Search DbName='demo' Filter='ленина'/>");
    ASSERT_NE(good->DocumentElement(), nullptr);
    EXPECT_NE(good->DocumentElement()->Attr("TotalFound"), "0");
    const std::string log = dir_.Read("OrvexWebServerService.log");
    // The text ends at the colon: the reason that follows it is not checked.
    EXPECT_NE(log.find("Cannot open the GIS database \"" + dir_.File("broken.gpkg") + "\": "), std::string::npos)
        << log;
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

TEST_F(DemoTest, PicturesOfTheTownOutlineTheSelectedObject) {
    // House 27 on the first street, 2 pixels a metre, centred on the house.
    const std::string id = Sql(gpkg_, "SELECT fid FROM buildings WHERE label = '27' ORDER BY fid LIMIT 1").at(0);
    const auto box = Sql(gpkg_, "SELECT minx, maxx, miny, maxy FROM rtree_buildings_geom WHERE id = " + id).at(0);
    double e1 = 0, e2 = 0, n1 = 0, n2 = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%lf|%lf|%lf|%lf", &e1, &e2, &n1, &n2), 4);
    // A pixel at 96 dpi is 0.0254 / 96 m wide, so two of them for each metre make a scale of about
    // 0.000529. std::to_string keeps six decimals, which gives 1.9994 pixels a metre, too little
    // to move an edge of a house by a pixel.
    const double zoom = 2 * 0.0254 / 96;
    const std::string view = "Width='400' Height='300' DPI='96' ZoomScale='" + std::to_string(zoom) + "' CenterX='" +
                             std::to_string((n1 + n2) / 2) + "' CenterY='" + std::to_string((e1 + e2) / 2) + "'";
    // The house's north edge, in the middle: 2 pixels a metre above the centre.
    const int edgeX = 200, edgeY = static_cast<int>(150 - (n2 - n1));

    const Picture plain = Image("Format='PNG' " + view);
    ASSERT_EQ(plain.width, 400);
    ASSERT_EQ(plain.height, 300);
    // Shows that this pixel is not red by itself, so the red found next comes from the selection.
    EXPECT_FALSE(plain.IsRed(edgeX, edgeY));
    const Picture selected = Image("Format='PNG' SelectedObject='" + id + "' " + view);
    ASSERT_EQ(selected.width, 400);
    // Half the house at 2 pixels a metre is n2 - n1 pixels: with 20 m from south to north, the
    // edge lies 20 rows above the centre, in row 130. Rows count downwards, hence the minus.
    EXPECT_TRUE(selected.IsRed(edgeX, edgeY));
    EXPECT_TRUE(selected.IsRed(static_cast<int>(200 - (e2 - e1)), 150));  // the west edge
    EXPECT_FALSE(selected.IsRed(10, 10));
    // An object that does not exist outlines nothing.
    EXPECT_EQ(Image("Format='PNG' SelectedObject='99999999' " + view).file, plain.file);

    // GIF by default, and each other raster format at the requested size.
    for (const char* format : {"", "Format='BMP'", "Format='JPEG'"}) {
        // Names the format in failure messages; an empty trace means the request without a Format
        // attribute.
        SCOPED_TRACE(format);
        const Picture other = Image(std::string(format) + " SelectedObject='" + id + "' " + view);
        EXPECT_EQ(other.width, 400);
        EXPECT_EQ(other.height, 300);
        // The size checks above do not stop the test, and the index below is right only for a
        // width of 400.
        if (other.width == 400) {
            const std::uint8_t* p = &other.rgb[(static_cast<std::size_t>(edgeY) * 400 + edgeX) * 3];
            EXPECT_TRUE(other.IsRed(edgeX, edgeY)) << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
        }
    }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Under an address-space limit of 4,000,000 KiB, as a shell's `ulimit -v`
// or systemd's LimitAS= sets it, the daemon loads its configuration and
// answers: its XML documents take memory as they use it, nothing more.
TEST_F(DemoTest, ServesUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone needs more address space";
#endif
    // Ask connects to one fixed port, so the fixture's daemon has to be gone before the limited
    // one can answer there.
    daemon_.Stop();
    testing::Daemon limited(dir_, "serve-limited.sh");
    // exec replaces the shell while keeping its process id and limits, so Pid() names the daemon
    // itself. Status 99 marks a shell that could not set the limit.
    dir_.Write("serve-limited.sh",
               "#!/bin/sh\nulimit -v 4000000 || exit 99\nexec \"$(dirname \"$0\")/OrvexWebServerService\"\n");
    // Gives the script the execute permission it needs to be run as a program.
    std::filesystem::permissions(dir_.File("serve-limited.sh"), std::filesystem::perms::owner_all);
    limited.Start();
    auto names = Ask("<GetDbNames/>");
    // The limit is on the daemon itself, which the script became.
    std::ifstream limits("/proc/" + std::to_string(limited.Pid()) + "/limits");
    std::string line, addressSpace;
    while (std::getline(limits, line))
        if (line.rfind("Max address space", 0) == 0) addressSpace = line;
    // ulimit counts in KiB and /proc in bytes: 4,000,000 * 1024 = 4096000000. If the file could
    // not be read, addressSpace is empty and this fails.
    EXPECT_NE(addressSpace.find("4096000000"), std::string::npos) << addressSpace;
    ASSERT_NE(names->DocumentElement(), nullptr) << dir_.Read("OrvexWebServerService.log") << dir_.Read("stderr.txt");
    EXPECT_EQ(names->DocumentElement()->ChildText("DbName", ""), "demo");
    auto found = Ask("<Search DbName='demo' Filter='ленина'/>");
    ASSERT_NE(found->DocumentElement(), nullptr) << dir_.Read("OrvexWebServerService.log");
    EXPECT_NE(found->DocumentElement()->Attr("TotalFound"), "0");
    EXPECT_FALSE(found->DocumentElement()->ChildElements("Object").empty());
    // The daemon must also end with status 0 when stopped under the limit.
    EXPECT_EQ(limited.Stop(), 0);
}

}  // namespace
}  // namespace orvex
