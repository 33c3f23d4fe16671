// What the metrics cost: counting one request (the part every request
// pays, from one thread and from several at once) against a cached text
// search, which is the cheapest request the worker does; and rendering a
// scrape of the service's usual size (every command, 20 databases).
#include <benchmark/benchmark.h>

#include <string>

#include "server/metrics/Metrics.h"

namespace {

using namespace orvex;

void BM_CountRequest(benchmark::State& state) {
    double seconds = 0.0001;
    for (auto _ : state) {
        metrics::CountRequest("Search", metrics::TOutcome::kAnswered, seconds);
        seconds += 1e-9;
    }
}
BENCHMARK(BM_CountRequest);
BENCHMARK(BM_CountRequest)->Threads(2);

void BM_ConnectionOpenedAndClosed(benchmark::State& state) {
    for (auto _ : state) {
        metrics::ConnectionOpened();
        metrics::ConnectionClosed();
    }
}
BENCHMARK(BM_ConnectionOpenedAndClosed);

void BM_Render(benchmark::State& state) {
    for (const char* command :
         {"GetDbNames", "Search", "GetDbConfiguration", "MakeImage", "QueryObjectIdsBySemData", "other", "invalid"})
        for (auto outcome : {metrics::TOutcome::kAnswered, metrics::TOutcome::kFailed, metrics::TOutcome::kDropped})
            metrics::CountRequest(command, outcome, 0.01);
    for (int i = 0; i < 20; ++i) metrics::PublishSearchCache("database" + std::to_string(i), 1000000, 200u << 20, 12.5);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = metrics::Render();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
