// Where documents keep their nodes: each in chunks of its own, whose nodes
// never move, taken as the document grows and freed with it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Xml.h"

namespace orvex {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// `count` elements <e i="n">text n</e> under <r>.
std::string Elements(int count, std::string_view text) {
    std::string out = "<r>";
    for (int i = 0; i < count; ++i)
        out += "<e i=\"" + std::to_string(i) + "\">" + std::string(text) + std::to_string(i) + "</e>";
    return out + "</r>";
}

TEST(XmlArenaTest, NodesStayInPlaceWhileTheDocumentGrows) {
    XmlDocument doc = XmlDocument::New("r");
    XmlNode& root = *doc.DocumentElement();
    XmlNode& first = root.AppendElement("first");
    first.SetAttr("a", "1");
    // Far past the pages an arena starts with.
    for (int i = 0; i < 200'000; ++i) root.AppendElement("e").SetAttr("i", i);
    first.SetAttr("b", "2");
    first.SetText("still here");
    EXPECT_EQ(root.FirstChild("first"), &first);
    EXPECT_EQ(first.Serialise(), "\r\n<first a=\"1\" b=\"2\">still here</first>");
    EXPECT_EQ(root.ChildElements("e").back()->Attr("i"), "199999");
    EXPECT_GT(doc.ArenaBytes(), std::size_t{200'000} * 36);
}

TEST(XmlArenaTest, ATextFromTheDocumentItselfParsesIntoIt) {
    XmlDocument doc;
    doc.Parse("<t>&lt;c y=&quot;2&quot;&gt;z&lt;/c&gt;<x/></t>");
    const std::string_view inside = (*doc.DocumentElement()->Children().begin())->NodeText();
    ASSERT_EQ(inside, "<c y=\"2\">z</c>");
    doc.Parse(inside);
    EXPECT_EQ(doc.Serialise(), "\r\n<c y=\"2\">z</c>");
}

// Documents larger than what an ended document's arena keeps ready, then
// small ones, again and again: each reads what it was given, never what an
// earlier one left in the memory it now has.
TEST(XmlArenaTest, LaterDocumentsReadOnlyTheirOwnText) {
    for (int round = 0; round < 3; ++round) {
        const std::string big = Elements(400'000, round % 2 == 0 ? "big text of round " : "other words, ");
        {
            XmlDocument doc;
            doc.Parse(big);
            EXPECT_GT(doc.ArenaBytes(), std::size_t{16} << 20);
            EXPECT_EQ(doc.DocumentElement()->ChildElements("e")[399'999]->Attr("i"), "399999");
        }
        for (int i = 0; i < 8; ++i) {
            XmlDocument small;
            small.Parse(Elements(3, "x"));
            EXPECT_EQ(small.Serialise(),
                      "\r\n<r>\r\n\t<e i=\"0\">x0</e>\r\n\t<e i=\"1\">x1</e>\r\n\t<e i=\"2\">x2</e>\r\n</r>");
        }
        XmlDocument doc;
        doc.Parse(big);
        EXPECT_EQ(doc.DocumentElement()->ChildElements("e")[123'456]->Text(),
                  (round % 2 == 0 ? "big text of round " : "other words, ") + std::string("123456"));
    }
}

// A document takes chunks as it grows: an empty one a few kilobytes, each
// node at most 64 bytes of its chunks, and its byte arrays stay apart.
TEST(XmlArenaTest, ADocumentTakesMemoryAsItGrows) {
    static_assert(sizeof(XmlNode) <= 64);
    const std::size_t empty = XmlDocument().ArenaBytes();
    EXPECT_GT(empty, 0u);
    EXPECT_LE(empty, std::size_t{16} << 10);
    XmlDocument doc = XmlDocument::New("r");
    XmlNode& root = *doc.DocumentElement();
    for (int i = 0; i < 100'000; ++i) root.AppendElement("e");
    EXPECT_GE(doc.ArenaBytes(), std::size_t{100'000} * sizeof(XmlNode));
    EXPECT_LE(doc.ArenaBytes(), std::size_t{100'000} * (64 + 1) + (std::size_t{64} << 10));  // a node and its name
    const std::size_t before = doc.ArenaBytes();
    root.FirstChild("e")->SetValue(XmlBytes(std::size_t{1} << 20, 7));
    EXPECT_LT(doc.ArenaBytes() - before, std::size_t{1} << 10);
    EXPECT_EQ(root.FirstChild("e")->Text().substr(0, 8), "BwcHBwcH");
}

// Many large documents live at once in a process whose address space is
// bounded to what they use and a little more: a document reserves nothing
// ahead. (In a child process, so that the bound stays there.)
TEST(XmlArenaTest, DocumentsNeedNoAddressSpaceBeyondTheirMemory) {
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory takes terabytes of address space";
    const std::string text = Elements(20'000, "text ");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = rlim_t{1} << 30;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        try {
            std::vector<XmlDocument> docs(64);
            for (XmlDocument& doc : docs) doc.Parse(text);
            for (XmlDocument& doc : docs)
                if (doc.DocumentElement()->ChildElements("e").size() != 20'000) _exit(3);
        } catch (...) {
            _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit, 3: wrong content, 4: a document failed";
}

// What a parse keeps grows with its text and no faster, whatever the text
// repeats: four times the pieces take at most about four times the memory.
TEST(XmlArenaTest, AParseTakesMemoryInProportionToItsText) {
    struct Case {
        const char* head;
        const char* piece;
        const char* tail;
    };
    const Case cases[] = {
        {"<a>", "t<!DOCTYPE d>", "</a>"},  // one text run around every DOCTYPE
        {"<a>", "t<!DOCTYPE d> ", "</a>"},   {"<a>", "<!--c-->", "</a>"},
        {"<a>", "<![CDATA[x]]>", "</a>"},    {"<a>", "<?p x?>", "</a>"},
        {"<a>", "&amp;&#65;&#x42;", "</a>"}, {"<a v='", "&amp;&#65;&#x42;", "'/>"},
        {"<a>", "<b x='1'/>", "</a>"},       {"", "<b>", ""},  // nested, never closed: fails
    };
    auto bytesFor = [](const Case& c, int pieces) {
        std::string text = c.head;
        for (int i = 0; i < pieces; ++i) text += c.piece;
        text += c.tail;
        XmlDocument doc;
        try {
            doc.Parse(text);
        } catch (const std::exception&) {
            return std::pair{doc.ArenaBytes(), false};
        }
        return std::pair{doc.ArenaBytes(), true};
    };
    const std::size_t empty = XmlDocument().ArenaBytes();
    for (const auto& c : cases) {
        constexpr int kPieces = 4000;
        const auto [small, parsed] = bytesFor(c, kPieces);
        const auto [large, parsedToo] = bytesFor(c, 4 * kPieces);
        EXPECT_EQ(parsed, parsedToo) << c.piece;
        if (!parsed) {
            // A failed parse keeps nothing of what it read.
            EXPECT_EQ(small, empty) << c.piece;
            EXPECT_EQ(large, empty) << c.piece;
            continue;
        }
        EXPECT_GT(large, small) << c.piece;
        EXPECT_LT(large, 5 * small) << c.piece << ": " << small << " then " << large << " bytes";
    }
}

// Threads make and end documents side by side, and hand them to each other.
TEST(XmlArenaTest, DocumentsMadeAndEndedOnManyThreads) {
    constexpr int kThreads = 4, kDocuments = 500;
    std::vector<std::vector<XmlDocument>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &made] {
            for (int i = 0; i < kDocuments; ++i) {
                XmlDocument doc;
                doc.Parse(Elements(1 + i % 7, std::to_string(t)));
                if (i % 2 == 0) made[static_cast<std::size_t>(t)].push_back(std::move(doc));
            }
        });
    for (auto& thread : threads) thread.join();
    threads.clear();
    // Each thread checks and ends the documents another made.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &made] {
            auto& docs = made[static_cast<std::size_t>((t + 1) % kThreads)];
            const std::string who = std::to_string((t + 1) % kThreads);
            for (std::size_t i = 0; i < docs.size(); ++i) {
                const auto elements = docs[i].DocumentElement()->ChildElements("e");
                ASSERT_EQ(elements.size(), 1 + (2 * i) % 7);
                EXPECT_EQ(elements.back()->Text(), who + std::to_string(elements.size() - 1));
            }
            docs.clear();
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace orvex
