// Results made in order on a thread of their own, a bounded number ahead of
// the thread that takes them, so that making and taking run on two
// processors at once.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvex {

// Makes results 0, 1, ... with make(k, result) on a new thread named `name`,
// into `ahead` slots that are reused: a result keeps the room of the one made
// in its slot before. Making ends after `count` results, or when make answers
// false (that result is none). The maker must not touch what the taker
// changes meanwhile. Destroying the object stops the thread after the result
// at hand and waits for it; what make holds is destroyed after that, on the
// destroying thread. For one taking thread.
template <class T>
class TMadeAhead {
public:
    using Make = std::function<bool(std::size_t k, T& result)>;

    TMadeAhead(std::size_t count, std::size_t ahead, const char* name, Make make)
        : count_(count), slots_(ahead), make_(std::move(make)), thread_([this, name] { Run(name); }) {}

    ~TMadeAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    TMadeAhead(const TMadeAhead&) = delete;
    TMadeAhead& operator=(const TMadeAhead&) = delete;

    // The next result, in order, or null after the last; it stays until the
    // next call. Fails with make's failure when that result could not be made.
    T* TryNext() {
        std::unique_lock lock(mutex_);
        if (taken_ != 0 && released_ < taken_) ++released_;  // the result handed out before is done with
        changed_.notify_all();
        changed_.wait(lock, [this] { return made_ > taken_ || failure_ || finished_; });
        if (made_ > taken_) return &slots_[taken_++ % slots_.size()];
        if (failure_) std::rethrow_exception(failure_);
        return nullptr;
    }
    // The same, for a taker that knows another result is to come.
    T& Next() {
        T* result = TryNext();
        if (result == nullptr) throw std::logic_error("No result left to take");
        return *result;
    }

private:
    void Run(const char* name) {
        pthread_setname_np(pthread_self(), name);  // as top and ps show it
        for (std::size_t k = 0; k < count_; ++k) {
            {
                std::unique_lock lock(mutex_);
                // The slot is free once the result made in it before is done with.
                changed_.wait(lock, [&] { return k < released_ + slots_.size() || stop_; });
                if (stop_) return;
            }
            bool made = false;
            try {
                made = make_(k, slots_[k % slots_.size()]);
            } catch (...) {
                std::lock_guard lock(mutex_);
                failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            std::lock_guard lock(mutex_);
            if (!made) break;
            ++made_;
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    const std::size_t count_;
    std::vector<T> slots_;
    const Make make_;

    std::mutex mutex_;  // guards the counts and flags below
    std::condition_variable changed_;
    std::size_t made_ = 0;      // results made
    std::size_t taken_ = 0;     // results handed out
    std::size_t released_ = 0;  // results handed out and done with
    std::exception_ptr failure_;
    bool finished_ = false;  // no result is made after made_
    bool stop_ = false;

    std::thread thread_;  // last: it starts when everything above is ready
};

}  // namespace orvex
