#include "server/metrics/MetricsEndpoint.h"

#include <array>
#include <asio.hpp>
#include <charconv>

#include "core/ExceptionUtils.h"

namespace orvex::metrics {
namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxDrainBytes = 256 * 1024;

std::string Reply(std::string_view status, std::string_view contentType, std::string_view body,
                  std::string_view extraHeaders = {}) {
    std::string out;
    out.reserve(160 + body.size());
    out.append("HTTP/1.1 ").append(status).append("\r\n");
    out.append("Content-Type: ").append(contentType).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append(extraHeaders);
    out.append("Connection: close\r\n\r\n");
    out.append(body);
    return out;
}

std::string Plain(std::string_view status, std::string_view extraHeaders = {}) {
    return Reply(status, "text/plain; charset=utf-8", std::string(status) + "\n", extraHeaders);
}

// One client: reads the request head into a fixed buffer, answers, closes.
// Lives on the listener's thread only.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(tcp::socket socket, std::size_t& active, const std::function<std::string()>& render,
           std::chrono::milliseconds deadline)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), active_(active), render_(render) {
        ++active_;
        timer_.expires_after(deadline);
    }
    ~Client() { --active_; }

    void Start() {
        // Past the deadline the socket closes, whatever the client is at.
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->Close();
        });
        Read();
    }

private:
    void Read() {
        socket_.async_read_some(asio::buffer(buffer_.data() + used_, buffer_.size() - used_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    if (ec) return self->Close();
                                    self->Received(n);
                                });
    }

    void Received(std::size_t n) {
        // The empty line may end in the new bytes or a few before them.
        const std::size_t from = used_ >= 3 ? used_ - 3 : 0;
        used_ += n;
        const std::string_view head(buffer_.data(), used_);
        const std::size_t end = head.find("\r\n\r\n", from);
        if (end != std::string_view::npos) return Write(AnswerHttp(head.substr(0, end + 4), render_));
        if (used_ == buffer_.size()) return Write(Plain("431 Request Header Fields Too Large"));
        Read();
    }

    void Write(std::string reply) {
        reply_ = std::move(reply);
        asio::async_write(socket_, asio::buffer(reply_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (ec) return self->Close();
                              asio::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                              self->Drain();
                          });
    }

    // What the client still sends after the reply is read and dropped, up to
    // kMaxDrainBytes and within the deadline: closing with unread bytes
    // would reset the connection, and a reset may destroy the reply before
    // the client has read it.
    void Drain() {
        socket_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kMaxDrainBytes) return self->Close();
                                    self->Drain();
                                });
    }

    void Close() {
        asio::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::size_t& active_;  // clients open, counted on the listener's thread
    const std::function<std::string()>& render_;
    std::array<char, TMetricsEndpoint::kMaxRequestBytes> buffer_;
    std::size_t used_ = 0;     // bytes of buffer_ read so far
    std::size_t drained_ = 0;  // bytes read and dropped after the reply
    std::string reply_;
};

}  // namespace

TEndpointAddress ParseEndpointAddress(std::string_view text, std::string_view variable) {
    const auto fail = [&]() -> TEndpointAddress {
        throw Error(std::string(variable) + ": \"" + std::string(text) +
                    "\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 address in brackets, and a port)");
    };
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return fail();  // an IPv6 address without brackets: its port is ambiguous
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return fail();
    asio::error_code bad;
    const asio::ip::address address = asio::ip::make_address(std::string(host), bad);
    if (bad) return fail();
    return {address.to_string(), static_cast<std::uint16_t>(port)};
}

std::string AnswerHttp(std::string_view head, const std::function<std::string()>& render) {
    // The request line: METHOD SP TARGET SP HTTP/x.y
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0 || line.find(' ', sp2 + 1) != std::string_view::npos)
        return Plain("400 Bad Request");
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    if (target != "/metrics") return Plain("404 Not Found");
    if (method != "GET") return Plain("405 Method Not Allowed", "Allow: GET\r\n");
    return Reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", render());
}

struct TMetricsEndpoint::State {
    // Declared before io: the clients that io's handlers still hold when it
    // is destroyed refer to them.
    std::function<std::string()> render;
    std::chrono::milliseconds deadline{};
    std::size_t active = 0;  // clients open; the listener's thread only
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};  // after a failed accept

    void Accept() {
        acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors, or a connection that died before it
                // was taken: wait a moment rather than spin.
                pause.expires_after(std::chrono::milliseconds(10));
                pause.async_wait([this](const asio::error_code& waited) {
                    if (!waited) Accept();
                });
                return;
            }
            if (active >= kMaxClients) {
                // Closed at once: a scraper that finds every place taken tries again later.
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Client>(std::move(socket), active, render, deadline)->Start();
            }
            Accept();
        });
    }
};

TMetricsEndpoint::TMetricsEndpoint(const TEndpointAddress& where, std::function<std::string()> render,
                                   std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>()) {
    state_->render = std::move(render);
    state_->deadline = deadline;
    asio::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(where.address, ec), where.port);
    if (ec) throw Error("Metrics address " + where.address + ": " + ec.message());
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw Error("Could not listen for metrics on " + where.address + " port " + std::to_string(where.port) + ": " +
                    ec.message());
    port_ = acceptor.local_endpoint().port();
    state_->Accept();
    thread_ = std::thread([this] { state_->io.run(); });
}

TMetricsEndpoint::~TMetricsEndpoint() {
    // Closing the acceptor and every client's socket happens on the
    // listener's thread; stopping the loop drops the handlers left.
    asio::post(state_->io, [this] {
        asio::error_code ec;
        state_->acceptor.close(ec);
        state_->io.stop();
    });
    thread_.join();
}

}  // namespace orvex::metrics
