// The systemd unit of the service: what INSTALL writes and UNINSTALL removes.
#pragma once

#include <string>

namespace orvex::service {

inline constexpr const char* kServiceName = "OrvexWebServer";

// The unit's folder: $ORVEX_UNIT_DIR when set, else /etc/systemd/system.
std::string UnitDir();
// The unit text for the executable at exePath (UTF-8, as systemd reads it).
std::string UnitText(const std::string& exePath);
// Writes the unit and, where systemd runs, reloads it and enables it at boot.
// Returns a message for the person; fails with the reason.
std::string Install(const std::string& exePath);
// Disables and removes the unit.
std::string Uninstall();

}  // namespace orvex::service
