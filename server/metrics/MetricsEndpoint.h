// The HTTP listener that serves the metrics to a scraper: GET /metrics and
// nothing else, on its own thread, never near the request worker.
//
// Every client is bounded: its request line and headers together at most
// kMaxRequestBytes, the whole exchange within the deadline, at most
// kMaxClients at once (a further one is closed at once). One request per
// connection; the reply closes it, after reading and dropping at most
// 256 KiB that the client still sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace orvex::metrics {

// Where the listener listens: an IPv4 or IPv6 address and a port.
struct TEndpointAddress {
    std::string address;     // "127.0.0.1", "::1"
    std::uint16_t port = 0;  // 0 takes a free one
};

// Reads "ADDRESS:PORT" ("127.0.0.1:9365", "[::1]:9365", "0.0.0.0:9365").
// Fails, naming `variable`, for anything else.
TEndpointAddress ParseEndpointAddress(std::string_view text, std::string_view variable);

// One HTTP exchange: the status line, headers and body for the bytes of a
// request head (up to and including its empty line). Pure, for tests.
std::string AnswerHttp(std::string_view head, const std::function<std::string()>& render);

class TMetricsEndpoint {
public:
    static constexpr std::size_t kMaxRequestBytes = 8192;
    static constexpr std::size_t kMaxClients = 4;

    // Listens at once and serves on a thread of its own; fails with the
    // system's reason when it cannot listen. `render` makes the body of
    // GET /metrics, on the listener's thread.
    TMetricsEndpoint(const TEndpointAddress& where, std::function<std::string()> render,
                     std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Stops listening, closes every client and joins the thread.
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    std::uint16_t Port() const { return port_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace orvex::metrics
