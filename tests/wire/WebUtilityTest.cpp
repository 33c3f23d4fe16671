#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "ScriptedLines.h"
#include "core/ExceptionUtils.h"
#include "core/Limits.h"
#include "server/wire/WebUtility.h"

namespace orvex {
namespace {

using testing::RecordingWriter;
using testing::ScriptedReader;

TEST(WebUtilityTest, EncodeEscapesPercentAndControlBytesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%b\r\nc", "a%25b%0D%0Ac"},     {"\t", "%09"}, {std::string("\0\x1F\x7F\x80\xFF", 5), "%00%1F\x7F\x80\xFF"},
        {"plain <xml/>", "plain <xml/>"}, {"", ""},
    };
    for (const auto& [plain, escaped] : cases) {
        EXPECT_EQ(TUtility::EncodeText(plain), escaped);
        EXPECT_EQ(TUtility::DecodeText(escaped), plain);
    }
}

TEST(WebUtilityTest, DecodeAcceptsEitherCaseAndATrailingSingleDigit) {
    EXPECT_EQ(TUtility::DecodeText("%3c%3C"), "<<");
    EXPECT_EQ(TUtility::DecodeText("x%4"), "x\x04");
    for (const char* bad : {"x%", "%G0", "%4G", "a%%"}) EXPECT_THROW(TUtility::DecodeText(bad), Error) << bad;
}

TEST(WebUtilityTest, ReadRequestJoinsLinesUpToTheEmptyOne) {
    ScriptedReader reader({"<GetDb", "Names/>", "", "next"});
    EXPECT_EQ(TUtility::ReadRequest(reader), "<GetDbNames/>");
    ScriptedReader empty({""});
    EXPECT_EQ(TUtility::ReadRequest(empty), "");
    ScriptedReader unfinished({"QUIT"});
    EXPECT_THROW(TUtility::ReadRequest(unfinished), Error);  // the empty line never came
    ScriptedReader badEscape({"abc%", ""});
    EXPECT_THROW(TUtility::ReadRequest(badEscape), Error);
}

TEST(WebUtilityTest, ReadRequestTakesUpToTheLimitAndNoMore) {
    // A request of exactly the limit is read; one byte more drops the client.
    const std::size_t limit = Limits().requestBytes;
    for (const std::size_t size : {limit, limit + 1}) {
        std::deque<std::string> lines;
        for (std::size_t left = size; left > 0;) {
            const std::size_t n = std::min(left, TUtility::kMaxLineLength);
            lines.emplace_back(n, 'x');
            left -= n;
        }
        lines.push_back("");
        ScriptedReader reader(std::move(lines));
        if (size == limit)
            EXPECT_EQ(TUtility::ReadRequest(reader).size(), limit);
        else
            EXPECT_THROW(TUtility::ReadRequest(reader), Error);
        // Whatever happened, the request's bytes are no longer pending.
        EXPECT_EQ(TUtility::PendingBytes(), 0u);
    }
}

TEST(WebUtilityTest, ARequestsBytesPastItsFreeShareCountUntilTheShareEnds) {
    constexpr std::size_t kFree = TPendingShare::kFreeBytes;
    {
        // Lines of 10000 bytes (10002 with CR LF): the first 16384 bytes of
        // the request are free, the rest count, and stay counted after the read.
        TPendingShare share;
        ScriptedReader reader({std::string(10000, 'a'), std::string(10000, 'b'), std::string(10000, 'c'), ""});
        EXPECT_EQ(TUtility::ReadRequest(reader, share).size(), 30000u);
        EXPECT_EQ(TUtility::PendingBytes(), 3 * 10002 - kFree);
    }
    EXPECT_EQ(TUtility::PendingBytes(), 0u);
    // The budget itself: a share that would pass it takes nothing.
    const std::size_t budget = Limits().pendingBytes;
    TPendingShare whole, more;
    EXPECT_TRUE(whole.Take(kFree + budget));
    EXPECT_EQ(TUtility::PendingBytes(), budget);
    EXPECT_TRUE(more.Take(kFree));  // a small request is still read
    EXPECT_FALSE(more.Take(1));
    EXPECT_EQ(TUtility::PendingBytes(), budget);
}

TEST(WebUtilityTest, WriteResponseCutsLinesOfAThousandBytes) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> lines;
    };
    const Case cases[] = {{0, {0}}, {1000, {1000, 0}}, {1001, {1000, 1, 0}}, {2500, {1000, 1000, 500, 0}}};
    for (const auto& c : cases) {
        RecordingWriter writer;
        TUtility::WriteResponse(writer, std::string(c.length, 'r'));
        std::vector<std::size_t> sizes;
        for (const auto& line : writer.lines) sizes.push_back(line.size());
        EXPECT_EQ(sizes, c.lines) << c.length;
        EXPECT_EQ(writer.flushes, 1);
    }
    RecordingWriter writer;
    TUtility::WriteResponse(writer, std::string(999, 'r') + "%");  // escaping makes it 1002 bytes
    ASSERT_EQ(writer.lines.size(), 3u);
    EXPECT_EQ(writer.lines[0], std::string(999, 'r') + "%");
    EXPECT_EQ(writer.lines[1], "25");
}

TEST(WebUtilityTest, WriteResponseEqualsEscapingThenCutting) {
    // Random replies mixing long plain runs with bytes that need escaping, so
    // escapes fall on every side of a line boundary.
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        std::string reply;
        const int pieces = static_cast<int>(rng() % 20);
        for (int p = 0; p < pieces; ++p) {
            if (rng() % 3 == 0)
                reply += static_cast<char>(rng() % 2 ? '%' : rng() % 32);
            else
                reply += std::string(rng() % 2500, static_cast<char>('a' + rng() % 26));
        }
        const std::string escaped = TUtility::EncodeText(reply);
        std::vector<std::string> expected;
        for (std::size_t p = 0; p < escaped.size(); p += 1000) expected.push_back(escaped.substr(p, 1000));
        expected.emplace_back();
        RecordingWriter writer;
        TUtility::WriteResponse(writer, reply);
        ASSERT_EQ(writer.lines, expected) << "round " << round;
        EXPECT_EQ(TUtility::DecodeText(escaped), reply);
    }
}

}  // namespace
}  // namespace orvex
