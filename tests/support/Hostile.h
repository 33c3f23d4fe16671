// Hostile clients against the real daemon on the demo town: each attack runs
// while a probe client keeps asking <GetDbNames/>, which must go on being
// answered, and the daemon's peak memory stays bounded. Shared by the files
// of the hostile group (tests/e2e/Hostile*Test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Daemon.h"
#include "DemoTown.h"
#include "WireClient.h"
#include "core/Cp1251.h"

namespace orvex::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kMaxConnections = 40;
constexpr std::size_t kMaxPendingBytes = 6u << 20;

// Asks <GetDbNames/> again and again on fresh connections until stopped;
// keeps the longest wait for an answer and counts the wrong ones.
class Probe {
public:
    Probe() : thread_([this] { Run(); }) {}
    ~Probe() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double WorstSeconds() const { return worst_.load(); }
    int Answers() const { return answers_.load(); }
    int Wrong() const { return wrong_.load(); }

private:
    void Run() {
        while (!stop_) {
            const auto start = Clock::now();
            try {
                WireClient client(kPort);
                client.SendRequest("<GetDbNames/>");
                const std::string reply = ReplyText(client.ReadFrame().value_or(""));
                if (reply.find("<DbName>demo</DbName>") == std::string::npos) ++wrong_;
                ++answers_;
            } catch (const std::exception&) {
                ++wrong_;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (seconds > worst_) worst_ = seconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<double> worst_{0};
    std::atomic<int> answers_{0}, wrong_{0};
    std::thread thread_;
};

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddToDemo();
        ::setenv("ORVEX_MAX_CONNECTIONS", std::to_string(kMaxConnections).c_str(), 1);
        ::setenv("ORVEX_MAX_PENDING_BYTES", std::to_string(kMaxPendingBytes).c_str(), 1);
        daemon_.Start();
        ::unsetenv("ORVEX_MAX_CONNECTIONS");
        ::unsetenv("ORVEX_MAX_PENDING_BYTES");
        WireClient warm(kPort);  // waits for the listener
        warm.SendRequest("<Search DbName='demo' Filter='ленина'/>");
        ASSERT_TRUE(warm.ReadFrame().has_value());
        // Opening the database set memory aside for the first picture, which
        // a thread of the engine writes to in the background: the attacks
        // are measured from where the daemon's memory settles.
        double resident = -1;
        for (int same = 0, i = 0; same < 3 && i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const double now = StatusMegabytes("VmRSS");
            same = now == resident ? same + 1 : 0;
            resident = now;
        }
    }
    // What a group adds to the demo town before the daemon starts.
    virtual void AddToDemo() {}
    // The daemon's peak resident memory, in megabytes.
    double PeakMegabytes() const {
        std::ifstream status("/proc/" + std::to_string(daemon_.Pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
        return -1;
    }
    // Runs the attack with the probe going; the probe must have been answered
    // every time, promptly, and the daemon must not have swollen.
    void UnderProbe(const char* name, const std::function<void()>& attack) {
        Probe probe;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        attack();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        probe.Stop();
        std::printf("%-40s probe's worst wait %.3f s over %d answers, peak %.0f MB\n", name, probe.WorstSeconds(),
                    probe.Answers(), PeakMegabytes());
        EXPECT_GT(probe.Answers(), 0) << name;
        EXPECT_EQ(probe.Wrong(), 0) << name;
        // A liveness bound, not a speed target: before the bounds, these
        // attacks held every client for ten seconds and more.
        EXPECT_LT(probe.WorstSeconds(), 3.0) << name;
        EXPECT_LT(PeakMegabytes(), 400.0) << name;
    }
    // A line of the daemon's /proc status, in megabytes.
    double StatusMegabytes(const std::string& key) const {
        std::ifstream status("/proc/" + std::to_string(daemon_.Pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
        ADD_FAILURE() << "no " << key << " in the daemon's status";
        return 0;
    }
    // Starts the peak resident memory (VmHWM) afresh from the present one.
    void ResetPeak() const { std::ofstream("/proc/" + std::to_string(daemon_.Pid()) + "/clear_refs") << "5"; }

    // Runs the attack under the probe: it must hold the probe for at most
    // 2 s, add at most 300 MB at its peak and leave at most 100 MB behind.
    void Attack(const std::string& name, const std::function<void()>& attack) {
        const double before = StatusMegabytes("VmRSS");
        ResetPeak();
        testing::Probe probe;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        attack();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        probe.Stop();
        const double peak = StatusMegabytes("VmHWM");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double after = StatusMegabytes("VmRSS");
        std::printf("%-48s probe's worst wait %.3f s over %d answers; %.0f MB before, peak %.0f, after %.0f\n",
                    name.c_str(), probe.WorstSeconds(), probe.Answers(), before, peak, after);
        EXPECT_GT(probe.Answers(), 0) << name;
        EXPECT_EQ(probe.Wrong(), 0) << name;
        EXPECT_LE(probe.WorstSeconds(), 2.0) << name;
        EXPECT_LE(peak - before, 300.0) << name;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine holds freed memory for a while
        EXPECT_LE(after - before, 100.0) << name;
#endif
    }

    // Sends a request of `size` escaped bytes made of `unit` repeated, in
    // lines of at most 16000 bytes; the reply frame, or nothing when the
    // daemon closed the connection.
    static std::optional<std::string> SendLong(const std::string& head, const std::string& unit, std::size_t size,
                                               const std::string& tail) {
        WireClient client(kPort);
        std::string line = head;
        std::size_t sent = 0;
        try {
            while (sent < size) {
                line += unit;
                sent += unit.size();
                if (line.size() >= 16000) {
                    client.Send(line + "\r\n");
                    line.clear();
                }
            }
            client.Send(line + tail + "\r\n\r\n");
        } catch (const std::exception&) {
            return std::nullopt;  // dropped while sending
        }
        return client.ReadFrame();
    }
    std::string Log() const { return Cp1251ToUtf8(dir_.Read("OrvexWebServerService.log")); }

    TempDir dir_;
    DemoTown town_{dir_.Path().string(), 2000};
    Daemon daemon_{dir_};
};

}  // namespace orvex::testing
