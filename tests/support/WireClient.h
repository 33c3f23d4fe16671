// A plain TCP client for end-to-end tests: raw bytes out, framed replies in
// (FrameReader.h), every read bounded by a time-out so a broken server fails
// a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "FrameReader.h"
#include "server/wire/WebUtility.h"

namespace orvex::testing {

class WireClient {
public:
    // Connects to address:port (an IPv4 address, 127.0.0.1 by default);
    // fails after `patience` without a listener.
    explicit WireClient(int port, std::chrono::milliseconds patience = std::chrono::milliseconds(5000),
                        const char* address = "127.0.0.1") {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("bad address");
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
            ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no server on the port");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        reader_ = FrameReader(fd_);
    }
    ~WireClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    void Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // Sends a request as one escaped line and an empty line.
    void SendRequest(const std::string& escaped) { Send(escaped + "\r\n\r\n"); }

    // The socket, for options and waits of a test's own.
    int Fd() const { return fd_; }

    // The raw bytes of one reply frame, up to and including the empty line;
    // nothing when the server closed the connection first.
    std::optional<std::string> ReadFrame() {
        std::string frame;
        switch (reader_.Read(frame)) {
            case FrameReader::Result::kFrame:
                return frame;
            case FrameReader::Result::kTimedOut:
                throw std::runtime_error("no answer in 10 s");
            default:
                return std::nullopt;
        }
    }
    // True when the server closes the connection without sending anything more.
    bool ClosedWithoutReply() { return !ReadFrame() && !reader_.Partial(); }

private:
    int fd_ = -1;
    FrameReader reader_{-1};
};

// The reply text of a frame: the lines joined and unescaped.
inline std::string ReplyText(const std::string& frame) {
    std::string escaped;
    for (std::size_t p = 0; p < frame.size();) {
        const std::size_t end = frame.find("\r\n", p);
        if (end == std::string::npos) break;
        escaped += frame.substr(p, end - p);
        p = end + 2;
    }
    return TUtility::DecodeText(escaped);
}

}  // namespace orvex::testing
