// A blocking TCP server: a dual-stack listener on every local address (or a
// listener on each address given) and a thread per connection, with line
// reads and writes for the wire framing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/wire/ListenAddress.h"
#include "server/wire/WebUtility.h"

namespace asio {
class io_context;
}

namespace orvex {

// Serves one request of a connection: called again and again while it
// returns true. Returning false, or letting a failure escape, closes the
// connection. Between calls the connection counts as idle until the first
// byte of its next request arrives.
using TConnectionHandler = std::function<bool(TLineReader& reader, TLineWriter& writer)>;

class TTcpServer {
public:
    static constexpr std::uint16_t kDefaultPort = kServicePort;
    // The stack of a connection thread. A connection thread reads and
    // writes lines, parses a request and writes a reply (neither recurses)
    // and formats log lines: under the mixed load of searches and pictures
    // it touched 8 KiB of its stack. The worker thread, which draws, keeps
    // the process's default. At the default bound of 512 connections this
    // reserves 128 MiB of address space instead of 4 GiB.
    static constexpr std::size_t kConnectionStackBytes = 256 * 1024;

    // Where the server says why it turned a connection away.
    using TNote = std::function<void(const std::string& message)>;

    // Listens at once, on IPv6 and IPv4 where the system offers both (port 0
    // takes a free one). Fails with the system's reason when it cannot.
    // Serves at most maxConnections at once. A connection beyond them closes
    // the oldest one that has not yet sent a whole request, else the one
    // that has waited longest for its next request since it was answered,
    // or, when every one has a request under way, is closed at once itself;
    // the first of either in a row is noted (by default on standard error),
    // as is the first in a row of connections from clients that `where`
    // does not allow.
    TTcpServer(std::uint16_t port, TConnectionHandler handler, std::size_t maxConnections = 0, TNote note = {});
    // The same where `where` says.
    TTcpServer(const TListenAddress& where, TConnectionHandler handler, std::size_t maxConnections = 0,
               TNote note = {});
    // Stops listening, ends every connection and joins their threads.
    ~TTcpServer();
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    std::uint16_t Port() const { return port_; }

    // A request must arrive whole within `read` of its first byte, and a
    // reply be taken whole within `read` of its first line; a connection
    // waits at most `idle` for its next request. Past either the connection
    // is closed. By default Limits().readTimeoutS and idleTimeoutS; a change
    // applies to the waits that begin after it. Any thread.
    void SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds idle);

    // A graceful stop: stops listening at once (the listening socket is
    // closed, so other processes sharing the port take the new
    // connections), closes every idle connection and every one whose
    // request has not arrived whole, and waits, at most `grace`, until each
    // request read whole has been answered; a connection ends after its
    // answer. Returns how many connections are still busy (0: all done).
    // The destructor then ends those as it does any. Once, from one thread.
    std::size_t Drain(std::chrono::milliseconds grace);

private:
    struct Connection;
    struct Acceptor;
    void StopListening();
    void AcceptLoop(Acceptor& acceptor);
    void Serve(Connection& connection);
    void ReapFinished();
    bool CloseLongestIdle();
    void NoteOnce(const std::string& message);

    TConnectionHandler handler_;
    std::size_t maxConnections_;
    TNote note_;
    std::string lastNote_;  // guarded by mutex_: noted for the connections turned away in a row
    std::atomic<std::int64_t> readTimeoutMs_, idleTimeoutMs_;
    std::unique_ptr<asio::io_context> io_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;  // a listening socket each, with its thread
    std::vector<TNetwork> allowFrom_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    bool stopping_ = false;                               // guarded by mutex_: no more accepts
    std::atomic<bool> draining_{false};                   // a graceful stop has begun
    std::condition_variable finishedChanged_;             // a connection has finished
    std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
};

}  // namespace orvex
