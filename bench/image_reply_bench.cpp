// A map picture travels as base64 inside the reply: the time from the
// picture's bytes to the last reply line read by the client, against copying
// the same bytes raw through a loopback socket.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "BenchReport.h"
#include "ScriptedControl.h"
#include "TempDir.h"
#include "WireClient.h"
#include "server/wire/Connection.h"
#include "server/registry/Registry.h"
#include "server/wire/TcpServer.h"
#include "server/worker/Server.h"

namespace {

using namespace orvex;

constexpr std::size_t kPictureBytes = 10u << 20;

std::vector<std::uint8_t> Picture() {
    std::vector<std::uint8_t> bytes(kPictureBytes);
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

void BM_MakeImageReply(benchmark::State& state) {
    auto script = std::make_shared<testing::Script>();
    script->pictureData = Picture();
    testing::ScopedScriptedControl registration(script);
    testing::TempDir dir;
    dir.Write(TDbRegistry::kConfigFileName, "<C><Database Name='A'/></C>");
    TServer server(dir.File(TDbRegistry::kConfigFileName), dir.File("server.log"));
    TConnectionHost host;
    host.worker = [&server] { return &server; };
    TTcpServer tcp(0, [&host](TLineReader& r, TLineWriter& w) { return HandleConnectionRequest(r, w, host); });
    testing::WireClient client(tcp.Port());
    const std::string request =
        "<MakeImage DbName='A' Width='4000' Height='3000' DPI='96' ZoomScale='0.001' CenterX='0' CenterY='0'/>";
    for (auto _ : state) {
        client.SendRequest(request);
        const auto frame = client.ReadFrame();
        if (!frame || frame->size() < kPictureBytes) state.SkipWithError("no picture in the reply");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPictureBytes));
}

// The same bytes written raw by a connection thread of the same server.
void BM_RawCopy(benchmark::State& state) {
    const std::vector<std::uint8_t> picture = Picture();
    const std::string raw(picture.begin(), picture.end());
    const std::string payload = raw + "\r\n\r\n";  // ends like a reply frame so the client knows the end
    TTcpServer tcp(0, [&payload](TLineReader& r, TLineWriter& w) {
        r.ReadLine();
        r.ReadLine();
        w.WriteLine(std::string_view(payload).substr(0, payload.size() - 4));
        w.WriteLine({});
        w.Flush();
        return true;
    });
    testing::WireClient client(tcp.Port());
    for (auto _ : state) {
        client.SendRequest("go");
        // Random bytes can hold an empty line of their own; read to the real end.
        std::size_t got = 0;
        while (got < payload.size()) {
            const auto frame = client.ReadFrame();
            if (!frame) break;
            got += frame->size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPictureBytes));
}

BENCHMARK(BM_MakeImageReply)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawCopy)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    const auto times = bench::RunAll(argc, argv);
    std::printf("\n");
    bench::PrintRatio(times, "BM_MakeImageReply/min_time:2.000", "BM_RawCopy/min_time:2.000", "aim: <= 3");
    return 0;
}
