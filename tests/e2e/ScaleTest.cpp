// Several service processes at once, as a site that outgrows one core runs
// them: sharing port 3065, or each on an address of its own. The real
// daemon on the demo town, on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Cp1251.h"
#include "Daemon.h"
#include "GisDb.h"
#include "TempDir.h"
#include "WireClient.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::TempDir;
using testing::WireClient;
using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr int kPort = 3065;

// One service process in a folder of its own (programs, the demo town, its
// own log).
struct Node {
    TempDir dir;
    Daemon daemon{dir};
    std::string Log() const { return fs::exists(dir.File(kLogName)) ? dir.Read(kLogName) : std::string(); }
    // How many failed requests named this marker in the log.
    int Logged(const std::string& marker) const {
        const std::string log = Log();
        int count = 0;
        for (std::size_t p = 0; (p = log.find("DbName='" + marker, p)) != std::string::npos; ++p) ++count;
        return count;
    }
    static constexpr const char* kLogName = "OrvexWebServerService.log";
};

class ScaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        gisdb::DemoOptions options;
        options.folder = town_.Path().string();
        options.buildings = 300;
        ASSERT_EQ(gisdb::Demo(options), 0);
    }
    // A node with a copy of the demo town, started with these settings.
    std::unique_ptr<Node> StartNode(const Environment& environment = {}) {
        auto node = std::make_unique<Node>();
        for (const char* file : {"demo.gpkg", "OrvexWebServer.Config"})
            fs::copy_file(town_.File(file), node->dir.File(file));
        // Every marker is logged, however many come in a second.
        ::setenv("ORVEX_LOG_FAILURES_PER_S", "100000", 1);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        node->daemon.Start();
        for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
        ::unsetenv("ORVEX_LOG_FAILURES_PER_S");
        return node;
    }
    // A request that fails and so leaves the marker in the log of the
    // process that took it; true when it was answered (empty).
    static bool Mark(const std::string& marker, const char* address = "127.0.0.1") {
        try {
            WireClient client(kPort, std::chrono::milliseconds(5000), address);
            client.SendRequest("<Search DbName='" + marker + "'/>");
            return client.ReadFrame() == "\r\n";
        } catch (const std::exception&) {
            return false;
        }
    }
    // Waits (at most 10 s) until the node has answered a request of its own.
    static bool Answering(const Node& node) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            Mark("ready");
            if (node.Logged("ready") > 0) return true;
        }
        return false;
    }

    TempDir town_;
};

TEST_F(ScaleTest, TwoProcessesShareThePortAndOneKilledLeavesTheOtherServing) {
    auto a = StartNode();
    ASSERT_TRUE(Answering(*a)) << a->dir.Read("stderr.txt");
    auto b = StartNode();
    ASSERT_TRUE(Answering(*b)) << b->dir.Read("stderr.txt");
    // The kernel spreads new connections by their address hash: of 40, each
    // process takes some (all 40 on one: one chance in 2^39).
    int answered = 0;
    for (int i = 0; i < 40; ++i) answered += Mark("shared");
    EXPECT_EQ(answered, 40);
    EXPECT_GT(a->Logged("shared"), 0);
    EXPECT_GT(b->Logged("shared"), 0);
    EXPECT_EQ(a->Logged("shared") + b->Logged("shared"), 40);

    ::kill(a->daemon.Pid(), SIGKILL);
    EXPECT_EQ(a->daemon.Wait(), 128 + SIGKILL);
    answered = 0;
    for (int i = 0; i < 20; ++i) answered += Mark("alone");
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(b->Logged("alone"), 20);
    EXPECT_EQ(b->daemon.Stop(), 0);
}

TEST_F(ScaleTest, AProcessListensOnTheAddressItIsGiven) {
    auto node = StartNode({{"ORVEX_LISTEN_ADDRESS", "127.0.0.2"}});
    EXPECT_TRUE(Mark("there", "127.0.0.2"));
    EXPECT_EQ(node->Logged("there"), 1);
    EXPECT_THROW(WireClient(kPort, std::chrono::milliseconds(0), "127.0.0.1"), std::runtime_error);
    EXPECT_EQ(node->daemon.Stop(), 0);

    auto wrong = StartNode({{"ORVEX_LISTEN_ADDRESS", "localhost"}});
    EXPECT_EQ(wrong->daemon.Wait(), 1);
    EXPECT_EQ(wrong->dir.Read("stderr.txt"),
              "Service failed on start: ORVEX_LISTEN_ADDRESS: \"localhost\" is not an IPv4 or IPv6 address\n");
}

}  // namespace
}  // namespace orvex
