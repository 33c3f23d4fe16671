// Hostile XML against the real daemon on the demo town: texts whose parse
// could cost more than their length (pieces joined again and again, names
// looked up one by one), and failed parses, each sent in lines of 1,000
// bytes while the probe asks <GetDbNames/>. Each must hold the probe for at
// most 2 s, add at most 300 MB at its peak and leave at most 100 MB behind.
// Whole requests whose work grows faster than their text, found by the
// request fuzzer, are held to the same bounds.
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Hostile.h"

namespace orvex {
namespace {

using testing::kPort;

std::string Repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

class HostileXmlTest : public testing::HostileTest {
protected:
    // Sends head, `count` pieces and tail as one request in lines of 1,000
    // bytes; the reply's text, "<failed>" for an empty reply, "<closed>"
    // when the daemon closed the connection, the client's message in angle
    // brackets when no answer came in time.
    static std::string Send(const std::string& head, const std::string& piece, int count, const std::string& tail) {
        const std::string text = head + Repeat(piece, count) + tail;
        testing::WireClient client(kPort);
        for (std::size_t at = 0; at < text.size(); at += 1000) client.Send(text.substr(at, 1000) + "\r\n");
        client.Send("\r\n");
        std::optional<std::string> frame;
        try {
            frame = client.ReadFrame();
        } catch (const std::exception& e) {
            return std::string("<") + e.what() + ">";  // such as no answer in time: the bounds are still measured
        }
        if (!frame) return "<closed>";
        if (*frame == "\r\n") return "<failed>";
        return testing::ReplyText(*frame);
    }
    // The width and height of the picture in a MakeImage reply, as GDAL
    // reads it; 0 x 0 when there is none.
    static std::pair<int, int> PictureSize(const std::string& reply) {
        const std::size_t open = reply.find("<Image>"), close = reply.find("</Image>");
        if (open == std::string::npos || close == std::string::npos) return {0, 0};
        std::string base64 = reply.substr(open + 7, close - open - 7);
        base64.push_back('\0');
        const int size = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(base64.data()));
        const std::string name = "/vsimem/hostile_picture";
        VSIFCloseL(VSIFileFromMemBuffer(name.c_str(), reinterpret_cast<GByte*>(base64.data()),
                                        static_cast<vsi_l_offset>(size), FALSE));
        GDALAllRegister();
        std::pair<int, int> sides{0, 0};
        if (GDALDatasetUniquePtr ds{GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY)})
            sides = {ds->GetRasterXSize(), ds->GetRasterYSize()};
        VSIUnlink(name.c_str());
        return sides;
    }
    static void ExpectNames(const std::string& reply, const std::string& name) {
        EXPECT_NE(reply.find("<DbName>demo</DbName>"), std::string::npos) << name << ": " << reply.substr(0, 200);
    }
};

TEST_F(HostileXmlTest, NoTextCostsMoreThanItsLength) {
    struct Case {
        const char* name;
        std::string head, piece;
        int count;
        std::string tail;
        bool answered;  // false: the parse fails
    };
    const Case cases[] = {
        {"text around 40,000 DOCTYPEs (440 KB)", "<GetDbNames>", "a<!DOCTYPE>", 40000, "</GetDbNames>", true},
        {"text around 100,000 DOCTYPEs (1.1 MB)", "<GetDbNames>", "a<!DOCTYPE>", 100000, "</GetDbNames>", true},
        {"again", "<GetDbNames>", "a<!DOCTYPE>", 100000, "</GetDbNames>", true},
        {"the same, never closed", "<GetDbNames>", "a<!DOCTYPE>", 100000, "", false},
        {"100,000 comments", "<GetDbNames>", "<!--c-->", 100000, "</GetDbNames>", true},
        {"100,000 CDATA sections", "<GetDbNames>", "<![CDATA[x]]>", 100000, "</GetDbNames>", true},
        {"100,000 processing instructions", "<GetDbNames>", "<?p x?>", 100000, "</GetDbNames>", true},
        {"200,000 references in text", "<GetDbNames>", "&amp;&#65;", 100000, "</GetDbNames>", true},
        {"200,000 references in a value", "<GetDbNames a='", "&amp;&#65;", 100000, "'/>", true},
        {"a 1 MB name, its end tag cut short", "<GetDbNames><", "n", 1000000, "></" + std::string(999999, 'n'), false},
        {"19,000 levels", "<GetDbNames>", "<a>", 19000, Repeat("</a>", 19000) + "</GetDbNames>", true},
        {"19,000 levels, never closed", "<GetDbNames>", "<a>", 19000, "", false},
    };
    for (const auto& c : cases)
        Attack(c.name, [&c] {
            const std::string reply = Send(c.head, c.piece, c.count, c.tail);
            if (c.answered)
                ExpectNames(reply, c.name);
            else
                EXPECT_EQ(reply, "<failed>") << c.name;
        });
    // A declaration's pseudo-attributes, up to the daemon's bound on
    // attributes, are looked up as a tag's are.
    std::string declaration = "<?xml";
    for (int i = 0; i < 99000; ++i) declaration += " a" + std::to_string(i) + "='1'";
    Attack("a declaration of 99,000 pseudo-attributes",
           [&declaration] { ExpectNames(Send(declaration, "", 0, "?><GetDbNames/>"), "declaration"); });
}

TEST_F(HostileXmlTest, NoRequestCostsMoreThanItsLength) {
    // MakeImage hands the elements of its Paint on as their serialised text,
    // one line a element, indented a tab a level: deep nesting made that text
    // grow with the square of the depth (19,000 levels, 16 bytes a level, made
    // some 360 MB).
    const std::string head =
        "<MakeImage DbName='demo' Format='PNG' Width='64' Height='48' DPI='96' ZoomScale='0.00005' "
        "CenterX='6200400' CenterY='400637'><Paint>";
    const std::string tail = "</Paint></MakeImage>";
    struct Case {
        const char* name;
        std::string piece;
        int count;
        std::string inner, close;
        bool drawn;  // false: the request fails
    };
    const Case cases[] = {
        {"Paint of 19,000 nested <paint>", "<paint>", 19000, "<layer oid='streets'/>", Repeat("</paint>", 19000),
         false},
        {"Paint of 19,000 nested <a>", "<a>", 19000, "", Repeat("</a>", 19000), false},
        {"Paint of 3 nested <paint>", "<paint>", 3, "<layer oid='streets'/>", Repeat("</paint>", 3), true},
    };
    for (const auto& c : cases)
        Attack(c.name, [&c, &head, &tail] {
            const std::string reply = Send(head, c.piece, c.count, c.inner + c.close + tail);
            if (c.drawn)
                EXPECT_EQ(PictureSize(reply), std::make_pair(64, 48)) << c.name << ": " << reply.substr(0, 200);
            else
                EXPECT_EQ(reply, "<failed>") << c.name;
        });
}

}  // namespace
}  // namespace orvex
