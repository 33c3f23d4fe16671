// Map pictures of dense data: the map engine against MapServer's map2img
// drawing the same layers from the same GeoPackage with the same styles,
// size and format. Both are timed inside their own process, drawing and
// saving: the engine around PaintXml and Data (the calls MakeImage makes),
// MapServer by its own report (-map_debug 2: msDrawMap and msSaveImage).
// Prints the median of each, their ratio, the engine's first picture of
// each row and its opening of the database (on the database's first row),
// and both files' sizes; leaves both pictures of every row in OUT for a look
// side by side. Every database is opened first, and the first row drawn a
// second later; the process's first picture is the first row's. The engine
// readies a thread for its first picture when the thread opens its first
// database, in the background, so a later database's first picture finds
// the thread ready (PICTURE_BENCH_ROWS=4,5 for the world's in a process of
// its own).
//
//   picture_bench FOLDER [RUNS] [OUT]
// FOLDER holds demo.gpkg, the big demo town (orvex-gisdb demo FOLDER
// --buildings 1000000), and/or world.gpkg, the world's countries and cities
// (bench/make_world.sh FOLDER); the rows of each one there are drawn.
// MapServer comes from Debian's mapserver-bin; PICTURE_BENCH_ENGINE_ONLY=1
// leaves it out, PICTURE_BENCH_ROWS=0,2 draws only the rows listed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/Engine.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

struct Row {
    const char* database;           // demo or world: FOLDER/<database>.gpkg, bench/<database>.map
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

// The layers each database shows, bottom first.
std::string Paint(const Row& row) {
    if (std::string(row.database) == "world") return "<layer oid=\"layer1\"/><layer oid=\"layer2\"/>";
    return "<layer oid=\"districts\"/><layer oid=\"streets\"/><layer oid=\"buildings\"/><layer oid=\"pois\"/>";
}

// The engine as MakeImage drives it; milliseconds of each run.
std::vector<double> Engine(automation::IControl& control, const Row& row, int runs, const std::string& out) {
    // MapServer fits the box into the picture keeping its shape; so does this.
    const double cell = std::max((row.maxE - row.minE) / kWidth, (row.maxN - row.minN) / kHeight);
    const double zoom = 0.0254 / kDpi / cell;
    const std::string paint = Paint(row);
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

// The mapfile beside this program's source for a database, with the paths
// filled in; its path in OUT.
std::string Mapfile(const std::string& database, const std::string& gpkg, const std::string& out) {
    std::string map = ReadFile(std::string(ORVEX_BENCH_DIR) + "/" + database + ".map");
    auto replace = [&map](const std::string& from, const std::string& to) {
        for (std::size_t p; (p = map.find(from)) != std::string::npos;) map.replace(p, from.size(), to);
    };
    replace("@GPKG@", gpkg);
    replace("@FONTSET@", out + "/fonts.txt");
    const std::string mapfile = out + "/" + database + ".map";
    std::ofstream(mapfile) << map;
    return mapfile;
}

// The share of the file's pages that the system holds in memory.
double CachedShare(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct stat st{};
    double share = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            std::vector<unsigned char> resident((size + page - 1) / page);
            if (::mincore(map, size, resident.data()) == 0)
                share = static_cast<double>(std::count_if(resident.begin(), resident.end(),
                                                          [](unsigned char r) { return (r & 1) != 0; })) /
                        static_cast<double>(resident.size());
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return share;
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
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
    std::ofstream(out + "/fonts.txt") << "dejavu /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\n"
                                         "dejavu-bold /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf\n";

    // The town's box, and a window of about 10,000 features (100 streets of
    // 100 buildings, their cross streets and points of interest); the world,
    // and Europe.
    std::array<double, 4> town = {399000, 6199000, 401300, 6200000 + 200.0 * 10000 + 1000};
    const Row rows[] = {
        {"demo", "whole town, PNG", town[0], town[1], town[2], town[3], "png", automation::kPng},
        {"demo", "whole town, GIF", town[0], town[1], town[2], town[3], "gif", automation::kGif},
        {"demo", "10,000-feature window, PNG", 399000, 6300000, 401300, 6320000, "png", automation::kPng},
        {"demo", "10,000-feature window, GIF", 399000, 6300000, 401300, 6320000, "gif", automation::kGif},
        {"world", "world, PNG", -180, -90, 180, 90, "png", automation::kPng},
        {"world", "Europe, PNG", -12, 34, 42, 72, "png", automation::kPng},
    };
    // PICTURE_BENCH_ROWS=0,2 draws only those rows.
    const char* only = std::getenv("PICTURE_BENCH_ROWS");
    // PICTURE_BENCH_ENGINE_ONLY=1 leaves MapServer out (for profiling the engine).
    const bool engineOnly = std::getenv("PICTURE_BENCH_ENGINE_ONLY") != nullptr;
    std::printf("%-28s %10s %12s %6s %10s %8s %10s %10s   (1024x768, median of %d runs)\n", "picture", "engine ms",
                "MapServer ms", "ratio", "first ms", "open ms", "engine KB", "theirs KB", runs);
    std::fflush(stdout);
    // Every database is opened first, and the pictures asked for a second
    // later, as in a process that opens its databases before it listens
    // (ORVEX_WARM_SEARCH): the engine readies the memory for its first
    // picture meanwhile, and the files stay mapped while the rows go.
    std::map<std::string, automation::Ptr<automation::IControl>> controls;
    std::map<std::string, double> openings;  // ms
    auto wanted = [only](int index) {
        return only == nullptr ||
               std::string(",").append(only).append(",").find("," + std::to_string(index) + ",") != std::string::npos;
    };
    for (int index = 0; index < static_cast<int>(std::size(rows)); ++index) {
        const std::string gpkg = folder + "/" + rows[index].database + ".gpkg";
        if (!wanted(index) || controls.count(rows[index].database) || !std::filesystem::exists(gpkg)) continue;
        // What the system holds of the file decides much of a first picture
        // (a file it has not read lately is read from the disk).
        std::fprintf(stderr, "%s: %.0f%% of its %.0f MB in the system's file cache when opened\n", gpkg.c_str(),
                     CachedShare(gpkg) * 100, static_cast<double>(FileSize(gpkg)) / (1 << 20));
        const auto start = Clock::now();
        automation::Ptr<automation::IControl> control(engine::NewControl());
        control->SetSpatialDbId(gpkg);
        control->SetDbActive(true);
        openings[rows[index].database] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        controls[rows[index].database] = control;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Each row is drawn by the engine and then by MapServer, back to back, so
    // that a slow spell of the machine falls on both.
    std::set<std::string> drawn;  // databases with a first picture
    int index = 0;
    for (const Row& row : rows) {
        const std::string number = std::to_string(index);
        if (!wanted(index++) || !controls.count(row.database)) continue;
        const std::string gpkg = folder + "/" + row.database + ".gpkg";
        automation::IControl* control = controls[row.database].get();
        const double opening = drawn.insert(row.database).second ? openings[row.database] : -1;
        const std::string stem = out + "/" + number;
        const std::string ours = stem + "-engine." + row.format, theirs = stem + "-mapserver." + row.format;
        // One more run than asked: the first (on a database's first row, a
        // fresh control's first picture) is shown apart and left out of the
        // median.
        std::vector<double> times = Engine(*control, row, runs + 1, ours);
        const double first = times.front();
        times.erase(times.begin());
        const double engine = Median(times);
        const double peer = engineOnly ? 0 : Median(MapServer(Mapfile(row.database, gpkg, out), row, runs, theirs));
        const std::string opened = opening >= 0 ? std::to_string(static_cast<int>(opening + 0.5)) : "";
        std::printf("%-28s %10.1f %12.1f %6.2f %10.1f %8s %10.1f %10.1f\n", row.name, engine, peer,
                    peer > 0 ? engine / peer : 0.0, first, opened.c_str(), static_cast<double>(FileSize(ours)) / 1024,
                    engineOnly ? 0.0 : static_cast<double>(FileSize(theirs)) / 1024);
        std::fflush(stdout);
    }
    std::printf("pictures: %s/*-engine.* and *-mapserver.*\n", out.c_str());
    return 0;
}
