// OrvexWebServerService: the request server as a daemon.
//
//   OrvexWebServerService                    serve on port 3065 until SIGTERM
//                                            (ORVEX_PROCESSES: in that many
//                                            processes, "auto" one per CPU),
//                                            (SIGHUP: reopen the log after rotation),
//                                            with other processes of the same
//                                            account on the same port; on SIGTERM
//                                            stop listening, answer the requests
//                                            read whole (ORVEX_STOP_GRACE_S at
//                                            most) and end
//   OrvexWebServerService INSTALL [TEMPLATE] [SILENT] [REPLACE]
//                                            write and enable the systemd unit
//                                            (TEMPLATE: write the template unit
//                                            OrvexWebServer@.service, for
//                                            processes OrvexWebServer@1, @2, ...)
//   OrvexWebServerService UNINSTALL [TEMPLATE] [SILENT]
//                                            disable and remove it
//
// The configuration "OrvexWebServer.Config" and the log
// "OrvexWebServerService.log" sit beside the executable (the installed
// service reads the configuration as a systemd credential, and writes its
// log in its log folder). The worker is
// created by the first request, so the daemon starts even while the
// configuration is missing, and serves once it is in place; meanwhile it
// says why once on standard error and in the log.
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Cp1251.h"
#include "core/ExePath.h"
#include "core/Logs.h"
#include "hosts/service/ServiceSettings.h"
#include "hosts/service/ServiceUnit.h"
#include "hosts/service/Supervisor.h"
#include "server/metrics/Metrics.h"
#include "server/metrics/MetricsEndpoint.h"
#include "server/wire/Connection.h"
#include "server/wire/TcpServer.h"
#include "server/worker/Server.h"

namespace {

using namespace orvex;

// Command-line switches in any case, with an optional leading "-" or "/".
bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
    for (std::string arg : args) {
        while (!arg.empty() && (arg.front() == '-' || arg.front() == '/')) arg.erase(0, 1);
        if (SameText(arg, name)) return true;
    }
    return false;
}

// The log beside the executable, or in the log folder that systemd gives
// the installed service (LogsDirectory=, which may be written when the
// executable's folder may not). A process of the template unit has a log of
// its own: "OrvexWebServerService@<instance>.log".
std::string LogPath() {
    std::string beside = ExecutableSibling(".log");
    beside.insert(beside.size() - 4, service::InstanceSuffix());
    const char* folder = std::getenv("LOGS_DIRECTORY");
    if (folder == nullptr || *folder == '\0') return beside;
    std::string first = folder;
    first = first.substr(0, first.find(':'));
    return first + "/" + beside.substr(beside.rfind('/') + 1);
}

class TOrvexWebServer {
public:
    // Requests that wait for the worker fail from now on, if there is a worker.
    void RefuseRequests() {
        std::lock_guard guard(workerLock_);
        if (worker_) worker_->RefuseRequests();
    }
    // The worker's log opens its file anew at its next record, if there is a worker.
    void ReopenLog() {
        std::lock_guard guard(workerLock_);
        if (worker_) worker_->ReopenLog();
    }
    // The worker, made by the first request that finds a usable
    // configuration. While it cannot be made, each connection is closed
    // unanswered; why is said once on standard error (the journal, under
    // systemd) and in the log, and again only when the reason changes.
    TServer& Worker() {
        std::lock_guard guard(workerLock_);
        if (!worker_) {
            try {
                worker_ = std::make_unique<TServer>(service::ConfigPath(), LogPath());
            } catch (const std::exception& e) {
                ReportNoWorker(e.what());
                throw;
            }
            if (!failure_.empty()) {
                worker_->Log().WriteFmt(TLogLevel::llInform, "%s",
                                        "The server has a request worker again and answers requests");
                failure_.clear();
            }
        }
        return *worker_;
    }

private:
    void ReportNoWorker(const std::string& reason) {
        if (reason == failure_) return;
        failure_ = reason;
        const std::string text = "The server has no request worker and closes connections unanswered: " + reason;
        std::fprintf(stderr, "%s\n", Cp1251ToUtf8(text).c_str());
        std::fflush(stderr);
        try {
            TFileLog log(LogPath());
            log.WriteFmt(TLogLevel::llError, "%s", text);
        } catch (const std::exception&) {
            // Standard error has it; a log that cannot be written says no more.
        }
    }

    std::mutex workerLock_;            // guards the creation of worker_ and failure_
    std::unique_ptr<TServer> worker_;  // created by the first request
    std::string failure_;              // why the worker could not be made, as last reported
};

// Takes the open-file limit up to what the system allows: each connection
// holds a descriptor, and the default soft limit of 1024 is far below the
// connection limit's room.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Run() {
    RaiseOpenFileLimit();
    // SIGTERM and SIGINT (stop) and SIGHUP (reopen the log) are taken by
    // sigwait below, in this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    service::TServiceSettings settings;
    try {
        settings = service::ServiceSettingsFromEnvironment();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Service failed on start: %s\n", e.what());
        return 1;
    }
    // Several processes: this one runs and watches them, and serves nothing itself.
    if (settings.processes > 1) return service::Supervise(settings.processes, settings, LogPath());
    TOrvexWebServer service;
    // A warm start: the worker made and the search caches named loaded
    // before the port is opened. Without a usable configuration nothing is
    // loaded (the reason is said as for a request) and the process starts.
    if (!settings.warmSearch.empty()) {
        try {
            service.Worker().WarmSearch(settings.warmSearch);
        } catch (const std::exception&) {
        }
    }
    TConnectionHost host;
    host.beforeRead = [&service] { service.Worker(); };
    host.worker = [&service] { return &service.Worker(); };
    std::unique_ptr<TTcpServer> tcp;
    try {
        tcp = std::make_unique<TTcpServer>(
            settings.listen, [&host](TLineReader& r, TLineWriter& w) { return HandleConnectionRequest(r, w, host); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Service failed on start: %s\n", e.what());
        return 1;
    }
    // The metrics listener runs on a thread of its own and never asks the worker.
    std::unique_ptr<metrics::TMetricsEndpoint> metricsEndpoint;
    try {
        if (settings.metrics)
            metricsEndpoint = std::make_unique<metrics::TMetricsEndpoint>(*settings.metrics, metrics::Render);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Service failed on start: %s\n", e.what());
        return 1;
    }
    service::TellSupervisorReady(metricsEndpoint ? metricsEndpoint->Port() : 0);
    sd_notify(0, "READY=1");
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) {
        service.ReopenLog();
        metrics::CountLogReopen();
    }
    sd_notify(0, "STOPPING=1");
    // Past the grace, the requests still waiting for the worker are not
    // carried out; only the one under way delays the end.
    if (tcp->Drain(settings.stopGrace) > 0) service.RefuseRequests();
    metricsEndpoint.reset();
    tcp.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool silent = HasSwitch(args, "SILENT");
    try {
        if (HasSwitch(args, "INSTALL")) {
            const std::string message =
                service::Install(ExecutablePath(), HasSwitch(args, "REPLACE"), HasSwitch(args, "TEMPLATE"));
            if (!silent) std::puts(message.c_str());
            return 0;
        }
        if (HasSwitch(args, "UNINSTALL")) {
            const std::string message = service::Uninstall(HasSwitch(args, "TEMPLATE"));
            if (!silent) std::puts(message.c_str());
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return Run();
}
