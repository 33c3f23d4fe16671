// Load for the request server: the median round trip of one request on one
// connection, and the throughput of many connections at once.
//
//   wire_load PORT ROUNDTRIPS CONNECTIONS SECONDS [REQUEST | @FILE]
//
// REQUEST is sent as one line. FILE holds whole frames one after another
// (escaped lines, each frame closed by an empty line), which are sent in
// turn; the warm-up then asks GetDbNames, so the frames are measured the
// first time the server sees them.
//
// Prints "median_us=<n> p99_us=<n> throughput_rps=<n>". Bounded in count and
// time; talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FrameReader.h"

namespace {

using orvex::testing::FrameReader;

using Clock = std::chrono::steady_clock;

class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        reader_ = FrameReader(fd_);
    }
    ~Connection() { ::close(fd_); }

    // Sends the frame and reads up to the reply's empty line; the reply size.
    std::size_t RoundTrip(const std::string& frame) {
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) std::exit(1);
        if (reader_.Read(reply_) != FrameReader::Result::kFrame) {
            std::fprintf(stderr, "connection closed or timed out\n");
            std::exit(1);
        }
        return reply_.size();
    }

private:
    int fd_;
    FrameReader reader_{-1};
    std::string reply_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: wire_load PORT ROUNDTRIPS CONNECTIONS SECONDS [REQUEST | @FILE]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int roundTrips = std::clamp(std::atoi(argv[2]), 1, 1'000'000);
    const int connections = std::clamp(std::atoi(argv[3]), 1, 500);
    const double seconds = std::clamp(std::atof(argv[4]), 0.1, 120.0);
    const std::string bare = "<GetDbNames/>\r\n\r\n";
    std::vector<std::string> frames;
    if (argc > 5 && argv[5][0] == '@') {
        std::ifstream in(argv[5] + 1, std::ios::binary);
        frames = orvex::testing::SplitFrames(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        if (frames.empty()) {
            std::fprintf(stderr, "no frames in %s\n", argv[5] + 1);
            return 2;
        }
    } else {
        frames.push_back(argc > 5 ? std::string(argv[5]) + "\r\n\r\n" : bare);
    }
    const std::string& warmUp = frames.size() > 1 ? bare : frames[0];

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(roundTrips));
    {
        Connection c(port);
        for (int i = 0; i < 100; ++i) c.RoundTrip(warmUp);
        for (int i = 0; i < roundTrips; ++i) {
            const std::string& frame = frames[static_cast<std::size_t>(i) % frames.size()];
            const auto start = Clock::now();
            c.RoundTrip(frame);
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];

    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < connections; ++t)
        threads.emplace_back([&] {
            Connection c(port);
            for (std::size_t i = 0; !stop; ++i) {
                c.RoundTrip(frames[i % frames.size()]);
                ++done;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("median_us=%.1f p99_us=%.1f throughput_rps=%.0f\n", median, p99, static_cast<double>(done) / elapsed);
    return 0;
}
