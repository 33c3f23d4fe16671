// The worker thread, the hand-over of requests and the dispatch.
#include "Server.h"

#include <exception>

#include "Commands.h"
#include "Cp1251.h"
#include "ExceptionUtils.h"
#include "ExePath.h"
#include "Limits.h"
#include "StrUtils.h"

namespace orvex {
namespace {

// The log keeps the beginning of a long text and its full length, so that
// no client can fill the disk through it.
std::string Excerpt(std::string_view text) {
    // With a limit of 10, a text of 25 bytes gives its first 10 bytes and a note of the total, 25.
    const std::size_t keep = Limits().loggedRequestBytes;
    if (text.size() <= keep) return std::string(text);
    return std::string(text.substr(0, keep)) + Format(Ru<"... (всего %d байт)">(), text.size());
}

}  // namespace

TServer::TServer(const std::string& configPath, const std::string& logPath, std::size_t logFailuresPerS)
    : log_(MakeRef<TFileLog>(logPath)),
      failures_(*log_, logFailuresPerS != 0 ? logFailuresPerS : Limits().logFailuresPerS) {
    // Loading comes before the thread starts: if it throws, the destructor does not run, and a
    // running thread would be left unjoined.
    registry_.Load(configPath);
    thread_ = std::thread([this] { Execute(); });
}

TServer::TServer() : TServer(ExecutableDir() + "/" + kConfigFileName, ExecutableSibling(".log")) {}

TServer::~TServer() {
    stop_.Set();
    // The registry may be cleared only after the join, when no command can still be using it.
    if (thread_.joinable()) thread_.join();
    registry_.Clear();
}

std::string TServer::ProcessRequest(const std::string& request) {
    std::string_view command;
    return Answer(request, command);
}

std::string TServer::Answer(const std::string& request, std::string_view& command) {
    // Stays "invalid" if parsing fails or there is no root. The caller reads this view after
    // requestDoc is gone, so CommandName must not return one into the root's name.
    command = "invalid";
    std::lock_guard guard(lock_);
    try {
        XmlDocument requestDoc;
        requestDoc.Parse(request, XmlLimits{Limits().requestElements, Limits().requestAttributes});
        XmlNode* root = requestDoc.DocumentElement();
        if (root == nullptr) throw Error("Missing root element");
        command = CommandName(root->Name());
        if (command.empty()) command = "other";
        XmlDocument responseDoc = XmlDocument::New("Response", "1.0");
        requestRoot_ = root;
        responseRoot_ = responseDoc.DocumentElement();
        // The event stays set from the previous request. It must be reset before the worker is
        // woken: without the reset Wait would return at once, and a later one could erase the
        // worker's answer.
        done_.Reset();
        requestReady_.Set();
        done_.Wait();
        requestRoot_ = responseRoot_ = nullptr;
        if (!errorText_.empty()) throw Error(errorText_);
        return responseDoc.Serialise();
    } catch (const std::exception& e) {
        // Both documents are already destroyed here, so the pointers into them must not remain.
        requestRoot_ = responseRoot_ = nullptr;
        failures_.Write(TLogLevel::llError, Format("%s (request: %s).", Excerpt(e.what()), Excerpt(request)));
        return {};
    }
}

void TServer::Execute() {
    // Index 1 is requestReady_; any other result ends the thread.
    while (TManualResetEvent::WaitAny(stop_, requestReady_) == 1) {
        try {
            Dispatch(*requestRoot_, *responseRoot_);
            // Empty means success to the waiting thread, so the previous request's error must go.
            errorText_.clear();
        } catch (const std::exception& e) {
            errorText_ = e.what();
            // A failure always carries a message, even when the thrower gave none.
            if (errorText_.empty()) errorText_ = "Unknown error";
        } catch (...) {
            // Nothing may escape the thread function, since that would terminate the process.
            errorText_ = "Unknown error";
        }
        // Reset before signalling completion: the other way round, the next request could set the
        // event first, lose it here and wait for ever.
        requestReady_.Reset();
        done_.Set();
    }
}

void TServer::Dispatch(const XmlNode& request, XmlNode& response) {
    if (const TCommandHandler run = FindCommand(request.Name())) {
        TCommandContext context{registry_, *log_, cacheRetry_};
        run(context, request, response);
    }
    // Any other name runs nothing and counts as success.
}

}  // namespace orvex
