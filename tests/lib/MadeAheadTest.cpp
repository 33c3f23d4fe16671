#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "FailureText.h"
#include "core/MadeAhead.h"

namespace orvex {
namespace {

// Results come in order, and a result handed out is not made over while the
// taker still reads it, though its slot is reused soon after.
TEST(MadeAheadTest, ResultsComeInOrderAndStayWhileTaken) {
    constexpr std::size_t kCount = 200, kAhead = 2;
    std::atomic<std::size_t> taken{0};
    TMadeAhead<std::string> made(kCount, kAhead, "test-maker", [&](std::size_t k, std::string& result) {
        EXPECT_LT(k, taken.load() + kAhead) << "made too far ahead";
        result.assign(100, static_cast<char>('a' + k % 26));
        return true;
    });
    for (std::size_t k = 0; k < kCount; ++k) {
        const std::string& result = made.Next();
        taken = k + 1;
        if (k % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the maker waits meanwhile
        ASSERT_EQ(result, std::string(100, static_cast<char>('a' + k % 26))) << k;
    }
    EXPECT_EQ(testing::FailureText([&] { made.Next(); }), "No result left to take");
}

TEST(MadeAheadTest, AFailureComesAfterTheResultsBeforeIt) {
    TMadeAhead<int> made(10, 4, "test-maker", [](std::size_t k, int& result) {
        if (k == 5) throw std::runtime_error("out of memory");
        result = static_cast<int>(k);
        return true;
    });
    for (int k = 0; k < 5; ++k) EXPECT_EQ(made.Next(), k);
    EXPECT_EQ(testing::FailureText([&] { made.Next(); }), "out of memory");
}

// A maker that has no more ends the results early.
TEST(MadeAheadTest, AMakerMayEndEarly) {
    TMadeAhead<int> made(100, 3, "test-maker", [](std::size_t k, int& result) {
        result = static_cast<int>(k);
        return k < 7;
    });
    for (int k = 0; k < 7; ++k) EXPECT_EQ(made.Next(), k);
    EXPECT_EQ(made.TryNext(), nullptr);
    EXPECT_EQ(made.TryNext(), nullptr);
    EXPECT_EQ(testing::FailureText([&] { made.Next(); }), "No result left to take");
}

// A taker that stops early, while the maker waits for room, is not kept waiting.
TEST(MadeAheadTest, ATakerMayStopEarly) {
    for (int i = 0; i < 3; ++i) {
        TMadeAhead<int> made(1000, 2, "test-maker", [](std::size_t k, int& result) {
            result = static_cast<int>(k);
            return true;
        });
        EXPECT_EQ(made.Next(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
}  // namespace orvex
