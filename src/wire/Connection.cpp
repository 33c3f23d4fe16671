#include "Connection.h"

#include <chrono>
#include <exception>

#include "ExceptionUtils.h"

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
    try {
        if (request.empty()) {
            writer.WriteLine({});
            writer.Flush();
        } else {
            const auto start = std::chrono::steady_clock::now();
            IRequestWorker* worker = host.worker ? host.worker() : nullptr;
            if (worker == nullptr)
                throw Error("The server has no request worker: its configuration could not be loaded");
            TUtility::WriteResponse(writer, worker->ProcessRequest(request));
            if (host.replied)
                host.replied(note, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    } catch (const std::exception& e) {
        // If even this reply cannot be written, the failure closes the connection.
        TUtility::WriteResponse(writer, std::string("ERROR: ") + e.what());
    }
    return true;
}

}  // namespace orvex
