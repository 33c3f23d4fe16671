/*
 * Checks the XML parser and the tree it builds: error texts with line and position, size limits,
 * references, joining of text, lookups, typed reads, copies and very deep nesting. The tests parse
 * short literals into an XmlDocument and read the result back through the document element. Where
 * one document is parsed several times, each parse replaces the tree before it, so the element is
 * fetched again. The deep-nesting tests pass their work to OnSmallStack, where a walk that
 * recursed once per level would overflow.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "FailureText.h"
#include "TempDir.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "core/Xml.h"

namespace orvex {
namespace {

// Gives the message of a failed parse, or "<parsed>" when the text was accepted, so an unexpected
// success shows as a readable mismatch against the table.
std::string ParseError(std::string_view text) {
    XmlDocument doc;
    const std::string message = testing::FailureMessage([&] { doc.Parse(text); });
    if (message == "<no failure>") return "<parsed>";
    EXPECT_EQ(doc.DocumentElement(), nullptr) << "a failed parse leaves no document";
    return message;
}

TEST(XmlParseTest, ErrorMessagesWithLineAndPosition) {
    struct Case {
        std::string input;
        std::string message;
    };
    const auto at = [](std::string_view format, int line, int pos) { return Format(format, line, pos); };
    // Fixed pieces of markup are matched character by character, and the message names the part
    // still wanted. For "<abc></abd>" the end tag agrees up to "ab", so "c" is expected at 10.
    // "<![CDAT" wants "A[" at 8, one past its seven characters. With nothing matched, as in "<a>",
    // the whole "</a>" is named.
    const auto expected = [](std::string_view what, int line, int pos) {
        return Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), what, line, pos);
    };
    // Shared by the first and the last case. In the last one the 22 characters before "<" are
    // passed over as top-level text, so "<" is the 23rd and the blank that cannot start a name is
    // the 24th.
    const std::string nameStart(Ru<"Имя должно начинаться с буквы или \"_\" (стр. %d, поз. %d)">());
    // Two messages carry no position: an element definition cut short and a bad character in an
    // element name. "&#X41;" fails at the "X" because only a lower-case "x" marks a hexadecimal
    // reference.
    const Case cases[] = {
        {"<1a/>", at(nameStart, 1, 2)},
        {"<a>\r\n&#x;</a>", at(Ru<"Ожидается шестнадцатеричное число (стр. %d, поз. %d)">(), 2, 4)},
        {"<a>&#X41;</a>", at(Ru<"Ожидается число (стр. %d, поз. %d)">(), 1, 6)},
        {"<a>&#;</a>", at(Ru<"Ожидается число (стр. %d, поз. %d)">(), 1, 6)},
        {"<a>&", at(Ru<"Ожидается \"#\" или имя упрамляющего символа (стр. %d, поз. %d)">(), 1, 5)},
        {"<a>&nbsp;</a>", at(Ru<"Некорректное имя управляющего символа (стр. %d, поз. %d)">(), 1, 5)},
        {"<a>&amp</a>", expected(";", 1, 8)},
        {"<a b/>", expected("=", 1, 5)},
        {"<a b='1/>", expected("'", 1, 10)},
        {"<a b='<'/>", at(Ru<"Символ \"<\" не может использоваться в значениях атрибутов (стр. %d, поз. %d)">(), 1, 7)},
        {"<a b=", at(Ru<"Ожидается значение атрибута (стр. %d, поз. %d)">(), 1, 6)},
        {"<a b=1/>", at(Ru<"Ожидается строковая константа (стр. %d, поз. %d)">(), 1, 6)},
        {"<a", std::string(Ru<"Не завершено определение элемента">())},
        {"<a#/>", std::string(Ru<"Некорретный символ в имени элемента">())},
        {"<a/x>", expected(">", 1, 4)},
        {"<a>", expected("</a>", 1, 4)},
        {"<a>\n<b></c></a>", expected("b", 2, 6)},
        {"<abc></abd>", expected("c", 1, 10)},
        {"<ab></abc>", expected(">", 1, 9)},
        {"<?pi text", expected("?>", 1, 10)},
        {"<!-- x", expected("-->", 1, 7)},
        {"<a><![CDATA[x</a>", expected("]]>", 1, 18)},
        {"<!-x", expected("-", 1, 4)},
        {"<![CDAT", expected("A[", 1, 8)},
        {"<!DOCTYPO a>", expected("E", 1, 9)},
        {"text only, no element < here", at(nameStart, 1, 24)},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseError(c.input), c.message) << c.input;
}

// Both limits are inclusive and count over the whole document, not per element. With two
// attributes allowed, x on a plus y and z on b make three and fail, though neither element has
// more than two.
TEST(XmlParseTest, LimitsOnElementsAndAttributes) {
    struct Case {
        const char* text;
        XmlLimits limits;
        const char* message;  // null: parses
    };
    const Case cases[] = {
        {"<a><b/><c/></a>", {3, 0}, nullptr},
        {"<a><b/><c/><d/></a>", {3, 0}, "Слишком много элементов: больше 3"},
        {"<a x='1'><b y='2'/></a>", {9, 2}, nullptr},
        {"<a x='1'><b y='2' z='3'/></a>", {9, 2}, "Слишком много атрибутов: больше 2"},
    };
    for (const auto& c : cases) {
        XmlDocument doc;
        XmlLimits limits = c.limits;
        // In the table 0 means that the case sets no attribute limit of its own; 100 is far above
        // what those texts hold.
        if (limits.attributes == 0) limits.attributes = 100;
        const std::string failure = testing::FailureText([&] { doc.Parse(c.text, limits); });
        // A null message stands for success and is replaced by the text that reports no failure,
        // since a null pointer cannot be compared as text.
        EXPECT_EQ(failure, c.message ? c.message : "<no failure>") << c.text;
    }
}

TEST(XmlParseTest, ManyAttributesKeepTheFirstPlaceAndTheLastValue) {
    // Past the few that are looked through one by one, names go through an
    // index; a repeated name still keeps its first place and its last value.
    std::string text = "<a";
    // The loop goes through the names twice: n0 gets 0 and then 1000, n999 gets 999 and then 1999.
    // So 2000 written attributes come down to 1000, in the order of their first appearance.
    for (int i = 0; i < 2000; ++i) text += " n" + std::to_string(i % 1000) + "='" + std::to_string(i) + "'";
    text += "/>";
    XmlDocument doc;
    doc.Parse(text);
    const XmlNode& a = *doc.DocumentElement();
    std::vector<std::string_view> names;
    for (const XmlAttribute& attr : a.Attributes()) names.push_back(attr.Name());
    // An assertion that ends the test, because names[999] below would be out of range if fewer
    // names were kept.
    ASSERT_EQ(names.size(), 1000u);
    EXPECT_EQ(names[0], "n0");
    EXPECT_EQ(a.Attr("n0"), "1000");
    EXPECT_EQ(names[999], "n999");
    EXPECT_EQ(a.Attr("n999"), "1999");
}

TEST(XmlParseTest, TopLevelForms) {
    XmlDocument doc;
    // A declaration alone is accepted; the document then simply has no element.
    doc.Parse("<?xml version=\"1.0\" encoding=\"windows-1251\"?>");
    EXPECT_EQ(doc.DocumentElement(), nullptr);

    // Comments and loose text may stand before the root, and a second root is no error. The first
    // element is the document element.
    doc.Parse("<!--c--> lead <first/><second/>");
    ASSERT_NE(doc.DocumentElement(), nullptr);
    EXPECT_EQ(doc.DocumentElement()->Name(), "first");

    // An end tag with nothing open stops the parse without an error, and the rest is not read:
    // "<at all" could not pass as an element.
    doc.Parse("<only/></stray> anything <at all");
    EXPECT_EQ(doc.DocumentElement()->Name(), "only");
}

TEST(XmlParseTest, ReferencesAndWhitespace) {
    XmlDocument doc;
    // Named, decimal and hexadecimal references are resolved in attribute values as well as in
    // text.
    doc.Parse("<a x='&lt;&#65;&#x42;&apos;'>  &quot;t&quot;\r\n </a>");
    const XmlNode* a = doc.DocumentElement();
    EXPECT_EQ(a->Attr("x"), "<AB'");
    EXPECT_EQ(a->Text(), "  \"t\"\r\n ");  // a text run keeps its blanks and line breaks
    // A character number too large for one byte (300) becomes "?", while 0 is kept as a real NUL.
    // The expected string gives its length because it would otherwise end before the NUL.
    doc.Parse("<a>&#300;&#0;</a>");
    EXPECT_EQ(doc.DocumentElement()->Text(), std::string("?\0", 2));
    doc.Parse("<a> \r\n\t<b/> </a>");
    const auto children = doc.DocumentElement()->Children();
    EXPECT_EQ(std::distance(children.begin(), children.end()), 1);  // blank runs are dropped
}

// A skipped DOCTYPE leaves no node, so the text on both sides must form one run: "xy", where two
// separate nodes would read "x y". Blankness is judged piece by piece, so a blank piece vanishes
// even beside one that is kept.
TEST(XmlParseTest, TextAroundSkippedDoctypesMakesOneRun) {
    const std::pair<const char*, const char*> cases[] = {
        {"<a>x<!DOCTYPE d>y</a>", "xy"},
        {"<a>x&amp;<!DOCTYPE d SYSTEM 'q'>&lt;&#65;y<!DOCTYPE e>z</a>", "x&<Ayz"},
        {"<a>x<!DOCTYPE d> \r\n<!DOCTYPE e>y</a>", "xy"},  // a blank run between them is dropped
        {"<a> <!DOCTYPE d>y<!DOCTYPE e> </a>", "y"},
        {"<a>x<!DOCTYPE d><b>v</b><!DOCTYPE e>y</a>", "x v y"},
    };
    for (const auto& [input, text] : cases) {
        XmlDocument doc;
        doc.Parse(input);
        EXPECT_EQ(doc.DocumentElement()->Text(), text) << input;
    }
    // Thousands of pieces join into one text node.
    std::string many = "<a>";
    // Each digit is a piece of its own, cut off by a DOCTYPE without a name. The last ten pieces,
    // for i from 4990 to 4999, are the digits 0 to 9 read by the final check.
    for (int i = 0; i < 5000; ++i) many += std::to_string(i % 10) + "<!DOCTYPE>";
    XmlDocument doc;
    doc.Parse(many + "</a>");
    const auto children = doc.DocumentElement()->Children();
    ASSERT_EQ(std::distance(children.begin(), children.end()), 1);
    EXPECT_EQ((*children.begin())->NodeText().size(), 5000u);
    EXPECT_EQ((*children.begin())->NodeText().substr(4990), "0123456789");
}

TEST(XmlParseTest, CyrillicNamesAndValues) {
    XmlDocument doc;
    doc.Parse(Ru<"<Улица Имя=\"Ленина\">дом</Улица>">());
    const XmlNode* e = doc.DocumentElement();
    EXPECT_EQ(e->Name(), Ru<"Улица">());
    EXPECT_EQ(e->Attr(Ru<"Имя">()), Ru<"Ленина">());
    EXPECT_EQ(e->Text(), Ru<"дом">());
}

TEST(XmlParseTest, ElementText) {
    XmlDocument doc;
    // Text trims the ends of a CDATA section, whereas a plain text run keeps its blanks.
    doc.Parse("<a><![CDATA[  x  ]]></a>");
    EXPECT_EQ(doc.DocumentElement()->Text(), "x");
    // Text walks the subtree in document order and puts one blank between pieces. The empty c, the
    // comment and the processing instruction add nothing, not even a second blank.
    doc.Parse("<a>one<b>two<c/><d>three</d></b><!--no--><![CDATA[four]]><?p five?></a>");
    EXPECT_EQ(doc.DocumentElement()->Text(), "one two three four");
    EXPECT_EQ(doc.DocumentElement()->ChildText("b", "def"), "two three");
    EXPECT_EQ(doc.DocumentElement()->ChildText("none", "def"), "def");
}

TEST(XmlParseTest, LookupsCompareNamesExactly) {
    XmlDocument doc;
    // Case matters in all three places: "l" is not "L", "ID" is not "id" and "a" is not "A". So
    // the second L found is the one with id 3, and id 2 belongs to no L.
    doc.Parse("<r><L id='1'/><l id='2'/><L id='3'/><L ID='4'/><L id='a'/></r>");
    const XmlNode* r = doc.DocumentElement();
    auto ls = r->ChildElements("L");
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[1]->Attr("id"), "3");
    r->FirstChild("L")->SetAttr("id", "changed");
    EXPECT_EQ(ls.size(), 4u);  // a snapshot
    EXPECT_EQ(r->ChildByAttr("L", "id", "3"), ls[1]);
    EXPECT_EQ(r->ChildByAttr("L", "id", "A"), nullptr);
    EXPECT_EQ(r->ChildByAttr("L", "id", "2"), nullptr);
    EXPECT_EQ(r->FirstChild("x"), nullptr);
}

TEST(XmlParseTest, TypedAttributeReads) {
    XmlDocument doc;
    // A comma and a point both serve as the decimal mark. A boolean may be a word or a number, and
    // a nonzero number such as 2 is true.
    doc.Parse("<a c='1,5' p='1.5' e='1.5E3' t='TRUE' one='1' two='2' z='0' f='false' y='yes' i='-42' bad='x1'/>");
    const XmlNode* a = doc.DocumentElement();
    EXPECT_EQ(a->NumAttr("c"), 1.5);
    EXPECT_EQ(a->NumAttr("p"), 1.5);
    EXPECT_EQ(a->NumAttr("e"), 1500);
    EXPECT_EQ(a->NumAttr("missing", 7.25), 7.25);
    for (const char* name : {"t", "one", "two"}) EXPECT_TRUE(a->BoolAttr(name, false)) << name;
    for (const char* name : {"z", "f"}) EXPECT_FALSE(a->BoolAttr(name, true)) << name;
    // The default stands in for a missing attribute, not for an unreadable one: "yes" throws
    // although false is offered.
    EXPECT_THROW(a->BoolAttr("y", false), Error);
    EXPECT_EQ(a->IntAttr("i", 0), -42);
    EXPECT_EQ(a->IntAttr("missing", 9), 9);
    try {
        a->NumAttr("bad");
        // FAIL leaves the test by returning, not by throwing, so the handler below cannot swallow
        // it.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "'x1' is not a valid floating point value");
    }
    try {
        a->Attr("missing");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), Format(Ru<"Не задан атрибут \"%s\"">(), "missing"));
    }
    EXPECT_THROW(a->NumAttr("missing"), Error);
    EXPECT_EQ(a->Attr("missing", "dflt"), "dflt");
}

TEST(XmlParseTest, CopiesKeepEverythingAndOutliveTheirSource) {
    XmlDocument target = XmlDocument::New("r");
    XmlNode& root = *target.DocumentElement();
    std::string expected;
    {
        // The source lives only in this block, so the checks after it would go wrong if a copy
        // still pointed into its memory.
        XmlDocument source;
        source.Parse("<a x='1' y='&amp;2'>t&lt;<!--c--><![CDATA[d]]><b><c z='3'/>u</b><e/></a>");
        // A value held as bytes, not as parsed text, which the copy must carry too. Bytes 1, 2, 3
        // split into six-bit groups 0, 16, 8 and 3, which Base64 writes as "AQID".
        source.DocumentElement()->FirstChild("e")->SetValue(XmlBytes{1, 2, 3});
        expected = source.DocumentElement()->Serialise();
        XmlNode& copy = root.AppendCopy(*source.DocumentElement());
        EXPECT_EQ(copy.Parent(), &root);
        EXPECT_EQ(copy.FirstChild("b")->Parent(), &copy);
        // A copy within one document, of a node holding the copy's place.
        root.AppendCopy(*copy.FirstChild("b"));
    }
    XmlNode& b = *root.FirstChild("b");
    // The end tag of b takes a line of its own because b holds an element; the text "u" follows
    // that element without a break.
    EXPECT_EQ(b.Serialise(), "\r\n<b>\r\n\t<c z=\"3\"/>u\r\n</b>");
    // Into itself: the copy holds what was there before it.
    b.AppendCopy(b);
    EXPECT_EQ(b.Serialise(), "\r\n<b>\r\n\t<c z=\"3\"/>u\r\n\t<b>\r\n\t\t<c z=\"3\"/>u\r\n\t</b>\r\n</b>");
    // The source is gone; the copies hold texts of their own.
    EXPECT_EQ(root.FirstChild("a")->Serialise(), expected);
    EXPECT_EQ(root.FirstChild("a")->FirstChild("e")->Text(), "AQID");
}

// Runs fn in a thread whose stack is too small for a walk that recurses once
// per level of the documents below.
void OnSmallStack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // std::thread has no setting for the stack size, hence pthread attributes. For a million
    // levels 256 KiB leaves about a quarter of a byte per level.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // The thread start takes a plain void pointer, so constness is cast away. It points to fn
    // itself, which stays alive because the thread is joined before this function returns.
    auto* arg = const_cast<std::function<void()>*>(&fn);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      (*static_cast<std::function<void()>*>(p))();
                      return nullptr;
                  },
                  arg),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Builds depth nested elements around one "x". A level takes 3 characters to open and 4 to close,
// so depth 2 gives 2 * 7 + 1 = 15: "<a><a>x</a></a>".
std::string Nested(int depth) {
    std::string text;
    text.reserve(static_cast<std::size_t>(depth) * 7 + 1);
    for (int i = 0; i < depth; ++i) text += "<a>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

TEST(XmlParseTest, MillionLevelsParseCopyAndDestroyWithoutRecursion) {
    const std::string text = Nested(1'000'000);
    OnSmallStack([&text] {
        // The document is local to the thread's function, so its destruction, with the copy, also
        // runs on the small stack.
        XmlDocument doc;
        doc.Parse(text);
        // The copy goes beside its source at the top level, and the document element is still the
        // first of the two.
        XmlNode& copy = doc.Top().AppendCopy(*doc.DocumentElement());
        EXPECT_EQ(copy.Text(), "x");
        EXPECT_EQ(doc.DocumentElement()->FirstChild("a")->FirstChild("a")->Text(), "x");
    });
}

TEST(XmlParseTest, DeepDocumentsAreWrittenWithoutRecursion) {
    // Written depth costs one TAB per level on every line, so the written
    // size grows with the square of the depth: ten thousand levels are 100 MB.
    constexpr int kDepth = 10'000;
    XmlDocument doc;
    // Parsed on the normal stack; here only the writing is put to the small one.
    doc.Parse(Nested(kDepth));
    OnSmallStack([&doc] {
        const std::string written = doc.Serialise();
        // Levels run from 0 to 9999. Start tags give 0 + ... + 9999 TABs and end tags, without the
        // innermost, 0 + ... + 9998, together 9999 * 9999.
        std::size_t tabs = 0;
        for (char c : written) tabs += c == '\t';
        // d TABs before each start tag and end tag at level d, but the innermost end tag follows its text.
        EXPECT_EQ(tabs, static_cast<std::size_t>(kDepth - 1) * (kDepth - 1));
        EXPECT_EQ(written.substr(written.size() - 6), "\r\n</a>");
    });
}

TEST(XmlParseTest, LoadFileNamesTheFileInFailures) {
    const testing::TempDir temp;
    const std::filesystem::path& dir = temp.Path();
    const std::string good = (dir / "good.xml").string(), bad = (dir / "bad.xml").string();
    // Each stream is a temporary that closes at the end of its statement, so the text is in the
    // file before LoadFile reads it.
    std::ofstream(good) << "<Config><Database Name='A'/></Config>";
    std::ofstream(bad) << "<Config>";
    XmlDocument doc;
    doc.LoadFile(good);
    EXPECT_EQ(doc.DocumentElement()->FirstChild("Database")->Attr("Name"), "A");
    // The path is added behind the parser's own message, which keeps its line and position.
    // "<Config>" has 8 characters, so its end tag is missed at position 9.
    const std::string suffix = Format(Ru<" (файл: \"%s\")">(), bad);
    try {
        doc.LoadFile(bad);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), "</Config>", 1, 9) + suffix);
    }
    // A missing file, and a folder where the file should be, cannot be opened.
    std::filesystem::create_directories(dir / "folder.xml");
    for (const auto& [name, reason] :
         {std::pair{"missing.xml", "No such file or directory"}, std::pair{"folder.xml", "Is a directory"}}) {
        const std::string path = (dir / name).string();
        EXPECT_EQ(
            testing::FailureMessage([&] { doc.LoadFile(path); }),
            Format("Cannot open file \"%s\". %s", path, std::string(reason)) + Format(Ru<" (файл: \"%s\")">(), path));
    }
}

}  // namespace
}  // namespace orvex
