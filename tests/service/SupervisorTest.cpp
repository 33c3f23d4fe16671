// The service's supervisor, the parts that need no processes: how many
// processes ORVEX_PROCESSES asks for, and the metrics of several processes
// joined into one text that Prometheus' own promtool accepts.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

#include "Exposition.h"
#include "FailureText.h"
#include "TempDir.h"
#include "hosts/service/Supervisor.h"
#include "server/metrics/Metrics.h"

namespace orvex {
namespace {

using testing::Exposition;

// An empty text means one process. The count for auto is the number of CPUs in this process's
// affinity mask, so the test asks the kernel for it: a run confined to 2 CPUs of 8 expects 2.
TEST(SupervisorTest, ProcessCountsAreAutoOrANumber) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const std::pair<const char*, int> counts[] = {{"", 1}, {"1", 1}, {"4", 4}, {"1024", 1024}, {"auto", CPU_COUNT(&cpus)}};
    for (const auto& [text, count] : counts) EXPECT_EQ(service::ProcessCount(text), count) << text;
    // 0 and 1025 sit just outside the range. A blank on either side or capitals are refused too,
    // and 99999999999, which does not fit a 32-bit int, gets the same message as the rest.
    for (const char* text : {"0", "1025", "-1", "two", " 2", "2 ", "AUTO", "99999999999"})
        EXPECT_EQ(testing::FailureText([&] { service::ProcessCount(text); }),
                  "ORVEX_PROCESSES: \"" + std::string(text) +
                      "\" is neither auto nor a number of processes from 1 to 1024")
            << text;
}

TEST(SupervisorTest, JoinedMetricsLabelEachProcessAndPassPromtool) {
    // The counters add up across calls to Render, so the second text holds both Search requests
    // (2) where the first holds 1. The exact values below need that no earlier test in this
    // program counted these requests.
    metrics::CountRequest("Search", metrics::TOutcome::kAnswered, 0.01);
    const std::string first = metrics::Render();
    metrics::CountRequest("Search", metrics::TOutcome::kAnswered, 0.02);
    metrics::CountRequest("MakeImage", metrics::TOutcome::kFailed, 1.5);
    const std::string second = metrics::Render();
    const std::string joined = service::JoinMetrics({{1, first}, {2, second}});

    // Parsing is a check in itself: the constructor throws on a second HELP or TYPE for a family,
    // so the joined text may not simply be the two texts in a row.
    const Exposition m(joined);
    EXPECT_EQ(m.Value("orvex_requests_total", {{"process", "1"}, {"command", "Search"}, {"outcome", "answered"}}), 1);
    EXPECT_EQ(m.Value("orvex_requests_total", {{"process", "2"}, {"command", "Search"}, {"outcome", "answered"}}), 2);
    EXPECT_EQ(m.Value("orvex_requests_total", {{"process", "2"}, {"command", "MakeImage"}, {"outcome", "failed"}}), 1);
    // Buckets are cumulative and le is an upper bound: the request of 1.5 s counts in the bucket
    // up to 2.5.
    EXPECT_EQ(m.Value("orvex_request_duration_seconds_bucket",
                      {{"process", "2"}, {"command", "MakeImage"}, {"le", "2.5"}}),
              1);
    // Every series of every process is there, labelled.
    EXPECT_EQ(m.All("orvex_requests_total").size(),
              Exposition(first).All("orvex_requests_total").size() + Exposition(second).All("orvex_requests_total").size());

    testing::TempDir dir;
    dir.Write("scrape.txt", joined);
    // Both output streams go to out.txt, so that a failed check can print what promtool said.
    const std::string command = "promtool check metrics < '" + dir.File("scrape.txt") + "' > '" + dir.File("out.txt") + "' 2>&1";
    const int status = std::system(command.c_str());
    // WEXITSTATUS means something only after WIFEXITED. Where promtool is not installed the shell
    // exits with 127, and the test fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.Read("out.txt");
    // No process, no series.
    EXPECT_EQ(service::JoinMetrics({}), "");
}

}  // namespace
}  // namespace orvex
