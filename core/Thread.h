// A thread whose stack size the caller chooses.
//
// std::thread gives every thread the process's default stack (8 MiB of
// address space on Linux), so a server with hundreds of connection threads
// reserves gigabytes and, under an address-space limit, runs out of threads
// long before it runs out of memory. TThread is std::thread with the stack
// size as an argument. Like std::thread it must be joined before it is
// destroyed or assigned to; unlike it, it has no detach.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace orvex {

class TThread {
public:
    // No thread.
    TThread() = default;
    // Runs body on a new thread with a stack of at least stackBytes (the
    // system's minimum when less). Throws std::system_error when the system
    // gives no thread, as std::thread does. What body throws ends the
    // process (std::terminate), as on a std::thread.
    TThread(std::size_t stackBytes, std::function<void()> body);
    TThread(TThread&& other) noexcept;
    TThread& operator=(TThread&& other) noexcept;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // A thread still joinable here ends the process (std::terminate).
    ~TThread();

    bool Joinable() const { return joinable_; }
    // Waits for the thread to end. Once, while Joinable().
    void Join();

private:
    pthread_t thread_{};
    bool joinable_ = false;  // thread_ names a thread not yet joined
};

}  // namespace orvex
