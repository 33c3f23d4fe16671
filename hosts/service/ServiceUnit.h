// The systemd unit of the service: what INSTALL writes and UNINSTALL removes.
#pragma once

#include <string>

namespace orvex::service {

inline constexpr const char* kServiceName = "OrvexWebServer";

// The unit's folder: $ORVEX_UNIT_DIR when set, else /etc/systemd/system.
std::string UnitDir();
// The unit text for the executable at exePath (UTF-8, as systemd reads it).
// The service runs as a dynamic system account that may write only its log
// folder (/var/log/OrvexWebServer), sandboxed; fails for a path that a unit
// cannot hold (control characters).
std::string UnitText(const std::string& exePath);
// Checks that nobody but root can change what the service would run: the
// executable, its folder, the configuration and the automation/ plugins.
// Fails naming the first path that is writable by others or not root's.
void CheckInstallFolder(const std::string& exePath);
// Writes the unit and, where systemd runs, reloads it and enables it at boot.
// An existing unit with other content is kept unless replace is set.
// Returns a message for the person; fails with the reason.
std::string Install(const std::string& exePath, bool replace);
// Disables and removes the unit.
std::string Uninstall();

}  // namespace orvex::service
