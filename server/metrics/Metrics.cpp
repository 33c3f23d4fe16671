/*
 * Keeps the process's counts in one Registry and renders them as Prometheus text. The free
 * functions at the end reach it through TheRegistry(): most add to an atomic directly, while
 * CountRequest() first finds or makes its command's series under the mutex, and cache figures are
 * overwritten under that same mutex. Render() copies the keyed data while locked, then writes the
 * text, loading the plain atomics as it comes to them, so one scrape is not a snapshot of a single
 * instant. The first call of any of them builds the registry, so no set-up is needed, but each
 * ConnectionClosed() must follow its ConnectionOpened() or the open gauge drifts.
 */
#include "server/metrics/Metrics.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/Cp1251.h"

namespace orvex::metrics {
namespace {

// Upper bounds of the request seconds' buckets: from a cached search (well
// under a millisecond) to a large picture.
constexpr std::array<double, 15> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,    10,    30};
// Outcome and drop names are looked up by the enumerator's numeric value, so these lists must stay
// in the order of TOutcome and TDrop, and the counts must grow with them.
constexpr std::size_t kOutcomeCount = 3;
constexpr const char* kOutcomeNames[kOutcomeCount] = {"answered", "failed", "dropped"};
constexpr const char* kDropNames[kDropCount] = {"read_timeout",       "idle_timeout",     "write_timeout",
                                                "pending_budget",     "request_too_long", "line_too_long",
                                                "closed_longest_idle"};

// The counts of one command. Per bucket (not cumulative), so that a scrape
// that races an increment still sees a count equal to its buckets' sum.
struct CommandSeries {
    // Holds atomics, which can be neither copied nor moved, so a series is built in place on the
    // heap and stays there.
    explicit CommandSeries(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::array<std::atomic<std::uint64_t>, kOutcomeCount> outcomes{};
    // Sized from kBuckets, so a new bound needs no change here; the bounds must stay ascending,
    // because CountRequest() stops at the first one that fits.
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // the last: above every bound
    std::atomic<double> seconds{0};
};

// The latest figures of one database, overwritten rather than added up; loadSeconds stays 0 until
// a load time is published.
struct CacheFigures {
    std::size_t objects = 0;
    std::size_t bytes = 0;
    double loadSeconds = 0;
};

// The seconds since the epoch at which this process started: its start in
// clock ticks after boot (/proc/self/stat) plus the boot time (/proc/stat),
// or the first use of the metrics where those cannot be read.
double ProcessStartTime() {
    // Taken before any file is read, as the answer for every fallback below.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The program name, in parentheses, may hold spaces: fields count from the last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return now;
    // Skips the parenthesis and the space after it, so the first word read is field 3. The loop
    // then reads 20 words and leaves field 22 in `field`.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3, starttime field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    std::uint64_t startTicks = 0;
    // An empty or non-numeric field fails to parse and gives the fallback time.
    if (std::from_chars(field.data(), field.data() + field.size(), startTicks).ec != std::errc()) return now;
    std::ifstream procStat("/proc/stat");
    std::string key;
    std::uint64_t bootTime = 0;
    // Reads the first word of each line and skips the rest until "btime" turns up; if it never
    // does, bootTime stays 0 and the fallback is used.
    while (procStat >> key) {
        if (key == "btime") {
            procStat >> bootTime;
            break;
        }
        procStat.ignore(1 << 20, '\n');
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (bootTime == 0 || ticks <= 0) return now;
    // For example, a boot time of 1700000000, 12345 start ticks and 100 ticks a second give
    // 1700000123.45.
    return static_cast<double>(bootTime) + static_cast<double>(startTicks) / static_cast<double>(ticks);
}

class Registry {
public:
    Registry() : startTime_(ProcessStartTime()) {}

    // Finds the series of a name or makes it. The reference is used after the lock is released,
    // which works because each series has its own heap allocation and none is removed.
    CommandSeries& Command(std::string_view name) {
        if (name.empty()) name = "unknown";
        // Cut before the lookup, so names that share their first 64 bytes share one series.
        if (name.size() > kMaxLabelBytes) name = name.substr(0, kMaxLabelBytes);
        std::lock_guard guard(mutex_);
        for (const auto& series : commands_)
            if (series->name == name) return *series;
        // With a limit of 32, the 31 first names get their own series; the next new name creates
        // "other" as the 32nd, and later new names find it in the loop. This bounds both memory
        // and the size of a scrape whatever names come in.
        if (commands_.size() >= kMaxCommands - 1) {
            // The last place is kept for "other".
            for (const auto& series : commands_)
                if (series->name == "other") return *series;
            name = "other";
        }
        commands_.push_back(std::make_unique<CommandSeries>(std::string(name)));
        return *commands_.back();
    }

    void PublishCache(std::string_view database, std::size_t objects, std::size_t bytes, double loadSeconds) {
        // The cut is made on the Cp1251 bytes, one per character, so it cannot split a character;
        // the UTF-8 name may then be longer than 64 bytes. Converting before locking keeps the
        // lock short.
        std::string name = Cp1251ToUtf8(database.substr(0, kMaxLabelBytes));
        std::lock_guard guard(mutex_);
        auto it = caches_.find(name);
        if (it == caches_.end()) {
            // Past the limit a new database is ignored, while those already in the map go on being
            // updated.
            if (caches_.size() >= kMaxDatabases) return;
            it = caches_.emplace(std::move(name), CacheFigures{}).first;
        }
        it->second.objects = objects;
        it->second.bytes = bytes;
        // A negative value means the cache grew without a new load, so the last load time stays.
        if (loadSeconds >= 0) it->second.loadSeconds = loadSeconds;
    }

    std::string Render();

    // Signed and the one count here that also goes down; the others only rise, as Prometheus
    // expects of a counter.
    std::atomic<std::int64_t> connectionsOpen{0};
    std::atomic<std::uint64_t> connectionsAccepted{0};
    std::atomic<std::uint64_t> connectionsRefused{0};
    std::atomic<std::uint64_t> connectionsNotAllowed{0};
    std::array<std::atomic<std::uint64_t>, kDropCount> drops{};
    std::atomic<std::uint64_t> logReopens{0};

private:
    const double startTime_;
    std::mutex mutex_;                                      // guards commands_ (the list, not the counts) and caches_
    std::vector<std::unique_ptr<CommandSeries>> commands_;  // never shrinks: references stay valid
    std::map<std::string, CacheFigures> caches_;            // by database name, in UTF-8
};

Registry& TheRegistry() {
    // Built on first use, once even if several threads arrive together, which is also when the
    // process start time is worked out.
    static Registry registry;
    return registry;
}

// A label value: backslash, double quote and line feed escaped.
void AppendLabel(std::string& out, std::string_view value) {
    out += '"';
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '"';
}

void AppendNumber(std::string& out, double value) {
    char text[64];
    // Gives the shortest text that reads back as the same double, whatever the locale; 64 bytes
    // are ample for that.
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void AppendNumber(std::string& out, std::uint64_t value) {
    out += std::to_string(value);
}

void AppendHeader(std::string& out, const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

std::string Registry::Render() {
    // The numbers are copied under the lock; the text is made outside it.
    struct CommandCopy {
        std::string name;
        std::array<std::uint64_t, kOutcomeCount> outcomes;
        std::array<std::uint64_t, kBuckets.size() + 1> buckets;
        double seconds;
    };
    std::vector<CommandCopy> commands;
    std::vector<std::pair<std::string, CacheFigures>> caches;
    {
        std::lock_guard guard(mutex_);
        for (const auto& series : commands_) {
            // Requests may be counted while this copy is made, so the outcomes, buckets and
            // seconds of one series can differ by a few requests.
            CommandCopy copy{series->name, {}, {}, series->seconds.load()};
            for (std::size_t i = 0; i < kOutcomeCount; ++i) copy.outcomes[i] = series->outcomes[i].load();
            for (std::size_t i = 0; i < copy.buckets.size(); ++i) copy.buckets[i] = series->buckets[i].load();
            commands.push_back(std::move(copy));
        }
        caches.assign(caches_.begin(), caches_.end());
    }

    std::string out;
    // Only an estimate to spare reallocations; the string still grows if the text is longer.
    out.reserve(4096 + commands.size() * 2048 + caches.size() * 256);
    AppendHeader(out, "orvex_requests_total", "counter",
                 "Requests read whole, by command and by what became of them: answered, failed (an empty or "
                 "ERROR reply), dropped (the connection ended before the reply was written).");
    for (const auto& c : commands)
        for (std::size_t i = 0; i < kOutcomeCount; ++i) {
            out += "orvex_requests_total{command=";
            AppendLabel(out, c.name);
            out.append(",outcome=\"").append(kOutcomeNames[i]).append("\"} ");
            AppendNumber(out, c.outcomes[i]);
            out += '\n';
        }
    AppendHeader(out, "orvex_request_duration_seconds", "histogram",
                 "Seconds from handing a request to the worker until its reply was written, by command.");
    for (const auto& c : commands) {
        // Turns the separate bucket counts into the running totals the format wants: counts of 2,
        // 0 and 3 are written as 2, 2 and 5. It outlives the loop because the final total is also
        // the histogram's count, which must equal the "+Inf" bucket.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < c.buckets.size(); ++i) {
            cumulative += c.buckets[i];
            out += "orvex_request_duration_seconds_bucket{command=";
            AppendLabel(out, c.name);
            out += ",le=\"";
            if (i < kBuckets.size()) {
                char bound[32];
                // "%g" keeps the smallest bound as 0.0005, where the shortest form from
                // AppendNumber() would be 5e-04. The text of a bound is part of the series'
                // identity, so changing its form would start new series at the scraper.
                std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
                out += bound;
            } else {
                out += "+Inf";
            }
            out += "\"} ";
            AppendNumber(out, cumulative);
            out += '\n';
        }
        out += "orvex_request_duration_seconds_sum{command=";
        AppendLabel(out, c.name);
        out += "} ";
        AppendNumber(out, c.seconds);
        out += "\norvex_request_duration_seconds_count{command=";
        AppendLabel(out, c.name);
        out += "} ";
        AppendNumber(out, cumulative);
        out += '\n';
    }

    AppendHeader(out, "orvex_connections_open", "gauge", "Connections being served.");
    out += "orvex_connections_open ";
    // The cast picks the double overload: a signed integer would match both overloads equally well
    // and not compile.
    AppendNumber(out, static_cast<double>(connectionsOpen.load()));
    out += '\n';
    AppendHeader(out, "orvex_connections_accepted_total", "counter", "Connections accepted and served.");
    out += "orvex_connections_accepted_total ";
    AppendNumber(out, connectionsAccepted.load());
    out += '\n';
    AppendHeader(out, "orvex_connections_refused_total", "counter",
                 "Connections closed at once because every place was taken by a request under way.");
    out += "orvex_connections_refused_total ";
    AppendNumber(out, connectionsRefused.load());
    out += '\n';
    AppendHeader(out, "orvex_connections_not_allowed_total", "counter",
                 "Connections closed at once because the client's address is not among the allowed networks.");
    out += "orvex_connections_not_allowed_total ";
    AppendNumber(out, connectionsNotAllowed.load());
    out += '\n';
    AppendHeader(out, "orvex_connections_dropped_total", "counter",
                 "Connections the server closed for one of its bounds, by bound.");
    for (std::size_t i = 0; i < kDropCount; ++i) {
        out.append("orvex_connections_dropped_total{reason=\"").append(kDropNames[i]).append("\"} ");
        AppendNumber(out, drops[i].load());
        out += '\n';
    }

    AppendHeader(out, "orvex_search_cache_objects", "gauge", "Objects in a database's search cache.");
    // The caches are walked once per metric, not once in all, because the format wants all lines
    // of a metric together under its header.
    for (const auto& [name, figures] : caches) {
        out += "orvex_search_cache_objects{database=";
        AppendLabel(out, name);
        out += "} ";
        AppendNumber(out, static_cast<std::uint64_t>(figures.objects));
        out += '\n';
    }
    AppendHeader(out, "orvex_search_cache_bytes", "gauge", "Bytes held by a database's search cache.");
    for (const auto& [name, figures] : caches) {
        out += "orvex_search_cache_bytes{database=";
        AppendLabel(out, name);
        out += "} ";
        AppendNumber(out, static_cast<std::uint64_t>(figures.bytes));
        out += '\n';
    }
    AppendHeader(out, "orvex_search_cache_load_seconds", "gauge",
                 "Seconds the last load of a database's search cache took.");
    for (const auto& [name, figures] : caches) {
        out += "orvex_search_cache_load_seconds{database=";
        AppendLabel(out, name);
        out += "} ";
        AppendNumber(out, figures.loadSeconds);
        out += '\n';
    }

    AppendHeader(out, "orvex_log_reopens_total", "counter", "Times the log was told to open its file anew (SIGHUP).");
    out += "orvex_log_reopens_total ";
    AppendNumber(out, logReopens.load());
    out += '\n';
    AppendHeader(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out += "process_start_time_seconds ";
    AppendNumber(out, startTime_);
    out += '\n';
    return out;
}

}  // namespace

void CountRequest(std::string_view command, TOutcome outcome, double seconds) {
    // The lock is taken only inside this call; the additions below run without it.
    CommandSeries& series = TheRegistry().Command(command);
    // Relaxed order is enough, since no other data is published through these counts.
    series.outcomes[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound not below the time: 0.003 s passes 0.0005, 0.001 and 0.0025 and lands
    // in the 0.005 bucket, and a time equal to a bound belongs to it, as "le" demands. 45 s passes
    // all 15 bounds and lands in the extra last bucket.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    series.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    series.seconds.fetch_add(seconds, std::memory_order_relaxed);
}

void ConnectionOpened() {
    TheRegistry().connectionsOpen.fetch_add(1, std::memory_order_relaxed);
    TheRegistry().connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionClosed() {
    // Lowers only the gauge; the accepted total keeps counting this connection.
    TheRegistry().connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
}

void CountRefused() {
    TheRegistry().connectionsRefused.fetch_add(1, std::memory_order_relaxed);
}

void CountNotAllowed() {
    TheRegistry().connectionsNotAllowed.fetch_add(1, std::memory_order_relaxed);
}

void CountDrop(TDrop drop) {
    // The enumerator's value is the index into drops, the same one Render() uses for the reason's
    // name.
    TheRegistry().drops[static_cast<std::size_t>(drop)].fetch_add(1, std::memory_order_relaxed);
}

void PublishSearchCache(std::string_view database, std::size_t objects, std::size_t bytes, double loadSeconds) {
    TheRegistry().PublishCache(database, objects, bytes, loadSeconds);
}

void CountLogReopen() {
    TheRegistry().logReopens.fetch_add(1, std::memory_order_relaxed);
}

std::string Render() {
    return TheRegistry().Render();
}

}  // namespace orvex::metrics
