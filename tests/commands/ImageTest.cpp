/*
 * Tests the MakeImage command against a scripted component that records its calls as text. Most
 * tests complete a common request, send it through the fixture and compare the recorded calls, the
 * reply or the last logged message; the last test sends one over a real TCP connection. Calls pile
 * up over the requests of a test, so the table tests clear them before each row. The database,
 * once opened, stays open for later requests.
 */
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "WireClient.h"
#include "core/Cp1251.h"
#include "core/StrUtils.h"
#include "server/wire/Connection.h"
#include "server/wire/TcpServer.h"

namespace orvex {
namespace {

using testing::ScriptedObject;
using testing::ScriptedPart;
using testing::ScriptedShape;

constexpr const char* kConfig = "<C><Database Name='A'/></C>";
// The tag is left open: a test appends its own attributes and then the end. The attributes here
// are all the required ones, so a failure comes from what the test adds or scripts.
constexpr const char* kImage =
    "<MakeImage DbName='A' Width='640' Height='480' DPI='96' ZoomScale='0.0005' CenterX='6123456.75' "
    "CenterY='7500000'";

class MakeImageTest : public testing::ServerFixture {
protected:
    void SetUp() override { Start(kConfig); }

    // The calls made after the database was opened.
    std::vector<std::string> CommandCalls() const {
        const auto& calls = script_->calls;
        auto open = std::find(calls.begin(), calls.end(), "SetDbActive(true)");
        // Once a test has cleared the calls and the database is already open, the opening call is
        // not in the record and the whole record is returned.
        return {open == calls.end() ? calls.begin() : open + 1, calls.end()};
    }
    std::vector<std::string> Paints() const { return script_->CallsStartingWith("PaintXml"); }
};

TEST_F(MakeImageTest, CallsInOrderWithDefaults) {
    const std::string reply = Request(std::string(kImage) +
                                      "><Paint><layer oid='1'/><!--x--><layer oid='2'/></Paint>"
                                      "</MakeImage>");
    // The defaults show here: XAngle is a quarter turn in radians, YMirror is true, and no Format
    // gives code 2, the one for gif. DPI is set for both axes, and the XML comment does not reach
    // the component.
    EXPECT_EQ(CommandCalls(),
              (std::vector<std::string>{"CreateObject(2)", "SetWidth(640)", "SetHeight(480)", "SetResolutionX(96)",
                                        "SetResolutionY(96)", "Surface", "Navigator", "SetXAngle(1.5707963267949)",
                                        "SetYMirror(true)", "Navigate(6123456.75,7500000,0.0005)", "Orvex", "ActiveDb",
                                        "PaintXml(\r\n<layer oid=\"1\"/>\r\n<layer oid=\"2\"/>)", "Data(2)"}));
    EXPECT_EQ(reply, Reply("\r\n<Response>\r\n\t<Image>R0lGODlh</Image>\r\n</Response>"));
}

TEST_F(MakeImageTest, AVerticalZoomScaleStretchesThePicture) {
    Request(std::string(kImage) + " VerticalZoomScale='0.00125'/>");
    const auto calls = CommandCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "NavigateStretched(6123456.75,7500000,0.0005,0.00125)"), 1);
    // The parenthesis in the prefix matters: without it, NavigateStretched would match too.
    EXPECT_TRUE(script_->CallsStartingWith("Navigate(").empty());
    EXPECT_EQ(calls.back(), "Data(2)");

    struct Case {
        const char* value;
        std::string message;
        const char* lastCall;
    };
    // An empty value is not the same as a missing attribute: it fails the conversion. Both rows
    // stop after the mirror is set and before the view is placed.
    const Case cases[] = {
        {"tall", "'tall' is not a valid floating point value", "SetYMirror(true)"},
        {"", "'' is not a valid floating point value", "SetYMirror(true)"},
    };
    for (const Case& c : cases) {
        script_->calls.clear();
        EXPECT_EQ(Request(std::string(kImage) + " VerticalZoomScale='" + c.value + "'/>"), "") << c.value;
        EXPECT_EQ(LastLogMessage(), c.message);
        EXPECT_EQ(script_->calls.back(), c.lastCall) << c.value;
    }
}

TEST_F(MakeImageTest, TheGroundAndTheViewSystemAreSetOnlyWhenAskedFor) {
    struct Case {
        const char* attributes;
        std::vector<std::string> calls;  // SetBackground and SetCrs, in order among the others
        std::string message;             // of a refusal
    };
    // Transparent alone takes white as the ground colour, and a colour's hex digits come out in
    // upper case. The refused colours have no "#", five digits instead of six, and a letter that
    // is not a hex digit.
    const Case cases[] = {
        {"", {}, ""},
        {" Transparent='true'", {"SetBackground(transparent,#FFFFFF)"}, ""},
        {" BgColor='#12aBcD'", {"SetBackground(opaque,#12ABCD)"}, ""},
        {" Transparent='false' BgColor='#000000'", {"SetBackground(opaque,#000000)"}, ""},
        {" Crs='EPSG:3857'", {"SetCrs(EPSG:3857)"}, ""},
        {" Crs='CRS:84' Transparent='1'", {"SetBackground(transparent,#FFFFFF)", "SetCrs(CRS:84)"}, ""},
        {" BgColor='red'", {}, "BgColor must be a colour written #RRGGBB, not \"red\""},
        {" BgColor='#12345'", {}, "BgColor must be a colour written #RRGGBB, not \"#12345\""},
        {" BgColor='#12345G'", {}, "BgColor must be a colour written #RRGGBB, not \"#12345G\""},
        {" Transparent='maybe'", {}, "Could not convert variant of type (String) into type (Boolean)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        script_->calls.clear();
        const std::string reply = Request(std::string(kImage) + c.attributes + "/>");
        std::vector<std::string> calls;
        for (const std::string& call : CommandCalls())
            if (call.rfind("SetBackground(", 0) == 0 || call.rfind("SetCrs(", 0) == 0) calls.push_back(call);
        // Refused rows expect an empty list, so this also checks that neither value was set before
        // the refusal.
        EXPECT_EQ(calls, c.calls);
        if (!c.message.empty()) {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(LastLogMessage(), c.message);
            continue;
        }
        // One copy is kept for all the searches, because CommandCalls returns a new vector each
        // time and iterators of different vectors cannot be compared.
        const auto all = CommandCalls();
        // The ground before the surface is made, the system before the view is placed.
        const auto at = [&](const std::string& name) {
            return std::find_if(all.begin(), all.end(), [&](const std::string& call) { return call.rfind(name, 0) == 0; });
        };
        if (at("SetBackground(") != all.end()) {
            EXPECT_LT(at("SetBackground("), at("Surface"));
        }
        if (at("SetCrs(") != all.end()) {
            EXPECT_LT(at("SetCrs("), at("Navigate("));
        }
        EXPECT_EQ(all.back(), "Data(2)");
    }
}

TEST_F(MakeImageTest, TilesAreCutRowByRowInsideTheMargin) {
    const std::string image =
        "<MakeImage DbName='A' Format='PNG' DPI='96' ZoomScale='0.0005' CenterX='1' CenterY='2' ";
    // The size has to match the tiles: 4 * 8 + 2 * 2 = 36 wide and 2 * 8 + 2 * 2 = 20 high.
    const std::string reply = Request(image + "Width='36' Height='20' TileSize='8' TileColumns='4' TileRows='2' TileMargin='2'/>");
    std::vector<std::string> regions = script_->CallsStartingWith("RegionData");
    ASSERT_NE(reply, "") << LastLogMessage();
    // The arguments are the format code, left, top, width and height. Left is 2 + 8 * column,
    // giving 2, 10, 18 and 26; top is 2 + 8 * row, giving 2 and 10.
    EXPECT_EQ(regions, (std::vector<std::string>{"RegionData(4,2,2,8,8)", "RegionData(4,10,2,8,8)",
                                                 "RegionData(4,18,2,8,8)", "RegionData(4,26,2,8,8)",
                                                 "RegionData(4,2,10,8,8)", "RegionData(4,10,10,8,8)",
                                                 "RegionData(4,18,10,8,8)", "RegionData(4,26,10,8,8)"}));
    // The whole picture is not fetched as well. The prefix does not match RegionData, which only
    // contains it.
    EXPECT_TRUE(script_->CallsStartingWith("Data(").empty());
    XmlDocument doc;
    doc.Parse(reply);
    const auto images = doc.DocumentElement()->ChildElements("Image");
    ASSERT_EQ(images.size(), 8u);
    // Each tile's bytes (the scripted picture's) tell where it was cut.
    EXPECT_EQ(images[5]->Attr("Column"), "1");
    // Index 5 is row 1, column 1, counted from zero, as 1 * 4 + 1 = 5. Its corner is 2 + 8 = 10 on
    // both axes.
    EXPECT_EQ(images[5]->Attr("Row"), "1");
    EXPECT_EQ(images[5]->Text(), "MTAsMTA=");  // "10,10"

    struct Case {
        std::string attributes;
        std::string message;
    };
    // Most numbers sit just outside their range, such as 65 columns where 64 are allowed. The size
    // row leaves TileMargin out, which counts as 0, so 4 * 8 by 2 * 8 gives the 32x16 in the
    // message.
    const Case refusals[] = {
        {"Width='36' Height='26' TileColumns='4'", "TileColumns, TileRows and TileMargin need TileSize"},
        {"Width='36' Height='26' TileSize='0'", "TileSize must be a whole number from 1 to 8192"},
        {"Width='36' Height='26' TileSize='8' TileColumns='65'", "TileColumns must be a whole number from 1 to 64"},
        {"Width='36' Height='26' TileSize='8' TileMargin='-1'", "TileMargin must be a whole number from 0 to 4096"},
        {"Width='36' Height='26' TileSize='8' TileColumns='4' TileRows='2'",
         "Width and Height must be TileColumns and TileRows tiles of TileSize pixels with TileMargin pixels around "
         "them: 32x16, not 36x26"},
        {"Width='36' Height='26' TileSize='x'", "'x' is not a valid integer value"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.attributes);
        script_->calls.clear();
        EXPECT_EQ(Request(image + c.attributes + "/>"), "");
        EXPECT_EQ(LastLogMessage(), c.message);
        // Refused before anything is drawn.
        EXPECT_TRUE(script_->CallsStartingWith("PaintXml").empty());
    }
}

TEST_F(MakeImageTest, FormatsMatchWholeTextsWithoutCase) {
    const std::pair<const char*, int> cases[] = {{"bmp", 0}, {"Jpeg", 1}, {"jpg", 1}, {"JPG", 1},
                                                 {"gif", 2}, {"EMF", 3},  {"Png", 4}};
    for (const auto& [format, code] : cases) {
        script_->calls.clear();
        Request(std::string(kImage) + " Format='" + format + "'/>");
        // The format code is visible only in the last call, which fetches the picture.
        EXPECT_EQ(script_->calls.back(), "Data(" + std::to_string(code) + ")") << format;
    }
}

TEST_F(MakeImageTest, ABadFormatIsReportedAfterTheOpenAndBeforeTheWidth) {
    // An empty Format is refused, not replaced by the default. A trailing space or an extra letter
    // is refused too, so neither trimming nor prefix matching takes place.
    for (const char* format : {"", "TIFF", "JPG ", "JPEGX"}) {
        script_->calls.clear();
        EXPECT_EQ(Request("<MakeImage DbName='A' Format='" + std::string(format) + "'/>"), "");
        EXPECT_EQ(LastLogMessage(), Format(Ru<"Ошибка формирования изображения: неверно задан формат \"%s\". "
                                              "Допустимые форматы: BMP,JPEG,JPG,GIF,EMF">(),
                                           format));
        // The first request opens the database and then makes no call; the later ones find it open
        // and record nothing. Width is missing as well, yet the format is what gets reported.
        EXPECT_TRUE(CommandCalls().empty()) << format;
    }
    EXPECT_EQ(script_->controlsCreated, 1);  // the database was opened by the first request
}

TEST_F(MakeImageTest, AttributesFailInTheirOrderAfterTheWritesBeforeThem) {
    const std::string missing(Ru<"Не задан атрибут \"%s\"">());
    struct Case {
        std::string attributes;
        std::string message;
        std::string lastCall;
    };
    // Each attribute is read just before it is used, so the calls before the bad one have already
    // been made: Height='x' fails after SetWidth(1). The three view attributes are all read before
    // Navigate, ZoomScale first, then CenterY, then CenterX, so with both centres missing CenterY
    // is named.
    const Case cases[] = {
        {"", Format(missing, "Width"), "CreateObject(2)"},
        {"Width='1' Height='x'", "'x' is not a valid integer value", "SetWidth(1)"},
        {"Width='1' Height='2'", Format(missing, "DPI"), "SetHeight(2)"},
        {"Width='1' Height='2' DPI='3.5'", "'3.5' is not a valid integer value", "SetHeight(2)"},
        {"Width='1' Height='2' DPI='3' XAngle='north'", "'north' is not a valid floating point value", "Navigator"},
        {"Width='1' Height='2' DPI='3' YMirror='yes'", "Could not convert variant of type (String) into type (Boolean)",
         "SetXAngle(1.5707963267949)"},
        {"Width='1' Height='2' DPI='3'", Format(missing, "ZoomScale"), "SetYMirror(true)"},
        {"Width='1' Height='2' DPI='3' ZoomScale='1'", Format(missing, "CenterY"), "SetYMirror(true)"},
        {"Width='1' Height='2' DPI='3' ZoomScale='1' CenterY='2,5'", Format(missing, "CenterX"), "SetYMirror(true)"},
    };
    for (const auto& c : cases) {
        script_->calls.clear();
        EXPECT_EQ(Request("<MakeImage DbName='A' " + c.attributes + "/>"), "");
        EXPECT_EQ(LastLogMessage(), c.message) << c.attributes;
        EXPECT_EQ(script_->calls.back(), c.lastCall) << c.attributes;
    }
}

TEST_F(MakeImageTest, PaintIsRefusedDeeperThan64Levels) {
    // Levels below Paint: 64 go on as text, 65 fail before anything is painted.
    const auto nested = [](int levels) {
        std::string open, close;
        // The comma keeps both appends in the loop body, so the opening and closing tags stay
        // equal in number.
        for (int i = 0; i < levels; ++i) open += "<paint>", close += "</paint>";
        return std::string(kImage) + "><Paint>" + open + close + "<layer oid='1'/></Paint></MakeImage>";
    };
    script_->calls.clear();
    EXPECT_NE(Request(nested(64)), "");
    ASSERT_EQ(Paints().size(), 1u);
    std::size_t opened = 0;
    // Only opening tags match, since a closing one has a slash after "<". Leaving ">" out of the
    // search also counts an element written as an empty tag.
    for (std::size_t at = Paints()[0].find("<paint"); at != std::string::npos; at = Paints()[0].find("<paint", at + 1))
        ++opened;
    EXPECT_EQ(opened, 64u);
    script_->calls.clear();
    EXPECT_EQ(Request(nested(65)), "");
    EXPECT_EQ(LastLogMessage(),
              Format(Ru<"Ошибка формирования изображения: элементы Paint вложены глубже %d уровней">(), 64));
    EXPECT_TRUE(Paints().empty());
    // The refusal comes after the view is placed, so the earlier calls are still recorded.
    EXPECT_EQ(script_->calls.back(), "Navigate(6123456.75,7500000,0.0005)");
}

TEST_F(MakeImageTest, XAngleAndYMirrorAreHandedOn) {
    Request(std::string(kImage) + " XAngle='0' YMirror='0'/>");
    // Each value given replaces the default and is set once. For YMirror, '0' reads as false.
    EXPECT_EQ(script_->CallsStartingWith("SetXAngle"), (std::vector<std::string>{"SetXAngle(0)"}));
    EXPECT_EQ(script_->CallsStartingWith("SetYMirror"), (std::vector<std::string>{"SetYMirror(false)"}));
}

// The component is handed the object and both pens in one call, and asked
// nothing else about the object (whether it exists included).
TEST_F(MakeImageTest, TheOutlineIsOneCallWithBothPens) {
    // The object really has vertices, so a server that read them itself would leave GetVertex
    // calls in the record.
    ScriptedObject triangle;
    triangle.shapes.push_back(ScriptedShape{true, {ScriptedPart{true, {{10, 20, 0}, {30, 20, 0}, {20, 40, 0}}}}});
    script_->objects["7"] = triangle;
    struct Case {
        const char* selected;
        // From the request's paint on: the paints, lookups and vertex reads
        // by name, the typed call with its arguments.
        std::vector<std::string> calls;
    };
    // "404" is not scripted, yet the same call is expected for it: whether the object exists is
    // left to the component. Lookups appear in no row, so a single one fails the comparison.
    const Case cases[] = {
        {"7", {"PaintXml", "PaintOutline(7,#FFFFFF 1,#FF0000 0.5)", "Data"}},
        {"404", {"PaintXml", "PaintOutline(404,#FFFFFF 1,#FF0000 0.5)", "Data"}},
        {"", {"PaintXml", "Data"}},  // an empty one selects nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        script_->calls.clear();
        Request(std::string(kImage) + " SelectedObject='" + c.selected +
                "'><Paint><layer oid='1'/></Paint></MakeImage>");
        const auto calls = CommandCalls();
        // The search starts at the paint call, which leaves out the opening of the database on the
        // first row and the set-up of the view on every row.
        auto paint = std::find(calls.begin(), calls.end(), "PaintXml(\r\n<layer oid=\"1\"/>)");
        ASSERT_NE(paint, calls.end());
        std::vector<std::string> names;
        for (auto it = paint; it != calls.end(); ++it) {
            // A call recorded without arguments has no parenthesis; find then returns npos and
            // substr keeps the whole name.
            const std::string name = it->substr(0, it->find('('));
            if (name == "PaintOutline")
                names.push_back(*it);
            else if (name == "PaintXml" || name == "IsObjectExists" || name == "GetObject" || name == "GetVertex" ||
                     name == "Data")
                names.push_back(name);
        }
        EXPECT_EQ(names, c.calls);
    }
    // The call's failure is the command's.
    script_->failures["PaintOutline"] = "No map object \"7\"";
    script_->calls.clear();
    EXPECT_EQ(Request(std::string(kImage) + " SelectedObject='7'/>"), "");
    EXPECT_EQ(LastLogMessage(), "No map object \"7\"");
    // The outline comes before the picture is fetched, so its failure leaves no Data call.
    EXPECT_TRUE(script_->CallsStartingWith("Data").empty());
}

TEST_F(MakeImageTest, AutomationFailuresEndTheCommand) {
    // The failure is scripted, so this checks that the component's own words reach the log
    // unchanged and that no picture is fetched afterwards.
    script_->failures["PaintXml"] = "Unknown paint element \"circle\"";
    EXPECT_EQ(Request(std::string(kImage) + "/>"), "");
    EXPECT_EQ(LastLogMessage(), "Unknown paint element \"circle\"");
    EXPECT_TRUE(script_->CallsStartingWith("Data").empty());
}

TEST_F(MakeImageTest, TheReplyHoldsThePictureAsBase64OverTcp) {
    // 300000 bytes make 400000 Base64 characters. That is over 400 reply lines and several times
    // the writer's 64 KiB buffer, so the reply goes out in several writes.
    std::vector<std::uint8_t> picture(300000);
    // The value grows by about 990 a step and the cast keeps its low 8 bits, so neighbouring bytes
    // differ and lost or misplaced data would show.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    script_->pictureData = picture;
    TConnectionHost host;
    host.worker = [this] { return server_.get(); };
    // Port 0 takes any free port. The lambda refers to host, which is declared earlier and so
    // outlives the server; the server's destructor joins its threads before host goes.
    TTcpServer tcp(0, [&host](TLineReader& r, TLineWriter& w) { return HandleConnectionRequest(r, w, host); });
    testing::WireClient client(tcp.Port());
    // The request is escaped here because this test bypasses the fixture's Request and speaks the
    // wire format itself.
    client.SendRequest(TUtility::EncodeText(std::string(kImage) + " Format='png'/>"));
    const std::string frame = client.ReadFrame().value_or("");
    // Every line of the frame within 1000 bytes.
    for (std::size_t p = 0, end; (end = frame.find("\r\n", p)) != std::string::npos; p = end + 2)
        EXPECT_LE(end - p, TUtility::kReplyLineLength);
    const std::string reply = testing::ReplyText(frame);
    XmlDocument doc;
    doc.Parse(reply);
    const XmlNode* root = doc.DocumentElement();
    ASSERT_NE(root, nullptr);
    const std::vector<XmlNode*> children(root->Children().begin(), root->Children().end());
    // Exactly one child is allowed: a picture cut into lines on the wire must still be a single
    // Image element.
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->Name(), "Image");
    // The text has to equal the Base64 of the whole picture, so a line break left inside it from
    // the framing would fail the test.
    EXPECT_EQ(children[0]->Text(), Base64Encode(picture));
}

}  // namespace
}  // namespace orvex
