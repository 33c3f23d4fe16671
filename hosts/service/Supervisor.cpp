/*
 * Runs several copies of this executable as child processes, starts again those that end, and
 * joins their metrics into one text. A single loop waits on a signalfd and on a readiness pipe for
 * each child that is still starting. A child reports through TellSupervisorReady; the loop stores
 * the metrics port it names and tells systemd once all are ready. A scrape copies those ports
 * under a lock, fetches each child's text and hands them to JoinMetrics. Signals must be blocked
 * before anything is started, and shutdown reaps the children before it drops the metrics
 * endpoint.
 */
#include "hosts/service/Supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ExePath.h"
#include "core/ExceptionUtils.h"
#include "core/Logs.h"
#include "core/Settings.h"
#include "server/metrics/MetricsEndpoint.h"

extern char** environ;

namespace orvex::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxProcesses = 1024;
// A process that ends is started again after this pause, doubled each time
// it ends again within kSteadyLife of its start, up to kLongestPause.
constexpr std::chrono::seconds kFirstPause{1}, kLongestPause{60}, kSteadyLife{60};
// How long a process's metrics may take to be read.
constexpr std::chrono::seconds kScrapeTime{2};
// The variables by which a process learns it is one of the supervisor's.
constexpr const char* kReadyFd = "ORVEX_READY_FD";

// One place for a process. The number stays the same across restarts, while the pid, the pipe and
// the readiness belong to the current run. restartAt is set only while the place waits for its
// next start.
struct Slot {
    int number = 0;  // 1, 2, ...
    // -1 while nothing runs here. Each kill() below tests for pid > 0 first, because kill(-1, ...)
    // would signal every process this one may signal.
    pid_t pid = -1;
    int readyFd = -1;  // the read end of the pipe the process tells its readiness by
    std::string readyText;
    bool ready = false;
    int metricsPort = 0;
    Clock::time_point started;
    // Zero until the first restart is due, which is how Reap knows to begin with kFirstPause.
    std::chrono::seconds pause{0};
    std::optional<Clock::time_point> restartAt;
};

// Puts a waitpid status into words that follow "process N". A child whose execve failed shows up
// here as "exited with status 127".
std::string Status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

// The environment of a process: this one's, with the variables that make it
// one of the supervisor's processes.
std::vector<std::string> ChildEnvironment(int number, int readyFd, bool metrics) {
    std::vector<std::string> out;
    // Old entries are left out, not merely followed by new ones: with two entries of one name,
    // getenv would find the inherited one first.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // systemd hears from the supervisor only; each process is one server.
        if (name == "NOTIFY_SOCKET" || name == "ORVEX_PROCESSES" || name == "ORVEX_INSTANCE" || name == kReadyFd ||
            (metrics && name == "ORVEX_METRICS_ADDRESS"))
            continue;
        out.emplace_back(text);
    }
    out.push_back("ORVEX_PROCESSES=1");
    // Each process holds a log of its own (a log file is one writer's):
    // OrvexWebServerService@<number>.log, or @<instance>.<number>.log.
    const std::string instance = TextSetting("ORVEX_INSTANCE");
    // Process 2 gets "2" when the service has no instance name, and "eu.2" when the instance is
    // "eu".
    out.push_back("ORVEX_INSTANCE=" + (instance.empty() ? "" : instance + ".") + std::to_string(number));
    out.push_back(std::string(kReadyFd) + "=" + std::to_string(readyFd));
    // Each process's metrics on a free loopback port that only the
    // supervisor reads.
    if (metrics) out.push_back("ORVEX_METRICS_ADDRESS=127.0.0.1:0");
    return out;
}

class Supervisor {
public:
    Supervisor(int processes, const TServiceSettings& settings, const std::string& logPath)
        : settings_(settings), log_(logPath) {
        slots_.resize(static_cast<std::size_t>(processes));
        // Numbers start at 1 and the vector is never resized afterwards, so Scrape may read its
        // size without a lock.
        for (int i = 0; i < processes; ++i) slots_[static_cast<std::size_t>(i)].number = i + 1;
    }

    int Run() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
        // A signalfd delivers only signals that are blocked; otherwise SIGTERM would end the
        // supervisor before it could stop its children. Threads inherit the mask, so this has to
        // come before the metrics endpoint is made.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd_ < 0) return Failed("cannot wait for signals: " + std::string(std::strerror(errno)));
        // The endpoint comes before the processes, so an address it refuses ends the start while
        // there are no children to stop.
        if (settings_.metrics) {
            try {
                endpoint_ = std::make_unique<metrics::TMetricsEndpoint>(*settings_.metrics, [this] { return Scrape(); });
            } catch (const std::exception& e) {
                return Failed(e.what());
            }
        }
        for (Slot& slot : slots_)
            if (!Start(slot)) return Failed("cannot start process " + std::to_string(slot.number));
        Say(TLogLevel::llInform, "The service runs " + std::to_string(slots_.size()) + " processes");
        while (!stopping_) Step();
        const int status = Stop();
        return failed_ ? 1 : status;
    }

private:
    // Ends a start that got only part of the way. All running children are signalled before the
    // first wait, so that they shut down side by side and not one after another.
    int Failed(const std::string& why) {
        std::fprintf(stderr, "Service failed on start: %s\n", why.c_str());
        for (Slot& slot : slots_)
            if (slot.pid > 0) kill(slot.pid, SIGTERM);
        for (Slot& slot : slots_)
            if (slot.pid > 0) waitpid(slot.pid, nullptr, 0);
        return 1;
    }

    void Say(TLogLevel level, const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        try {
            log_.WriteFmt(level, "%s", text);
        } catch (const std::exception&) {
            // Standard error has it.
        }
    }

    bool Start(Slot& slot) {
        int fds[2];
        // Close-on-exec keeps this pipe out of the other children. If one of them held a copy of
        // the write end, the pipe would not report its end when its own process died.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        // Everything the new process needs is made before the fork: after
        // it, only the exec.
        const std::vector<std::string> environment = ChildEnvironment(slot.number, fds[1], settings_.metrics.has_value());
        std::vector<char*> envp;
        // envp only points into the strings of environment, which therefore must stay unchanged
        // until the exec.
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const std::string program = ExecutablePath();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        sigset_t none;
        sigemptyset(&none);
        // If the supervisor has other threads, the child may make only async-signal-safe calls
        // until it execs: another thread may have held a lock, such as the allocator's, at the
        // moment of the fork.
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        if (pid == 0) {
            // The process's own signals as a new program's: none blocked.
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            fcntl(fds[1], F_SETFD, 0);  // the write end lives on through the exec
            execve(program.c_str(), argv, envp.data());
            // _exit, unlike exit, runs no exit handlers and flushes no stdio buffers copied from
            // the supervisor.
            _exit(127);
        }
        // The supervisor gives up its own copy of the write end, or read() would never return 0
        // after the child has closed its copy or died.
        close(fds[1]);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        slot.pid = pid;
        slot.readyFd = fds[0];
        slot.readyText.clear();
        slot.ready = false;
        slot.started = Clock::now();
        slot.restartAt.reset();
        return true;
    }

    // One turn of the loop. Readiness is read before Reap, because Reap closes the pipe of an
    // ended process and a line still in it would be lost. Restarts come last, so they see a stop
    // request read in the same turn.
    void Step() {
        std::vector<pollfd> polls{{signalFd_, POLLIN, 0}};
        for (const Slot& slot : slots_)
            if (slot.readyFd >= 0) polls.push_back({slot.readyFd, POLLIN, 0});
        // Without a pending restart poll waits for as long as it takes; a signal or a pipe wakes
        // it.
        int timeout = -1;
        const auto now = Clock::now();
        for (const Slot& slot : slots_)
            if (slot.restartAt) {
                // Rounded up, so that poll does not wake a fraction of a millisecond early and
                // spin with a timeout of 0 until the restart is due.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*slot.restartAt - now).count();
                // Keeps the nearest restart: with one due in 1500 ms and another in 400 ms, the
                // timeout becomes 1500 and then 400. One that is overdue gives 0.
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, timeout < 0 ? 60000 : timeout));
            }
        // The poll results are not looked at. The descriptors are non-blocking, so the steps below
        // try each of them and find nothing where nothing came; that also makes EINTR harmless.
        if (poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) {
            Say(TLogLevel::llError, "The supervisor cannot wait: " + std::string(std::strerror(errno)));
            stopping_ = true;
            return;
        }
        ReadSignals();
        for (Slot& slot : slots_) ReadReadiness(slot);
        Reap();
        for (Slot& slot : slots_)
            if (!stopping_ && slot.restartAt && Clock::now() >= *slot.restartAt) {
                // Start clears restartAt when it succeeds. When it fails, the place stays empty
                // and is tried again after the longest pause, whatever its own pause was.
                if (Start(slot))
                    Say(TLogLevel::llInform, "Process " + std::to_string(slot.number) + " started again (pid " +
                                                 std::to_string(slot.pid) + ")");
                else
                    slot.restartAt = Clock::now() + kLongestPause;
            }
    }

    void ReadSignals() {
        signalfd_siginfo info{};
        // Reads until the signalfd is empty. Signals of one kind may merge while pending, so a
        // SIGCHLD says only that at least one child changed; Reap finds out which.
        while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            switch (info.ssi_signo) {
                case SIGTERM:
                case SIGINT:
                    stopping_ = true;
                    break;
                case SIGHUP:
                    // The supervisor reopens its own log, then passes the signal on, since each
                    // process writes a log of its own.
                    log_.Reopen();
                    for (const Slot& slot : slots_)
                        if (slot.pid > 0) kill(slot.pid, SIGHUP);
                    break;
                default:  // SIGCHLD: reaped below
                    break;
            }
        }
    }

    // Collects the line "ready <port>\n" from a starting process, possibly in pieces over several
    // turns. The pipe is closed once the line is complete, the process has closed its end, or 256
    // bytes came without a valid line.
    void ReadReadiness(Slot& slot) {
        if (slot.readyFd < 0) return;
        char buffer[64];
        ssize_t n = 0;
        // read() gives -1 while the pipe is empty but still open, and 0 once the write end is
        // closed. Only the 0 counts as an end below.
        while ((n = read(slot.readyFd, buffer, sizeof buffer)) > 0 && slot.readyText.size() < 256)
            slot.readyText.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = slot.readyText.find('\n');
        if (end != std::string::npos && slot.readyText.rfind("ready ", 0) == 0) {
            int port = 0;
            // Skips the six characters of "ready ": "ready 41873\n" gives 41873. Without digits
            // the port stays 0, and Scrape passes over such a process.
            std::from_chars(slot.readyText.data() + 6, slot.readyText.data() + end, port);
            {
                const std::lock_guard lock(portsLock_);
                ports_[slot.number] = port;
            }
            slot.ready = true;
        }
        if (slot.ready || n == 0 || slot.readyText.size() >= 256) {
            close(slot.readyFd);
            slot.readyFd = -1;
        }
        // Happens once in the supervisor's life: a process that is started again later reports its
        // readiness, but systemd is not told a second time.
        if (slot.ready && !told_ &&
            std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ready; })) {
            told_ = true;
            const std::string status = "STATUS=" + std::to_string(slots_.size()) + " processes serve";
            sd_notify(0, ("READY=1\n" + status).c_str());
        }
    }

    void Reap() {
        int status = 0;
        pid_t pid = 0;
        // Loops because one SIGCHLD may stand for several ended children. WNOHANG makes waitpid
        // return 0 when the remaining ones still run.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            const auto slot = std::find_if(slots_.begin(), slots_.end(), [pid](const Slot& s) { return s.pid == pid; });
            if (slot == slots_.end()) continue;
            // The kernel may give a reaped pid to an unrelated process, so it must be forgotten
            // before anything is signalled again.
            slot->pid = -1;
            slot->ready = false;
            {
                const std::lock_guard lock(portsLock_);
                // From here on a scrape leaves this process out, until a new run reports its own
                // port.
                ports_.erase(slot->number);
            }
            if (slot->readyFd >= 0) {
                close(slot->readyFd);
                slot->readyFd = -1;
            }
            // During a stop an end is expected: nothing is scheduled and nothing is logged.
            if (stopping_) continue;
            // One that ends before the service first served (a port it
            // cannot bind) fails the start, as one process would.
            if (!told_) {
                Say(TLogLevel::llError, "Service failed on start: process " + std::to_string(slot->number) +
                                            " " + Status(status) + " before it listened");
                stopping_ = true;
                failed_ = true;
                continue;
            }
            const bool steady = Clock::now() - slot->started >= kSteadyLife;
            // Quick ends in a row give pauses of 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to
            // the limit. A run of at least 60 s puts the next pause back to 1 s.
            slot->pause = steady || slot->pause.count() == 0 ? kFirstPause : std::min(slot->pause * 2, kLongestPause);
            slot->restartAt = Clock::now() + slot->pause;
            ++restarts_;
            Say(TLogLevel::llError, "Process " + std::to_string(slot->number) + " (pid " + std::to_string(pid) + ") " +
                                        Status(status) + "; it starts again in " +
                                        std::to_string(slot->pause.count()) + " s");
        }
    }

    // Asks all children to end and returns once none is left. Run calls it only after stopping_ is
    // set, which keeps Reap from scheduling restarts meanwhile.
    int Stop() {
        sd_notify(0, "STOPPING=1");
        for (const Slot& slot : slots_)
            if (slot.pid > 0) kill(slot.pid, SIGTERM);
        // Each process answers what it has read, within its grace; one that
        // is not gone well after that is killed.
        const auto deadline = Clock::now() + settings_.stopGrace + std::chrono::seconds(30);
        for (;;) {
            Reap();
            if (std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid > 0; })) break;
            if (Clock::now() >= deadline) {
                for (const Slot& slot : slots_)
                    if (slot.pid > 0) kill(slot.pid, SIGKILL);
            }
            pollfd wait{signalFd_, POLLIN, 0};
            // Wakes at a signal, or after 100 ms so that the deadline is noticed even when no
            // child ends.
            poll(&wait, 1, 100);
            signalfd_siginfo info{};
            // Empties the signalfd, which would otherwise stay readable and turn the wait into a
            // busy loop. Further stop or reopen signals are dropped here.
            while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
        }
        endpoint_.reset();
        for (Slot& slot : slots_)
            if (slot.readyFd >= 0) close(slot.readyFd);
        close(signalFd_);
        return 0;
    }

    // Every process's metrics, and the supervisor's own.
    std::string Scrape() {
        std::map<int, int> ports;
        {
            // The lock covers only the copy. The fetches can take seconds, and holding it through
            // them would block the supervising loop in ReadReadiness and Reap.
            const std::lock_guard lock(portsLock_);
            ports = ports_;
        }
        std::vector<std::pair<int, std::string>> texts;
        // The map is sorted, so the texts reach JoinMetrics in order of process number. A process
        // that gives no usable answer is left out and does not fail the scrape.
        for (const auto& [number, port] : ports)
            if (port > 0)
                if (std::optional<std::string> text = Fetch(port)) texts.emplace_back(number, std::move(*text));
        std::string out = JoinMetrics(texts);
        out += "# HELP orvex_processes Server processes the service runs.\n# TYPE orvex_processes gauge\n";
        // Counts the places, so a process that is waiting for its restart is included.
        out += "orvex_processes " + std::to_string(slots_.size()) + "\n";
        out += "# HELP orvex_process_restarts_total Server processes that ended unasked and were started again.\n"
               "# TYPE orvex_process_restarts_total counter\n";
        out += "orvex_process_restarts_total " + std::to_string(restarts_.load()) + "\n";
        return out;
    }

    // GET /metrics from a process on a loopback port; nothing when it does
    // not answer in time.
    static std::optional<std::string> Fetch(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        // Limits each single socket call. The clock test in the loop below bounds the whole, but
        // only between calls, so a recv begun just before the end may still use its own 2 s.
        timeval limit{kScrapeTime.count(), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        const auto until = Clock::now() + kScrapeTime;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // With HTTP/1.0 the server closes the connection after the reply, so recv returning 0
            // marks the end and no length has to be parsed.
            const std::string_view request = "GET /metrics HTTP/1.0\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                char buffer[16384];
                ssize_t n = 0;
                // Stops asking for more at 16 MiB, so a runaway reply cannot fill the supervisor's
                // memory.
                while (Clock::now() < until && reply.size() < (16u << 20) &&
                       (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                    reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        close(fd);
        const std::size_t body = reply.find("\r\n\r\n");
        // "HTTP/1.1" is 8 characters long, so the first " 200 " of a good status line stands at
        // index 8. A 200 further on, in a header or the body, does not count.
        if (reply.rfind("HTTP/1.", 0) != 0 || reply.find(" 200 ") != 8 || body == std::string::npos)
            return std::nullopt;
        return reply.substr(body + 4);
    }

    // A reference: the caller's settings must outlive the supervisor.
    const TServiceSettings& settings_;
    TFileLog log_;
    std::vector<Slot> slots_;
    int signalFd_ = -1;
    bool stopping_ = false;
    bool told_ = false;  // systemd heard that the service is ready
    bool failed_ = false;  // a process ended before the service first served
    // Atomic because the supervising loop writes it while Scrape may read it from another thread.
    std::atomic<long long> restarts_{0};
    std::mutex portsLock_;
    std::map<int, int> ports_;  // by process number: where its metrics are
    // Declared last and so destroyed first: its callback uses the members above, also when Run
    // leaves early through Failed.
    std::unique_ptr<metrics::TMetricsEndpoint> endpoint_;
};

// The name of the family a sample line belongs to.
std::string_view SampleName(std::string_view line) {
    return line.substr(0, line.find_first_of("{ "));
}

}  // namespace

// Turns the setting into a count from 1 to kMaxProcesses; empty means 1. The whole text must be
// digits, so "4x", " 4", "+4" and "0" are refused.
int ProcessCount(std::string_view text) {
    if (text.empty()) return 1;
    if (text == "auto") {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        // The affinity mask holds the CPUs this process may use, not those of the machine: bound
        // to 4 of 16, "auto" gives 4. If the mask cannot be read, one process runs.
        if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
        return std::clamp(CPU_COUNT(&cpus), 1, kMaxProcesses);
    }
    int count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count < 1 || count > kMaxProcesses)
        throw Error("ORVEX_PROCESSES: \"" + std::string(text) + "\" is neither auto nor a number of processes from 1 to " +
                    std::to_string(kMaxProcesses));
    return count;
}

// Blocks until the service has stopped and returns the exit status: 1 for a failed start, else 0.
int Supervise(int processes, const TServiceSettings& settings, const std::string& logPath) {
    Supervisor supervisor(processes, settings, logPath);
    return supervisor.Run();
}

// Called in the child. Without the variable, or when its value is not wholly a descriptor number,
// it does nothing, so a process that runs without a supervisor may call it too.
void TellSupervisorReady(int metricsPort) {
    const std::string text = TextSetting(kReadyFd);
    if (text.empty()) return;
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // Removed before the descriptor is closed, so that neither a second call nor a program started
    // later takes the number for an open pipe.
    unsetenv(kReadyFd);
    if (error != std::errc() || end != text.data() + text.size() || fd < 0) return;
    const std::string line = "ready " + std::to_string(metricsPort) + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
        // The supervisor is gone; it will not wait for this.
    }
    close(fd);
}

// Joins the texts into one in which each family appears once, as the exposition format wants, and
// each sample carries the number of its process. The label keeps equal samples of two processes
// apart.
std::string JoinMetrics(const std::vector<std::pair<int, std::string>>& texts) {
    // Families in the order the first text names them; each one's head (its
    // HELP and TYPE lines) once, then the samples of every process.
    struct Family {
        std::string head;
        std::string samples;
    };
    std::vector<std::string> order;
    std::map<std::string, Family, std::less<>> families;
    for (const auto& [number, text] : texts) {
        const std::string label = "process=\"" + std::to_string(number) + "\"";
        // The family that samples are filed under. It starts empty for each text, so one text's
        // last family does not take in the next text's first samples.
        std::string current;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
                const std::string_view rest = line.substr(7);
                current = std::string(rest.substr(0, rest.find(' ')));
                auto [family, added] = families.try_emplace(current);
                if (added) order.push_back(current);
                // The processes give the same head: it is written once.
                const std::string headLine = std::string(line) + "\n";
                // Compared as a whole line, so a HELP or TYPE line that differs between processes
                // is kept beside the first.
                if (family->second.head.find(headLine) == std::string::npos) family->second.head += headLine;
                continue;
            }
            if (line.front() == '#') continue;
            const std::string_view name = SampleName(line);
            // A sample outside its family's head (none given) is a family of its own.
            if (current.empty() || name.rfind(current, 0) != 0) {
                current = std::string(name);
                if (families.try_emplace(current).second) order.push_back(current);
            }
            std::string sample(name);
            const std::string_view rest = line.substr(name.size());
            // For process 1, "a{b=\"c\"} 5" becomes "a{process=\"1\",b=\"c\"} 5", while "a{} 5"
            // and "a 5" both become "a{process=\"1\"} 5". The comma is left out for empty braces.
            if (!rest.empty() && rest.front() == '{')
                sample += "{" + label + (rest.size() > 1 && rest[1] == '}' ? "" : ",") + std::string(rest.substr(1));
            else
                sample += "{" + label + "}" + std::string(rest);
            families[current].samples.append(sample).append("\n");
        }
    }
    std::string out;
    for (const std::string& name : order) {
        const Family& family = families[name];
        out += family.head + family.samples;
    }
    return out;
}

}  // namespace orvex::service
