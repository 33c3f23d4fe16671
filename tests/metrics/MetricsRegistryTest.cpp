// The metrics registry and its text, in a process of their own (the counts
// are the process's): bounded label sets, label values escaped and in
// UTF-8, and the endpoint's address setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "Exposition.h"
#include "TempDir.h"
#include "core/Cp1251.h"
#include "server/metrics/Metrics.h"
#include "server/metrics/MetricsEndpoint.h"

namespace orvex {
namespace {

using testing::Exposition;

// promtool's exit code for a text, and what it said.
std::pair<int, std::string> Promtool(const std::string& text) {
    // The text goes through a file, so no character of it passes through the shell's command line.
    // Both output streams land in out.txt, which lets a failed check show promtool's complaint.
    testing::TempDir dir;
    dir.Write("scrape.txt", text);
    const std::string command =
        "promtool check metrics < '" + dir.File("scrape.txt") + "' > '" + dir.File("out.txt") + "' 2>&1";
    const int status = std::system(command.c_str());
    // The exit code can be read only if the shell ended normally; otherwise -1 is returned, which
    // no caller takes for success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir.Read("out.txt")};
}

TEST(MetricsRegistryTest, CommandSeriesAreBoundedWhateverTheNames) {
    // An empty command name is counted under "unknown", and the 100-character name below is cut to
    // 64.
    metrics::CountRequest("", metrics::TOutcome::kFailed, 0.5);
    metrics::CountRequest(std::string(100, 'x'), metrics::TOutcome::kAnswered, 0.001);
    // Names get series of their own in order of arrival until the places run out, so the order of
    // these calls decides which ones end up in "other".
    for (int i = 0; i < 100; ++i) metrics::CountRequest("name" + std::to_string(i), metrics::TOutcome::kAnswered, 2);
    const std::string text = metrics::Render();
    const Exposition m(text);
    std::set<std::string> commands;
    for (const auto& s : m.All("orvex_requests_total")) commands.insert(s.labels.at("command"));
    // The distinct labels are "unknown", the long name, 29 numbered names and "other": 1 + 1 + 29
    // + 1 = 32, which the limit has to equal.
    EXPECT_EQ(commands.size(), metrics::kMaxCommands);
    // Nothing is lost by sharing a series: 1 + 1 + 100 requests.
    EXPECT_EQ(m.Sum("orvex_requests_total"), 102);
    EXPECT_EQ(m.Value("orvex_requests_total", {{"command", "unknown"}, {"outcome", "failed"}}), 1);
    EXPECT_EQ(m.Value("orvex_requests_total", {{"command", std::string(64, 'x')}, {"outcome", "answered"}}), 1);
    // "unknown", the long name and name0..name28 have their own series; the rest share "other".
    EXPECT_EQ(m.Value("orvex_requests_total", {{"command", "name28"}, {"outcome", "answered"}}), 1);
    EXPECT_EQ(m.Value("orvex_requests_total", {{"command", "other"}, {"outcome", "answered"}}), 100 - 29);
    // Buckets are cumulative and include their upper bound. A request of 2 seconds is absent from
    // "1" and present in "2.5", and the 71 shared ones add up to 142 seconds. The single 0.5
    // second request falls exactly on the bound "0.5" and is counted there.
    EXPECT_EQ(m.Value("orvex_request_duration_seconds_bucket", {{"command", "other"}, {"le", "1"}}), 0);
    EXPECT_EQ(m.Value("orvex_request_duration_seconds_bucket", {{"command", "other"}, {"le", "2.5"}}), 71);
    EXPECT_EQ(m.Value("orvex_request_duration_seconds_sum", {{"command", "other"}}), 142);
    EXPECT_EQ(m.Value("orvex_request_duration_seconds_bucket", {{"command", "unknown"}, {"le", "0.25"}}), 0);
    EXPECT_EQ(m.Value("orvex_request_duration_seconds_bucket", {{"command", "unknown"}, {"le", "0.5"}}), 1);
    const auto [code, said] = Promtool(text);
    EXPECT_EQ(code, 0) << said;
}

TEST(MetricsRegistryTest, DatabaseNamesAreEscapedAndInUtf8) {
    // Holds the three characters that the exposition format escapes in label values: a double
    // quote, a backslash and a line feed. The lookups below use the raw name, so the escapes must
    // lead back to it.
    const std::string odd = "a\"b\\c\nd";
    metrics::PublishSearchCache(odd, 10, 1000, 1.5);
    // The name goes in as windows-1251 and is looked up as a UTF-8 literal, so it must be
    // converted on the way out.
    metrics::PublishSearchCache(Utf8ToCp1251("Город"), 20, 2000, 0.25);
    // Grown: the figures change, the load's seconds stand.
    metrics::PublishSearchCache(Utf8ToCp1251("Город"), 21, 2100, -1);
    const std::string text = metrics::Render();
    const Exposition m(text);
    EXPECT_EQ(m.Value("orvex_search_cache_objects", {{"database", odd}}), 10);
    EXPECT_EQ(m.Value("orvex_search_cache_load_seconds", {{"database", odd}}), 1.5);
    // The second call replaces the first, giving 21 and not 41, while the negative seconds leave
    // 0.25 in place.
    EXPECT_EQ(m.Value("orvex_search_cache_objects", {{"database", "Город"}}), 21);
    EXPECT_EQ(m.Value("orvex_search_cache_bytes", {{"database", "Город"}}), 2100);
    EXPECT_EQ(m.Value("orvex_search_cache_load_seconds", {{"database", "Город"}}), 0.25);
    const auto [code, said] = Promtool(text);
    EXPECT_EQ(code, 0) << said;
}

// An IPv6 address needs brackets, which are not part of the result: "::1:9365" is itself a valid
// IPv6 address, so its port could not be told apart. Ports run from 0 to 65535, and a host name is
// refused.
TEST(MetricsRegistryTest, EndpointAddresses) {
    const struct {
        const char* text;
        const char* address;  // null: refused
        int port;
    } cases[] = {
        {"127.0.0.1:9365", "127.0.0.1", 9365},
        {"[::1]:9365", "::1", 9365},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::]:65535", "::", 65535},
        {"::1:9365", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":9365", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"host:80", nullptr, 0},
        {"[127.0.0.1:80", nullptr, 0},
    };
    for (const auto& c : cases) {
        if (c.address == nullptr) {
            EXPECT_THROW(metrics::ParseEndpointAddress(c.text, "X"), std::exception) << c.text;
            // A refused case ends here, as its null address must not reach the text comparison
            // below.
            continue;
        }
        const metrics::TEndpointAddress parsed = metrics::ParseEndpointAddress(c.text, "X");
        EXPECT_EQ(parsed.address, c.address) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace orvex
