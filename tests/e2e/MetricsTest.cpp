// The service's metrics, scraped over HTTP from the real daemon on the demo
// town: the counts against the requests sent, the output checked by
// Prometheus's own promtool, and scrapers that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Exposition.h"
#include "Hostile.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Clock;
using testing::Exposition;
using testing::kPort;
using testing::WireClient;

// The seconds of the daemon's bounds in these tests.
constexpr int kReadTimeoutS = 1;
constexpr int kIdleTimeoutS = 3;
constexpr int kMaxConnections = 3;
constexpr std::size_t kMaxRequestBytes = 65536;

// A free loopback port for the metrics listener.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A raw TCP client on loopback, of the metrics listener or the service;
// receiveBuffer: a small receive buffer (bytes), or the system's.
class HttpClient {
public:
    explicit HttpClient(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("no metrics listener");
        }
    }
    ~HttpClient() { ::close(fd_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // False when the server would take no more (it closed or reset).
    bool Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything the server sends until it closes, waiting at most `patience`;
    // nothing when it has not closed by then.
    std::optional<std::string> ReadToClose(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + patience;
        std::string out;
        char buffer[65536];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return out;  // closed (or reset)
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// The status line of an HTTP reply.
std::string StatusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        metricsPort_ = FreePort();
        const std::vector<std::pair<std::string, std::string>> environment = {
            // Bound to the one address the clients use, this daemon takes all
            // their connections even beside a process listening on every
            // address of port 3065.
            {"ORVEX_LISTEN_ADDRESS", "127.0.0.1"},
            {"ORVEX_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort_)},
            {"ORVEX_READ_TIMEOUT_S", std::to_string(kReadTimeoutS)},
            {"ORVEX_IDLE_TIMEOUT_S", std::to_string(kIdleTimeoutS)},
            {"ORVEX_MAX_CONNECTIONS", std::to_string(kMaxConnections)},
            {"ORVEX_MAX_REQUEST_BYTES", std::to_string(kMaxRequestBytes)},
        };
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        started_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        daemon_.Start();
        for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
        // Waits (at most 10 s) for both listeners.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!TryScrape() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WireClient warm(kPort);
    }

    // One GET /metrics: the body of a 200 reply, or nothing.
    std::optional<std::string> TryScrape() const {
        try {
            HttpClient client(metricsPort_);
            if (!client.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nAccept: text/plain\r\n\r\n")) return {};
            const auto reply = client.ReadToClose();
            if (!reply || StatusLine(*reply) != "HTTP/1.1 200 OK") return {};
            const std::size_t body = reply->find("\r\n\r\n");
            EXPECT_NE(reply->find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
            return reply->substr(body + 4);
        } catch (const std::exception&) {
            return {};
        }
    }
    std::string Scrape() const {
        auto body = TryScrape();
        if (!body) throw std::runtime_error("the scrape failed");
        return *body;
    }
    // Scrapes until `ready` holds of the metrics (at most 20 s); the last scrape.
    Exposition ScrapeUntil(const std::function<bool(const Exposition&)>& ready) const {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (true) {
            Exposition metrics(Scrape());
            if (ready(metrics) || Clock::now() > deadline) return metrics;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Until no connection of the wire protocol is open.
    Exposition ScrapeWhenQuiet() const {
        return ScrapeUntil([](const Exposition& m) { return m.Value("orvex_connections_open") == 0; });
    }

    // promtool's verdict on an exposition: its exit code and what it said.
    std::pair<int, std::string> Promtool(const std::string& text) const {
        dir_.Write("scrape.txt", text);
        const std::string command =
            "promtool check metrics < '" + dir_.File("scrape.txt") + "' > '" + dir_.File("promtool.txt") + "' 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir_.Read("promtool.txt")};
    }

    testing::TempDir dir_;
    testing::DemoTown town_{dir_.Path().string(), 300};
    testing::Daemon daemon_{dir_};
    int metricsPort_ = 0;
    double started_ = 0;  // seconds since the epoch, just before the daemon started
};

// Requests of each outcome and connections dropped for each bound, then
// the numbers scraped against them.
TEST_F(MetricsTest, CountsMatchTheRequestsSentAndPromtoolAcceptsThem) {
    {
        const Exposition before = ScrapeUntil([](const Exposition& e) {
            return e.Value("orvex_connections_accepted_total") >= 1 && e.Value("orvex_connections_open") == 0;
        });
        EXPECT_TRUE(before.All("orvex_requests_total").empty());
        EXPECT_EQ(before.Value("orvex_connections_accepted_total"), 1);  // the warm-up connection
    }
    const std::vector<std::pair<std::string, bool>> requests = {
        // request, answered (else failed: an empty reply)
        {"<GetDbNames/>", true},
        {"<GetDbNames/>", true},
        {"<GetDbNames/>", true},
        {"<Search DbName='nosuch'/>", false},
        {"<Search DbName='nosuch'/>", false},
        {"<NoSuchCommand/>", true},
        {"this is no XML", false},
        {Utf8ToCp1251("<Search DbName='demo' Filter='ленина'/>"), true},
    };
    {
        WireClient client(kPort);
        for (const auto& [request, answered] : requests) {
            client.SendRequest(TUtility::EncodeText(request));
            const auto frame = client.ReadFrame();
            ASSERT_TRUE(frame.has_value()) << request;
            EXPECT_EQ(*frame != "\r\n", answered) << request;
        }
    }
    ScrapeWhenQuiet();

    // Room made: with every place idle, a new connection closes the longest idle one.
    {
        std::vector<std::unique_ptr<WireClient>> idle;
        for (int i = 0; i < kMaxConnections; ++i) {
            idle.push_back(std::make_unique<WireClient>(kPort));
            // Apart enough that the first is the longest idle for sure.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        WireClient newcomer(kPort);
        EXPECT_TRUE(idle.front()->ClosedWithoutReply());
        newcomer.SendRequest("<GetDbNames/>");
        EXPECT_TRUE(newcomer.ReadFrame().has_value());
    }
    ScrapeWhenQuiet();

    // Refused: with a request under way on every place, a new connection is
    // closed at once; those requests never finish and end at the read time-out.
    {
        std::vector<std::unique_ptr<WireClient>> busy;
        for (int i = 0; i < kMaxConnections; ++i) {
            busy.push_back(std::make_unique<WireClient>(kPort));
            busy.back()->Send("<GetDbNames");
        }
        // Until the server has read their first bytes: then they are busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        WireClient refused(kPort);
        EXPECT_TRUE(refused.ClosedWithoutReply());
        for (auto& client : busy) EXPECT_TRUE(client->ClosedWithoutReply());
    }
    ScrapeWhenQuiet();

    // Too long a request.
    {
        WireClient client(kPort);
        const std::string line = std::string(16000, 'x') + "\r\n";
        try {
            for (std::size_t sent = 0; sent <= kMaxRequestBytes; sent += line.size()) client.Send(line);
        } catch (const std::exception&) {
            // Dropped while sending.
        }
        EXPECT_TRUE(client.ClosedWithoutReply());
    }
    // No request within the idle time-out.
    {
        WireClient client(kPort);
        EXPECT_TRUE(client.ClosedWithoutReply());
    }
    // A reply of megabytes that the client never takes: the write time-out
    // drops the request and its connection.
    {
        HttpClient client(kPort, 4096);
        client.Send(
            "<MakeImage DbName='demo' Format='BMP' Width='1500' Height='1500' DPI='96' ZoomScale='0.001' "
            "CenterX='0' CenterY='0'/>\r\n\r\n");
        const Exposition m = ScrapeUntil([](const Exposition& e) {
            return e.Sum("orvex_connections_dropped_total", {{"reason", "write_timeout"}}) > 0;
        });
        EXPECT_EQ(m.Value("orvex_connections_dropped_total", {{"reason", "write_timeout"}}), 1);
    }
    // Warm-up, requests, 3 idle and the newcomer, 3 busy, too long, idle, big reply.
    const double accepted = 1 + 1 + kMaxConnections + 1 + kMaxConnections + 3;
    const Exposition m = ScrapeUntil([accepted](const Exposition& e) {
        return e.Value("orvex_connections_accepted_total") >= accepted && e.Value("orvex_connections_open") == 0;
    });

    const auto requestsOf = [&m](const std::string& command, const std::string& outcome) {
        return m.Value("orvex_requests_total", {{"command", command}, {"outcome", outcome}});
    };
    const struct {
        const char* command;
        double answered, failed, dropped;
    } expected[] = {
        {"GetDbNames", 4, 0, 0}, {"Search", 1, 2, 0}, {"other", 1, 0, 0}, {"invalid", 0, 1, 0}, {"MakeImage", 0, 0, 1},
    };
    double total = 0;
    for (const auto& e : expected) {
        EXPECT_EQ(requestsOf(e.command, "answered"), e.answered) << e.command;
        EXPECT_EQ(requestsOf(e.command, "failed"), e.failed) << e.command;
        EXPECT_EQ(requestsOf(e.command, "dropped"), e.dropped) << e.command;
        total += e.answered + e.failed + e.dropped;
        // The histogram holds every request of the command, in buckets
        // that only grow, up to +Inf, which is the count.
        const std::map<std::string, std::string> label{{"command", e.command}};
        const double count = m.Value("orvex_request_duration_seconds_count", label);
        EXPECT_EQ(count, e.answered + e.failed + e.dropped) << e.command;
        double last = 0, lastBound = 0;
        bool sawInf = false;
        for (const auto& bucket : m.All("orvex_request_duration_seconds_bucket")) {
            if (bucket.labels.at("command") != e.command) continue;
            const double bound = bucket.labels.at("le") == "+Inf" ? INFINITY : std::stod(bucket.labels.at("le"));
            EXPECT_GT(bound, lastBound);
            EXPECT_GE(bucket.value, last);
            last = bucket.value;
            lastBound = bound;
            sawInf = sawInf || std::isinf(bound);
        }
        EXPECT_TRUE(sawInf) << e.command;
        EXPECT_EQ(last, count) << e.command;
        EXPECT_GE(m.Value("orvex_request_duration_seconds_sum", label), 0) << e.command;
    }
    EXPECT_EQ(m.Sum("orvex_requests_total"), total);
    // The dropped reply waited the read time-out for its client.
    EXPECT_GE(m.Value("orvex_request_duration_seconds_sum", {{"command", "MakeImage"}}), kReadTimeoutS * 0.9);

    const struct {
        const char* reason;
        double count;
    } drops[] = {
        {"read_timeout", kMaxConnections}, {"idle_timeout", 1},  {"write_timeout", 1},       {"pending_budget", 0},
        {"request_too_long", 1},           {"line_too_long", 0}, {"closed_longest_idle", 1},
    };
    for (const auto& d : drops)
        EXPECT_EQ(m.Value("orvex_connections_dropped_total", {{"reason", d.reason}}), d.count) << d.reason;
    EXPECT_EQ(m.Value("orvex_connections_refused_total"), 1);
    EXPECT_EQ(m.Value("orvex_connections_open"), 0);
    EXPECT_EQ(m.Value("orvex_connections_accepted_total"), accepted);

    // The demo's search cache, loaded by the one search of it.
    const std::map<std::string, std::string> demo{{"database", "demo"}};
    EXPECT_GT(m.Value("orvex_search_cache_objects", demo), 300);  // the houses, the streets besides
    EXPECT_GT(m.Value("orvex_search_cache_bytes", demo), m.Value("orvex_search_cache_objects", demo) * 8);
    EXPECT_GT(m.Value("orvex_search_cache_load_seconds", demo), 0);
    EXPECT_LT(m.Value("orvex_search_cache_load_seconds", demo), 60);

    EXPECT_GE(m.Value("process_start_time_seconds"), std::floor(started_) - 1);
    EXPECT_LE(m.Value("process_start_time_seconds"), started_ + 10);
    EXPECT_EQ(m.Value("orvex_log_reopens_total"), 0);
    ::kill(daemon_.Pid(), SIGHUP);
    ::kill(daemon_.Pid(), SIGHUP);
    const Exposition reopened =
        ScrapeUntil([](const Exposition& e) { return e.Value("orvex_log_reopens_total") >= 2; });
    // Signals of one kind that arrive together may merge into one.
    EXPECT_GE(reopened.Value("orvex_log_reopens_total"), 1);
    EXPECT_LE(reopened.Value("orvex_log_reopens_total"), 2);

    for (const char* family :
         {"orvex_requests_total", "orvex_connections_dropped_total", "orvex_connections_refused_total",
          "orvex_connections_accepted_total", "orvex_log_reopens_total"})
        EXPECT_EQ(m.Type(family), "counter") << family;
    EXPECT_EQ(m.Type("orvex_request_duration_seconds"), "histogram");
    for (const char* family : {"orvex_connections_open", "orvex_search_cache_objects", "orvex_search_cache_bytes",
                               "orvex_search_cache_load_seconds", "process_start_time_seconds"})
        EXPECT_EQ(m.Type(family), "gauge") << family;

    const std::string text = Scrape();
    const auto [code, said] = Promtool(text);
    EXPECT_EQ(code, 0) << said << "\n" << text;
}

// Scrapers that send too much, too little or the wrong thing: each costs a
// bounded amount, and the wire protocol's clients never notice.
TEST_F(MetricsTest, HostileScrapersCostABoundedAmount) {
    testing::Probe probe;
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"a query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"another path", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"the root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed"},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"garbage", std::string("\x01\x02\xff zz\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
        {"a 20 KB header", "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a 200 KB request line", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        HttpClient client(metricsPort_);
        client.Send(c.request);  // may be cut short by the server's reply and close
        const auto reply = client.ReadToClose();
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(StatusLine(*reply), c.status) << c.name;
        if (std::string(c.status).find("405") != std::string::npos) {
            EXPECT_NE(reply->find("\r\nAllow: GET\r\n"), std::string::npos) << c.name;
        }
    }

    // Silent and trickling clients are closed at the deadline (5 s).
    {
        const auto start = Clock::now();
        HttpClient silent(metricsPort_);
        HttpClient trickle(metricsPort_);
        std::thread dripper([&trickle] {
            for (int i = 0; i < 20 && trickle.Send("G"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
        });
        const auto silentReply = silent.ReadToClose(std::chrono::seconds(8));
        const double silentSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto trickleReply = trickle.ReadToClose(std::chrono::seconds(8));
        const double trickleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        dripper.join();
        ASSERT_TRUE(silentReply.has_value());
        EXPECT_EQ(*silentReply, "");
        EXPECT_GT(silentSeconds, 4.5);
        EXPECT_LT(silentSeconds, 7.0);
        ASSERT_TRUE(trickleReply.has_value());
        EXPECT_EQ(*trickleReply, "");
        EXPECT_LT(trickleSeconds, 7.0);
    }

    // Many clients at once: a few hold the places, the rest are closed at
    // once, and once the places are free a scrape is served again.
    {
        std::vector<std::unique_ptr<HttpClient>> crowd;
        for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<HttpClient>(metricsPort_));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int closedAtOnce = 0;
        for (auto& client : crowd) closedAtOnce += client->ReadToClose(std::chrono::milliseconds(20)).has_value();
        EXPECT_GE(closedAtOnce, 200 - 4);
        EXPECT_LT(closedAtOnce, 200);
        EXPECT_FALSE(TryScrape().has_value());
        crowd.clear();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        std::optional<std::string> body;
        while (!(body = TryScrape()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(body.has_value());
    }

    probe.Stop();
    std::printf("probe's worst wait %.3f s over %d answers\n", probe.WorstSeconds(), probe.Answers());
    EXPECT_GT(probe.Answers(), 0);
    EXPECT_EQ(probe.Wrong(), 0);
    // A liveness bound: the worker never waits for a scraper.
    EXPECT_LT(probe.WorstSeconds(), 3.0);
    // The daemon's threads: none was made per scraper.
    std::ifstream status("/proc/" + std::to_string(daemon_.Pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) {
            EXPECT_LT(std::stoi(line.substr(8)), 10) << line;
        }
}

TEST_F(MetricsTest, AWrongAddressStopsTheStart) {
    daemon_.Stop();
    const struct {
        const char* address;
    } cases[] = {{"localhost:9365"}, {"127.0.0.1"}, {"::1:9365"}, {"127.0.0.1:99999"}, {"127.0.0.1:x"}};
    for (const auto& c : cases) {
        testing::Daemon wrong(dir_);
        ::setenv("ORVEX_METRICS_ADDRESS", c.address, 1);
        wrong.Start();
        ::unsetenv("ORVEX_METRICS_ADDRESS");
        EXPECT_EQ(wrong.Wait(), 1) << c.address;
        EXPECT_EQ(dir_.Read("stderr.txt"), std::string("Service failed on start: ORVEX_METRICS_ADDRESS: \"") +
                                               c.address +
                                               "\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 address in "
                                               "brackets, and a port)\n")
            << c.address;
    }
}

}  // namespace
}  // namespace orvex
