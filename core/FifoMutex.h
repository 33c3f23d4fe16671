// A mutex that admits its waiters in the order they came.
//
// std::mutex promises no order: under a steady queue of connection threads
// a request that came late may go first again and again, so the wait of
// each request says little about how long the queue is, and the slowest
// waits grow far beyond the average. TFifoMutex hands itself over to the
// longest waiter on unlock, waking that one thread alone. Meets the
// Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace orvex {

class TFifoMutex {
public:
    TFifoMutex() = default;
    TFifoMutex(const TFifoMutex&) = delete;
    TFifoMutex& operator=(const TFifoMutex&) = delete;

    void lock() {
        std::unique_lock guard(state_);
        if (!held_) {
            held_ = true;
            return;
        }
        Waiter self;
        waiters_.push_back(&self);
        self.turn.wait(guard, [&self] { return self.admitted; });
    }

    bool try_lock() {
        std::lock_guard guard(state_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    // Passes the mutex to the longest waiter, which then holds it; free
    // when none waits.
    void unlock() {
        std::lock_guard guard(state_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->admitted = true;
        next->turn.notify_one();
    }

    // How many threads wait in lock().
    std::size_t Waiting() {
        std::lock_guard guard(state_);
        return waiters_.size();
    }

private:
    struct Waiter {
        std::condition_variable turn;
        bool admitted = false;
    };
    std::mutex state_;
    bool held_ = false;              // by a thread, or handed to the front waiter
    std::deque<Waiter*> waiters_;    // on their own stacks, oldest first
};

}  // namespace orvex
