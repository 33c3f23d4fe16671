// The service's own settings, from its environment (systemd's Environment=).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/metrics/MetricsEndpoint.h"
#include "server/wire/ListenAddress.h"

namespace orvex::service {

struct TServiceSettings {
    // The service's port, shared with the other service processes of the
    // same account (SO_REUSEPORT); ORVEX_LISTEN_ADDRESS: the addresses to
    // listen on; ORVEX_ALLOW_FROM: the networks whose clients are served.
    TListenAddress listen{kServicePort, {}, true, {}};
    // ORVEX_STOP_GRACE_S: how long a stopping process (SIGTERM) may go on
    // answering the requests it has read whole, after it stopped listening;
    // 0 stops at once.
    std::chrono::seconds stopGrace{10};
    // ORVEX_WARM_SEARCH: the databases whose search caches are loaded before
    // the process listens, by name as the configuration gives them
    // (comma-separated, blanks around a name ignored); "*" alone: every
    // configured database. Empty: none, each loads on its first search.
    std::vector<std::string> warmSearch;
    // ORVEX_METRICS_ADDRESS ("127.0.0.1:9365"): where GET /metrics is
    // served; unset or empty: nowhere.
    std::optional<metrics::TEndpointAddress> metrics;
    // ORVEX_PROCESSES: how many server processes the service runs ("auto":
    // one per CPU it may use); more than one are run by a supervisor.
    int processes = 1;
};

// "@<instance>" for a process of the template unit (ORVEX_INSTANCE, which
// the unit sets to the instance name), else empty. An instance name that is
// not one systemd makes (letters, digits, ":_.-\\", at most 200) fails,
// naming the variable.
std::string InstanceSuffix();

// Reads the settings. An address that is no IP address (or, for the
// metrics, no ADDRESS:PORT), or a grace that is no whole number of seconds
// (at most a day), or an instance name that InstanceSuffix refuses, fails,
// naming the variable.
TServiceSettings ServiceSettingsFromEnvironment();

}  // namespace orvex::service
