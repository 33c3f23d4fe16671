#include "server/wire/TcpServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/ExceptionUtils.h"
#include "core/Limits.h"
#include "core/Thread.h"
#include "server/metrics/Metrics.h"
#include "server/wire/ListenSocket.h"

namespace orvex {
namespace {

using asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// Where a connection is between requests, shared by its thread and the
// accept thread. Only the accept thread makes a connection kClosedForRoom,
// and only from kIdle: a connection whose request has begun is never closed
// to make room, and one closed so never reads a request further. Only a
// graceful stop makes one kClosedForStop, from kIdle or kReading: a request
// that has not arrived whole is not answered, one read whole is.
enum Phase : int {
    kIdle,           // waiting for the first byte of a request, since idleSince
    kReading,        // a request begun, not yet read up to its empty line
    kAnswering,      // a request read whole: being carried out or answered
    kClosedForRoom,  // closed to make room for a new connection
    kClosedForStop,  // closed by a graceful stop before its request was read whole
};

struct ConnectionPhase {
    std::atomic<int> phase{kIdle};
    std::atomic<Clock::rep> idleSince{Clock::now().time_since_epoch().count()};
    std::atomic<bool> answered{false};  // a request of it has been read whole
};

std::chrono::milliseconds Ms(const std::atomic<std::int64_t>& ms) {
    return std::chrono::milliseconds(ms.load());
}

// Waits until the socket is ready for `events` or the deadline passes;
// false at the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) throw Error("Socket Error: " + std::system_category().message(errno));
    }
}

// Line reads over a socket, through a buffer of its own, with deadlines:
// the idle time-out while the connection waits for a request, the read
// time-out from the request's first byte.
class SocketLineReader : public TLineReader {
public:
    SocketLineReader(tcp::socket& socket, ConnectionPhase& phase, const std::atomic<std::int64_t>& readMs,
                     const std::atomic<std::int64_t>& idleMs, const std::atomic<bool>& draining)
        : socket_(socket), phase_(phase), readMs_(readMs), idleMs_(idleMs), draining_(draining), buffer_(64 * 1024) {}

    // Before each request: the connection is idle from now on, unless bytes
    // of the request are here already. Once a graceful stop has begun no
    // request is begun: the connection ends.
    void AwaitRequest() {
        if (draining_) throw Error(kStopMessage);
        if (start_ < end_) {
            Begin();
        } else {
            // Idle since the connection was accepted, for its first request:
            // its thread may start after threads of connections accepted
            // later, and the longest silent one must be the one that came
            // first.
            if (!first_) phase_.idleSince = Clock::now().time_since_epoch().count();
            // The accept thread may have closed the connection for room
            // before its thread came here: that stays, or the connection
            // would be counted (and chosen) again.
            int phase = phase_.phase.load();
            while (phase != kClosedForRoom && phase != kClosedForStop &&
                   !phase_.phase.compare_exchange_weak(phase, kIdle)) {
            }
            if (phase == kClosedForRoom) throw Error(kRoomMessage);
            if (phase == kClosedForStop) throw Error(kStopMessage);
        }
        first_ = false;
        // The stop may have begun meanwhile, and passed this connection by
        // while it was still answering.
        if (draining_) throw Error(kStopMessage);
    }

    std::string ReadLine() override {
        std::string line;
        while (true) {
            const char* begin = buffer_.data() + start_;
            const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - begin) : end_ - start_;
            if (line.size() + take > TUtility::kMaxLineLength)
                throw metrics::TDropError(metrics::TDrop::kLineTooLong, "Max line length exceeded.");
            line.append(begin, take);
            if (lf) {
                start_ += take + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // The empty line ends the request: from here on it is
                // answered even when a graceful stop begins, unless the stop
                // took the connection first.
                if (line.empty()) {
                    int expected = kReading;
                    if (!phase_.phase.compare_exchange_strong(expected, kAnswering) && expected == kClosedForStop)
                        throw Error(kStopMessage);
                    phase_.answered = true;
                }
                return line;
            }
            start_ = end_ = 0;
            Fill();
        }
    }

private:
    static constexpr const char* kRoomMessage = "Closed to make room for a new connection.";
    static constexpr const char* kStopMessage = "The server is stopping.";

    void Begin() {
        phase_.phase = kReading;
        deadline_ = Clock::now() + Ms(readMs_);
    }

    // Reads what the socket holds into the empty buffer, waiting until the
    // deadline of the phase at most.
    void Fill() {
        const int fd = socket_.native_handle();
        while (true) {
            const int phase = phase_.phase.load();
            if (phase == kClosedForRoom) throw Error(kRoomMessage);
            if (phase == kClosedForStop) throw Error(kStopMessage);
            const bool idle = phase == kIdle;
            const Clock::time_point deadline =
                idle ? Clock::time_point(Clock::duration(phase_.idleSince.load())) + Ms(idleMs_) : deadline_;
            if (!WaitFor(fd, POLLIN, deadline))
                throw idle ? metrics::TDropError(metrics::TDrop::kIdleTimeout, "Idle time-out.")
                           : metrics::TDropError(metrics::TDrop::kReadTimeout, "Read time-out.");
            const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n < 0) throw Error("Socket Error: " + std::system_category().message(errno));
            if (n == 0) throw Error("Connection Closed Gracefully.");
            end_ = static_cast<std::size_t>(n);
            if (idle) {
                // The request begins, unless the accept thread took this
                // connection to make room, or a graceful stop began,
                // meanwhile: then what came is dropped.
                int expected = kIdle;
                if (!phase_.phase.compare_exchange_strong(expected, kReading))
                    throw Error(expected == kClosedForStop ? kStopMessage : kRoomMessage);
                deadline_ = Clock::now() + Ms(readMs_);
            }
            return;
        }
    }

    tcp::socket& socket_;
    ConnectionPhase& phase_;
    const std::atomic<std::int64_t>& readMs_;
    const std::atomic<std::int64_t>& idleMs_;
    const std::atomic<bool>& draining_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;  // the unread bytes of buffer_
    bool first_ = true;  // no request has been awaited yet
    Clock::time_point deadline_;       // for the whole request, once it has begun
};

// Line writes gathered into a buffer that goes out when it fills and at
// Flush, so a long reply costs a few system calls, not one per line. A
// reply, from its first line to its Flush, must be taken by the client
// within the read time-out.
class SocketLineWriter : public TLineWriter {
public:
    SocketLineWriter(tcp::socket& socket, const std::atomic<std::int64_t>& readMs) : socket_(socket), readMs_(readMs) {
        buffer_.reserve(kFlushAt + 2048);
    }

    void WriteLine(std::string_view line) override {
        if (!replying_) {
            replying_ = true;
            deadline_ = Clock::now() + Ms(readMs_);
        }
        buffer_.append(line).append("\r\n");
        if (buffer_.size() >= kFlushAt) Send();
    }

    void Flush() override {
        replying_ = false;
        Send();
    }

private:
    void Send() {
        // A reply cut short by the write time-out leaves the peer inside a
        // frame: nothing more may go out on this connection, and it ends.
        if (timedOut_) TimedOut();
        const int fd = socket_.native_handle();
        std::size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::send(fd, buffer_.data() + done, buffer_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(fd, POLLOUT, deadline_)) TimedOut();
            } else if (n < 0 && errno != EINTR) {
                Fail("Socket Error: " + std::system_category().message(errno));
            }
        }
        buffer_.clear();
    }

    [[noreturn]] void TimedOut() {
        timedOut_ = true;
        buffer_.clear();
        throw metrics::TDropError(metrics::TDrop::kWriteTimeout, "Write time-out.");
    }

    [[noreturn]] void Fail(const std::string& message) {
        buffer_.clear();
        throw Error(message);
    }

    static constexpr std::size_t kFlushAt = 64 * 1024;
    tcp::socket& socket_;
    const std::atomic<std::int64_t>& readMs_;
    std::string buffer_;
    bool replying_ = false;       // a reply has begun and is not flushed yet
    bool timedOut_ = false;       // a reply was cut short by the write time-out
    Clock::time_point deadline_;  // for the reply under way
};

// Whether the client of a socket just taken is of the networks allowed
// (none given: every client).
bool Allowed(const std::vector<TNetwork>& allowFrom, const tcp::socket& socket) {
    if (allowFrom.empty()) return true;
    asio::error_code ec;
    const asio::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec) return false;  // gone already
    const auto holds = [&allowFrom](const auto& bytes, bool v6) {
        return std::any_of(allowFrom.begin(), allowFrom.end(),
                           [&](const TNetwork& network) { return network.Holds(bytes.data(), v6); });
    };
    return peer.is_v6() ? holds(peer.to_v6().to_bytes(), true) : holds(peer.to_v4().to_bytes(), false);
}

}  // namespace

struct TTcpServer::Acceptor {
    explicit Acceptor(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::thread thread;  // takes its connections
};

struct TTcpServer::Connection : ConnectionPhase {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    TThread thread;
    std::atomic<bool> finished{false};
};

TTcpServer::TTcpServer(std::uint16_t port, TConnectionHandler handler, std::size_t maxConnections, TNote note)
    : TTcpServer(TListenAddress{port, {}, false, {}}, std::move(handler), maxConnections, std::move(note)) {}

TTcpServer::TTcpServer(const TListenAddress& where, TConnectionHandler handler, std::size_t maxConnections, TNote note)
    : handler_(std::move(handler)),
      maxConnections_(maxConnections > 0 ? maxConnections : Limits().connections),
      note_(note ? std::move(note) : [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }),
      readTimeoutMs_(static_cast<std::int64_t>(Limits().readTimeoutS) * 1000),
      idleTimeoutMs_(static_cast<std::int64_t>(Limits().idleTimeoutS) * 1000),
      io_(std::make_unique<asio::io_context>()),
      allowFrom_(where.allowFrom) {
    // Every socket first, on the port the first one took: a failure leaves
    // none listening.
    const std::vector<std::string> addresses = where.addresses.empty() ? std::vector<std::string>{""} : where.addresses;
    port_ = where.port;
    for (const std::string& address : addresses) {
        acceptors_.push_back(std::make_unique<Acceptor>(*io_));
        OpenListener(acceptors_.back()->acceptor, port_, address, where.sharePort);
        port_ = acceptors_.back()->acceptor.local_endpoint().port();
    }
    try {
        for (auto& acceptor : acceptors_)
            acceptor->thread = std::thread([this, &ref = *acceptor] { AcceptLoop(ref); });
    } catch (...) {
        // No thread for one of them: the others stop, and none listens.
        {
            std::lock_guard guard(mutex_);
            StopListening();
        }
        for (auto& acceptor : acceptors_)
            if (acceptor->thread.joinable()) acceptor->thread.join();
        throw;
    }
}

TTcpServer::~TTcpServer() {
    {
        std::lock_guard guard(mutex_);
        StopListening();
        // A blocking read is woken by shutting its socket down.
        for (auto& connection : connections_)
            if (connection->socket.is_open()) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
    }
    for (auto& acceptor : acceptors_)
        if (acceptor->thread.joinable()) acceptor->thread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard guard(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection->thread.Join();
}

void TTcpServer::StopListening() {
    stopping_ = true;
    // A blocking accept is woken by shutting its socket down.
    for (auto& acceptor : acceptors_)
        if (acceptor->acceptor.is_open()) ::shutdown(acceptor->acceptor.native_handle(), SHUT_RDWR);
}

std::size_t TTcpServer::Drain(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    {
        std::lock_guard guard(mutex_);
        StopListening();
    }
    // Closed, the socket leaves the port's group at once: the other
    // processes on the port take every connection that comes from now on.
    for (auto& acceptor : acceptors_) {
        if (acceptor->thread.joinable()) acceptor->thread.join();
        asio::error_code ec;
        acceptor->acceptor.close(ec);
    }
    std::unique_lock lock(mutex_);
    draining_ = true;
    for (auto& connection : connections_) {
        // Idle, or its request not yet read whole: closed at once. A request
        // read whole is answered.
        for (int phase : {kIdle, kReading})
            if (connection->phase.compare_exchange_strong(phase, kClosedForStop)) break;
        if (connection->phase == kClosedForStop && connection->socket.is_open())
            ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
    }
    auto busy = [this] {
        return static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->finished; }));
    };
    finishedChanged_.wait_until(lock, deadline, [&busy] { return busy() == 0; });
    return busy();
}

void TTcpServer::AcceptLoop(Acceptor& acceptor) {
    while (true) {
        asio::error_code ec;
        tcp::socket socket = acceptor.acceptor.accept(ec);
        if (!ec && !Allowed(allowFrom_, socket)) {
            // Closed before a byte is read or a place is taken.
            socket.close(ec);
            metrics::CountNotAllowed();
            std::lock_guard guard(mutex_);
            if (stopping_) return;
            NoteOnce("A client from an address that is not allowed: closing such connections");
            continue;
        }
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        if (ec) {
            // Out of descriptors or a connection that died before it was
            // taken: wait a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        ReapFinished();
        const std::size_t served = std::count_if(connections_.begin(), connections_.end(),
                                                 [](const auto& c) { return c->phase != kClosedForRoom; });
        if (served >= maxConnections_) {
            // A client that only waits gives its place to one that comes: it
            // has sent nothing of a request, so nothing is lost, and a client
            // with a pool connects again. Only when every connection has a
            // request under way is the new one turned away.
            const std::string bound = "Too many connections (" + std::to_string(maxConnections_) + "): ";
            if (CloseLongestIdle()) {
                metrics::CountDrop(metrics::TDrop::kClosedLongestIdle);
                NoteOnce(bound + "closing the longest idle ones");
            } else {
                // Closed at once: the client sees the connection end unanswered.
                socket.close(ec);
                metrics::CountRefused();
                NoteOnce(bound + "refusing new ones");
                continue;
            }
        } else {
            lastNote_.clear();
        }
        auto connection = std::make_unique<Connection>(std::move(socket));
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        try {
            ref.thread = TThread(kConnectionStackBytes, [this, &ref] { Serve(ref); });
        } catch (const std::system_error& e) {
            // No thread for it: this connection goes, the server stays.
            connections_.back()->socket.close(ec);
            connections_.pop_back();
            note_(std::string("Cannot start a connection thread: ") + e.what());
        }
    }
}

void TTcpServer::SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds idle) {
    readTimeoutMs_ = read.count();
    idleTimeoutMs_ = idle.count();
}

void TTcpServer::Serve(Connection& connection) {
    SocketLineReader reader(connection.socket, connection, readTimeoutMs_, idleTimeoutMs_, draining_);
    SocketLineWriter writer(connection.socket, readTimeoutMs_);
    metrics::ConnectionOpened();
    try {
        do {
            reader.AwaitRequest();
        } while (handler_(reader, writer));
    } catch (const metrics::TDropError& e) {
        metrics::CountDrop(e.Drop());
    } catch (...) {
        // A failure that escapes the handler ends the connection.
    }
    metrics::ConnectionClosed();
    std::lock_guard guard(mutex_);
    asio::error_code ec;
    connection.socket.shutdown(tcp::socket::shutdown_both, ec);
    connection.socket.close(ec);
    connection.finished = true;
    finishedChanged_.notify_all();
}

void TTcpServer::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished) {
            (*it)->thread.Join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TTcpServer::CloseLongestIdle() {
    while (true) {
        // The oldest of those that never sent a whole request first (a
        // socket opened and left silent), then the one that has waited
        // longest for its next request since it was answered: a client that
        // is served keeps its connection while silent ones come and go.
        Connection* longest = nullptr;
        for (const auto& c : connections_) {
            if (c->finished || c->phase != kIdle) continue;
            if (longest == nullptr || (!c->answered && longest->answered) ||
                (c->answered == longest->answered && c->idleSince < longest->idleSince))
                longest = c.get();
        }
        if (longest == nullptr) return false;
        // Fails when its request began just now: it is busy, look again.
        int expected = kIdle;
        if (longest->phase.compare_exchange_strong(expected, kClosedForRoom)) {
            // Wakes its thread, which sees the phase and ends.
            ::shutdown(longest->socket.native_handle(), SHUT_RDWR);
            return true;
        }
    }
}

void TTcpServer::NoteOnce(const std::string& message) {
    if (message != lastNote_) note_(message);
    lastNote_ = message;
}

}  // namespace orvex
