// The picture budget's rows against the time they cost: shapes that the
// budget (ORVEX_MAX_DRAWING_ROWS) just lets through, drawn by the engine as
// MakeImage drives it, PaintXml and Data (PNG). Prints the rows each charged,
// its time, the time of the same picture empty (the encoding), and the time
// a row took; the bound is chosen so that the dearest of these stays near a
// second.
//
//   budget_bench FOLDER [RUNS]   (FOLDER holds demo.gpkg: orvex-gisdb demo FOLDER)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/Limits.h"
#include "engine/control/Engine.h"
#include "engine/draw/Picture.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    int side, dpi;
    std::string paint;
};

// Map metres about the demo town's middle; a picture at 1:1000 shows
// side / dpi × 25.4 m.
constexpr double kNorth = 6202000, kEast = 400600, kZoom = 0.001;

std::string Point(double x, double y) {
    char text[96];
    std::snprintf(text, sizeof text, "<point x='%.4f' y='%.4f'/>", kNorth + x, kEast + y);
    return text;
}

std::string Line(const char* penMm, const std::vector<std::pair<double, double>>& points) {
    std::string text = std::string("<contour><pen style='solid' width='") + penMm +
                       "' color='#FF0000'/><polygon closed='no'>";
    for (const auto& [x, y] : points) text += Point(x, y);
    return text + "</polygon></contour>";
}

// Seconds of PaintXml and Data, the median of runs; the rows charged.
double Draw(automation::IControl& control, const Case& c, const std::string& paint, int runs, double& rows) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto picture = control.CreatePicture();
        picture->SetWidth(c.side);
        picture->SetHeight(c.side);
        picture->SetResolutionX(c.dpi);
        picture->SetResolutionY(c.dpi);
        auto surface = picture->Surface();
        surface->Navigator()->Navigate(kNorth, kEast, kZoom);
        control.Orvex()->ActiveDb()->PaintXml(*surface, paint);
        picture->Data(automation::kPng);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        rows = dynamic_cast<engine::Surface&>(*surface).budget.Rows();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: budget_bench FOLDER [RUNS]\n");
        return 2;
    }
    const std::string folder = std::filesystem::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    automation::Ptr<automation::IControl> control(engine::NewControl());
    control->SetSpatialDbId(folder + "/demo.gpkg");
    control->SetDbActive(true);

    const double budget = static_cast<double>(Limits().drawingRows);
    std::mt19937 generator(1);
    std::vector<Case> cases;
    {
        // Thin lines at random in a 1024-pixel picture (10.8 m): they cross
        // each other, the rasteriser's dearest case; about 686 rows each.
        std::uniform_real_distribution<double> across(-5.4, 5.4);
        std::vector<std::pair<double, double>> points;
        for (int i = 0; i < static_cast<int>(budget * 0.95 / 686); ++i)
            points.emplace_back(across(generator), across(generator));
        cases.push_back({"crossing thin lines, 1024 px", 1024, 2400, Line("0.01", points)});
    }
    {
        // The same in 4096 pixels (43 m): about 2,733 rows each.
        std::uniform_real_distribution<double> across(-21.6, 21.6);
        std::vector<std::pair<double, double>> points;
        for (int i = 0; i < static_cast<int>(budget * 0.95 / 2733); ++i)
            points.emplace_back(across(generator), across(generator));
        cases.push_back({"crossing thin lines, 4096 px", 4096, 2400, Line("0.01", points)});
    }
    {
        // A zigzag across 4096 pixels with a 10 mm (945 px) pen: about 1,890 rows a point.
        std::vector<std::pair<double, double>> points;
        const int count = static_cast<int>(budget * 0.95 / 1892);
        for (int i = 0; i < count; ++i) points.emplace_back(-21.6 + 43.2 * i / count, i % 2 ? 22.3 : -22.3);
        cases.push_back({"10 mm pen zigzag, 4096 px", 4096, 2400, Line("10", points)});
    }
    {
        // Lines down a 4096-pixel picture, side by side: about 8,450 rows each.
        std::vector<std::pair<double, double>> points;
        const int count = static_cast<int>(budget * 0.95 / 8452);
        for (int i = 0; i < count; ++i) points.emplace_back(i % 2 ? 22.3 : -22.3, -21.6 + 43.2 * i / count);
        cases.push_back({"thin lines down, 4096 px", 4096, 2400, Line("0.01", points)});
    }
    {
        // Shapes smaller than a pixel, one to a pixel, in a 1024-pixel
        // picture at 96 dpi (271 m): 3 rows each.
        std::string paint = "<contour><pen style='solid' width='0.25' color='#000000'/>";
        const double pixel = 0.0254 / 96 / kZoom;
        const int count = static_cast<int>(budget * 0.95 / 3);
        for (int i = 0; i < count; ++i) {
            const double x = (i / 1024 - 512 + 0.3) * pixel, y = (i % 1024 - 512 + 0.3) * pixel;
            paint += "<polygon closed='yes'>" + Point(x, y) + Point(x, y + pixel / 4) + Point(x + pixel / 4, y) +
                     "</polygon>";
        }
        cases.push_back({"dots, one a pixel, 1024 px", 1024, 96, paint + "</contour>"});
    }

    std::printf("%-30s %10s %9s %9s %10s   (ORVEX_MAX_DRAWING_ROWS %.0f, median of %d)\n", "shapes", "rows", "s",
                "empty s", "us a row", budget, runs);
    for (const Case& c : cases) {
        double rows = 0, none = 0;
        const double seconds = Draw(*control, c, c.paint, runs, rows);
        const double empty = Draw(*control, c, "", runs, none);
        std::printf("%-30s %10.0f %9.3f %9.3f %10.3f\n", c.name, rows, seconds, empty,
                    rows > 0 ? (seconds - empty) * 1e6 / rows : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
