/*
 * Checks the text helpers: formatting, the custom error's message, the string builder, the string
 * array and the spelling of integers. The tests share no state; each builds its own objects and
 * compares exact results. Many expected values pin down edge cases, such as empty texts, positions
 * out of range and the capacity after each growth.
 */
#include <gtest/gtest.h>

#include "core/ArrayUtils.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "core/XStrUtils.h"

namespace orvex {
namespace {

TEST(FormatTest, FillsSpecifiersInOrder) {
    EXPECT_EQ(Format("%s (request: %s).", "boom", "<x/>"), "boom (request: <x/>).");
    EXPECT_EQ(Format("line %d, pos %d, 100%%", 3, -7), "line 3, pos -7, 100%");
    // A specifier with no argument left stays in the text as it is.
    EXPECT_EQ(Format("%s and %s", "one"), "one and %s");
}

TEST(RaiseCustomErrorTest, MessageNamesTheClassAndAppendsTheSuffix) {
    try {
        RaiseCustomError("T");
        FAIL();
    } catch (const ECustom& e) {
        EXPECT_EQ(std::string(e.what()), "\n\r[ECustom]T");
    }
    try {
        // The suffix follows the text directly; the space in the result comes from the suffix
        // itself.
        RaiseCustomError("T", " S");
        FAIL();
    } catch (const ECustom& e) {
        EXPECT_EQ(std::string(e.what()), "\n\r[ECustom]T S");
    }
}

// The capacity is the needed length plus a step that depends on it: 3 + 4 = 7, 10 + 16 = 26, and
// 70 + 70 / 4 = 87, the quarter rounded down.
TEST(StringBuilderTest, GrowsByTheDocumentedSteps) {
    TStringBuilder b;
    b.Append("0123456789");
    EXPECT_EQ(b.Length(), 10u);
    EXPECT_EQ(b.Capacity(), 26u);
    b.Append(std::string(60, 'x'));
    EXPECT_EQ(b.Length(), 70u);
    EXPECT_EQ(b.Capacity(), 87u);
    TStringBuilder small;
    small.Append("abc");
    EXPECT_EQ(small.Capacity(), 7u);
}

TEST(StringBuilderTest, InsertClampsThePosition) {
    TStringBuilder b;
    b.Append("bc");
    b.Insert(0, "a");
    // Positions count from 1, and those outside the text move to its nearer end: 0 puts "a" first,
    // 100 puts "d" last. Position 3 is then before the third character, which turns "abcd" into
    // "ab-cd".
    b.Insert(100, "d");
    b.Insert(3, "-");
    EXPECT_EQ(b.ToText(), "ab-cd");
    b.Insert(2, "");
    EXPECT_EQ(b.ToText(), "ab-cd");
    b.Clear();
    EXPECT_EQ(b.ToText(), "");
    // Clearing gives up the storage as well as the text.
    EXPECT_EQ(b.Capacity(), 0u);
}

TEST(StrArrayTest, SplitKeepsEmptyPieces) {
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    };
    // A text with n separators gives n + 1 pieces, empty ones included, so "," gives two. An empty
    // text is the exception and gives none. An empty separator splits nothing.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",", ",", {"", ""}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"abc", "", {"abc"}},
        {"t.x;y", ";", {"t.x", "y"}},
        {"a::b", "::", {"a", "b"}},
    };
    for (const auto& c : cases) {
        TStrArray a;
        a.Split(c.text, c.separator);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < a.Count(); ++i) got.push_back(a.Get(i));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
}

TEST(StrArrayTest, JoinRangeTakesTheOverlapAndFormats) {
    TStrArray a;
    a.Split("a,b,c", ",");
    EXPECT_EQ(a.JoinRange(1, 5, ","), "b,c");
    // Bounds outside the array are cut to it: a start of -3 begins at the first piece. A start of
    // 3, just past the last piece, gives an empty text.
    EXPECT_EQ(a.JoinRange(-3, 2, "+"), "a+b");
    EXPECT_EQ(a.JoinRange(3, 1, ","), "");
    EXPECT_EQ(a.JoinRange(0, 0, ","), "");
    TStrArray two;
    two.Split("a,b", ",");
    // The format is applied to each piece before the separator goes in between.
    EXPECT_EQ(two.Join(",", "t.[%s]"), "t.[a],t.[b]");
    EXPECT_EQ(TStrArray().Join(","), "");
}

TEST(StrArrayTest, AddDoublesTheCapacity) {
    TStrArray a;
    // From a capacity of 0 the first Add makes room for 2, and the third, finding both taken, for
    // 4. Add returns the index of the new item.
    a.Init(0);
    EXPECT_EQ(a.Add("x"), 0u);
    EXPECT_EQ(a.Capacity(), 2u);
    a.Add("y");
    a.Add("z");
    EXPECT_EQ(a.Capacity(), 4u);
    EXPECT_EQ(a.Count(), 3u);
}

// An integer has one canonical spelling, the one std::to_string writes.
TEST(StrUtilsTest, IntegerSpellingsAndTheCanonicalOne) {
    struct Case {
        const char* text;
        bool spelling, canonical;
    };
    // A spelling is an optional sign and then digits alone, with no spaces around them. The
    // canonical one also has no plus, no leading zeros and no minus before zero, so "-0" and "053"
    // are spellings only.
    const Case cases[] = {
        {"0", true, true},     {"53", true, true},   {"-53", true, true},    {"9223372036854775807", true, true},
        {"053", true, false},  {"00", true, false},  {"+53", true, false},   {"-0", true, false},
        {"-053", true, false}, {"", false, false},   {"-", false, false},    {" 53", false, false},
        {"53 ", false, false}, {"5a", false, false}, {"0x35", false, false}, {"5.0", false, false},
        {"--5", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIntegerSpelling(c.text), c.spelling) << '"' << c.text << '"';
        EXPECT_EQ(IsCanonicalInteger(c.text), c.canonical) << '"' << c.text << '"';
    }
    for (const long long n : {0LL, 7LL, -7LL, 1234567890123LL}) EXPECT_TRUE(IsCanonicalInteger(std::to_string(n)));
}

}  // namespace
}  // namespace orvex
