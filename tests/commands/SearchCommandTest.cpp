/*
 * Runs the Search and QueryObjectIdsBySemData commands on a server whose GIS is a script held in
 * script_. Requests are built from UTF-8 literals, sent as windows-1251 and answered with XML that
 * the tests parse. Answers are checked against that XML, refusals against the last log message,
 * and the work asked of the GIS against the calls the script records. The server fills its search
 * cache on the first search and shares it between requests, so the order of searches within a test
 * matters. Tests needing another configuration drop server_ and call Start again, while script_
 * carries on with the changes made to it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ServerFixture.h"
#include "TownScript.h"
#include "WireClient.h"
#include "core/Cp1251.h"
#include "core/Limits.h"
#include "core/StrUtils.h"
#include "server/wire/Connection.h"
#include "server/wire/TcpServer.h"

namespace orvex {
namespace {

// Fixture for one server on the scripted town. A refused request shows as an empty reply with its
// reason in the log, so tests pair a null document with LastError.
class SearchCommandTest : public testing::ServerFixture {
protected:
    // Starting does not load the search cache. A test may therefore still change script_ after
    // this, as long as it does so before its first search.
    void SetUp() override {
        testing::FillTown(*script_);
        Start(testing::TownConfig());
    }
    // The reply to <root DbName='A' attributes/>, parsed; null for an empty reply.
    std::unique_ptr<XmlDocument> Ask(const std::string& root, const std::string& attributes) {
        // The whole request is converted at once, so attribute values may hold Cyrillic text. They
        // are pasted in as they stand: a caller has to escape quotes and markup itself.
        const std::string reply = Request(Utf8ToCp1251("<" + root + " DbName='A' " + attributes + "/>"));
        if (reply.empty()) return nullptr;
        auto doc = std::make_unique<XmlDocument>();
        doc->Parse(reply);
        return doc;
    }
    std::unique_ptr<XmlDocument> Search(const std::string& attributes) { return Ask("Search", attributes); }
    // Keeps the order of the reply and any duplicates, so tests can check ranking and repeated
    // identifiers. The document must not be null.
    static std::vector<std::string> Ids(const XmlDocument& doc) {
        std::vector<std::string> ids;
        for (const XmlNode* o : doc.DocumentElement()->ChildElements("Object")) ids.push_back(o->Attr("Id"));
        return ids;
    }
    // The log is in windows-1251; converting it lets tests compare it with the UTF-8 literals
    // here.
    std::string LastError() const { return Cp1251ToUtf8(LastLogMessage()); }
};

TEST_F(SearchCommandTest, TextModeAnswersRankedObjectsWithCentresAndHtml) {
    // Objects 1 and 3 have house number 5 exactly. Object 2 matches only because 51 begins with 5,
    // and so it has to come last.
    const std::string reply = Request(Utf8ToCp1251("<Search DbName='A' Filter='ленина 5'/>"));
    EXPECT_EQ(Cp1251ToUtf8(reply),
              "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<Response TotalFound=\"3\">\r\n"
              "\t<Object Id=\"1\" X=\"1.5\" Y=\"2.25\">&lt;b&gt;Ленина, 5&lt;/b&gt; (Кирпичный)</Object>\r\n"
              "\t<Object Id=\"3\" X=\"3.5\" Y=\"6.25\">&lt;b&gt;улица Ленина, 5&lt;/b&gt; (9)</Object>\r\n"
              "\t<Object Id=\"2\" X=\"2.5\" Y=\"4.25\">&lt;b&gt;Ленина, 51&lt;/b&gt; ()</Object>\r\n"
              "</Response>");
    // The street layer has no display template: its entry shows empty text.
    auto doc = Search("Filter='Лен'");
    // The beginning of a word is enough: "Лен" finds the three houses above and the street entry,
    // four in all.
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "4");
}

TEST_F(SearchCommandTest, ValuesGoIntoTheDisplayHtmlEscapedUnlessTheDatabaseSaysVerbatim) {
    // Data imported from elsewhere may carry markup; the template's own does not change.
    script_->layers["L1"].semTables[0].rows[0]["STREET"] = Utf8ToCp1251("<img src=x onerror='a(\"b\")'>&");
    struct Case {
        const char* database;
        const char* html;
    };
    const Case cases[] = {
        {"<Database Name='A'>", "<b>&lt;img src=x onerror=&#39;a(&quot;b&quot;)&#39;&gt;&amp;, 5</b> (Кирпичный)"},
        {"<Database Name='A' DisplayHtmlVerbatim='1'>", "<b><img src=x onerror='a(\"b\")'>&, 5</b> (Кирпичный)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        // The flag is part of the configuration, so each case needs a server of its own. The
        // altered row lives in script_ and survives the restart.
        server_.reset();
        std::string config = testing::TownConfig();
        // 19 is the length of the tag searched for. The tag must occur in TownConfig exactly so,
        // because replace throws when find gives npos.
        config.replace(config.find("<Database Name='A'>"), 19, c.database);
        Start(config);
        auto doc = Search("ObjectIDs='1'");
        ASSERT_NE(doc, nullptr);
        // Text() has already undone the XML escaping, so this compares the HTML itself. A "&lt;"
        // here travelled as "&amp;lt;" in the reply.
        EXPECT_EQ(Cp1251ToUtf8(doc->DocumentElement()->FirstChild("Object")->Text()), c.html);
    }
}

TEST_F(SearchCommandTest, PointsAndIdListsWithinTheirBounds) {
    // Builds a list of n identifiers, all 1: ids(3) gives "1,1,1". Repeats count towards the limit
    // like any others. At least one is written, even for n = 0.
    auto ids = [](std::size_t n) {
        std::string list = "1";
        for (std::size_t i = 1; i < n; ++i) list += ",1";
        return list;
    };
    // The limit is read from the settings, but the message expected below spells out 1000, so a
    // changed default has to be changed there too.
    const std::size_t limit = Limits().objectIds;
    struct Case {
        std::string attributes;
        const char* error;  // null: answered
    };
    // 1E999 and -1E400 lie beyond the range of a double, hence the complaint about finite numbers.
    // 1E-320 is representable and not zero, but the width of the search area grows as the zoom
    // shrinks, and dividing by so small a number overflows.
    const Case cases[] = {
        {"ObjectIDs='" + ids(limit) + "'", nullptr},
        {"ObjectIDs='" + ids(limit + 1) + "'", "Поиск по идентификаторам: больше 1000 объектов в ObjectIDs"},
        {"X='1' Y='2' ZoomScale='0.001'", nullptr},
        {"X='1E999' Y='2' ZoomScale='0.001'", "Поиск по точке: X, Y и ZoomScale должны быть конечными числами"},
        {"X='1' Y='-1E400' ZoomScale='0.001'", "Поиск по точке: X, Y и ZoomScale должны быть конечными числами"},
        {"X='1' Y='2' ZoomScale='1E-320'", "Поиск по точке: масштаб ZoomScale слишком мал"},
    };
    for (const auto& c : cases) {
        // A list of 1000 identifiers is 1999 characters long; the first 40 are enough to tell the
        // cases apart.
        SCOPED_TRACE(c.attributes.substr(0, 40));
        auto doc = Search(c.attributes);
        if (c.error == nullptr) {
            EXPECT_NE(doc, nullptr) << LastError();
        } else {
            EXPECT_EQ(doc, nullptr);
            EXPECT_EQ(LastError(), c.error);
        }
    }
}

TEST_F(SearchCommandTest, TheCacheIsLoadedOnceAndNotWhenTheFilterIsEmpty) {
    Search("Filter='ленина'");
    Search("Filter='мира'");
    // Two different filters, one reading of the address table: the second search is answered from
    // what the first one loaded.
    EXPECT_EQ(script_->CallsStartingWith("SelectData(addr").size(), 1u);
    // Forgets the calls made by the load, so that the check below sees only those of the
    // identifier search.
    script_->calls.clear();
    auto doc = Search("Filter='' ObjectIDs='4'");  // an empty filter: the identifier mode
    EXPECT_EQ(Ids(*doc), (std::vector<std::string>{"4"}));
    EXPECT_TRUE(script_->CallsStartingWith("LayerIDFromObjectID").empty()) << "4 is in the cache";
}

TEST_F(SearchCommandTest, IdentifierModeKeepsDuplicatesAndAddsUnknownObjectsOnDemand) {
    auto doc = Search("ObjectIDs='1,1,100'");
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "3");
    EXPECT_EQ(Ids(*doc), (std::vector<std::string>{"1", "1", "100"}));
    // 100 is in the cache from its search layer, whose display template is empty.
    EXPECT_EQ(doc->DocumentElement()->ChildElements("Object")[2]->Text(), "");
    // An object outside any search layer gets its layer's name and is asked
    // for once.
    script_->objects["77"] = {"L2", 0, 2, 0, 2, {}};
    doc = Search("ObjectIDs='77'");
    EXPECT_EQ(Cp1251ToUtf8(doc->DocumentElement()->FirstChild("Object")->Text()), "Улицы");
    doc = Search("ObjectIDs='77'");
    EXPECT_EQ(script_->CallsStartingWith("LayerIDFromObjectID(77)").size(), 1u);

    EXPECT_EQ(Search("ObjectIDs='1,'"), nullptr);  // the empty id goes to the GIS, which refuses it
    EXPECT_EQ(script_->CallsStartingWith("LayerIDFromObjectID").back(), "LayerIDFromObjectID()");
    // Identifiers are not trimmed: the blank after the comma belongs to the second one. That is
    // why the message has two blanks before the 2, one its own and one from the identifier.
    EXPECT_EQ(Search("ObjectIDs='1, 2'"), nullptr);
    EXPECT_EQ(LastError(), "Object  2 not found");
}

// The shared cache keeps what the identifier mode found under the identifier
// asked for. Spellings of a number other than its own ("053" for 53) are
// refused before the GIS is asked, even of a GIS that would answer them, and
// identifiers the GIS does not know add nothing: however often they come,
// the text mode's count stays where it was (a filter without words lists
// every cache entry).
TEST_F(SearchCommandTest, SpellingsOfANumberAndUnknownIdsLeaveTheCacheAsItWas) {
    // Counts the cache entries through the text mode. A refused search gives -1, which cannot be
    // mistaken for a count.
    auto everything = [this] {
        auto doc = Search("Filter='*'");
        return doc ? std::stoi(doc->DocumentElement()->Attr("TotalFound")) : -1;
    };
    // This first search also loads the cache, so the number is the baseline before any identifier
    // is asked for.
    const int loaded = everything();
    ASSERT_GT(loaded, 0);
    // A GIS that reads numbers leniently would answer each of these.
    const std::string refused =
        "Поиск по идентификаторам: \"%s\" не идентификатор объекта "
        "(число пишется без ведущих нулей и без знака +)";
    // The first five are refused for their spelling. 999 and " 53" pass that check, go to the GIS
    // and are not found there.
    const std::pair<const char*, std::string> cases[] = {
        {"053", Format(refused, "053")}, {"0053", Format(refused, "0053")}, {"+53", Format(refused, "+53")},
        {"-0", Format(refused, "-0")},   {"00", Format(refused, "00")},     {"999", "Object 999 not found"},
        {" 53", "Object  53 not found"},
    };
    // The script is made to know the refused spellings, so one that slipped through would be
    // answered and would grow the cache. The other two stay unknown. Comparing with std::string
    // compares the characters, not the pointers.
    for (const auto& [id, message] : cases)
        if (id != std::string("999") && id != std::string(" 53")) script_->objects[id] = {"L2", 0, 1, 0, 1, {}};
    script_->calls.clear();
    for (int round = 0; round < 3; ++round)
        for (const auto& [id, message] : cases) {
            SCOPED_TRACE(id);
            // The valid 1 in front shows that one bad identifier fails the whole request; no
            // partial answer is given.
            EXPECT_EQ(Search(std::string("ObjectIDs='1,") + id + "'"), nullptr);
            EXPECT_EQ(LastError(), message);
        }
    // Spellings never reached the GIS; the others were asked for each time.
    EXPECT_EQ(script_->CallsStartingWith("LayerIDFromObjectID(0").size(), 0u);
    EXPECT_EQ(script_->CallsStartingWith("LayerIDFromObjectID(+").size(), 0u);
    EXPECT_EQ(script_->CallsStartingWith("LayerIDFromObjectID(-").size(), 0u);
    EXPECT_EQ(script_->CallsStartingWith("LayerIDFromObjectID(999)").size(), 3u);
    EXPECT_EQ(everything(), loaded);
    // An object the GIS knows by its own name is added, once.
    script_->objects["53"] = {"L2", 0, 1, 0, 1, {}};
    // Asked for twice in one request, 53 still adds a single entry, so the count below grows by
    // one and not by two.
    ASSERT_NE(Search("ObjectIDs='53,53'"), nullptr) << LastError();
    EXPECT_EQ(everything(), loaded + 1);
}

TEST_F(SearchCommandTest, AtMostAHundredObjectsAndMissingOnesAreSkipped) {
    std::string ids;
    for (int i = 0; i < 150; ++i) {
        const std::string id = "o" + std::to_string(i);
        script_->objects[id] = {"L1", 0, 0, 0, 0, {}};
        ids += (i ? "," : "") + id;
    }
    script_->objects.erase("o3");  // gone from the database after it was listed
    auto doc = Search("ObjectIDs='" + ids.substr(0, ids.find(",o3")) + "'");  // o0..o2 first fill the cache
    script_->objects["o3"] = {"L1", 0, 0, 0, 0, {}};
    // With o3 back in the script, this request puts all 150 objects into the cache.
    doc = Search("ObjectIDs='" + ids + "'");
    // Removed again once it is cached: o3 still counts as found, but the existence check made
    // while writing the reply now fails for it.
    script_->objects.erase("o3");
    script_->calls.clear();
    doc = Search("ObjectIDs='" + ids + "'");
    // The total is that of the objects found, before the cut to a hundred and before missing ones
    // are skipped.
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "150");
    const auto written = Ids(*doc);
    ASSERT_EQ(written.size(), 100u);
    // o3 is passed over and does not use up one of the hundred places. Writing 100 objects
    // therefore takes o0 to o100 without o3, which makes 101 existence checks but only 100 objects
    // fetched.
    EXPECT_EQ(written[3], "o4");
    EXPECT_EQ(written.back(), "o100");
    EXPECT_EQ(script_->CallsStartingWith("IsObjectExists").size(), 101u);
    EXPECT_EQ(script_->CallsStartingWith("GetObject").size(), 100u);
}

TEST_F(SearchCommandTest, PointModeQueriesTheDrawnLayersWithDisplayHtml) {
    script_->pointHits = {"3", "100"};
    // The zoom is written with a decimal comma, which is accepted like a point. At 0.0005 the area
    // reaches one unit to either side of X, hence the vertices at 9 and 11 below.
    auto doc = Search("X='10' Y='20' ZoomScale='0,0005'");
    EXPECT_EQ(Ids(*doc), (std::vector<std::string>{"3", "100"}));
    // L1 once (l1 is the same layer without case), L2 left out: no DisplayHtml.
    EXPECT_EQ(script_->CallsStartingWith("QueryByContour"), (std::vector<std::string>{"QueryByContour([L1],1,1)"}));
    EXPECT_EQ(script_->CallsStartingWith("CreateObject"), (std::vector<std::string>{"CreateObject(0)"}));
    EXPECT_EQ(script_->CallsStartingWith("InsertVertex"),
              (std::vector<std::string>{"InsertVertex(-1,9,20,1)", "InsertVertex(-1,11,20,1)"}));
    EXPECT_EQ(script_->CallsStartingWith("SetClosed"), (std::vector<std::string>{"SetClosed(true)"}));
}

TEST_F(SearchCommandTest, APointInAnotherSystemIsMovedInAndTheCentresOut) {
    script_->pointHits = {"3"};
    // The scripted database lies 1000 units off the named system, at twice its scale.
    auto doc = Search("X='10' Y='20' ZoomScale='0.0005' Crs='EPSG:3857'");
    ASSERT_NE(doc, nullptr);
    // The point 10,20 becomes 1010,1020 in the database. The zoom drops from 0.0005 to 0.00025,
    // which doubles the reach from 1 to 2, so the vertices lie at 1008 and 1012.
    EXPECT_EQ(script_->CallsStartingWith("PointToDatabase"), (std::vector<std::string>{"PointToDatabase(EPSG:3857,10,20)"}));
    // The search area spans the same ground: a zoom half as large there.
    EXPECT_EQ(script_->CallsStartingWith("InsertVertex"),
              (std::vector<std::string>{"InsertVertex(-1,1008,1020,1)", "InsertVertex(-1,1012,1020,1)"}));
    const XmlNode* object = doc->DocumentElement()->FirstChild("Object");
    ASSERT_NE(object, nullptr);
    // The centre of object 3 is 3.5, 6.25 in the database; moved out by 1000 units it becomes
    // -996.5, -993.75.
    EXPECT_EQ(object->Attr("X"), "-996.5");
    EXPECT_EQ(object->Attr("Y"), "-993.75");
    // The text mode's centres are moved out too; without Crs nothing is moved.
    doc = Search("Filter='ленина 5' Crs='CRS:84'");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->DocumentElement()->FirstChild("Object")->Attr("X"), "-998.5");
    // Drops the conversions recorded so far, so that the check for none concerns only the request
    // without Crs.
    script_->calls.clear();
    doc = Search("Filter='ленина 5'");
    EXPECT_EQ(doc->DocumentElement()->FirstChild("Object")->Attr("X"), "1.5");
    EXPECT_TRUE(script_->CallsStartingWith("PointFromDatabase").empty());
}

TEST_F(SearchCommandTest, PointModeLooksThroughTheConfigurationLayersNamed) {
    // Two web layers: houses draw L1, streets draw L2 and L1 again (any letter case).
    server_.reset();
    Start(Utf8ToCp1251(
        "<C><Database Name='A'>"
        "<Layer Id='houses'><Paint><layer oid='L1'/></Paint></Layer>"
        "<Layer Id='streets'><Paint><layer oid='L2'/><layer oid='l1'/><layer oid='L1'/></Paint></Layer>"
        "<Search>"
        "<Layer Id='L1'><SearchText>{=Адреса.Улица}</SearchText><DisplayHtml>{=Адреса.Дом}</DisplayHtml></Layer>"
        "<Layer Id='L2'><SearchText>{=t.NAME}</SearchText><DisplayHtml>{=t.NAME}</DisplayHtml></Layer>"
        "</Search></Database></C>"));
    // A thousand commas separate 1001 empty names, one more than allowed. The count has to be
    // checked before the names are looked up, or the message would be the one for the unknown
    // layer "".
    const std::string tooMany = "Layers='" + std::string(1000, ',') + "'";
    // Names are matched without regard to case, and repeats are merged. The layers come in the
    // order of the configuration and not of the request: "STREETS,houses" gives L1 before L2,
    // while streets alone gives its own drawing order, L2 then L1. L1 is refused as a name because
    // it is the identifier of a drawn layer, not of a configuration layer.
    const std::pair<std::string, std::string> cases[] = {
        {"", "QueryByContour([L1,L2],1,1)"},
        {"Layers=''", "QueryByContour([L1,L2],1,1)"},
        {"Layers='houses'", "QueryByContour([L1],1,1)"},
        {"Layers='streets'", "QueryByContour([L2,L1],1,1)"},
        {"Layers='STREETS,houses'", "QueryByContour([L1,L2],1,1)"},
        {"Layers='houses,houses'", "QueryByContour([L1],1,1)"},
        {"Layers='houses,nowhere'", "Поиск по точке: в конфигурации нет слоя \"nowhere\""},
        {"Layers='houses,'", "Поиск по точке: в конфигурации нет слоя \"\""},
        {"Layers='L1'", "Поиск по точке: в конфигурации нет слоя \"L1\""},
        {tooMany, "Поиск по точке: больше 1000 слоёв в Layers"},
    };
    for (const auto& [attributes, expected] : cases) {
        script_->calls.clear();
        auto doc = Search("X='10' Y='20' ZoomScale='0.0005' " + attributes);
        // The expected text decides the kind of case: a recorded query means an answer, anything
        // else is the message of a refusal.
        if (expected.starts_with("QueryByContour")) {
            EXPECT_NE(doc, nullptr) << attributes;
            EXPECT_EQ(script_->CallsStartingWith("QueryByContour"), (std::vector<std::string>{expected})) << attributes;
        } else {
            EXPECT_EQ(doc, nullptr) << attributes;
            EXPECT_EQ(LastError(), expected) << attributes;
            // A refusal has to come before the GIS is queried at all.
            EXPECT_TRUE(script_->CallsStartingWith("QueryByContour").empty()) << attributes;
        }
    }
}

TEST_F(SearchCommandTest, PointModeNeedsItsNumbers) {
    const std::string missing = "Не задан атрибут \"%s\"";
    // Without Filter and ObjectIDs a request falls to the point mode, so even an empty one is told
    // that X is missing. One case each covers the three attributes, text that is no number, and a
    // zoom of zero.
    const std::pair<const char*, std::string> cases[] = {
        {"", Format(missing, "X")},
        {"X='1' ZoomScale='1'", Format(missing, "Y")},
        {"X='1' Y='2'", Format(missing, "ZoomScale")},
        {"X='a' Y='2' ZoomScale='1'", "'a' is not a valid floating point value"},
        {"X='1' Y='2' ZoomScale='0'", "Поиск по точке: масштаб ZoomScale не может быть равен нулю"},
    };
    for (const auto& [attributes, message] : cases) {
        EXPECT_EQ(Search(attributes), nullptr) << attributes;
        EXPECT_EQ(LastError(), message) << attributes;
    }
}

TEST_F(SearchCommandTest, AFailedCacheLoadIsAnsweredFromMemoryUntilItIsTriedAgain) {
    // The load fails (a search layer that the database lacks, or no database
    // object at all), no half cache is kept, and every mode then fails at once
    // with the same message, without reloading the layers before the bad one
    // or warning again. Once the interval is over the load is tried again,
    // and with the fault gone it succeeds.
    struct Case {
        const char* name;
        std::function<void(testing::Script&)> breakIt;
        const char* message;
    };
    const Case cases[] = {
        {"a missing search layer", [](testing::Script& s) { s.layers.erase("L2"); }, "Layer L2 not found"},
        {"no database object", [](testing::Script& s) { s.failures["ActiveDb"] = "the GIS went away"; },
         "the GIS went away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server remembers its failed load, so each case begins with a new one.
        server_.reset();
        Start(testing::TownConfig());
        // The fault is put in after the start and before the first search, which is the one that
        // attempts the load.
        c.breakIt(*script_);
        EXPECT_EQ(Search("Filter='ленина'"), nullptr);
        EXPECT_EQ(LastError(), c.message);
        for (const char* mode : {"Filter='ленина'", "ObjectIDs='1'", "X='1' Y='2' ZoomScale='0.001'"}) {
            script_->calls.clear();
            EXPECT_EQ(Search(mode), nullptr) << mode;
            EXPECT_EQ(LastError(), c.message) << mode;
            EXPECT_TRUE(script_->CallsStartingWith("ActiveDb").empty()) << mode;  // nothing asked of the GIS
            EXPECT_TRUE(script_->CallsStartingWith("SelectData").empty()) << mode;
        }
        // Both faults are undone here: clearing failures brings the database object back, and
        // filling the town again restores layer L2.
        script_->failures.clear();
        testing::FillTown(*script_);
        // An interval of zero makes the next attempt due at once, so the test need not wait.
        server_->SetCacheRetryInterval(std::chrono::seconds(0));
        auto doc = Search("Filter='ленина'");
        ASSERT_NE(doc, nullptr) << LastError();
        EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "4");
    }
}

TEST_F(SearchCommandTest, ANewWorkerLoadsAgain) {
    // The configuration loaded again (a new worker) starts without the failure.
    script_->layers.erase("L2");
    EXPECT_EQ(Search("Filter='ленина'"), nullptr);
    testing::FillTown(*script_);
    // The retry interval is left alone here: it is the new server, not the passing of time, that
    // lets the next search load again.
    server_.reset();
    Start(testing::TownConfig());
    auto doc = Search("ObjectIDs='1'");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "1");
}

TEST_F(SearchCommandTest, AFailingLayerNameOnlyPassesItsLayerOver) {
    // Only the name of L1 fails, not the layer itself. The warning therefore shows "[L1]" with
    // nothing before the bracket, where a readable name would give a label such as "Улицы[L2]".
    script_->failures["LayerName:L1"] = "no name today";
    auto doc = Search("Filter='ленина'");
    ASSERT_NE(doc, nullptr) << LastError();
    EXPECT_NE(
        Cp1251ToUtf8(LogText()).find("warning Не удалось прочитать семантические данные слоя \"[L1]\": no name today"),
        std::string::npos)
        << Cp1251ToUtf8(LogText());
}

TEST_F(SearchCommandTest, PassedOverDataIsLoggedAsAWarning) {
    // Unlike a layer that is missing, rows that cannot be read do not fail the load. Only the
    // street entry is lost, and the count for this filter goes from 4 to 3.
    script_->failures["SelectData:streets"] = "permission denied";
    auto doc = Search("Filter='ленина'");
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "3");
    // The whole log is compared, so the test also fails if anything besides this one warning is
    // written.
    EXPECT_EQ(Cp1251ToUtf8(LogText()),
              "warning Не удалось прочитать семантические данные слоя \"Улицы[L2]\": permission denied\r\n");
}

TEST_F(SearchCommandTest, ASearchLayerWithoutIdFailsTheLoad) {
    server_.reset();
    // The server starts even with this configuration; the missing Id comes to light only when the
    // first search loads the cache.
    Start("<C><Database Name='A'><Search><Layer/></Search></Database></C>");
    EXPECT_EQ(Search("Filter='x'"), nullptr);
    EXPECT_EQ(LastError(), "Не задан атрибут \"Id\"");
}

TEST_F(SearchCommandTest, WithoutSearchDefinitionsTheCacheIsEmpty) {
    server_.reset();
    Start("<C><Database Name='A'><Layer><Paint><layer oid='L1'/></Paint></Layer></Database></C>");
    auto doc = Search("Filter='ленина'");
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "0");
    Search("X='1' Y='1' ZoomScale='1'");
    // With no search layers the point mode still sends its query, with an empty list of layers.
    EXPECT_EQ(script_->CallsStartingWith("QueryByContour"), (std::vector<std::string>{"QueryByContour([],1,1)"}));
    // The identifier mode works without any search layer: the object is looked up on demand and
    // shown under the name of its layer.
    doc = Search("ObjectIDs='1'");
    EXPECT_EQ(Cp1251ToUtf8(doc->DocumentElement()->FirstChild("Object")->Text()), "Здания");
}

TEST_F(SearchCommandTest, SearchAndQueryAnswerOverTcp) {
    // The script keys a global layer by its identifier and number with a bar between them, while
    // the request below writes the two together without one.
    script_->globalIds["{6F1A2B3C-0000-4000-8000-00000000ABCD}|7"] = "L1";
    // Declared before the server because the handler holds a reference to it. Locals are destroyed
    // in reverse order, so the client goes first, then the server, then the host.
    TConnectionHost host;
    host.worker = [this] { return server_.get(); };
    // Port 0 lets the system pick a free port, which the client then asks for through Port().
    TTcpServer tcp(0, [&host](TLineReader& r, TLineWriter& w) { return HandleConnectionRequest(r, w, host); });
    testing::WireClient client(tcp.Port());
    // All requests go over the one connection, each reply being read before the next request is
    // sent. Only the root element is serialised, so the expected texts have no XML declaration.
    auto ask = [&client](const std::string& utf8) {
        client.SendRequest(TUtility::EncodeText(Utf8ToCp1251(utf8)));
        XmlDocument doc;
        doc.Parse(testing::ReplyText(client.ReadFrame().value_or("")));
        return doc.DocumentElement()->Serialise();
    };
    EXPECT_EQ(Cp1251ToUtf8(ask("<Search DbName='A' Filter='мира'/>")),
              "\r\n<Response TotalFound=\"1\">\r\n\t<Object Id=\"4\" X=\"4.5\" Y=\"8.25\">&lt;b&gt;Садовая, Мира, "
              "1, 2&lt;/b&gt; ()</Object>\r\n</Response>");
    EXPECT_EQ(ask("<QueryObjectIdsBySemData DbName='A' LayerId='{6F1A2B3C-0000-4000-8000-00000000ABCD}7' "
                  "TableName='addr' FieldName='HOUSE' Value='5'/>"),
              "\r\n<Response TotalFound=\"2\">\r\n\t<ObjectId>1</ObjectId>\r\n\t<ObjectId>3</ObjectId>\r\n</Response>");
}

// Adds a global layer to the scripted town, so that QueryObjectIdsBySemData can name L1 by the
// global identifier followed by 7.
class QueryTest : public SearchCommandTest {
protected:
    std::unique_ptr<XmlDocument> Query(const std::string& attributes) {
        return Ask("QueryObjectIdsBySemData", attributes);
    }
    const std::string global_ = "{6F1A2B3C-0000-4000-8000-00000000ABCD}";  // 38 characters
    void SetUp() override {
        // The base goes first because it fills the script and starts the server. The global layer
        // is needed only once a query arrives, so adding it after the start is early enough.
        SearchCommandTest::SetUp();
        script_->globalIds[global_ + "|7"] = "L1";
    }
};

TEST_F(QueryTest, FindsObjectsByAFieldValue) {
    // Table and field are given by their captions here; the recorded call shows them resolved to
    // addr and STREET. The value must match whole, so object 3 with "улица Ленина" is not found.
    auto doc = Query("LayerId='" + global_ + "7' TableName='Адреса' FieldName='Улица' Value='Ленина'");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->DocumentElement()->Serialise(),
              "\r\n<Response TotalFound=\"2\">\r\n\t<ObjectId>1</ObjectId>\r\n\t<ObjectId>2</ObjectId>\r\n</Response>");
    EXPECT_EQ(Cp1251ToUtf8(script_->CallsStartingWith("SelectData").back()),
              "SelectData(addr:t.[ID],t.[STREET]|t.[STREET] = \"Ленина\")");
    // A value that no row holds is not an error: the reply comes with a count of 0 and no
    // identifiers.
    doc = Query("LayerId='" + global_ + "7' TableName='bld' FieldName='MAT' Value='нет'");
    EXPECT_EQ(doc->DocumentElement()->Serialise(), "\r\n<Response TotalFound=\"0\"/>");
}

TEST_F(QueryTest, QuotesInTheValueAreDoubled) {
    script_->layers["L1"].semTables[0].rows.push_back({{"ID", "8"}, {"STREET", "a\"b"}});
    // The parser turns &quot; back into a plain quote, so the command sees a"b. Inside the quoted
    // literal of the condition it has to be written a""b, or the literal would end after the a.
    // The field is also found in small letters.
    auto doc = Query("LayerId='" + global_ + "7' TableName='addr' FieldName='street' Value='a&quot;b'");
    EXPECT_EQ(doc->DocumentElement()->Attr("TotalFound"), "1");
    EXPECT_EQ(script_->CallsStartingWith("SelectData").back(),
              "SelectData(addr:t.[ID],t.[STREET]|t.[STREET] = \"a\"\"b\")");
}

TEST_F(QueryTest, FailuresCarryTheirMessages) {
    // The first 38 characters of LayerId are taken as the global identifier and the rest as a
    // number. So "x7" is reported alone, and "short" leaves an empty rest. The layer is resolved
    // next, then the table and last the field: with both names empty, the table is the one
    // reported.
    const std::pair<std::string, std::string> cases[] = {
        {"LayerId='" + global_ + "x7'", "'x7' is not a valid integer value"},
        {"LayerId='" + global_ + "'", "'' is not a valid integer value"},
        {"LayerId='short'", "'' is not a valid integer value"},
        {"LayerId='" + global_ + "8'", "Global layer " + global_ + " not found"},
        {"LayerId='" + global_ + "7' TableName='' FieldName=''", "SemTable \"\" not found in layer \"Здания[L1]\""},
        {"LayerId='" + global_ + "7' TableName='addr' FieldName='x'",
         "SemTableField \"addr.x\" not found in layer \"Здания[L1]\""},
    };
    for (const auto& [attributes, message] : cases) {
        EXPECT_EQ(Query(attributes), nullptr) << attributes;
        EXPECT_EQ(LastError(), message) << attributes;
    }
}

}  // namespace
}  // namespace orvex
