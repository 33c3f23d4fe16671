// A plain TCP client for end-to-end tests: raw bytes out, framed replies in,
// every read bounded by a time-out so a broken server fails a test instead
// of hanging it.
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
        while (true) {
            const std::size_t end = FrameEnd();
            if (end != std::string::npos) {
                std::string frame = buffer_.substr(0, end);
                buffer_.erase(0, end);
                scanned_ = 0;
                return frame;
            }
            if (!Fill()) return std::nullopt;
        }
    }
    // True when the server closes the connection without sending anything more.
    bool ClosedWithoutReply() {
        while (Fill()) {
        }
        return buffer_.empty();
    }

private:
    // The end of the first frame in the buffer: after the first "\r\n" that
    // begins a line (an empty line). Whole lines already looked at are not
    // scanned again.
    std::size_t FrameEnd() {
        while (true) {
            const std::size_t lf = buffer_.find('\n', scanned_);
            if (lf == std::string::npos) return std::string::npos;
            if (lf == scanned_ || (lf == scanned_ + 1 && buffer_[scanned_] == '\r')) return lf + 1;
            scanned_ = lf + 1;
        }
    }
    bool Fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("no answer in 10 s");
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;  // start of the first line of buffer_ not yet known to be non-empty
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
