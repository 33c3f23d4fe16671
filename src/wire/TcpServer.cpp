/*
 * Listens on one TCP port and runs a handler for each connection it keeps, on a thread of that
 * connection's own. The constructor binds, listens and starts the accept thread. That thread files
 * connections in connections_ and starts Serve, which calls the handler over a buffered line
 * reader and writer until it returns false or throws. mutex_ guards the list, the stop flag and
 * the closing of sockets, so the destructor can wake blocked threads and then join them. Finished
 * connections stay listed until the next accept reaps them or the server is destroyed.
 */
#include "TcpServer.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "ExceptionUtils.h"
#include "Limits.h"

namespace orvex {
namespace {

using asio::ip::tcp;

// Line reads over a socket, through a buffer of its own.
class SocketLineReader : public TLineReader {
public:
    explicit SocketLineReader(tcp::socket& socket) : socket_(socket), buffer_(64 * 1024) {}

    // Bytes after the LF stay between start_ and end_ for the next call, so several lines can come
    // out of one socket read, and one line may span many reads.
    std::string ReadLine() override {
        std::string line;
        while (true) {
            const char* begin = buffer_.data() + start_;
            const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - begin) : end_ - start_;
            // Checked before the append, so line holds at most 16384 bytes even when no LF ever
            // comes.
            if (line.size() + take > TUtility::kMaxLineLength) throw Error("Max line length exceeded.");
            line.append(begin, take);
            if (lf) {
                start_ += take + 1;
                // The CR is taken off the assembled line, so it is found even if CR and LF came in
                // different reads.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            start_ = end_ = 0;
            asio::error_code ec;
            end_ = socket_.read_some(asio::buffer(buffer_), ec);
            // A partial line gathered so far is dropped with the exception.
            if (ec == asio::error::eof) throw Error("Connection Closed Gracefully.");
            if (ec) throw Error("Socket Error: " + ec.message());
        }
    }

private:
    tcp::socket& socket_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;  // the unread bytes of buffer_
};

// Line writes gathered into a buffer that goes out when it fills and at
// Flush, so a long reply costs a few system calls, not one per line.
class SocketLineWriter : public TLineWriter {
public:
    // The size is tested after a line is added, so the buffer can overshoot: 65535 bytes plus a
    // 1002-byte reply line still fit the reserve without reallocating.
    explicit SocketLineWriter(tcp::socket& socket) : socket_(socket) { buffer_.reserve(kFlushAt + 2048); }

    void WriteLine(std::string_view line) override {
        buffer_.append(line).append("\r\n");
        if (buffer_.size() >= kFlushAt) Flush();
    }

    void Flush() override {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(buffer_), ec);
        // Cleared before the throw, so a later Flush does not send the same bytes again.
        buffer_.clear();
        if (ec) throw Error("Socket Error: " + ec.message());
    }

private:
    static constexpr std::size_t kFlushAt = 64 * 1024;
    tcp::socket& socket_;
    std::string buffer_;
};

}  // namespace

struct TTcpServer::Acceptor {
    explicit Acceptor(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

struct TTcpServer::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::thread thread;
    std::atomic<bool> finished{false};
};

TTcpServer::TTcpServer(std::uint16_t port, TConnectionHandler handler, std::size_t maxConnections, TNote note)
    : handler_(std::move(handler)),
      maxConnections_(maxConnections > 0 ? maxConnections : Limits().connections),
      note_(note ? std::move(note) : [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }),
      io_(std::make_unique<asio::io_context>()),
      acceptor_(std::make_unique<Acceptor>(*io_)) {
    tcp::acceptor& acceptor = acceptor_->acceptor;
    asio::error_code ec;
    // One IPv6 socket that also takes IPv4 connections; IPv4 alone where the
    // system has no IPv6.
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
        // These two errors lead on to the IPv4 attempt; others, such as a port in use, are final.
        if (ec && ec != asio::error::address_family_not_supported && ec != std::errc::address_not_available)
            throw Error("Could not bind socket. Port " + std::to_string(port) + ": " + ec.message());
    }
    if (ec) {
        acceptor.close();
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
        if (ec) throw Error("Could not bind socket. Port " + std::to_string(port) + ": " + ec.message());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("Could not listen on port " + std::to_string(port) + ": " + ec.message());
    // Port 0 lets the system choose, so the real number is read back.
    port_ = acceptor.local_endpoint().port();
    // Started last: the loop uses the fields above, and a throw with a joinable thread would end
    // the process.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TTcpServer::~TTcpServer() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        // A blocking accept or read is woken by shutting its socket down.
        ::shutdown(acceptor_->acceptor.native_handle(), SHUT_RDWR);
        // Serve closes its socket under the same lock, so the handle tested here cannot be closed
        // before the shutdown.
        for (auto& connection : connections_)
            if (connection->socket.is_open()) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
    }
    // After this join nothing is added to connections_.
    acceptThread_.join();
    // The joins run on a swapped-out list without the lock, because Serve needs mutex_ to finish.
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard guard(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection->thread.join();
}

void TTcpServer::AcceptLoop() {
    while (true) {
        asio::error_code ec;
        tcp::socket socket = acceptor_->acceptor.accept(ec);
        std::lock_guard guard(mutex_);
        // Tested before ec, since the destructor's shutdown makes accept fail.
        if (stopping_) return;
        if (ec) {
            // Out of descriptors or a connection that died before it was
            // taken: wait a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // Reaped before the count, or ended connections would use up the limit.
        ReapFinished();
        if (connections_.size() >= maxConnections_) {
            // Closed at once: the client sees the connection end unanswered.
            socket.close(ec);
            if (!refusing_) note_("Too many connections (" + std::to_string(maxConnections_) + "): refusing new ones");
            refusing_ = true;
            continue;
        }
        refusing_ = false;
        auto connection = std::make_unique<Connection>(std::move(socket));
        // The list owns a pointer, so this reference stays valid for the thread.
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        try {
            ref.thread = std::thread([this, &ref] { Serve(ref); });
        } catch (const std::system_error& e) {
            // No thread for it: this connection goes, the server stays.
            connections_.back()->socket.close(ec);
            // The lock is still held, so the last entry is this one; left in the list, its
            // unstarted thread could not be joined.
            connections_.pop_back();
            note_(std::string("Cannot start a connection thread: ") + e.what());
        }
    }
}

void TTcpServer::Serve(Connection& connection) {
    SocketLineReader reader(connection.socket);
    SocketLineWriter writer(connection.socket);
    try {
        while (handler_(reader, writer)) {
        }
    } catch (...) {
        // A failure that escapes the handler ends the connection.
    }
    std::lock_guard guard(mutex_);
    asio::error_code ec;
    connection.socket.shutdown(tcp::socket::shutdown_both, ec);
    connection.socket.close(ec);
    connection.finished = true;
}

// The caller holds mutex_. Joining under it cannot deadlock: finished is set under the lock, so a
// thread seen as finished has already released it.
void TTcpServer::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace orvex
