// The service's own settings, from its environment (systemd's Environment=).
#pragma once

#include <optional>

#include "ListenAddress.h"
#include "MetricsEndpoint.h"

namespace orvex::service {

struct TServiceSettings {
    // Port 3065, shared with the other service processes of the same account
    // (SO_REUSEPORT); ORVEX_LISTEN_ADDRESS: the one address to listen on.
    TListenAddress listen{3065, {}, true};
    // ORVEX_METRICS_ADDRESS ("127.0.0.1:9365"): where GET /metrics is
    // served; unset or empty: nowhere.
    std::optional<metrics::TEndpointAddress> metrics;
};

// Reads the settings. An address that is no IP address (or, for the
// metrics, no ADDRESS:PORT) fails, naming the variable.
TServiceSettings ServiceSettingsFromEnvironment();

}  // namespace orvex::service
