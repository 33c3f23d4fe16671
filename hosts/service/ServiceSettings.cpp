#include "hosts/service/ServiceSettings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/ExceptionUtils.h"
#include "core/Limits.h"

namespace orvex::service {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A whole number from 0 to max in the variable, or fallback when it is unset
// or empty; anything else stops the start, saying what was wanted.
long NumberFromEnvironment(const char* name, long fallback, long max, const char* unit) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    const std::string_view s(text);
    long value = -1;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0 || value > max)
        throw Error(std::string(name) + ": \"" + std::string(s) + "\" is not a number of " + unit + " from 0 to " +
                    std::to_string(max));
    return value;
}

std::chrono::seconds StopGraceFromEnvironment() {
    return std::chrono::seconds(NumberFromEnvironment("ORVEX_STOP_GRACE_S", 10, 24 * 60 * 60, "seconds"));
}

std::vector<std::string> WarmSearchFromEnvironment() {
    const char* text = std::getenv("ORVEX_WARM_SEARCH");
    std::vector<std::string> names;
    if (text == nullptr) return names;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = Trim(rest.substr(0, comma));
        if (!name.empty()) names.emplace_back(name);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return names;
}

}  // namespace

std::string InstanceSuffix() {
    const char* text = std::getenv("ORVEX_INSTANCE");
    if (text == nullptr || *text == '\0') return {};
    const std::string_view name(text);
    const bool ok = name.size() <= 200 && name.front() != '.' &&
                    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:_.-\\") ==
                        std::string_view::npos;
    if (!ok) throw Error("ORVEX_INSTANCE: \"" + std::string(name) + "\" is not the name of an instance of a unit");
    return "@" + std::string(name);
}

TServiceSettings ServiceSettingsFromEnvironment() {
    TServiceSettings settings;
    InstanceSuffix();
    settings.listen.addresses = ListenAddressesFromEnvironment();
    settings.listen.allowFrom = AllowFromEnvironment();
    settings.stopGrace = StopGraceFromEnvironment();
    settings.warmSearch = WarmSearchFromEnvironment();
    // The map engine reads it itself; the service only refuses to start
    // with a value it would not take as written.
    NumberFromEnvironment("ORVEX_WARM_HEAP_MB", 0, static_cast<long>(TLimits::kMaxWarmHeapMb), "megabytes");
    const char* metricsAddress = std::getenv("ORVEX_METRICS_ADDRESS");
    if (metricsAddress != nullptr && *metricsAddress != '\0')
        settings.metrics = metrics::ParseEndpointAddress(metricsAddress, "ORVEX_METRICS_ADDRESS");
    return settings;
}

}  // namespace orvex::service
