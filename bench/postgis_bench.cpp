// The demo town served from PostGIS and from its GeoPackage side by side
// (one server, two databases of one configuration): point searches and
// 1024x768 pictures, the two databases asked in turn, and the medians.
// Each answer from PostGIS must be the GeoPackage's; a difference fails.
//
//   postgis_bench CONFIG GPKG_DB PG_DB [ROUNDS]   (made by bench/postgis_bench.sh)
//   postgis_bench CONFIG - PG_DB ROUNDS           only the PostGIS searches, untimed
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/control/Engine.h"
#include "server/worker/Server.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Point searches over the demo town's plots (20 streets of 100 plots), and
// picture centres over the town.
struct Requests {
    std::vector<std::string> search, picture;
};
Requests Make(const std::string& db, int rounds) {
    std::mt19937 rng(7);
    Requests r;
    for (int i = 0; i < rounds; ++i) {
        const int street = static_cast<int>(rng() % 20), k = static_cast<int>(rng() % 100);
        const double north = 6200000 + (street + 0.5) * 200 + (k % 2 == 0 ? 17.5 : -17.5);
        const double east = 400000 + 5 + (k / 2) * 25 + 10;
        r.search.push_back("<Search DbName='" + db + "' X='" + std::to_string(north) + "' Y='" +
                           std::to_string(east) + "' ZoomScale='0.0005'/>");
        const double cx = 6200400 + static_cast<double>(rng() % 3200), cy = 400200 + static_cast<double>(rng() % 900);
        r.picture.push_back("<MakeImage DbName='" + db +
                            "' Format='PNG' Width='1024' Height='768' DPI='96' ZoomScale='0.0002' CenterX='" +
                            std::to_string(cx) + "' CenterY='" + std::to_string(cy) +
                            "'><Paint><layer oid='districts'/><layer oid='streets'/><layer oid='buildings'/>"
                            "<layer oid='pois'/></Paint></MakeImage>");
    }
    return r;
}

// The answer with the database's name taken out.
std::string Answer(TServer& server, const std::string& request, double& ms) {
    const auto start = Clock::now();
    std::string text = server.ProcessRequest(request).text;
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: postgis_bench CONFIG GPKG_DB PG_DB [ROUNDS]\n");
        return 2;
    }
    const std::string config = argv[1], gpkg = argv[2], pg = argv[3];
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 300;
    automation::RegisterControlFactory(automation::kControlProgId,
                                       [] { return automation::Ptr<automation::IControl>(engine::NewControl()); });
    TServer server(config, config + ".log");
    const Requests onPg = Make(pg, rounds);
    double ms = 0;
    // The first search of a database loads its search cache.
    if (Answer(server, onPg.search[0], ms).find("<Object") == std::string::npos) {
        std::fprintf(stderr, "the first PostGIS search found nothing; see %s.log\n", config.c_str());
        return 1;
    }
    if (gpkg == "-") {  // round trips are counted by the caller
        for (const std::string& request : onPg.search) Answer(server, request, ms);
        return 0;
    }
    const Requests onGpkg = Make(gpkg, rounds);
    Answer(server, onGpkg.search[0], ms);
    Answer(server, onGpkg.picture[0], ms);
    Answer(server, onPg.picture[0], ms);
    std::vector<double> search[2], picture[2];
    int differ = 0;
    for (int i = 0; i < rounds; ++i) {
        // In turn, each first every other round.
        const int first = i % 2;
        std::string answers[2];
        for (int k = 0; k < 2; ++k) {
            const int side = (first + k) % 2;
            answers[side] = Answer(server, (side == 0 ? onGpkg : onPg).search[i], ms);
            search[side].push_back(ms);
        }
        if (answers[0] != answers[1]) {
            if (differ++ == 0) std::fprintf(stderr, "answers differ:\n%s\n%s\n", answers[0].c_str(), answers[1].c_str());
        }
        for (int k = 0; k < 2; ++k) {
            const int side = (first + k) % 2;
            Answer(server, (side == 0 ? onGpkg : onPg).picture[i], ms);
            picture[side].push_back(ms);
        }
    }
    const double s0 = Median(search[0]), s1 = Median(search[1]), p0 = Median(picture[0]), p1 = Median(picture[1]);
    std::printf("%d rounds, medians (GeoPackage / PostGIS / ratio):\n", rounds);
    std::printf("  point search      %8.3f ms %8.3f ms %6.2fx (aim: <= 1.2)\n", s0, s1, s1 / s0);
    std::printf("  picture 1024x768 %8.3f ms %8.3f ms %6.2fx (aim: <= 1.2)\n", p0, p1, p1 / p0);
    if (differ > 0) std::printf("  %d of %d point searches answered differently\n", differ, rounds);
    return differ > 0 ? 1 : 0;
}
