// Hostile XML against the real daemon on the demo town: texts whose parse
// could cost more than their length (pieces joined again and again, names
// looked up one by one), and failed parses, each sent in lines of 1,000
// bytes while the probe asks <GetDbNames/>. Each must hold the probe for at
// most 2 s, add at most 300 MB at its peak and leave at most 100 MB behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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
    // when the daemon closed the connection.
    static std::string Send(const std::string& head, const std::string& piece, int count, const std::string& tail) {
        const std::string text = head + Repeat(piece, count) + tail;
        testing::WireClient client(kPort);
        for (std::size_t at = 0; at < text.size(); at += 1000) client.Send(text.substr(at, 1000) + "\r\n");
        client.Send("\r\n");
        const auto frame = client.ReadFrame();
        if (!frame) return "<closed>";
        if (*frame == "\r\n") return "<failed>";
        return testing::ReplyText(*frame);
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

}  // namespace
}  // namespace orvex
