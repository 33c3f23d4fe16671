// The real daemon, copied with its programs and automation/ folder into a
// temporary folder, started and stopped by a test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "server/wire/ListenAddress.h"
#include "server/wire/WebUtility.h"

extern char** environ;

namespace orvex::testing {

namespace fs = std::filesystem;

// The port that the daemon under test listens on: the service's own.
inline constexpr int kPort = kServicePort;

// The escaped reply frame of a reply text.
inline std::string Frame(const std::string& reply) {
    std::string out;
    const std::string escaped = TUtility::EncodeText(reply);
    for (std::size_t p = 0; p < escaped.size(); p += 1000) out += escaped.substr(p, 1000) + "\r\n";
    return out + "\r\n";
}

class Daemon {
public:
    // Copies the programs and the automation/ folder of the output folder
    // into dir, and nothing else: a configuration, log or demo database that
    // a developer left there stays out of the test.
    // program: the host to run, the service by default.
    explicit Daemon(const TempDir& dir, std::string program = "OrvexWebServerService")
        : dir_(dir), program_(std::move(program)) {
        for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
            const bool plugins = entry.is_directory() && entry.path().filename() == "automation";
            const bool executable = entry.is_regular_file() &&
                                    (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            if (!plugins && !executable) continue;
            fs::copy(entry.path(), dir.Path() / entry.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }
    ~Daemon() { Stop(); }

    // Starts the daemon; its standard error goes to stderr.txt.
    void Start(const std::vector<std::string>& args = {}) {
        const std::string exe = dir_.File(program_);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string err = dir_.File("stderr.txt");
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    pid_t Pid() const { return pid_; }
    // Waits (at most 10 s) for the daemon to end by itself; its exit code.
    int Wait() {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // SIGTERM, then (after 10 s) SIGKILL; the exit code.
    int Stop() {
        if (pid_ <= 0) return 0;
        kill(pid_, SIGTERM);
        const int code = Wait();
        if (code == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return code;
    }

private:
    const TempDir& dir_;
    std::string program_;
    pid_t pid_ = -1;
};

}  // namespace orvex::testing
