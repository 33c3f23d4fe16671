// Hostile clients against the real daemon on the demo town: each attack runs
// while a probe client keeps asking <GetDbNames/>, which must go on being
// answered, and the daemon's peak memory stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Cp1251.h"
#include "Daemon.h"
#include "GisDb.h"
#include "WireClient.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kPort = 3065;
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
                testing::WireClient client(kPort);
                client.SendRequest("<GetDbNames/>");
                const std::string reply = testing::ReplyText(client.ReadFrame().value_or(""));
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
        gisdb::DemoOptions options;
        options.folder = dir_.Path().string();
        options.buildings = 2000;
        ASSERT_EQ(gisdb::Demo(options), 0);
        ::setenv("ORVEX_MAX_CONNECTIONS", std::to_string(kMaxConnections).c_str(), 1);
        ::setenv("ORVEX_MAX_PENDING_BYTES", std::to_string(kMaxPendingBytes).c_str(), 1);
        daemon_.Start();
        ::unsetenv("ORVEX_MAX_CONNECTIONS");
        ::unsetenv("ORVEX_MAX_PENDING_BYTES");
        testing::WireClient warm(kPort);  // waits for the listener
        warm.SendRequest("<Search DbName='demo' Filter='ленина'/>");
        ASSERT_TRUE(warm.ReadFrame().has_value());
    }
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
    // Sends a request of `size` escaped bytes made of `unit` repeated, in
    // lines of at most 16000 bytes; the reply frame, or nothing when the
    // daemon closed the connection.
    static std::optional<std::string> SendLong(const std::string& head, const std::string& unit, std::size_t size,
                                               const std::string& tail) {
        testing::WireClient client(kPort);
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

    testing::TempDir dir_;
    testing::Daemon daemon_{dir_};
};

TEST_F(HostileTest, NoClientExhaustsOrFreezesTheServer) {
    UnderProbe("5 MiB request (limit 4 MiB)",
               [] { EXPECT_FALSE(SendLong("<GetDbNames a='", "x", 5u << 20, "'/>").has_value()); });
    UnderProbe("two unfinished 3.5 MiB requests (budget 6 MiB)", [] {
        // The first holds its bytes; the second would pass the budget and is dropped.
        const std::string chunk = std::string(16000, 'x') + "\r\n";
        testing::WireClient first(kPort), second(kPort);
        for (std::size_t sent = 0; sent < (7u << 19); sent += chunk.size()) first.Send(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool dropped = false;
        try {
            for (std::size_t sent = 0; sent < (7u << 19); sent += chunk.size()) second.Send(chunk);
            second.Send("\r\n");
            dropped = second.ClosedWithoutReply();
        } catch (const std::exception&) {
            dropped = true;
        }
        EXPECT_TRUE(dropped);
    });
    UnderProbe("3.9 MiB of <a/> elements", [] {
        const auto reply = SendLong("<GetDbNames>", "<a/>", 3900000, "</GetDbNames>");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, "\r\n");  // failed: too many elements
    });
    UnderProbe("80,000 attributes", [] {
        const auto reply = [] {
            testing::WireClient client(kPort);
            std::string line = "<GetDbNames";
            for (int i = 0; i < 80000; ++i) {
                line += " a" + std::to_string(i) + "='1'";
                if (line.size() >= 16000) {
                    client.Send(line + "\r\n");
                    line.clear();
                }
            }
            client.Send(line + "/>\r\n\r\n");
            return testing::ReplyText(client.ReadFrame().value_or(""));
        }();
        EXPECT_NE(reply.find("<DbName>demo</DbName>"), std::string::npos);
    });
    UnderProbe("97 KB filter of \"1 \" repeated", [] {
        const auto reply = SendLong("<Search DbName='demo' Filter='", "1 ", 97000, "'/>");
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(testing::ReplyText(*reply).find("TotalFound="), std::string::npos);
    });
    {
        // Idle connections up to the cap hold their places (the server has no
        // time-out); past it, each new one is closed at once, and once a place
        // is free a new client is served again.
        std::vector<std::unique_ptr<testing::WireClient>> idle;
        for (int i = 0; i < kMaxConnections; ++i) {
            idle.push_back(std::make_unique<testing::WireClient>(kPort));
            idle.back()->Send("<GetDb");  // a request begun and never finished
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 3; ++i) {
            testing::WireClient refused(kPort);
            EXPECT_TRUE(refused.ClosedWithoutReply());
        }
        idle.pop_back();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        std::string reply;
        while (reply.empty() && Clock::now() < deadline) {
            testing::WireClient again(kPort);
            again.SendRequest("<GetDbNames/>");
            reply = testing::ReplyText(again.ReadFrame().value_or(""));
        }
        EXPECT_NE(reply.find("<DbName>demo</DbName>"), std::string::npos);
        std::printf("%-40s peak %.0f MB\n", "40 idle connections and 3 past the cap", PeakMegabytes());
    }
    // Every failure above is in the log, but none whole: at most an excerpt each.
    const std::string log = Log();
    EXPECT_NE(log.find("Слишком много элементов: больше 20000"), std::string::npos);
    EXPECT_LT(log.size(), 20000u);
    EXPECT_NE(dir_.Read("stderr.txt").find("Too many connections (40): refusing new ones"), std::string::npos);
}

TEST_F(HostileTest, TheLogOutlivesRotation) {
    auto fail = [](const std::string& marker) {
        testing::WireClient client(kPort);
        client.SendRequest("<Search DbName='" + marker + "'/>");
        EXPECT_EQ(client.ReadFrame().value_or("<closed>"), "\r\n");
    };
    const fs::path log = dir_.Path() / "OrvexWebServerService.log";
    fail("first");
    fs::remove(log);
    fail("second");
    EXPECT_NE(dir_.Read("OrvexWebServerService.log").find("second"), std::string::npos);
    // Renamed away, then SIGHUP as logrotate sends it.
    fs::rename(log, dir_.Path() / "OrvexWebServerService.log.1");
    ::kill(daemon_.Pid(), SIGHUP);
    fail("third");
    EXPECT_NE(dir_.Read("OrvexWebServerService.log").find("third"), std::string::npos);
    EXPECT_EQ(dir_.Read("OrvexWebServerService.log").find("second"), std::string::npos);
    EXPECT_NE(dir_.Read("OrvexWebServerService.log.1").find("second"), std::string::npos);
}

}  // namespace
}  // namespace orvex
