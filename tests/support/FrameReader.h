// The wire's frames as a client reads them: lines up to an empty line. A
// reply is its text percent-escaped in lines of at most 1000 bytes and an
// empty line (the empty reply: the empty line alone); a request is framed
// the same way. The test client (WireClient.h), the load generator and the
// benchmarks read replies with it and split files of requests with it. It
// knows lines and sockets, not escapes: WireClient.h decodes a reply.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// The end of the first frame in bytes (just past its empty line), or npos
// while it has not come whole. scanned: where the first line not yet known
// to be a full one begins; kept between calls on a buffer that only grows at
// its end, so that no line is looked at twice (0 for a new buffer). A line
// ends with LF, and a CR before it is part of the line's end.
inline std::size_t FrameEnd(std::string_view bytes, std::size_t& scanned) {
    while (true) {
        const std::size_t lf = bytes.find('\n', scanned);
        if (lf == std::string_view::npos) return std::string_view::npos;
        if (lf == scanned || (lf == scanned + 1 && bytes[scanned] == '\r')) return lf + 1;
        scanned = lf + 1;
    }
}

// The whole frames of frames written one after another (a file of
// requests); bytes after the last whole one are left out.
inline std::vector<std::string> SplitFrames(std::string_view bytes) {
    std::vector<std::string> frames;
    std::size_t scanned = 0;
    for (std::size_t end; (end = FrameEnd(bytes, scanned)) != std::string_view::npos; scanned = 0) {
        frames.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end);
    }
    return frames;
}

// Reads frames from a connected socket, whose receives time out when it has
// SO_RCVTIMEO set. Holds what came after a frame for the next one. One
// thread at a time; the socket stays the caller's.
class FrameReader {
public:
    enum class Result {
        kFrame,     // a frame came whole
        kClosed,    // the peer closed the connection first
        kFailed,    // the connection failed first (reset)
        kTimedOut,  // nothing came within the socket's receive time-out
        kTooLong,   // more than the bound came without the frame's end
    };

    explicit FrameReader(int fd, std::size_t maxFrameBytes = std::numeric_limits<std::size_t>::max())
        : fd_(fd), maxFrameBytes_(maxFrameBytes) {}

    // Reads the next frame into frame: its bytes up to and including the
    // empty line.
    Result Read(std::string& frame) {
        while (true) {
            const std::size_t end = FrameEnd(buffer_, scanned_);
            if (end != std::string::npos) {
                frame = buffer_.substr(0, end);
                buffer_.erase(0, end);
                scanned_ = 0;
                return Result::kFrame;
            }
            if (buffer_.size() > maxFrameBytes_) return Result::kTooLong;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return Result::kClosed;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Result::kTimedOut : Result::kFailed;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Whether bytes of a frame that has not come whole are held (after a
    // Read that gave no frame: whether the peer had begun one).
    bool Partial() const { return !buffer_.empty(); }

private:
    int fd_;
    std::size_t maxFrameBytes_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // see FrameEnd
};

}  // namespace orvex::testing
