// TThread: the body runs on a thread of its own with the stack size asked
// for, and joining waits for it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <utility>

#include "core/Thread.h"

namespace orvex {
namespace {

// The stack size of the calling thread, as the system reports it.
std::size_t OwnStackBytes() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
}

TEST(ThreadTest, StackHasTheSizeAskedFor) {
    const std::size_t minimum = PTHREAD_STACK_MIN;
    struct Case {
        std::size_t asked, least;
    };
    for (const Case c : {Case{0, minimum}, Case{1, minimum}, Case{64 * 1024, 64 * 1024}, Case{256 * 1024, 256 * 1024},
                         Case{1024 * 1024, 1024 * 1024}}) {
        std::size_t seen = 0;
        pthread_t self{};
        TThread thread(c.asked, [&] {
            seen = OwnStackBytes();
            self = pthread_self();
        });
        EXPECT_TRUE(thread.Joinable());
        thread.Join();
        EXPECT_FALSE(thread.Joinable());
        EXPECT_FALSE(pthread_equal(self, pthread_self())) << "asked " << c.asked;
        // At least what was asked, rounded up to whole pages at most.
        EXPECT_GE(seen, c.least) << "asked " << c.asked;
        EXPECT_LT(seen, c.least + 64 * 1024) << "asked " << c.asked;
    }
}

TEST(ThreadTest, JoinWaitsForTheBodyAndAMoveCarriesTheThread) {
    std::atomic<int> runs{0};
    TThread first(64 * 1024, [&] { ++runs; });
    TThread second(std::move(first));
    EXPECT_FALSE(first.Joinable());
    ASSERT_TRUE(second.Joinable());
    TThread third;
    EXPECT_FALSE(third.Joinable());
    third = std::move(second);
    EXPECT_FALSE(second.Joinable());
    third.Join();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace orvex
