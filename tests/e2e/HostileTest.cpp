// Hostile clients against the real daemon on the demo town: oversized and
// unfinished requests, floods of elements and attributes, idle connections,
// pictures that would cost more than their requests' length, and the log
// under rotation.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <vector>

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

// The demo town with a raster layer "big": a 20000 x 20000 pixel GeoTIFF
// over the town (sparse: its tiles are never written, so it is made at once
// and reads as black).
class HostilePictureTest : public HostileTest {
protected:
    void AddToDemo() override {
        town_.AddRasterLayer({.id = "big",
                              .name = "big",
                              .width = 20000,
                              .height = 20000,
                              .transform = {399000, 0.15, 0, 6206000, 0, -0.35},  // 3 km east, 7 km north
                              .options = {"TILED=YES", "SPARSE_OK=TRUE", "COMPRESS=DEFLATE"},
                              .drawOrder = std::nullopt});
    }

    // The reply text of a request sent in escaped lines of at most 16,000
    // bytes; "<failed>" for an empty reply.
    static std::string Ask(const std::string& request) {
        testing::WireClient client(kPort);
        for (std::size_t at = 0; at < request.size(); at += 16000) client.Send(request.substr(at, 16000) + "\r\n");
        client.Send("\r\n");
        const std::string frame = client.ReadFrame().value_or("<closed>");
        return frame == "\r\n" ? "<failed>" : testing::ReplyText(frame);
    }
    // A MakeImage of the middle of the town.
    static std::string Picture(int width, int height, int dpi, double zoom, const std::string& paint) {
        return "<MakeImage DbName='demo' Format='PNG' Width='" + std::to_string(width) + "' Height='" +
               std::to_string(height) + "' DPI='" + std::to_string(dpi) + "' ZoomScale='" + std::to_string(zoom) +
               "' CenterX='6202000' CenterY='400600'><Paint>" + paint + "</Paint></MakeImage>";
    }
    // An open contour of `count` points across a view `half` metres each way
    // from the centre: a zigzag whose every segment crosses it, or points at
    // random in it.
    static std::string Contour(int count, const char* penMm, bool random, double half = 22) {
        std::mt19937 generator(1);
        std::uniform_real_distribution<double> across(-half, half);
        std::string text =
            std::string("<contour><pen style='solid' width='") + penMm + "' color='#FF0000'/><polygon closed='no'>";
        char point[96];
        for (int i = 0; i < count; ++i) {
            const double x = random ? across(generator) : -half + 2 * half * i / count;
            const double y = random ? across(generator) : (i % 2 ? half + 1 : -half - 1);
            std::snprintf(point, sizeof point, "<point x='%.3f' y='%.3f'/>", 6202000 + x, 400600 + y);
            text += point;
        }
        return text + "</polygon></contour>";
    }
    static std::string Repeat(const std::string& piece, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += piece;
        return out;
    }
};

// Before the budgets, one contour held the worker for minutes (a 100 mm pen
// at 2400 dpi), and a layer named 20,000 times was drawn 20,000 times.
TEST_F(HostilePictureTest, NoPictureCostsMoreThanItsBudget) {
    struct Case {
        const char* name;
        std::string request;
        const char* logged;  // the failure's message; nullptr: the picture is made
    };
    // 4096 x 4096 pixels at 2400 dpi and 1:1000 show 44 m.
    auto big = [](const std::string& paint) { return Picture(4096, 4096, 2400, 0.001, paint); };
    const Case cases[] = {
        {"6,000 points, a 100 mm pen at 2400 dpi", big(Contour(6000, "100", false)),
         "Paint: <pen> width 100 mm is 9449 pixels, wider than the picture's diagonal (5793 pixels)"},
        {"19,900 points, a 100 mm pen at 2400 dpi", big(Contour(19900, "100", false)),
         "Paint: <pen> width 100 mm is 9449 pixels, wider than the picture's diagonal (5793 pixels)"},
        {"6,000 points, a 1 mm pen at 2400 dpi", big(Contour(6000, "1", false)),
         "The picture's shapes would cross more than"},
        {"19,900 points at random, a thin pen", big(Contour(19900, "0.01", true)),
         "The picture's shapes would cross more than"},
        // Within the budget: lines that cross each other, the dearest to
        // draw, as many as it lets through (1024 x 1024 pixels show 10.8 m).
        {"1,200 points at random, a thin pen",
         Picture(1024, 1024, 2400, 0.001, Contour(1200, "0.01", true, 5.4)), nullptr},
        {"the buildings 19,990 times", Picture(1024, 768, 96, 0.000064, Repeat("<layer oid='buildings'/>", 19990)),
         nullptr},
        {"a 20000 x 20000 raster 20 times, zoomed in", Picture(1024, 768, 96, 0.002, Repeat("<layer oid='big'/>", 20)),
         nullptr},
        {"a 20000 x 20000 raster 20 times, whole", Picture(4096, 4096, 96, 0.0001, Repeat("<layer oid='big'/>", 20)),
         "Raster layer \"big\": this view would read 1200000000 samples of the raster, more than"},
    };
    for (const auto& c : cases)
        Attack(c.name, [&c] {
            const std::string reply = Ask(c.request);
            if (c.logged == nullptr) {
                EXPECT_NE(reply.find("<Image>"), std::string::npos) << c.name << ": " << reply.substr(0, 200);
            } else {
                EXPECT_EQ(reply, "<failed>") << c.name;
            }
        });
    const std::string log = Log();
    for (const auto& c : cases) {
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.name;
        }
    }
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

// An ordinary burst of failed requests is recorded whole; a flood costs the
// log a bounded number of bytes (the burst budget, then 64 KB a second).
TEST_F(HostileTest, ABurstOfFailuresIsRecordedWholeAndAFloodIsBounded) {
    const fs::path log = dir_.Path() / "OrvexWebServerService.log";
    {
        testing::WireClient client(kPort);
        for (int i = 0; i < 300; ++i) {
            client.SendRequest("<burst" + std::to_string(i));
            ASSERT_EQ(client.ReadFrame().value_or("<closed>"), "\r\n");
        }
    }
    const std::string burst = dir_.Read("OrvexWebServerService.log");
    for (int i = 0; i < 300; ++i)
        EXPECT_NE(burst.find("(request: <burst" + std::to_string(i) + ")."), std::string::npos) << i;
    // Two clients fail requests of 1 KB as fast as they can for 2 s.
    const auto before = fs::file_size(log);
    const auto start = Clock::now();
    std::vector<std::thread> flood;
    for (int c = 0; c < 2; ++c)
        flood.emplace_back([start] {
            testing::WireClient client(kPort);
            const std::string request = "<flood" + std::string(1000, 'x');
            for (int i = 0; i < 100000 && Clock::now() - start < std::chrono::seconds(2); ++i) {
                client.SendRequest(request);
                if (client.ReadFrame().value_or("<closed>") != "\r\n") break;
            }
        });
    for (auto& t : flood) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The count of those left out follows within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto grown = fs::file_size(log) - before;
    std::printf("flood of %.1f s: the log grew %ju bytes\n", seconds, static_cast<std::uintmax_t>(grown));
    EXPECT_LE(grown, (512u << 10) + (64u << 10) * (seconds + 1.5) + (16u << 10));
    EXPECT_NE(dir_.Read("OrvexWebServerService.log").find("ORVEX_LOG_BURST_BYTES"), std::string::npos);
}

}  // namespace
}  // namespace orvex
