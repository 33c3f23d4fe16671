// The systemd unit of the service: what INSTALL writes and UNINSTALL removes.
#pragma once

#include <string>

namespace orvex::service {

inline constexpr const char* kServiceName = "OrvexWebServer";

// The configuration the daemon reads: the credential named after the
// configuration file (TDbRegistry::kConfigFileName), which the unit loads
// from that file beside the executable, in $CREDENTIALS_DIRECTORY when
// systemd gave the process one; else the file beside the executable.
std::string ConfigPath();

// The unit's folder: $ORVEX_UNIT_DIR when set, else /etc/systemd/system.
std::string UnitDir();
// "OrvexWebServer.service", or the template unit's "OrvexWebServer@.service".
std::string UnitFileName(bool templ);
// The unit text for the executable at exePath (UTF-8, as systemd reads it),
// made from the one template of the units (units/OrvexWebServer.service.in).
// The service runs as a dynamic system account that may write only its log
// folder (/var/log/OrvexWebServer), sandboxed, and reads its configuration as
// a credential; fails for a path that a unit cannot hold (control characters).
// templ: the template unit "OrvexWebServer@.service" instead, whose
// instances (OrvexWebServer@1, @2, ...) all run as the one account
// "OrvexWebServer" (so that they may share the port) and each log to a file
// named after the instance. packaged: the unit as the package ships it, which
// names the manual page that the package installs beside it.
std::string UnitText(const std::string& exePath, bool templ = false, bool packaged = false);
// Checks that nobody but root can change what the service would run: the
// executable, its folder, the configuration and the automation/ plugins.
// Fails naming the first path that is writable by others or not root's.
void CheckInstallFolder(const std::string& exePath);
// Writes the unit and, where systemd runs, reloads it and enables it at boot
// (the template: reloads only; its instances are enabled by name).
// An existing unit with other content is kept unless replace is set.
// Returns a message for the person; fails with the reason.
std::string Install(const std::string& exePath, bool replace, bool templ = false);
// Disables and removes the unit (the template: stops and disables every
// instance first).
std::string Uninstall(bool templ = false);

}  // namespace orvex::service
