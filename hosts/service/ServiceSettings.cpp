#include "ServiceSettings.h"

namespace orvex::service {

TServiceSettings ServiceSettingsFromEnvironment() {
    TServiceSettings settings;
    settings.listen.address = ListenAddressFromEnvironment();
    return settings;
}

}  // namespace orvex::service
