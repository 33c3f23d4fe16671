// The service's own settings, from its environment (systemd's Environment=).
#pragma once

#include "ListenAddress.h"

namespace orvex::service {

struct TServiceSettings {
    // Port 3065, shared with the other service processes of the same account
    // (SO_REUSEPORT); ORVEX_LISTEN_ADDRESS: the one address to listen on.
    TListenAddress listen{3065, {}, true};
};

// Reads the settings. An address that is no IP address fails, naming the
// variable.
TServiceSettings ServiceSettingsFromEnvironment();

}  // namespace orvex::service
