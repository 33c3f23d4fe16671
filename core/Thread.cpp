/*
 * Starts a POSIX thread with a chosen stack size and hands it a callable through the heap. The
 * constructor allocates the callable, and the new thread frees it after running it. From then on
 * joinable_ decides whether thread_ means anything: a join or a move clears it, and destroying or
 * overwriting a joinable object ends the process.
 */
#include "core/Thread.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace orvex {
namespace {

extern "C" void* RunBody(void* arg) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    // An exception leaving a thread's function ends the process, as it does
    // from a std::thread's: noexcept makes it so without unwinding.
    [&body]() noexcept { (*body)(); }();
    return nullptr;
}

// Owns a thread attribute set; the creation reads it, the thread does not.
class TAttributes {
public:
    explicit TAttributes(std::size_t stackBytes) {
        if (const int error = pthread_attr_init(&attr_); error != 0) Fail(error);
        // A request of 0 becomes PTHREAD_STACK_MIN, since pthread_attr_setstacksize refuses
        // anything smaller.
        if (const int error = pthread_attr_setstacksize(&attr_, std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN));
            error != 0) {
            // A constructor that throws gets no destructor call, so the set is destroyed here.
            pthread_attr_destroy(&attr_);
            Fail(error);
        }
    }
    ~TAttributes() { pthread_attr_destroy(&attr_); }
    TAttributes(const TAttributes&) = delete;
    TAttributes& operator=(const TAttributes&) = delete;
    const pthread_attr_t* Get() const { return &attr_; }
    [[noreturn]] static void Fail(int error) {
        throw std::system_error(error, std::generic_category(), "Cannot start a thread");
    }

private:
    pthread_attr_t attr_;
};

}  // namespace

TThread::TThread(std::size_t stackBytes, std::function<void()> body) {
    const TAttributes attributes(stackBytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    if (const int error = pthread_create(&thread_, attributes.Get(), RunBody, owned.get()); error != 0)
        TAttributes::Fail(error);
    // Not before pthread_create has succeeded: until then a failure must still free the body
    // through owned.
    owned.release();  // the thread owns it now
    joinable_ = true;
}

TThread::TThread(TThread&& other) noexcept : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

TThread& TThread::operator=(TThread&& other) noexcept {
    // Overwriting thread_ would lose the handle needed to join the running thread.
    if (joinable_) std::terminate();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
}

TThread::~TThread() {
    if (joinable_) std::terminate();
}

void TThread::Join() {
    if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "No thread to join");
    if (const int error = pthread_join(thread_, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "Cannot join a thread");
    // A failed join throws above and leaves the object joinable.
    joinable_ = false;
}

}  // namespace orvex
