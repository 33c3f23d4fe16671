// Hostile clients against the real daemon on the demo town: oversized and
// unfinished requests, floods of elements and attributes, idle connections,
// and the log under rotation.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Hostile.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Clock;
using testing::HostileTest;
using testing::kMaxConnections;
using testing::kPort;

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
