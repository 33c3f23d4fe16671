/*
 * Pins the exact text in which documents and single elements are written. Some tests build trees
 * through the node methods, others parse a text and write it back, which shows that line breaks
 * and indentation come from the writer and not from the input. An element starts with CR LF and
 * one TAB per level. Its end tag moves to a new line when the element holds child elements or text
 * with a line break.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/Xml.h"

namespace orvex {
namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";

// Parses and writes back. The result has a declaration only if the input had one, unlike a
// document made by New.
std::string Parsed(std::string_view text) {
    XmlDocument doc;
    doc.Parse(text);
    return doc.Serialise();
}

TEST(XmlWriteTest, EmptyResponseIsDeclarationAndEmptyElement) {
    EXPECT_EQ(XmlDocument::New("Response").Serialise(), std::string(kDecl) + "\r\n<Response/>");
}

TEST(XmlWriteTest, CatalogueReplyLayout) {
    XmlDocument doc = XmlDocument::New("Response");
    // An element with one line of text stays on that line, while its parent closes on a line of
    // its own.
    doc.DocumentElement()->AppendElement("DbName").SetText("A");
    doc.DocumentElement()->AppendElement("DbName").SetText("B");
    EXPECT_EQ(doc.Serialise(),
              std::string(kDecl) + "\r\n<Response>\r\n\t<DbName>A</DbName>\r\n\t<DbName>B</DbName>\r\n</Response>");
}

TEST(XmlWriteTest, BuiltDocuments) {
    struct Case {
        const char* name;
        std::function<void(XmlNode&)> build;
        const char* expected;
    };
    // A single quote is left as it is, since attributes are written in double quotes. Text with a
    // line break, even a bare LF, sends the end tag to a new line at the element's own level, but
    // no second break is added when the text already ends in CR LF.
    const Case cases[] = {
        {"escaping", [](XmlNode& e) { e.SetText("a<b & \"c\" 'd' >"); },
         "\r\n<e>a&lt;b &amp; &quot;c&quot; 'd' &gt;</e>"},
        {"attribute escaping", [](XmlNode& e) { e.SetAttr("v", "<\"&'>"); }, "\r\n<e v=\"&lt;&quot;&amp;'&gt;\"/>"},
        {"two lines", [](XmlNode& e) { e.SetText("a\r\nb"); }, "\r\n<e>a\r\nb\r\n</e>"},
        {"ends with CR LF", [](XmlNode& e) { e.SetText("a\r\nb\r\n"); }, "\r\n<e>a\r\nb\r\n</e>"},
        {"bare LF", [](XmlNode& e) { e.SetText("a\nb"); }, "\r\n<e>a\nb\r\n</e>"},
        {"nested with break", [](XmlNode& e) { e.AppendElement("c").SetText("x\r\ny"); },
         "\r\n<e>\r\n\t<c>x\r\ny\r\n\t</c>\r\n</e>"},
        {"numbers",
         [](XmlNode& e) {
             // Numbers take their shortest general form, so 1.0 becomes "1" and 1e-5 becomes
             // "1E-5"; true is written as "1".
             e.SetAttr("one", 1.0);
             e.SetAttr("half", 0.5);
             e.SetAttr("tiny", 1e-5);
             e.SetAttr("minus", -3);
             e.SetAttr("flag", XmlValue(true));
         },
         "\r\n<e one=\"1\" half=\"0.5\" tiny=\"1E-5\" minus=\"-3\" flag=\"1\"/>"},
        {"replace keeps place",
         [](XmlNode& e) {
             e.SetAttr("a", "1");
             e.SetAttr("b", "2");
             e.SetAttr("a", "3");
         },
         "\r\n<e a=\"3\" b=\"2\"/>"},
        {"empty bytes", [](XmlNode& e) { e.SetValue(XmlBytes{}); }, "\r\n<e/>"},
        {"bytes as base64",
         [](XmlNode& e) {
             e.SetValue(XmlBytes{'f', 'o', 'o', 'b'});
         },
         "\r\n<e>Zm9vYg==</e>"},
        {"null and date",
         [](XmlNode& e) {
             // A null has a marker text of its own, so it stays distinct from an empty attribute.
             e.SetAttr("n", XmlValue(XmlNull{}));
             e.SetValue(XmlDateTime{2026, 1, 2, 3, 4, 5});
         },
         "\r\n<e n=\"{{null}}\">2026-01-02T03:04:05</e>"},
        {"value becomes text before a child",
         [](XmlNode& e) {
             // Appending a child keeps the text set earlier as the first piece of content; setting
             // text, in the next case, removes the children instead.
             e.SetText("lead");
             e.AppendElement("c");
         },
         "\r\n<e>lead\r\n\t<c/>\r\n</e>"},
        {"set text drops children",
         [](XmlNode& e) {
             e.AppendElement("c");
             e.SetText("t");
         },
         "\r\n<e>t</e>"},
    };
    for (const auto& c : cases) {
        XmlDocument doc;
        // Placed directly under the top of an undeclared document, so the element is at level 0.
        XmlNode& e = doc.Top().AppendElement("e");
        c.build(e);
        EXPECT_EQ(e.Serialise(), c.expected) << c.name;
    }
}

TEST(XmlWriteTest, CopiedCommentFollowsTheTextBeforeIt) {
    XmlDocument config;
    config.Parse("<Database>x<!--note--><a k='1'><b/></a></Database>");
    XmlDocument response = XmlDocument::New("Response");
    // Children gives text and comments as well as elements, so their order survives the copy.
    // Neither the comment nor the text gets a line break before it; the element does.
    for (const XmlNode* node : config.DocumentElement()->Children()) response.DocumentElement()->AppendCopy(*node);
    EXPECT_EQ(response.Serialise(),
              std::string(kDecl) + "\r\n<Response>x<!--note-->\r\n\t<a k=\"1\">\r\n\t\t<b/>\r\n\t</a>\r\n</Response>");
}

TEST(XmlWriteTest, ElementDeepInADocumentIsWrittenAtLevelZero) {
    XmlDocument doc;
    doc.Parse("<r><s><t a='1'><u/></t></s></r>");
    // Here t lies two levels down, yet its text is indented as if it were a root.
    const XmlNode* t = doc.DocumentElement()->FirstChild("s")->FirstChild("t");
    EXPECT_EQ(t->Serialise(), "\r\n<t a=\"1\">\r\n\t<u/>\r\n</t>");
}

TEST(XmlWriteTest, ParsedFormsAreWrittenBack) {
    struct Case {
        const char* input;
        std::string expected;
    };
    // Blank runs are dropped and the indentation is made anew, a DOCTYPE is left out, and CDATA
    // keeps its blanks and unescaped "<". Blanks after a processing instruction's name shrink to
    // one. The expected "\x01" and "A" are separate literals because "\x01A" would be read as one
    // hex escape.
    const Case cases[] = {
        {"<a><![CDATA[ <x> ]]><?pi  some text?></a>", "\r\n<a><![CDATA[ <x> ]]><?pi some text?></a>"},
        {"<?xml version='1.0'?><a>&#1;&#x41;&amp;</a>",
         "<?xml version=\"1.0\"?>\r\n<a>\x01"
         "A&amp;</a>"},
        {"<a>\r\n  <b>1</b>\r\n</a>", "\r\n<a>\r\n\t<b>1</b>\r\n</a>"},
        {"<a>x<b/>y</a>", "\r\n<a>x\r\n\t<b/>y\r\n</a>"},
        {"<a/><b/>", "\r\n<a/>\r\n<b/>"},
        {"<a/></x>trailing <garbage", "\r\n<a/>"},
        {"<!DOCTYPE a SYSTEM 'x'><a/>", "\r\n<a/>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Parsed(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace orvex
