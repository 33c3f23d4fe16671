#include "hosts/service/ServiceUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "core/ExceptionUtils.h"
#include "core/ExePath.h"
#include "core/FileReplace.h"
#include "hosts/service/UnitTemplate.h"
#include "server/registry/Registry.h"

namespace orvex::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigName = TDbRegistry::kConfigFileName;

std::string UnitPath(bool templ) {
    return UnitDir() + "/" + UnitFileName(templ);
}

bool SystemdRunning() {
    return fs::exists("/run/systemd/system");
}

// Runs systemctl with fixed arguments (no shell); true when it succeeded.
bool Systemctl(std::initializer_list<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("systemctl")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp("systemctl", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path as one word of a unit line: in double quotes (which ExecStart=
// takes) or bare (WorkingDirectory= takes the rest of the line), with "%"
// doubled so that systemd expands no specifier in it.
std::string UnitPathText(const std::string& path, bool quoted) {
    std::string out = quoted ? "\"" : "";
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw Error("A systemd unit cannot hold the path \"" + path + "\" (it has control characters)");
        if (c == '%') out += '%';
        if (quoted && (c == '"' || c == '\\')) out += '\\';
        out += c;
    }
    return quoted ? out + "\"" : out;
}

// A line of the unit template with every placeholder ("@NAME@") replaced by
// its value, in one pass: a value (a path) is never read as a placeholder.
std::string FillPlaceholders(std::string_view line,
                             const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        const auto placeholder = std::find_if(
            values.begin(), values.end(), [&](const auto& value) { return line.substr(i).starts_with(value.first); });
        if (placeholder == values.end()) {
            out += line[i++];
        } else {
            out += placeholder->second;
            i += placeholder->first.size();
        }
    }
    return out;
}

// The unit that the template text (units/OrvexWebServer.service.in) makes:
// without its notes (the lines that begin with "#"), with the text of the
// variants in `kept` and without that of the others (a line that holds
// nothing else goes too), and with the placeholders filled.
std::string RenderUnit(std::string_view text, const std::vector<std::string_view>& kept,
                       const std::vector<std::pair<std::string_view, std::string>>& values) {
    static constexpr std::string_view kVariants[] = {"single", "template", "package"};
    std::string unit;
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t end = std::min(text.find('\n', p), text.size());
        const std::string_view line = text.substr(p, end - p);
        p = end + 1;
        if (line.starts_with('#')) continue;
        std::string out;
        bool variant = false;
        for (std::size_t i = 0; i < line.size();) {
            // "{variant:text}"; any other "{" is the unit's own.
            constexpr std::size_t kNone = std::string_view::npos;
            const std::size_t close = line[i] == '{' ? line.find('}', i) : kNone;
            const std::size_t colon = close != kNone ? line.substr(0, close).find(':', i) : kNone;
            const std::string_view name = colon != kNone ? line.substr(i + 1, colon - i - 1) : std::string_view();
            if (std::find(std::begin(kVariants), std::end(kVariants), name) == std::end(kVariants)) {
                out += line[i++];
                continue;
            }
            variant = true;
            if (std::find(kept.begin(), kept.end(), name) != kept.end())
                out += line.substr(colon + 1, close - colon - 1);
            i = close + 1;
        }
        if (variant && out.empty()) continue;
        unit += FillPlaceholders(out, values) + "\n";
    }
    return unit;
}

// The content of a regular file, read without following a link; nothing
// when there is no such file (or a link, or something else, is there).
std::optional<std::string> ReadRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string content;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[4096];
    for (ssize_t n; regular && (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0)
            regular = errno == EINTR;
        else
            content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!regular) return std::nullopt;
    return content;
}

bool WritableByOthers(const fs::path& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;  // what is missing cannot be changed either
    if (st.st_uid != 0) {
        why = "is owned by user " + std::to_string(st.st_uid) + ", not root";
        return true;
    }
    // A sticky folder (/tmp) lets nobody rename or remove what root owns in it.
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !S_ISLNK(st.st_mode) && !sticky) {
        why = "is writable by its group or by others";
        return true;
    }
    return false;
}

}  // namespace

std::string ConfigPath() {
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (credentials != nullptr && *credentials != '\0') {
        const std::string credential = std::string(credentials) + "/" + kConfigName;
        if (fs::exists(credential)) return credential;
    }
    return ExecutableDir() + "/" + kConfigName;
}

std::string UnitDir() {
    const std::string dir = TextSetting("ORVEX_UNIT_DIR");
    return dir.empty() ? "/etc/systemd/system" : dir;
}

std::string UnitFileName(bool templ) {
    return std::string(kServiceName) + (templ ? "@" : "") + ".service";
}

std::string UnitText(const std::string& exePath, bool templ, bool packaged) {
    const std::string dir = fs::path(exePath).parent_path().string();
    std::vector<std::string_view> kept{templ ? "template" : "single"};
    if (packaged) kept.push_back("package");
    return RenderUnit(kUnitTemplate, kept,
                      {{"@EXEC_START@", UnitPathText(exePath, true)},
                       {"@FOLDER@", UnitPathText(dir, false)},
                       {"@CONFIG_NAME@", kConfigName},
                       {"@CONFIG_PATH@", UnitPathText(dir + "/" + kConfigName, false)}});
}

void CheckInstallFolder(const std::string& exePath) {
    const fs::path exe(exePath);
    std::vector<fs::path> paths{exe, exe.parent_path(), exe.parent_path() / kConfigName,
                                exe.parent_path() / "automation"};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(exe.parent_path() / "automation", ec))
        paths.push_back(entry.path());
    // The folders above, too: whoever may rename them may swap the folder.
    for (fs::path up = exe.parent_path().parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
        paths.push_back(up);
    for (const auto& path : paths) {
        std::string why;
        if (WritableByOthers(path, why))
            throw Error("Refusing to install: " + path.string() + " " + why +
                        ", so others could change what the service runs as a system service");
    }
}

std::string Install(const std::string& exePath, bool replace, bool templ) {
    CheckInstallFolder(exePath);
    const std::string path = UnitPath(templ);
    const std::string text = UnitText(exePath, templ);
    // Anything at the unit's place but this very unit, a link included, is
    // someone else's.
    if (const std::optional<std::string> existing = ReadRegularFile(path); existing != text && !replace) {
        struct stat st {};
        if (existing || ::lstat(path.c_str(), &st) == 0)
            throw Error(path + " exists with other content; " + (templ ? "INSTALL TEMPLATE REPLACE" : "INSTALL REPLACE") +
                        " replaces it");
    }
    // Whoever may write the unit may make the service run anything as root:
    // it is root's, 0644 whatever the umask, and a link at its place is
    // replaced, never written through.
    ReplaceFile(path, text, {0644, false});
    // A template is enabled instance by instance, by the person.
    if (SystemdRunning() && (!Systemctl({"daemon-reload"}) || (!templ && !Systemctl({"enable", "OrvexWebServer.service"}))))
        throw Error("Wrote " + path + ", but systemctl could not enable it");
    std::string message = "Service installed successfully: " + path;
    if (templ)
        message += "\nStart N processes on the port with: systemctl enable --now OrvexWebServer@1 OrvexWebServer@2 ...";
    const std::string config = fs::path(exePath).parent_path() / kConfigName;
    if (struct stat st{}; ::stat(config.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0)
        message += "\nNote: every local user may read " + config +
                   "; the service reads it through systemd as root, so it may be root's alone (chmod 600)";
    return message;
}

std::string Uninstall(bool templ) {
    const std::string path = UnitPath(templ);
    // Disabling the template disables every instance; the running ones are stopped.
    if (SystemdRunning() && templ) Systemctl({"stop", "OrvexWebServer@*.service"});
    if (SystemdRunning()) Systemctl({"disable", "--now", UnitFileName(templ).c_str()});
    std::error_code ec;
    if (!fs::remove(path, ec)) throw Error("Cannot remove " + path + (ec ? ": " + ec.message() : ": no such file"));
    if (SystemdRunning()) Systemctl({"daemon-reload"});
    return "Service uninstalled successfully";
}

}  // namespace orvex::service
