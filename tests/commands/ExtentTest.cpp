/*
 * Tests the GetDbExtent command against a scripted component that supplies an extent or a failure.
 * Each test sends requests through the fixture and compares the reply, the component calls or the
 * last logged message. The script is shared by all requests of a test, so the table test sets it
 * anew for each row.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ServerFixture.h"

namespace orvex {
namespace {

constexpr const char* kConfig = "<C><Database Name='A'/></C>";
const automation::MapExtent kExtent{.epsg = 32637,
                                        .x1 = 6200000.5,
                                        .y1 = 400000,
                                        .x2 = 6204000,
                                        .y2 = 401275.25,
                                        .west = 37.3977,
                                        .south = 55.9349,
                                        .east = 37.4197,
                                        .north = 55.9712,
                                        .version = ""};

class DbExtentTest : public testing::ServerFixture {
protected:
    void SetUp() override {
        script_->extent = kExtent;
        Start(kConfig);
    }
    // The calls made after the database was opened.
    std::vector<std::string> CommandCalls() const {
        const auto& calls = script_->calls;
        auto open = std::find(calls.begin(), calls.end(), "SetDbActive(true)");
        // Without the opening call in the record, the whole record is returned.
        return {open == calls.end() ? calls.begin() : open + 1, calls.end()};
    }
};

TEST_F(DbExtentTest, AnswersTheCodeAndBoxesInMapAxes) {
    EXPECT_EQ(Request("<GetDbExtent DbName='A'/>"),
              Reply("\r\n<Response>\r\n"
                    "\t<Extent EPSG=\"32637\" NorthingFirst=\"false\" "
                    "X1=\"6200000.5\" Y1=\"400000\" X2=\"6204000\" Y2=\"401275.25\">\r\n"
                    "\t\t<Geographic West=\"37.3977\" South=\"55.9349\" East=\"37.4197\" North=\"55.9712\"/>\r\n"
                    "\t</Extent>\r\n</Response>"));
    // The list is exact, so a surface or paint call made for an extent would fail here.
    EXPECT_EQ(CommandCalls(), (std::vector<std::string>{"Orvex", "ActiveDb", "GetMapExtent"}));
    // A component that tells the data's version: it goes with the box.
    script_->extent->version = "gpkg:1.5";
    EXPECT_EQ(Request("<GetDbExtent DbName='A'/>"),
              Reply("\r\n<Response>\r\n"
                    "\t<Extent EPSG=\"32637\" NorthingFirst=\"false\" "
                    "X1=\"6200000.5\" Y1=\"400000\" X2=\"6204000\" Y2=\"401275.25\" Version=\"gpkg:1.5\">\r\n"
                    "\t\t<Geographic West=\"37.3977\" South=\"55.9349\" East=\"37.4197\" North=\"55.9712\"/>\r\n"
                    "\t</Extent>\r\n</Response>"));
}

TEST_F(DbExtentTest, FailuresEndTheCommandWithTheirMessages) {
    struct Case {
        const char* failing;  // the call told to fail; null: none
        bool componentTells;
        const char* request;
        std::string message;
    };
    // An unknown or missing database fails as it does for the other commands.
    Request("<MakeImage DbName='B'/>");
    // The text is taken from MakeImage instead of being spelled out, which ties both commands to
    // the same wording.
    const std::string unknown = LastLogMessage();
    Request("<MakeImage/>");
    const std::string missing = LastLogMessage();
    // Two empty messages would compare equal below and prove nothing.
    ASSERT_FALSE(unknown.empty());
    ASSERT_FALSE(missing.empty());
    // Where failing is set, message is both the text injected and the text expected in the log;
    // where it is null, message is only expected.
    const Case cases[] = {
        {"Orvex", true, "<GetDbExtent DbName='A'/>", "the database went away"},
        {"ActiveDb", true, "<GetDbExtent DbName='A'/>", "no active database"},
        {"GetMapExtent", true, "<GetDbExtent DbName='A'/>", "The map layers lie in different coordinate systems"},
        {nullptr, false, "<GetDbExtent DbName='A'/>", "The map layers hold no geometry"},
        {nullptr, true, "<GetDbExtent DbName='B'/>", unknown},
        {nullptr, true, "<GetDbExtent/>", missing},
    };
    for (const Case& c : cases) {
        // A failure left from an earlier row would stop the command too soon: one on "Orvex" would
        // hide the one on "ActiveDb".
        script_->failures.clear();
        if (c.failing != nullptr) script_->failures[c.failing] = c.message;
        if (c.componentTells)
            script_->extent = kExtent;
        else
            script_->extent.reset();
        EXPECT_EQ(Request(c.request), "") << c.message;
        EXPECT_EQ(LastLogMessage(), c.message);
    }
}

}  // namespace
}  // namespace orvex
