// The worker thread's queue: what connection threads (and the host, for a
// warm start) hand it to run, one job at a time, in the order handed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "server/registry/Registry.h"

namespace orvex {

// One piece of work for the worker thread and its outcome. Whoever pushed it
// waits on `done` and then reads `error`: empty when the work succeeded,
// else what it failed with (never empty).
struct WorkerJob {
    std::function<void(TCommandContext&)> run;
    std::string error;
    std::promise<void> done;
};

class JobQueue {
public:
    // Hands the job to the worker thread. The job must outlive its `done`.
    void Push(WorkerJob& job) {
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back(&job);
        }
        changed_.notify_one();
    }
    // The next job, or null once Stop was called (jobs still queued then are
    // left to their waiters' owner, which stops only when none wait).
    WorkerJob* Pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return nullptr;
        WorkerJob* job = jobs_.front();
        jobs_.pop_front();
        return job;
    }
    void Stop() {
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WorkerJob*> jobs_;  // guarded by mutex_
    bool stopped_ = false;    // guarded by mutex_
};

}  // namespace orvex
