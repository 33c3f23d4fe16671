#include "ServiceUnit.h"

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

// Quotes a path for an ExecStart= line.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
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
           Quoted(exePath) +
           "\n"
           "WorkingDirectory=" +
           Quoted(dir) +
           "\n"
           "Restart=on-failure\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string Install(const std::string& exePath) {
    const std::string path = UnitPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("Cannot write " + path);
        out << UnitText(exePath);
        if (!out.flush()) throw Error("Cannot write " + path);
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
