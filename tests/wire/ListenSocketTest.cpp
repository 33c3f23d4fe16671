// Where the TCP server listens: a shared port, one address, and the
// failures an operator sees. Real sockets on loopback, on free ports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "WireClient.h"
#include "core/ExceptionUtils.h"
#include "server/wire/TcpServer.h"

namespace orvex {
namespace {

// A server whose handler answers "hi" and counts the requests it took.
struct CountingServer {
    explicit CountingServer(const TListenAddress& where)
        : server(where, [this](TLineReader& reader, TLineWriter& writer) {
              TUtility::ReadRequest(reader);
              ++served;
              TUtility::WriteResponse(writer, "hi");
              return true;
          }) {}
    std::atomic<int> served{0};
    TTcpServer server;
};

std::string Ask(int port, const char* address = "127.0.0.1") {
    testing::WireClient client(port, std::chrono::milliseconds(0), address);
    client.SendRequest("x");
    return testing::ReplyText(client.ReadFrame().value_or("<closed>"));
}

std::string BindFailure(const TListenAddress& where) {
    try {
        CountingServer server(where);
    } catch (const Error& e) {
        return e.what();
    }
    return "<listens>";
}

TEST(ListenSocketTest, ServersThatShareAPortEachTakeConnections) {
    auto first = std::make_unique<CountingServer>(TListenAddress{0, {}, true});
    const std::uint16_t port = first->server.Port();
    auto second = std::make_unique<CountingServer>(TListenAddress{port, {}, true});
    // The kernel spreads connections by their address hash: over 40, both
    // take some unless something is wrong (one in 2^39 by chance).
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Ask(port), "hi");
    EXPECT_GT(first->served, 0);
    EXPECT_GT(second->served, 0);
    EXPECT_EQ(first->served + second->served, 40);
    // One gone, the other takes every connection.
    first.reset();
    const int before = second->served;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Ask(port), "hi");
    EXPECT_EQ(second->served, before + 10);
}

TEST(ListenSocketTest, APortIsSharedOnlyWhenEveryListenerAsks) {
    for (const bool firstShares : {false, true}) {
        CountingServer first(TListenAddress{0, {}, firstShares});
        const std::uint16_t port = first.server.Port();
        const std::string expected = "Could not bind socket. Port " + std::to_string(port) + ": Address already in use";
        EXPECT_EQ(BindFailure(TListenAddress{port, {}, false}), expected) << firstShares;
        EXPECT_EQ(BindFailure(TListenAddress{port, {}, true}), firstShares ? "<listens>" : expected);
    }
}

TEST(ListenSocketTest, OneAddressIsListenedOnAlone) {
    CountingServer server(TListenAddress{0, "127.0.0.2", false});
    EXPECT_EQ(Ask(server.server.Port(), "127.0.0.2"), "hi");
    EXPECT_THROW(Ask(server.server.Port(), "127.0.0.1"), std::runtime_error);  // refused
    const std::pair<const char*, std::string> failures[] = {
        {"localhost", "Listen address: \"localhost\" is not an IPv4 or IPv6 address"},
        {"192.0.2.1", "Could not bind socket. Port 0 on 192.0.2.1: Cannot assign requested address"},
    };
    for (const auto& [address, message] : failures) EXPECT_EQ(BindFailure(TListenAddress{0, address, false}), message);
}

TEST(ListenSocketTest, TheAddressSettingIsCheckedAtOnce) {
    const std::pair<const char*, std::string> cases[] = {
        {"", ""},
        {"127.0.0.2", "127.0.0.2"},
        {"::1", "::1"},
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.2:3065", "<fails>"},
        {"host.example", "<fails>"},
    };
    for (const auto& [text, expected] : cases) {
        ::setenv("ORVEX_LISTEN_ADDRESS", text, 1);
        std::string got;
        try {
            got = ListenAddressFromEnvironment();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ORVEX_LISTEN_ADDRESS: \"" + std::string(text) + "\" is not an IPv4 or IPv6 address");
            got = "<fails>";
        }
        EXPECT_EQ(got, expected) << text;
    }
    ::unsetenv("ORVEX_LISTEN_ADDRESS");
    EXPECT_EQ(ListenAddressFromEnvironment(), "");
}

}  // namespace
}  // namespace orvex
