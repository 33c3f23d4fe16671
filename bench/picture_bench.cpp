// Map pictures of a big demo town: the map engine against MapServer's
// map2img drawing the same layers from the same GeoPackage with the same
// styles, size and format. Both are timed inside their own process, drawing
// and saving: the engine around PaintXml and Data (the calls MakeImage
// makes), MapServer by its own report (-map_debug 2: msDrawMap and
// msSaveImage). Prints the median of each and their ratio, and leaves both
// pictures of every row in OUT for a look side by side.
//
//   picture_bench FOLDER [RUNS] [OUT]   (FOLDER holds demo.gpkg, made by:
//                                        orvex-gisdb demo FOLDER --buildings 1000000)
// MapServer comes from Debian's mapserver-bin; PICTURE_BENCH_ENGINE_ONLY=1
// leaves it out, PICTURE_BENCH_ROWS=0,2 draws only the rows listed.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Engine.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

struct Row {
    const char* name;
    double minE, minN, maxE, maxN;  // the map box to show
    const char* format;             // map2img's -i and the file extension
    automation::PictureFormat code;
};

constexpr int kWidth = 1024, kHeight = 768, kDpi = 96;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The engine as MakeImage drives it; milliseconds of each run.
std::vector<double> Engine(automation::IControl& control, const Row& row, int runs, const std::string& out) {
    // MapServer fits the box into the picture keeping its shape; so does this.
    const double cell = std::max((row.maxE - row.minE) / kWidth, (row.maxN - row.minN) / kHeight);
    const double zoom = 0.0254 / kDpi / cell;
    const std::string paint =
        "<layer oid=\"districts\"/><layer oid=\"streets\"/><layer oid=\"buildings\"/><layer oid=\"pois\"/>";
    std::vector<double> times;
    std::vector<std::uint8_t> file;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto picture = control.CreatePicture();
        picture->SetWidth(kWidth);
        picture->SetHeight(kHeight);
        picture->SetResolutionX(kDpi);
        picture->SetResolutionY(kDpi);
        auto surface = picture->Surface();
        surface->Navigator()->Navigate((row.minN + row.maxN) / 2, (row.minE + row.maxE) / 2, zoom);
        control.Orvex()->ActiveDb()->PaintXml(*surface, paint);
        file = picture->Data(row.code);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return times;
}

// map2img's own report of each run: msDrawMap plus msSaveImage.
std::vector<double> MapServer(const std::string& mapfile, const Row& row, int runs, const std::string& out) {
    char command[2048];
    std::snprintf(command, sizeof command,
                  "map2img -m '%s' -o '%s' -i %s -e %.3f %.3f %.3f %.3f -s %d %d -c %d -map_debug 2 2>&1",
                  mapfile.c_str(), out.c_str(), row.format, row.minE, row.minN, row.maxE, row.maxN, kWidth, kHeight,
                  runs);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
    std::vector<double> times;
    double draw = -1;
    std::array<char, 512> line{};
    while (pipe && std::fgets(line.data(), line.size(), pipe.get())) {
        const std::string text = line.data();
        const std::size_t at = text.find("total time: ");
        if (at == std::string::npos) continue;
        const double seconds = std::atof(text.c_str() + at + 12);
        if (text.rfind("msDrawMap()", 0) == 0) {
            draw = seconds;
        } else if (text.rfind("msSaveImage(", 0) == 0 && draw >= 0) {
            times.push_back((draw + seconds) * 1000);
            draw = -1;
        }
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: picture_bench FOLDER [RUNS] [OUT]\n");
        return 2;
    }
    const std::string folder = std::filesystem::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string out = argc > 3 ? argv[3] : "/tmp/picture_bench";
    std::filesystem::create_directories(out);

    // The mapfile beside this program's source, with the paths filled in.
    std::string map = ReadFile(std::string(ORVEX_BENCH_DIR) + "/demo.map");
    auto replace = [&map](const std::string& from, const std::string& to) {
        for (std::size_t p; (p = map.find(from)) != std::string::npos;) map.replace(p, from.size(), to);
    };
    replace("@GPKG@", folder + "/demo.gpkg");
    replace("@FONTSET@", out + "/fonts.txt");
    std::ofstream(out + "/fonts.txt") << "dejavu /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\n"
                                         "dejavu-bold /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf\n";
    const std::string mapfile = out + "/demo.map";
    std::ofstream(mapfile) << map;

    automation::Ptr<automation::IControl> control(engine::NewControl());
    control->SetSpatialDbId(folder + "/demo.gpkg");
    control->SetDbActive(true);

    // The town's box, and a window of about 10,000 features (100 streets of
    // 100 buildings, their cross streets and points of interest).
    std::array<double, 4> town = {399000, 6199000, 401300, 6200000 + 200.0 * 10000 + 1000};
    const Row rows[] = {
        {"whole town, PNG", town[0], town[1], town[2], town[3], "png", automation::kPng},
        {"whole town, GIF", town[0], town[1], town[2], town[3], "gif", automation::kGif},
        {"10,000-feature window, PNG", 399000, 6300000, 401300, 6320000, "png", automation::kPng},
        {"10,000-feature window, GIF", 399000, 6300000, 401300, 6320000, "gif", automation::kGif},
    };
    std::printf("%-28s %12s %12s %8s   (1024x768, median of %d runs)\n", "picture", "engine ms", "MapServer ms",
                "ratio", runs);
    // PICTURE_BENCH_ROWS=0,2 draws only those rows.
    const char* only = std::getenv("PICTURE_BENCH_ROWS");
    int index = 0;
    for (const Row& row : rows) {
        const std::string number = std::to_string(index++);
        if (only != nullptr && std::string(",").append(only).append(",").find("," + number + ",") == std::string::npos)
            continue;
        const std::string stem = out + "/" + number;
        const double ours = Median(Engine(*control, row, runs, stem + "-engine." + row.format));
        // PICTURE_BENCH_ENGINE_ONLY=1 leaves MapServer out (for profiling the engine).
        const bool engineOnly = std::getenv("PICTURE_BENCH_ENGINE_ONLY") != nullptr;
        const double theirs = engineOnly ? 0 : Median(MapServer(mapfile, row, runs, stem + "-mapserver." + row.format));
        std::printf("%-28s %12.1f %12.1f %8.2f\n", row.name, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
        std::fflush(stdout);
    }
    std::printf("pictures: %s/*-engine.* and *-mapserver.*\n", out.c_str());
    return 0;
}
