// Where the TCP server listens: a shared port, one address, and the
// failures an operator sees. Real sockets on loopback, on free ports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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
              // Counted once the request is read and before the reply goes out, so a client that
              // holds its reply is already in the count and the tests can compare exact numbers
              // without waiting.
              ++served;
              TUtility::WriteResponse(writer, "hi");
              return true;
          }) {}
    // Atomic, since the test reads it while the server's handlers may be running. Declared before
    // the server because members are built in order and destroyed in reverse: the counter is there
    // before the first request and outlives the server.
    std::atomic<int> served{0};
    TTcpServer server;
};

// Makes a new connection for each call, so the kernel chooses a listener afresh each time. A
// refused connection throws instead of returning a text.
std::string Ask(int port, const char* address = "127.0.0.1") {
    testing::WireClient client(port, std::chrono::milliseconds(0), address);
    client.SendRequest("x");
    return testing::ReplyText(client.ReadFrame().value_or("<closed>"));
}

// Gives the outcome of listening as a text, so that success and failure can be compared alike. The
// server lives only inside the try block, so a successful attempt holds the port no longer than
// this call.
std::string BindFailure(const TListenAddress& where) {
    try {
        CountingServer server(where);
    } catch (const Error& e) {
        return e.what();
    }
    return "<listens>";
}

TEST(ListenSocketTest, ServersThatShareAPortEachTakeConnections) {
    // Port 0 lets the system pick a free port. The second server has to name that port, so the
    // first must be listening before it is made.
    auto first = std::make_unique<CountingServer>(TListenAddress{0, {}, true, {}});
    const std::uint16_t port = first->server.Port();
    auto second = std::make_unique<CountingServer>(TListenAddress{port, {}, true, {}});
    // The kernel spreads connections by their address hash: over 40, both
    // take some unless something is wrong (one in 2^39 by chance).
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Ask(port), "hi");
    EXPECT_GT(first->served, 0);
    EXPECT_GT(second->served, 0);
    EXPECT_EQ(first->served + second->served, 40);
    // One gone, the other takes every connection.
    first.reset();
    // How the forty connections were split varies from run to run, so the next ten are counted
    // from whatever the second server has by now.
    const int before = second->served;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Ask(port), "hi");
    EXPECT_EQ(second->served, before + 10);
}

TEST(ListenSocketTest, APortIsSharedOnlyWhenEveryListenerAsks) {
    for (const bool firstShares : {false, true}) {
        CountingServer first(TListenAddress{0, {}, firstShares, {}});
        const std::uint16_t port = first.server.Port();
        const std::string expected = "Could not bind socket. Port " + std::to_string(port) + ": Address already in use";
        EXPECT_EQ(BindFailure(TListenAddress{port, {}, false, {}}), expected) << firstShares;
        // Of the four combinations only sharing with sharing listens: a first server that does not
        // share keeps out even a second one that asks to.
        EXPECT_EQ(BindFailure(TListenAddress{port, {}, true, {}}), firstShares ? "<listens>" : expected);
    }
}

TEST(ListenSocketTest, TheAddressesGivenAreListenedOnAlone) {
    // Both addresses answer on the one port the system picked, which is why a single Port() serves
    // for the two calls below.
    CountingServer server(TListenAddress{0, {"127.0.0.2", "127.0.0.3"}, false, {}});
    const int port = server.server.Port();
    EXPECT_EQ(Ask(port, "127.0.0.2"), "hi");
    EXPECT_EQ(Ask(port, "127.0.0.3"), "hi");
    EXPECT_THROW(Ask(port, "127.0.0.1"), std::runtime_error);  // refused
    const std::pair<std::vector<std::string>, std::string> failures[] = {
        {{"localhost"}, "Listen address: \"localhost\" is not an IPv4 or IPv6 address"},
        {{"192.0.2.1"}, "Could not bind socket. Port 0 on 192.0.2.1: Cannot assign requested address"},
    };
    for (const auto& [addresses, message] : failures)
        EXPECT_EQ(BindFailure(TListenAddress{0, addresses, false, {}}), message);
    // One address of a list that cannot be had leaves none listening.
    CountingServer other(TListenAddress{0, {"127.0.0.4"}, false, {}});
    const std::uint16_t taken = other.server.Port();
    // The free address stands before the taken one, so the failure comes from the second item of
    // the list. The server made next asks for the free address without sharing, and could not have
    // it if this attempt still held it.
    EXPECT_EQ(BindFailure(TListenAddress{taken, {"127.0.0.5", "127.0.0.4"}, false, {}}),
              "Could not bind socket. Port " + std::to_string(taken) + " on 127.0.0.4: Address already in use");
    CountingServer free(TListenAddress{taken, {"127.0.0.5"}, false, {}});
    EXPECT_EQ(Ask(taken, "127.0.0.5"), "hi");
}

// Clients from networks not allowed are closed before a byte is read; an
// IPv4 client of the dual-stack socket counts by its IPv4 address.
TEST(ListenSocketTest, OnlyClientsOfTheAllowedNetworksAreServed) {
    const auto networks = [](const char* text) {
        ::setenv("ORVEX_ALLOW_FROM", text, 1);
        auto parsed = AllowFromEnvironment();
        ::unsetenv("ORVEX_ALLOW_FROM");
        return parsed;
    };
    struct Case {
        const char* allow;
        const char* listen;  // empty: every address (dual stack)
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "", true},       {"127.0.0.1", "", true},           {"10.0.0.0/8, 127.0.0.1/32", "", true},
        {"10.0.0.0/8", "", false},       {"127.0.0.2/32", "", false},       {"::1", "", false},
        {"127.0.0.0/8", "127.0.0.1", true}, {"0.0.0.0/0", "127.0.0.1", true}, {"::/0", "127.0.0.1", false},
        {"::/0", "", false},              {"::ffff:0:0/96", "", false},      {"0.0.0.0/0", "", true},
    };
    for (const Case& c : cases) {
        TListenAddress where{0, {}, false, networks(c.allow)};
        if (*c.listen) where.addresses = {c.listen};
        CountingServer server(where);
        testing::WireClient client(server.server.Port(), std::chrono::milliseconds(0), "127.0.0.1");
        if (c.served) {
            client.SendRequest("x");
            EXPECT_EQ(testing::ReplyText(client.ReadFrame().value_or("<closed>")), "hi") << c.allow << " " << c.listen;
        } else {
            // Connecting succeeds even for a refused client; the refusal shows only as a close
            // with no reply. Nothing is sent here, so the server cannot be waiting for the request
            // before it decides.
            EXPECT_TRUE(client.ClosedWithoutReply()) << c.allow << " " << c.listen;
            EXPECT_EQ(server.served, 0) << c.allow;
        }
    }
}

TEST(ListenSocketTest, TheAddressSettingsAreCheckedAtOnce) {
    const std::pair<const char*, std::vector<std::string>> addresses[] = {
        {"", {}},
        {"127.0.0.2", {"127.0.0.2"}},
        {"::1", {"::1"}},
        {"0.0.0.0", {"0.0.0.0"}},
        {"127.0.0.1, ::1", {"127.0.0.1", "::1"}},
        {"127.0.0.2:3065", {"<fails>"}},
        {"host.example", {"<fails>"}},
        {"127.0.0.1,", {"<fails>"}},
    };
    for (const auto& [text, expected] : addresses) {
        ::setenv("ORVEX_LISTEN_ADDRESS", text, 1);
        std::vector<std::string> got;
        try {
            got = ListenAddressesFromEnvironment();
        } catch (const Error& e) {
            // The message is checked in two halves around the quoted item, because the table does
            // not say which item is refused.
            EXPECT_NE(std::string(e.what()).find("ORVEX_LISTEN_ADDRESS: \""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("\" is not an IPv4 or IPv6 address"), std::string::npos) << e.what();
            got = {"<fails>"};
        }
        EXPECT_EQ(got, expected) << text;
    }
    ::unsetenv("ORVEX_LISTEN_ADDRESS");
    EXPECT_TRUE(ListenAddressesFromEnvironment().empty());

    struct Networks {
        const char* text;
        const char* refused;  // the item refused; null: none
    };
    // The prefixes 33 and 129 are each one past the longest possible, 32 bits for IPv4 and 128 for
    // IPv6.
    const Networks networks[] = {
        {"10.0.0.0/8", nullptr},          {"::1", nullptr},          {"192.168.1.7, fe80::/10", nullptr},
        {"10.0.0.0/33", "10.0.0.0/33"},   {"10.0.0.0/", "10.0.0.0/"}, {"10.0.0.0/x", "10.0.0.0/x"},
        {"::/129", "::/129"},             {"host.example/8", "host.example/8"}, {"10.0.0.0/8,,::1", ""},
    };
    for (const auto& [text, refused] : networks) {
        ::setenv("ORVEX_ALLOW_FROM", text, 1);
        std::string got;
        try {
            AllowFromEnvironment();
        } catch (const Error& e) {
            got = e.what();
        }
        // The text stays empty when nothing was thrown, so an accepted setting is compared with ""
        // and a refused one with the whole message.
        EXPECT_EQ(got, refused == nullptr ? ""
                                          : "ORVEX_ALLOW_FROM: \"" + std::string(refused) +
                                                "\" is not a network (an address, or address/prefix length)")
            << text;
    }
    ::unsetenv("ORVEX_ALLOW_FROM");
}

}  // namespace
}  // namespace orvex
