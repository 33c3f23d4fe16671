#include "server/wire/Connection.h"

#include <chrono>
#include <exception>

#include "core/ExceptionUtils.h"
#include "server/metrics/Metrics.h"

namespace orvex {
namespace {

// "QUIT" in any letter case, exactly four letters.
bool IsQuit(const std::string& request) {
    static constexpr std::string_view kQuit = "QUIT";
    if (request.size() != kQuit.size()) return false;
    for (std::size_t i = 0; i < kQuit.size(); ++i) {
        const char c = request[i];
        if ((c >= 'a' && c <= 'z' ? c - 32 : c) != kQuit[i]) return false;
    }
    return true;
}

// The count of one request read whole: what became of it and its seconds
// from the hand-over to the worker. Dropped unless its reply was written.
struct TRequestCount {
    ~TRequestCount() {
        try {
            if (!counted) metrics::CountRequest(command, metrics::TOutcome::kDropped, Seconds());
        } catch (...) {
            // Out of memory for a new series: the count is lost, not the process.
        }
    }
    void Written(metrics::TOutcome outcome) {
        if (counted) return;
        metrics::CountRequest(command, outcome, Seconds());
        counted = true;
    }
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string_view command;  // as the worker named it
    bool counted = false;
};

}  // namespace

bool HandleConnectionRequest(TLineReader& reader, TLineWriter& writer, const TConnectionHost& host) {
    if (host.beforeRead) host.beforeRead();
    // The request's bytes count against the pending budget until its reply
    // has been written: requests queued for the worker are bounded too.
    TPendingShare share;
    const std::string request = TUtility::ReadRequest(reader, share);
    if (IsQuit(request)) {
        if (host.quit) {
            host.quit(writer);
            writer.Flush();
        }
        return false;
    }
    const std::string note = host.noteRequest ? host.noteRequest(request) : std::string();
    if (request.empty()) {
        writer.WriteLine({});
        writer.Flush();
        return true;
    }
    // Counted once, when its reply has been written or when the connection
    // ends without it.
    TRequestCount count;
    try {
        IRequestWorker* worker = host.worker ? host.worker() : nullptr;
        if (worker == nullptr) throw Error("The server has no request worker: its configuration could not be loaded");
        const WorkerReply reply = worker->ProcessRequest(request);
        count.command = reply.command;
        TUtility::WriteResponse(writer, reply.text);
        count.Written(reply.text.empty() ? metrics::TOutcome::kFailed : metrics::TOutcome::kAnswered);
        if (host.replied) host.replied(note, count.Seconds());
    } catch (const std::exception& e) {
        // If even this reply cannot be written, the failure closes the connection.
        TUtility::WriteResponse(writer, std::string("ERROR: ") + e.what());
        count.Written(metrics::TOutcome::kFailed);
    }
    return true;
}

}  // namespace orvex
