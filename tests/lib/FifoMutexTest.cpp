// TFifoMutex: waiters are admitted in the order they came, one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/FifoMutex.h"

namespace orvex {
namespace {

// Waits, at most 10 s, until `count` threads wait for the mutex.
bool WaitForWaiters(TFifoMutex& mutex, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mutex.Waiting() < count)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

TEST(FifoMutexTest, WaitersGoInTheOrderTheyCame) {
    constexpr int kThreads = 16;
    TFifoMutex mutex;
    std::vector<int> order;  // written under the mutex
    std::vector<std::thread> threads;
    mutex.lock();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::lock_guard guard(mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(WaitForWaiters(mutex, static_cast<std::size_t>(i) + 1)) << "thread " << i << " never waited";
    }
    mutex.unlock();
    for (std::thread& thread : threads) thread.join();
    std::vector<int> expected;
    for (int i = 0; i < kThreads; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.try_lock()) << "the last one out left the mutex held";
    mutex.unlock();
}

// The thread that lets go and asks again at once goes behind the one that
// was waiting, where an ordinary mutex lets it straight back in.
TEST(FifoMutexTest, TheOneLettingGoCannotJumpTheQueue) {
    TFifoMutex mutex;
    std::vector<std::string> order;  // written under the mutex
    mutex.lock();
    std::thread waiter([&] {
        std::lock_guard guard(mutex);
        order.push_back("waiter");
    });
    ASSERT_TRUE(WaitForWaiters(mutex, 1));
    mutex.unlock();
    mutex.lock();
    order.push_back("again");
    mutex.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "again"}));
}

TEST(FifoMutexTest, OneHolderAtATimeUnderContention) {
    TFifoMutex mutex;
    int inside = 0, most = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard guard(mutex);
                most = std::max(most, ++inside);
                ++total;
                --inside;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 8 * 2000);
    EXPECT_EQ(mutex.Waiting(), 0u);
}

}  // namespace
}  // namespace orvex
