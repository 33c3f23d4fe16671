// The TCP server's own bounds, on loopback with a handler that echoes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "WireClient.h"
#include "server/wire/TcpServer.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A server of at most `max` connections that answers "echo <request>" (a
// request "big" with 32 MB), keeping what it notes.
class EchoServer {
public:
    explicit EchoServer(std::size_t max)
        : server_(
              0,
              [](TLineReader& reader, TLineWriter& writer) {
                  const std::string request = TUtility::ReadRequest(reader);
                  TUtility::WriteResponse(writer, request == "big" ? std::string(32 << 20, 'r') : "echo " + request);
                  return true;
              },
              max,
              [this](const std::string& note) {
                  std::lock_guard guard(mutex_);
                  notes_.push_back(note);
              }) {}
    TTcpServer& operator*() { return server_; }
    int Port() const { return server_.Port(); }
    std::vector<std::string> Notes() {
        std::lock_guard guard(mutex_);
        return notes_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> notes_;
    TTcpServer server_;
};

std::string Ask(testing::WireClient& client, const std::string& request = "hi") {
    client.SendRequest(request);
    return testing::ReplyText(client.ReadFrame().value_or("<closed>"));
}

// Seconds until the server closes the client's connection (10 s at most).
double SecondsUntilClosed(testing::WireClient& client) {
    const auto start = Clock::now();
    EXPECT_TRUE(client.ClosedWithoutReply());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TcpServerTest, ConnectionsPastTheLimitAreClosedAtOnceWhileEveryOneIsBusy) {
    EchoServer server(2);
    {
        // Both places hold a request under way (begun, not finished).
        testing::WireClient first(server.Port()), second(server.Port());
        EXPECT_EQ(Ask(first), "echo hi");  // both are being served
        EXPECT_EQ(Ask(second), "echo hi");
        first.Send("h");
        second.Send("h");
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 3; ++i) {
            testing::WireClient refused(server.Port());
            EXPECT_TRUE(refused.ClosedWithoutReply());
        }
        // The busy ones go on.
        first.Send("i\r\n\r\n");
        EXPECT_EQ(testing::ReplyText(first.ReadFrame().value_or("<closed>")), "echo hi");
        second.Send("i\r\n\r\n");
        EXPECT_EQ(testing::ReplyText(second.ReadFrame().value_or("<closed>")), "echo hi");
    }
    EXPECT_EQ(server.Notes(), std::vector<std::string>{"Too many connections (2): refusing new ones"});
    // Once the two have gone, new clients are served again (the server
    // notices the ended connections when the next one arrives).
    const auto deadline = Clock::now() + 10s;
    std::string reply;
    while (Clock::now() < deadline) {
        testing::WireClient again(server.Port());
        try {
            reply = Ask(again);
        } catch (const std::exception&) {
            reply.clear();
        }
        if (reply == "echo hi") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply, "echo hi");
}

TEST(TcpServerTest, ANewConnectionClosesTheLongestIdleOneWhenAllPlacesAreTaken) {
    EchoServer server(2);
    testing::WireClient first(server.Port()), second(server.Port());
    EXPECT_EQ(Ask(first), "echo hi");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Ask(second), "echo hi");  // idle for less time than the first
    testing::WireClient third(server.Port());
    EXPECT_EQ(Ask(third), "echo hi");
    EXPECT_TRUE(first.ClosedWithoutReply());
    EXPECT_EQ(Ask(second), "echo hi");
    EXPECT_EQ(server.Notes(), std::vector<std::string>{"Too many connections (2): closing the longest idle ones"});
    // A connection that never sent a byte is idle from its start.
    EchoServer one(1);
    testing::WireClient silent(one.Port());
    std::this_thread::sleep_for(20ms);
    testing::WireClient newcomer(one.Port());
    EXPECT_EQ(Ask(newcomer), "echo hi");
    EXPECT_TRUE(silent.ClosedWithoutReply());
}

// Silent sockets that come and go make room among themselves: the client
// that has been answered keeps its connection, however long it has waited.
TEST(TcpServerTest, SilentConnectionsMakeRoomBeforeAnAnsweredOne) {
    EchoServer server(3);
    testing::WireClient client(server.Port());
    EXPECT_EQ(Ask(client), "echo hi");
    std::vector<std::unique_ptr<testing::WireClient>> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<testing::WireClient>(server.Port()));
    // Each one past the bound closed the oldest silent one: the last two
    // are open, with the client.
    for (int i = 0; i < 18; ++i) EXPECT_TRUE(silent[i]->ClosedWithoutReply()) << "silent connection " << i;
    EXPECT_EQ(Ask(client), "echo hi");
    EXPECT_EQ(Ask(*silent[19]), "echo hi");
}

TEST(TcpServerTest, IdleConnectionsUnfinishedRequestsAndUntakenRepliesTimeOut) {
    EchoServer server(8);
    (*server).SetTimeouts(800ms, 200ms);
    testing::WireClient silent(server.Port()), asked(server.Port());
    EXPECT_EQ(Ask(asked), "echo hi");
    // Idle: closed after the idle time-out, whether it asked before or not.
    for (testing::WireClient* idle : {&silent, &asked}) {
        const double seconds = SecondsUntilClosed(*idle);
        EXPECT_LT(seconds, 0.7);
    }
    // A request begun is past the idle time-out's reach, but must be whole
    // within the read time-out however steadily its bytes come.
    testing::WireClient trickle(server.Port());
    const auto start = Clock::now();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        try {
            trickle.Send("x");
        } catch (const std::exception&) {
            closed = true;
        }
        std::this_thread::sleep_for(50ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(closed);
    EXPECT_GT(seconds, 0.7);
    EXPECT_LT(seconds, 3.0);
    // A request that comes slowly but whole in time is answered.
    testing::WireClient slow(server.Port());
    slow.Send("h");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Ask(slow, "i"), "echo hi");
    // A reply the client does not take: the connection goes after the read
    // time-out, with only what the socket buffers took of the reply.
    slow.SendRequest("big");
    std::this_thread::sleep_for(1500ms);
    std::size_t got = 0;
    try {
        while (slow.ReadFrame().has_value()) ++got;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(got, 0u);  // never the whole reply
    testing::WireClient after(server.Port());
    EXPECT_EQ(Ask(after), "echo hi");
}

}  // namespace
}  // namespace orvex
