// The server on a big demo town through the real map engine:
//   - the first Search (the cache load of all search layers) against the
//     sqlite3 command line selecting the same columns from the same file,
//   - the median point search,
//   - the median identifier search of 20 ids: over the first 200 searches,
//     whose lookups mostly read pages of the file that this process has not
//     read before, and over the 2000 after them.
//
//   engine_bench FOLDER    (FOLDER holds demo.gpkg and OrvexWebServer.Config,
//                           made by: orvex-gisdb demo FOLDER --buildings 1000000)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Cp1251.h"
#include "engine/control/Engine.h"
#include "server/worker/Server.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Processor time used so far (user and system) and minor page faults.
struct Usage {
    double cpuMs;
    long faults;
};
Usage UsageNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_bench FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    automation::RegisterControlFactory(automation::kControlProgId,
                                       [] { return automation::Ptr<automation::IControl>(engine::NewControl()); });
    // The configuration names demo.gpkg relative to the executable; give the full path.
    XmlDocument config;
    config.LoadFile(folder + "/OrvexWebServer.Config");
    config.DocumentElement()->FirstChild("Database")->SetAttr("SpatialDbId", folder + "/demo.gpkg");
    const std::string configPath = folder + "/bench.Config";
    {
        FILE* f = std::fopen(configPath.c_str(), "wb");
        const std::string text = config.Serialise();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // The machine's other work shows in single runs: each side runs three
    // times (a fresh server each time) and its best run counts.
    constexpr int kRuns = 3;
    double loadMs = 1e300, sqliteMs = 1e300;
    Usage loadUsage{1e300, 0};
    std::unique_ptr<TServer> server;
    for (int run = 0; run < kRuns; ++run) {
        server = std::make_unique<TServer>(configPath, folder + "/bench.log");
        const Usage before = UsageNow();
        const auto start = Clock::now();
        const std::string first = server->ProcessRequest(Utf8ToCp1251("<Search DbName='demo' Filter='ленина 5'/>")).text;
        loadMs = std::min(loadMs, Ms(Clock::now() - start));
        const Usage after = UsageNow();
        if (after.cpuMs - before.cpuMs < loadUsage.cpuMs)
            loadUsage = {after.cpuMs - before.cpuMs, after.faults - before.faults};
        if (first.empty()) {
            std::fprintf(stderr, "the first search failed; see %s/bench.log\n", folder.c_str());
            return 1;
        }
    }

    const std::string sql =
        "SELECT ID, street, house FROM addresses; SELECT ID, material, floors FROM buildings_info; "
        "SELECT code, name FROM materials; SELECT ID, name, kind FROM pois_info; SELECT ID, name FROM streets_info; "
        "SELECT ID, name FROM districts_info;";
    const std::string command = "sqlite3 " + folder + "/demo.gpkg \"" + sql + "\" > /dev/null";
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed (is it installed?)\n");
        sqliteMs = std::min(sqliteMs, Ms(Clock::now() - start));
    }
    Clock::time_point start;

    // Buildings stand on a regular grid: centres of plots along the streets.
    std::mt19937 rng(5);
    std::vector<double> point, ids, laterIds;
    for (int i = 0; i < 200; ++i) {
        const int street = static_cast<int>(rng() % 1000), k = static_cast<int>(rng() % 100);
        const double north = 6200000 + (street + 0.5) * 200 + (k % 2 == 0 ? 17.5 : -17.5);
        const double east = 400000 + 5 + (k / 2) * 25 + 10;
        const std::string request = "<Search DbName='demo' X='" + std::to_string(north) + "' Y='" +
                                    std::to_string(east) + "' ZoomScale='0.0005'/>";
        start = Clock::now();
        server->ProcessRequest(request);
        point.push_back(Ms(Clock::now() - start));
    }
    long idFaults[2] = {0, 0};  // page faults of the first 200 identifier searches, and of the 2000 after
    for (int i = 0; i < 2200; ++i) {
        const long faultsBefore = UsageNow().faults;
        std::string list;
        for (int k = 0; k < 20; ++k) list += (k ? "," : "") + std::to_string(10011 + rng() % 1000000);
        start = Clock::now();
        server->ProcessRequest("<Search DbName='demo' ObjectIDs='" + list + "'/>");
        (i < 200 ? ids : laterIds).push_back(Ms(Clock::now() - start));
        idFaults[i < 200 ? 0 : 1] += UsageNow().faults - faultsBefore;
    }
    std::printf(
        "first search (cache load of all search layers): %.0f ms; sqlite3 select of the same columns: %.0f ms; "
        "ratio %.2fx (aim: <= 1.5)\n",
        loadMs, sqliteMs, loadMs / sqliteMs);
    std::printf("  (best of %d runs each; the load used %.0f ms of processor time and %ld page faults)\n", kRuns,
                loadUsage.cpuMs, loadUsage.faults);
    std::printf("point search median: %.3f ms (aim: < 2)\n", Median(point));
    std::printf(
        "identifier search of 20 ids median: %.3f ms over the first 200, %.3f ms over the 2000 after (aim: < 0.3)\n",
        Median(ids), Median(laterIds));
    std::printf("  (page faults per search: %.1f over the first 200, %.1f over the 2000 after)\n", idFaults[0] / 200.0,
                idFaults[1] / 2000.0);
    return 0;
}
