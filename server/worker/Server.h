// The request worker: one per host.
//
// Connection threads call ProcessRequest. It admits one request at a time
// (the request lock), parses it, hands it to the worker thread as a job on
// the worker's queue, waits for it, and serialises the response. The worker thread runs every command (found in
// the table of server/commands/, each over a context of the registry, the log
// and the retry interval) and is the only thread that touches the
// automation interface and the registry.
//
// A failed request is written to the log as "<message> (request: <text>)."
// (within the log budget of Limits(), the rest counted) and answered with an
// empty reply; a log that cannot be written changes no reply.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/FifoMutex.h"
#include "core/Logs.h"
#include "core/RequestWorker.h"
#include "core/Xml.h"
#include "server/registry/Registry.h"
#include "server/worker/JobQueue.h"

namespace orvex {

class TServer final : public IRequestWorker {
public:
    // Creates the log, loads the configuration and starts the worker thread.
    // Fails (and starts nothing) when the configuration cannot be loaded.
    // The failed requests' records take failureBudget, or where it is zero,
    // the log budget of Limits().
    TServer(const std::string& configPath, const std::string& logPath, TLogBudget failureBudget = {});
    // The configuration "OrvexWebServer.Config" and the log "<executable>.log",
    // both beside the running executable.
    TServer();
    // Stops the worker thread and releases the databases.
    ~TServer();
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // For connection threads: the reply to a non-empty request text, empty
    // when the request failed, counted under the command's name, "other"
    // for a root element of no command, "invalid" for a text that is no XML
    // document. Never fails for a bad request.
    WorkerReply ProcessRequest(const std::string& request) override;

    TLog& Log() { return *log_; }
    // The next log record opens the log file anew (after rotation). Any thread.
    void ReopenLog() { log_->Reopen(); }

    static constexpr const char* kConfigFileName = TDbRegistry::kConfigFileName;

    // How long a failed load of a database's search cache is answered from
    // memory before the next search tries again: a configuration fault is
    // not paid for (reloading every layer before the bad one, warning again)
    // on every request, while a database that was away is tried again. A new
    // worker (the configuration loaded again) starts afresh. Any thread
    // before the first request.
    void SetCacheRetryInterval(std::chrono::steady_clock::duration interval) { cacheRetry_ = interval; }

    // From now on requests are not carried out but fail with "The server is
    // stopping" (logged as failures are): for the requests still waiting
    // for the worker when a stop's grace is over. The one under way ends as
    // it would. Any thread.
    void RefuseRequests() { refusing_ = true; }

    // A warm start: loads the search caches of these databases (configured
    // names; "*" among them: every configured database) on the worker
    // thread, before the host serves. Each load, failure (the database then
    // loads on its first search) and unknown name is written to the log.
    // Never fails. Any thread; requests wait meanwhile.
    void WarmSearch(const std::vector<std::string>& names);

private:
    void Execute();
    // Runs work on the worker thread, after the requests handed to it
    // before, and waits for it; rethrows its failure as an Error. The caller
    // holds lock_.
    void RunOnWorker(std::function<void(TCommandContext&)> run);
    void WarmSearchOnWorker(TCommandContext& context, const std::vector<std::string>& names);

    TRef<TFileLog> log_;
    TFailureLog failures_;  // failed requests' records into log_, within the log budget
    TDbRegistry registry_;  // the configuration and its open databases; worker thread only
    TFifoMutex lock_;  // admits one request at a time, in the order they came
    std::atomic<bool> refusing_{false};  // see RefuseRequests
    JobQueue jobs_;                     // what the worker thread runs
    // A failed load costs the worker what the load took up to its failure;
    // its database answers again once it is back, a few seconds later.
    std::chrono::steady_clock::duration cacheRetry_ = std::chrono::seconds(5);
    std::thread thread_;
};

}  // namespace orvex
