#include "ServiceUnit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ExceptionUtils.h"

namespace orvex::service {
namespace {

namespace fs = std::filesystem;

std::string UnitPath() {
    return UnitDir() + "/" + kServiceName + ".service";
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

std::string UnitDir() {
    const char* dir = std::getenv("ORVEX_UNIT_DIR");
    return dir && *dir ? dir : "/etc/systemd/system";
}

std::string UnitText(const std::string& exePath) {
    const std::string dir = fs::path(exePath).parent_path().string();
    return "[Unit]\n"
           "Description=Orvex - веб-сервер\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           UnitPathText(exePath, true) +
           "\n"
           "WorkingDirectory=" +
           UnitPathText(dir, false) +
           "\n"
           "Restart=on-failure\n"
           // An account of its own, made when the service starts, that may
           // write only its log folder; the log goes there ($LOGS_DIRECTORY).
           "DynamicUser=yes\n"
           "LogsDirectory=OrvexWebServer\n"
           "UMask=0027\n"
           "LimitNOFILE=65536\n"
           "ProtectSystem=strict\n"
           "ProtectHome=read-only\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "PrivateUsers=yes\n"
           "ProtectProc=invisible\n"
           "ProcSubset=pid\n"
           "PrivateMounts=yes\n"
           "ProtectHostname=yes\n"
           "ProtectClock=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "NoNewPrivileges=yes\n"
           "CapabilityBoundingSet=\n"
           "AmbientCapabilities=\n"
           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "RemoveIPC=yes\n"
           "DevicePolicy=closed\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

void CheckInstallFolder(const std::string& exePath) {
    const fs::path exe(exePath);
    std::vector<fs::path> paths{exe, exe.parent_path(), exe.parent_path() / "OrvexWebServer.Config",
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

std::string Install(const std::string& exePath, bool replace) {
    CheckInstallFolder(exePath);
    const std::string path = UnitPath();
    const std::string text = UnitText(exePath);
    if (fs::exists(path)) {
        std::ifstream in(path, std::ios::binary);
        const std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (existing != text && !replace) throw Error(path + " exists with other content; INSTALL REPLACE replaces it");
    }
    {
        // A new file beside the old one, renamed over it once it is whole.
        const std::string temporary = path + ".new";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("Cannot write " + temporary);
        out << text;
        if (!out.flush()) throw Error("Cannot write " + temporary);
        out.close();
        fs::rename(temporary, path);
    }
    if (SystemdRunning() && (!Systemctl({"daemon-reload"}) || !Systemctl({"enable", "OrvexWebServer.service"})))
        throw Error("Wrote " + path + ", but systemctl could not enable it");
    return "Service installed successfully: " + path;
}

std::string Uninstall() {
    const std::string path = UnitPath();
    if (SystemdRunning()) Systemctl({"disable", "--now", "OrvexWebServer.service"});
    std::error_code ec;
    if (!fs::remove(path, ec)) throw Error("Cannot remove " + path + (ec ? ": " + ec.message() : ": no such file"));
    if (SystemdRunning()) Systemctl({"daemon-reload"});
    return "Service uninstalled successfully";
}

}  // namespace orvex::service
