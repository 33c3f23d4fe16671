// The worker thread, the hand-over of requests and the dispatch.
#include "server/worker/Server.h"

#include <algorithm>
#include <exception>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/ExePath.h"
#include "core/Limits.h"
#include "core/StrUtils.h"
#include "server/commands/Commands.h"

namespace orvex {
namespace {

// The log keeps the beginning of a long text and its full length, so that
// no client can fill the disk through it.
std::string Excerpt(std::string_view text) {
    const std::size_t keep = Limits().loggedRequestBytes;
    if (text.size() <= keep) return std::string(text);
    return std::string(text.substr(0, keep)) + Format(Ru<"... (всего %d байт)">(), text.size());
}

}  // namespace

TServer::TServer(const std::string& configPath, const std::string& logPath, TLogBudget failureBudget)
    : log_(MakeRef<TFileLog>(logPath)),
      failures_(*log_, TLogBudget{failureBudget.burstBytes != 0 ? failureBudget.burstBytes : Limits().logBurstBytes,
                                  failureBudget.bytesPerSecond != 0 ? failureBudget.bytesPerSecond
                                                                    : Limits().logBytesPerS}) {
    registry_.Load(configPath);
    thread_ = std::thread([this] { Execute(); });
}

TServer::TServer() : TServer(ExecutableDir() + "/" + kConfigFileName, ExecutableSibling(".log")) {}

TServer::~TServer() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    registry_.Clear();
}

std::string TServer::ProcessRequest(const std::string& request) {
    std::string_view command;
    return Answer(request, command);
}

std::string TServer::Answer(const std::string& request, std::string_view& command) {
    command = "invalid";
    std::lock_guard guard(lock_);
    try {
        if (refusing_) throw Error("The server is stopping: the request was not carried out");
        XmlDocument requestDoc;
        requestDoc.Parse(request, XmlLimits{Limits().requestElements, Limits().requestAttributes});
        XmlNode* root = requestDoc.DocumentElement();
        if (root == nullptr) throw Error("Missing root element");
        command = CommandName(root->Name());
        if (command.empty()) command = "other";
        XmlDocument responseDoc = XmlDocument::New("Response", "1.0");
        requestRoot_ = root;
        responseRoot_ = responseDoc.DocumentElement();
        done_.Reset();
        requestReady_.Set();
        done_.Wait();
        requestRoot_ = responseRoot_ = nullptr;
        if (!errorText_.empty()) throw Error(errorText_);
        return responseDoc.Serialise();
    } catch (const std::exception& e) {
        requestRoot_ = responseRoot_ = nullptr;
        failures_.Write(TLogLevel::llError, Format("%s (request: %s).", Excerpt(e.what()), Excerpt(request)));
        return {};
    }
}

void TServer::RunOnWorker(std::function<void(TCommandContext&)> job) {
    std::lock_guard guard(lock_);
    job_ = std::move(job);
    done_.Reset();
    requestReady_.Set();
    done_.Wait();
    job_ = nullptr;
}

void TServer::WarmSearch(const std::vector<std::string>& names) {
    RunOnWorker([this, &names](TCommandContext& context) {
        auto named = [&names](const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        const bool every = named("*");
        std::vector<std::string> databases;
        if (const XmlNode* root = registry_.Root())
            for (const XmlNode* database : root->ChildElements("Database"))
                if (database->HasAttr("Name") && (every || named(database->Attr("Name"))))
                    databases.push_back(database->Attr("Name"));
        for (const std::string& name : names)
            if (name != "*" && std::find(databases.begin(), databases.end(), name) == databases.end())
                log_->WriteFmt(TLogLevel::llWarning, "Warm start: the configuration has no database \"%s\"", name);
        for (const std::string& name : databases) {
            const auto start = std::chrono::steady_clock::now();
            try {
                const std::size_t objects = LoadSearchCache(context, name);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                log_->WriteFmt(TLogLevel::llInform, "Warm start: search cache of \"%s\" loaded, %d objects in %d ms",
                               name, objects, static_cast<std::int64_t>(ms.count()));
            } catch (const std::exception& e) {
                log_->WriteFmt(TLogLevel::llError,
                               "Warm start: search cache of \"%s\" not loaded (its first search loads it): %s", name,
                               e.what());
            }
        }
    });
}

void TServer::Execute() {
    while (TManualResetEvent::WaitAny(stop_, requestReady_) == 1) {
        try {
            if (job_) {
                TCommandContext context{registry_, *log_, cacheRetry_};
                job_(context);
            } else {
                Dispatch(*requestRoot_, *responseRoot_);
            }
            errorText_.clear();
        } catch (const std::exception& e) {
            errorText_ = e.what();
            // A failure always carries a message, even when the thrower gave none.
            if (errorText_.empty()) errorText_ = "Unknown error";
        } catch (...) {
            errorText_ = "Unknown error";
        }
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
