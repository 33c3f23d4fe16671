// Manual-reset events that a thread can wait on one or two at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvex {

// The lock and condition shared by events that are waited on together.
struct TEventHub {
    std::mutex mutex;
    std::condition_variable changed;
};

// Stays set until Reset, waking every waiter. Events created on one hub can
// be waited on together with WaitAny.
class TManualResetEvent {
public:
    explicit TManualResetEvent(std::shared_ptr<TEventHub> hub = std::make_shared<TEventHub>()) : hub_(std::move(hub)) {}

    void Set() {
        {
            std::lock_guard guard(hub_->mutex);
            set_ = true;
        }
        hub_->changed.notify_all();
    }
    void Reset() {
        std::lock_guard guard(hub_->mutex);
        set_ = false;
    }
    bool IsSet() const {
        std::lock_guard guard(hub_->mutex);
        return set_;
    }
    void Wait() {
        std::unique_lock lock(hub_->mutex);
        hub_->changed.wait(lock, [this] { return set_; });
    }
    // Waits until first or second is set and returns 0 or 1; when both are,
    // first wins. Both events must share a hub.
    static int WaitAny(TManualResetEvent& first, TManualResetEvent& second) {
        std::unique_lock lock(first.hub_->mutex);
        first.hub_->changed.wait(lock, [&] { return first.set_ || second.set_; });
        return first.set_ ? 0 : 1;
    }

private:
    std::shared_ptr<TEventHub> hub_;
    bool set_ = false;  // guarded by hub_->mutex
};

}  // namespace orvex
