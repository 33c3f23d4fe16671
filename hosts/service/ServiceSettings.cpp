#include "ServiceSettings.h"

#include <cstdlib>

namespace orvex::service {

TServiceSettings ServiceSettingsFromEnvironment() {
    TServiceSettings settings;
    settings.listen.address = ListenAddressFromEnvironment();
    const char* metricsAddress = std::getenv("ORVEX_METRICS_ADDRESS");
    if (metricsAddress != nullptr && *metricsAddress != '\0')
        settings.metrics = metrics::ParseEndpointAddress(metricsAddress, "ORVEX_METRICS_ADDRESS");
    return settings;
}

}  // namespace orvex::service
