#include "core/Settings.h"

#include <charconv>
#include <cstdlib>

#include "core/ExceptionUtils.h"

namespace orvex {
namespace {

// Bounds that keep every use of a value (a deadline from now, bytes added
// up) clear of overflow: far past any machine's needs.
constexpr long long kDay = 24 * 60 * 60;
constexpr long long kBytes = 1LL << 40;
constexpr long long kCount = 1LL << 31;

using K = TSetting::Kind;

// The defaults that code reads through Limits() are those of TLimits; a test
// keeps the two equal.
constexpr TSetting kSettings[] = {
    // Where and whom the service serves, and how it starts and stops.
    {"ORVEX_LISTEN_ADDRESS", K::kText},
    {"ORVEX_ALLOW_FROM", K::kText},
    {"ORVEX_STOP_GRACE_S", K::kNumber, 10, 0, kDay, "seconds"},
    {"ORVEX_WARM_SEARCH", K::kText},
    {"ORVEX_WARM_HEAP_MB", K::kNumber, 48, 0, 56, "megabytes"},
    {"ORVEX_INSTANCE", K::kText},
    {"ORVEX_METRICS_ADDRESS", K::kText},
    {"ORVEX_PROCESSES", K::kText},
    {"ORVEX_UNIT_DIR", K::kText},
    // Set by the supervisor for the processes it starts, not by users.
    {"ORVEX_READY_FD", K::kText},
    // What one client may make the server hold or do.
    {"ORVEX_MAX_REQUEST_BYTES", K::kNumber, 4LL << 20, 1, kBytes, "bytes"},
    {"ORVEX_MAX_PENDING_BYTES", K::kNumber, 64LL << 20, 1, kBytes, "bytes"},
    {"ORVEX_MAX_REQUEST_ELEMENTS", K::kNumber, 20000, 1, kCount, "elements"},
    {"ORVEX_MAX_REQUEST_ATTRIBUTES", K::kNumber, 100000, 1, kCount, "attributes"},
    {"ORVEX_MAX_FILTER_WORDS", K::kNumber, 32, 1, kCount, "words"},
    {"ORVEX_MAX_OBJECT_IDS", K::kNumber, 1000, 1, kCount, "identifiers"},
    {"ORVEX_MAX_CONNECTIONS", K::kNumber, 512, 1, 1 << 20, "connections"},
    {"ORVEX_READ_TIMEOUT_S", K::kNumber, 30, 1, kDay, "seconds"},
    {"ORVEX_IDLE_TIMEOUT_S", K::kNumber, 300, 1, kDay, "seconds"},
    {"ORVEX_LOG_BURST_BYTES", K::kNumber, 512LL << 10, 1, kBytes, "bytes"},
    {"ORVEX_LOG_BYTES_PER_S", K::kNumber, 64LL << 10, 1, kBytes, "bytes"},
    {"ORVEX_MAX_LOGGED_REQUEST_BYTES", K::kNumber, 2048, 1, kBytes, "bytes"},
    {"ORVEX_RENDER_TIMEOUT_S", K::kNumber, 30, 1, kDay, "seconds"},
    {"ORVEX_MAX_DRAWING_BYTES", K::kNumber, 128LL << 20, 1, kBytes, "bytes"},
    {"ORVEX_MAX_DRAWING_ROWS", K::kNumber, 1000000, 1, kBytes, "rows"},
    {"ORVEX_MAX_RASTER_SAMPLES", K::kNumber, 100000000, 1, kBytes, "samples"},
    // PostgreSQL.
    {"ORVEX_PG_CONNECT_TIMEOUT", K::kNumber, 10, 1, 3600, "seconds"},
    {"ORVEX_PG_STATEMENT_TIMEOUT", K::kNumber, 10, 1, kDay, "seconds"},
    // A read may wait for a lock more than once (GDAL tries a failed cursor
    // again): a quarter of a second keeps it well within a second.
    {"ORVEX_PG_LOCK_TIMEOUT_MS", K::kNumber, 250, 1, 3600 * 1000, "milliseconds"},
    {"ORVEX_PG_OPEN_WAIT_MS", K::kNumber, 500, 1, 3600 * 1000, "milliseconds"},
};

const TSetting& Find(std::string_view name, TSetting::Kind kind) {
    for (const TSetting& setting : kSettings)
        if (setting.name == name && setting.kind == kind) return setting;
    throw Error("No " + std::string(kind == K::kNumber ? "number" : "text") + " setting " + std::string(name));
}

}  // namespace

std::span<const TSetting> AllSettings() {
    return kSettings;
}

long long NumberSetting(std::string_view name) {
    const TSetting& setting = Find(name, K::kNumber);
    const char* text = std::getenv(setting.name);
    if (text == nullptr || *text == '\0') return setting.fallback;
    const std::string_view s(text);
    long long value = -1;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < setting.min || value > setting.max)
        throw Error(std::string(setting.name) + ": \"" + std::string(s) + "\" is not a number of " + setting.unit +
                    " from " + std::to_string(setting.min) + " to " + std::to_string(setting.max));
    return value;
}

std::string TextSetting(std::string_view name) {
    const char* text = std::getenv(Find(name, K::kText).name);
    return text == nullptr ? std::string() : std::string(text);
}

std::vector<std::string> ListSetting(std::string_view name) {
    std::vector<std::string> items;
    const std::string all = TextSetting(name);
    if (all.empty()) return items;
    for (std::size_t start = 0;;) {
        const std::size_t comma = all.find(',', start);
        const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t first = item.find_first_not_of(" \t");
        const std::size_t last = item.find_last_not_of(" \t");
        items.push_back(first == std::string::npos ? std::string() : item.substr(first, last - first + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

void CheckSettings() {
    for (const TSetting& setting : kSettings)
        if (setting.kind == K::kNumber) NumberSetting(setting.name);
}

}  // namespace orvex
