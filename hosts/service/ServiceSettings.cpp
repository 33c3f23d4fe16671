/*
 * Turns the environment into the settings the service starts with. A value that is refused throws,
 * and Run then reports it on standard error and returns 1 before any port is opened.
 */
#include "hosts/service/ServiceSettings.h"

#include <string_view>
#include <utility>

#include "core/ExceptionUtils.h"
#include "core/Settings.h"
#include "hosts/service/Supervisor.h"

namespace orvex::service {
namespace {

std::vector<std::string> WarmSearchFromEnvironment() {
    std::vector<std::string> names;
    // Empty entries are dropped, so a list of nothing else comes out empty and Run skips the warm
    // start.
    for (std::string& name : ListSetting("ORVEX_WARM_SEARCH"))
        if (!name.empty()) names.push_back(std::move(name));
    return names;
}

}  // namespace

std::string InstanceSuffix() {
    const std::string text = TextSetting("ORVEX_INSTANCE");
    if (text.empty()) return {};
    const std::string_view name(text);
    // front() relies on the empty case having returned above. "/" is refused because LogPath takes
    // what follows the last one as the file name.
    const bool ok = name.size() <= 200 && name.front() != '.' &&
                    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:_.-\\") ==
                        std::string_view::npos;
    if (!ok) throw Error("ORVEX_INSTANCE: \"" + std::string(name) + "\" is not the name of an instance of a unit");
    return "@" + std::string(name);
}

TServiceSettings ServiceSettingsFromEnvironment() {
    // Every number of every part (the map engine's too) is checked here, so
    // that a wrong one stops the start.
    CheckSettings();
    TServiceSettings settings;
    settings.stopGrace = std::chrono::seconds(NumberSetting("ORVEX_STOP_GRACE_S"));
    // Called only for its throw; the suffix itself is built again in LogPath.
    InstanceSuffix();
    settings.listen.addresses = ListenAddressesFromEnvironment();
    settings.listen.allowFrom = AllowFromEnvironment();
    settings.warmSearch = WarmSearchFromEnvironment();
    const std::string metricsAddress = TextSetting("ORVEX_METRICS_ADDRESS");
    // Left unset, Run starts no metrics listener.
    if (!metricsAddress.empty())
        settings.metrics = metrics::ParseEndpointAddress(metricsAddress, "ORVEX_METRICS_ADDRESS");
    settings.processes = ProcessCount(TextSetting("ORVEX_PROCESSES"));
    return settings;
}

}  // namespace orvex::service
