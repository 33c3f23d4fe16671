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
    // A text of exactly `keep` bytes passes unmarked. With a limit of 100, a text of 250 bytes
    // yields its first 100 and a note giving 250 as the full length.
    if (text.size() <= keep) return std::string(text);
    return std::string(text.substr(0, keep)) + Format(Ru<"... (всего %d байт)">(), text.size());
}

}  // namespace

// The two budget fields fall back to Limits() independently, so a caller may set just one. `log_`
// is declared before `failures_`, which is built on it. The thread starts last: if Load throws, no
// thread is running yet, and the worker never sees a half-loaded registry.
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
    // The order matters: Stop makes Pop return null once the job under way has ended, join waits
    // for that, and then nothing else is using the registry when it is cleared.
    jobs_.Stop();
    if (thread_.joinable()) thread_.join();
    registry_.Clear();
}

WorkerReply TServer::ProcessRequest(const std::string& request) {
    // "invalid" stands until the root element has been read, so a refused request is reported
    // under it as well as one that does not parse.
    WorkerReply reply{{}, "invalid"};
    std::lock_guard guard(lock_);
    try {
        // Tested after the lock is taken, so requests already queued on the lock when the flag is
        // set are refused as their turn comes.
        if (refusing_) throw Error("The server is stopping: the request was not carried out");
        XmlDocument requestDoc;
        requestDoc.Parse(request, XmlLimits{Limits().requestElements, Limits().requestAttributes});
        const XmlNode* root = requestDoc.DocumentElement();
        if (root == nullptr) throw Error("Missing root element");
        // Set before the command runs, so a command that fails is still counted under its own
        // name.
        reply.command = CommandName(root->Name());
        if (reply.command.empty()) reply.command = "other";
        // The worker thread fills this document through references to locals of this function.
        // That works because RunOnWorker blocks until the job has ended, and serialising starts
        // after it.
        XmlDocument responseDoc = XmlDocument::New("Response", "1.0");
        XmlNode& response = *responseDoc.DocumentElement();
        // Any other name runs nothing and counts as success.
        if (const TCommandHandler command = FindCommand(root->Name()))
            RunOnWorker([&](TCommandContext& context) { command(context, *root, response); });
        reply.text = responseDoc.Serialise();
    } catch (const std::exception& e) {
        failures_.Write(TLogLevel::llError, Format("%s (request: %s).", Excerpt(e.what()), Excerpt(request)));
        reply.text.clear();
    }
    return reply;
}

void TServer::RunOnWorker(std::function<void(TCommandContext&)> run) {
    // The queue stores a pointer to this stack object, so the function must not return before
    // `done` is fulfilled. The future is taken before Push, while the job still belongs to this
    // thread alone.
    WorkerJob job{std::move(run), {}, {}};
    std::future<void> done = job.done.get_future();
    jobs_.Push(job);
    done.wait();
    // Fulfilling the promise makes the worker's write to `error` visible here, so the string needs
    // no lock.
    if (!job.error.empty()) throw Error(job.error);
}

void TServer::WarmSearch(const std::vector<std::string>& names) {
    // The same lock as ProcessRequest takes, which keeps requests out until all the loads are
    // finished.
    std::lock_guard guard(lock_);
    try {
        RunOnWorker([this, &names](TCommandContext& context) { WarmSearchOnWorker(context, names); });
    } catch (const std::exception& e) {
        log_->WriteFmt(TLogLevel::llError, "Warm start: %s", e.what());
    }
}

void TServer::WarmSearchOnWorker(TCommandContext& context, const std::vector<std::string>& names) {
    auto named = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const bool every = named("*");
    // Names are gathered in configuration order before any load. With {"*", "X"} every named
    // database is loaded, and "X" still gets a warning if it is not configured.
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
        // Caught per database, so one failed load does not keep the remaining ones from being
        // tried.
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
}

void TServer::Execute() {
    while (WorkerJob* job = jobs_.Pop()) {
        try {
            // Built anew for each job, so a job sees the retry interval as it stands when the job
            // starts.
            TCommandContext context{registry_, *log_, cacheRetry_};
            job->run(context);
        } catch (const std::exception& e) {
            job->error = e.what();
            // A failure always carries a message, even when the thrower gave none.
            if (job->error.empty()) job->error = "Unknown error";
        } catch (...) {
            job->error = "Unknown error";
        }
        // Reached on success and after either catch; otherwise the waiting thread would block
        // forever. It must stay the last use of `job`, since the waiter may destroy it as soon as
        // it wakes.
        job->done.set_value();
    }
}

}  // namespace orvex
