// The TCP server's own bounds, on loopback with a handler that echoes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "TcpServer.h"
#include "WireClient.h"

namespace orvex {
namespace {

TEST(TcpServerTest, ConnectionsPastTheLimitAreClosedAtOnceAndNotedOnce) {
    std::mutex mutex;
    std::vector<std::string> notes;
    TTcpServer server(
        0,
        [](TLineReader& reader, TLineWriter& writer) {
            const std::string request = TUtility::ReadRequest(reader);
            TUtility::WriteResponse(writer, "echo " + request);
            return true;
        },
        2,
        [&](const std::string& note) {
            std::lock_guard guard(mutex);
            notes.push_back(note);
        });
    auto ask = [](testing::WireClient& client) {
        client.SendRequest("hi");
        return testing::ReplyText(client.ReadFrame().value_or("<closed>"));
    };
    {
        testing::WireClient first(server.Port()), second(server.Port());
        EXPECT_EQ(ask(first), "echo hi");  // both are being served
        EXPECT_EQ(ask(second), "echo hi");
        for (int i = 0; i < 3; ++i) {
            testing::WireClient refused(server.Port());
            EXPECT_TRUE(refused.ClosedWithoutReply());
        }
        EXPECT_EQ(ask(first), "echo hi");  // the served ones go on
    }
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(notes, std::vector<std::string>{"Too many connections (2): refusing new ones"});
    }
    // Once the two have gone, new clients are served again (the server
    // notices the ended connections when the next one arrives).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string reply;
    while (std::chrono::steady_clock::now() < deadline) {
        testing::WireClient again(server.Port());
        try {
            reply = ask(again);
        } catch (const std::exception&) {
            reply.clear();
        }
        if (reply == "echo hi") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reply, "echo hi");
}

}  // namespace
}  // namespace orvex
