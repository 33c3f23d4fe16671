// A steady load on the request server, or on a balancer in front of several:
// many connections, each sending one request after the other for a while,
// and a count of what became of every request.
//
//   orvex_load ADDRESS:PORT[,ADDRESS:PORT...] CONNECTIONS SECONDS [@FRAMES]
//
// With several targets, connection k goes to target k modulo their number.
// FRAMES holds whole request frames one after another (escaped lines, each
// frame closed by an empty line); connection k starts at frame k and takes
// them in turn. Without it every request is GetDbNames.
//
// A request counts as
//   answered  a reply with content came;
//   empty     the empty reply came (the server failed the request);
//   failed    no whole reply came: the connection closed, or no answer in
//             10 s, or no connection could be made.
// A connection that served requests before and closes without a byte of
// reply to the next one may have been closed while idle just as the request
// went out (the server stopping gracefully, a balancer's time-out): as a
// client with a pool does, the request is sent once more on a new
// connection and counted as resent. Everything else that goes wrong counts.
//
// Prints one line:
//   sent=N answered=N empty=N failed=N resent=N rps=N p50_us=N p99_us=N mean_us=N
// (rps: answered requests a second; the latencies of answered requests).
// With every connection busy all the time, the mean latency is fixed by the
// throughput (connections over rps) whatever the order in which the server
// takes its requests; the median and the 99th percentile show that order.
// Bounded: at most 500 connections, 600 s, 10 s for any reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "FrameReader.h"

namespace {

using orvex::testing::FrameReader;

using Clock = std::chrono::steady_clock;

// One client connection to its target; reconnects on demand.
class Connection {
public:
    explicit Connection(const sockaddr_in& target) : target_(target) {}
    ~Connection() { Close(); }
    bool Open() {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
            Close();
            return false;
        }
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        reader_ = FrameReader(fd_, kMaxReplyBytes);
        used_ = false;
        return true;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool IsOpen() const { return fd_ >= 0; }
    bool Used() const { return used_; }

    enum class Result { kAnswered, kEmpty, kClosedBeforeReply, kBroken };
    // Sends the frame and reads the reply frame up to its empty line.
    Result RoundTrip(const std::string& frame) {
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return Finish(Result::kClosedBeforeReply);
            done += static_cast<std::size_t>(n);
        }
        switch (reader_.Read(reply_)) {
            case FrameReader::Result::kFrame:
                return Finish(reply_ == "\r\n" ? Result::kEmpty : Result::kAnswered);
            case FrameReader::Result::kClosed:
                return Finish(reader_.Partial() ? Result::kBroken : Result::kClosedBeforeReply);
            default:
                return Finish(Result::kBroken);
        }
    }

private:
    static constexpr std::size_t kMaxReplyBytes = 64u << 20;  // no reply is that large

    Result Finish(Result result) {
        if (result == Result::kAnswered || result == Result::kEmpty)
            used_ = true;
        else
            Close();
        return result;
    }
    sockaddr_in target_;
    int fd_ = -1;
    bool used_ = false;
    FrameReader reader_{-1};
    std::string reply_;
};

struct Counts {
    long sent = 0, answered = 0, empty = 0, failed = 0, resent = 0;
    std::vector<double> latencies;  // microseconds, answered requests
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: orvex_load ADDRESS:PORT[,ADDRESS:PORT...] CONNECTIONS SECONDS [@FRAMES]\n");
        return 2;
    }
    std::vector<sockaddr_in> targets;
    const std::string list = argv[1];
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string target = list.substr(start, comma - start);
        const std::size_t colon = target.rfind(':');
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (colon == std::string::npos ||
            ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1) {
            std::fprintf(stderr, "orvex_load: %s is not IPV4-ADDRESS:PORT\n", target.c_str());
            return 2;
        }
        address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
        targets.push_back(address);
        start = comma + 1;
    }
    const int connections = std::clamp(std::atoi(argv[2]), 1, 500);
    const double seconds = std::clamp(std::atof(argv[3]), 0.1, 600.0);
    std::vector<std::string> frames;
    if (argc > 4 && argv[4][0] == '@') {
        std::ifstream in(argv[4] + 1, std::ios::binary);
        frames = orvex::testing::SplitFrames(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        if (frames.empty()) {
            std::fprintf(stderr, "orvex_load: no frames in %s\n", argv[4] + 1);
            return 2;
        }
    } else {
        frames.push_back("<GetDbNames/>\r\n\r\n");
    }

    std::atomic<bool> stop{false};
    std::mutex merge;
    Counts total;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < connections; ++t)
        threads.emplace_back([&, t] {
            Counts mine;
            Connection c(targets[static_cast<std::size_t>(t) % targets.size()]);
            for (std::size_t i = static_cast<std::size_t>(t); !stop; ++i) {
                const std::string& frame = frames[i % frames.size()];
                ++mine.sent;
                const auto begin = Clock::now();
                Connection::Result result = Connection::Result::kBroken;
                for (int attempt = 0; attempt < 2; ++attempt) {
                    const bool reused = c.IsOpen() && c.Used();
                    if (!c.IsOpen() && !c.Open()) break;
                    result = c.RoundTrip(frame);
                    if (result != Connection::Result::kClosedBeforeReply || !reused) break;
                    ++mine.resent;  // closed while idle, as the request went out
                }
                if (result == Connection::Result::kAnswered) {
                    ++mine.answered;
                    mine.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
                } else if (result == Connection::Result::kEmpty) {
                    ++mine.empty;
                } else {
                    ++mine.failed;
                    // No connection to be had: wait a little rather than spin.
                    if (!c.IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            const std::lock_guard<std::mutex> lock(merge);
            total.sent += mine.sent;
            total.answered += mine.answered;
            total.empty += mine.empty;
            total.failed += mine.failed;
            total.resent += mine.resent;
            total.latencies.insert(total.latencies.end(), mine.latencies.begin(), mine.latencies.end());
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    auto& l = total.latencies;
    std::sort(l.begin(), l.end());
    const double p50 = l.empty() ? 0 : l[l.size() / 2];
    const double p99 = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)];
    const double mean = l.empty() ? 0 : std::accumulate(l.begin(), l.end(), 0.0) / static_cast<double>(l.size());
    std::printf("sent=%ld answered=%ld empty=%ld failed=%ld resent=%ld rps=%.0f p50_us=%.0f p99_us=%.0f mean_us=%.0f\n",
                total.sent, total.answered, total.empty, total.failed, total.resent,
                static_cast<double>(total.answered) / elapsed, p50, p99, mean);
    return 0;
}
