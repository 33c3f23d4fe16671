#include "engine/draw/RasterLayer.h"

#include <gdal_priv.h>
#include <gdalwarper.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "engine/data/Boundary.h"
#include "engine/data/Reprojection.h"
#include "engine/data/Session.h"
#include "engine/draw/Picture.h"

namespace orvex::engine {
namespace {

// Stops a raster read once the picture's time is up.
int CPL_STDCALL InTime(double, const char*, void* budget) {
    try {
        static_cast<const Budget*>(budget)->CheckTime();
        return TRUE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

// The samples a read of a window of the band into a buffer reads: from the
// coarsest overview that is still as fine as the buffer (GDAL takes such
// an overview, or a coarser one), else from the band itself.
double SamplesRead(GDALRasterBand& band, int windowW, int windowH, int bufW, int bufH) {
    const double wanted = std::min(static_cast<double>(windowW) / bufW, static_cast<double>(windowH) / bufH);
    double factor = 1;
    for (int i = 0; i < band.GetOverviewCount(); ++i) {
        GDALRasterBand* overview = band.GetOverview(i);
        if (overview == nullptr || overview->GetXSize() < 1) continue;
        const double f = static_cast<double>(band.GetXSize()) / overview->GetXSize();
        if (f <= wanted && f > factor) factor = f;
    }
    return std::ceil(windowW / factor) * std::ceil(windowH / factor);
}

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};

// The raster warped into a coordinate system, as a virtual dataset that
// warps what is read of it; null when the raster lies in that system.
std::unique_ptr<GDALDataset, DatasetCloser> Warped(GDALDataset& raster, const std::string& crs,
                                                   const std::string& layerId) {
    const OGRSpatialReference* own = raster.GetSpatialRef();
    const std::optional<std::string> targetWkt = WktToMoveInto(crs, own);
    if (own == nullptr)
        Fail("Raster layer \"" + layerId + "\" has no coordinate system, so it cannot be placed in " + crs);
    if (!targetWkt) return nullptr;
    GDALDatasetH warped = GDALAutoCreateWarpedVRT(&raster, nullptr, targetWkt->c_str(), GRA_Bilinear, 0.125, nullptr);
    if (warped == nullptr)
        Fail("Raster layer \"" + layerId + "\" cannot be placed in " + crs + ": " + CPLGetLastErrorMsg());
    return std::unique_ptr<GDALDataset, DatasetCloser>(GDALDataset::FromHandle(warped));
}

}  // namespace

void DrawRaster(Session& session, const LayerEntry& layer, Surface& surface) {
    const View& view = surface.view;
    std::unique_ptr<GDALDataset, DatasetCloser> warped;
    if (!view.Crs().empty()) warped = Warped(session.Raster(layer), view.Crs(), layer.id);
    GDALDataset& raster = warped ? *warped : session.Raster(layer);
    double gt[6];
    if (raster.GetGeoTransform(gt) != CE_None) Fail("Raster layer \"" + layer.id + "\" is not georeferenced");
    const int columns = raster.GetRasterXSize(), rows = raster.GetRasterYSize();
    const int bands = raster.GetRasterCount();
    if (bands < 1 || columns < 1 || rows < 1) return;

    // Raster pixel (col, row) -> map (easting, northing) -> picture pixel.
    // p = M (col, row, 1), with map X the northing and map Y the easting.
    const PointF origin = view.ToPixel(gt[3], gt[0]);
    const PointF alongCol = view.ToPixel(gt[3] + gt[4], gt[0] + gt[1]);
    const PointF alongRow = view.ToPixel(gt[3] + gt[5], gt[0] + gt[2]);
    const double m[6] = {origin.x, alongCol.x - origin.x, alongRow.x - origin.x,
                         origin.y, alongCol.y - origin.y, alongRow.y - origin.y};
    // The window of the raster that the picture shows: picture corners back
    // through the inverse of M.
    const double det = m[1] * m[5] - m[2] * m[4];
    if (det == 0 || !std::isfinite(det)) return;
    double c1 = HUGE_VAL, r1 = HUGE_VAL, c2 = -HUGE_VAL, r2 = -HUGE_VAL;
    for (const auto& [px, py] :
         {std::pair{0, 0}, {view.Width(), 0}, {0, view.Height()}, {view.Width(), view.Height()}}) {
        const double u = px - m[0], v = py - m[3];
        const double col = (m[5] * u - m[2] * v) / det, row = (m[1] * v - m[4] * u) / det;
        c1 = std::min(c1, col), c2 = std::max(c2, col), r1 = std::min(r1, row), r2 = std::max(r2, row);
    }
    const int x0 = static_cast<int>(std::clamp(std::floor(c1) - 1, 0.0, static_cast<double>(columns)));
    const int y0 = static_cast<int>(std::clamp(std::floor(r1) - 1, 0.0, static_cast<double>(rows)));
    const int x1 = static_cast<int>(std::clamp(std::ceil(c2) + 1, 0.0, static_cast<double>(columns)));
    const int y1 = static_cast<int>(std::clamp(std::ceil(r2) + 1, 0.0, static_cast<double>(rows)));
    if (x1 <= x0 || y1 <= y0) return;
    const int windowW = x1 - x0, windowH = y1 - y0;
    GDALRasterBand& first = *raster.GetRasterBand(1);
    const bool paletted = bands == 1 && first.GetColorTable() != nullptr;
    const int colorBands = paletted ? 1 : bands >= 3 ? 3 : 1;
    const int readBands = std::min(bands, colorBands == 3 ? 4 : 1);

    // Read no finer than the picture shows (GDAL takes overviews where there
    // are some), and never more than twice the picture's pixels a side.
    const double scale = std::max(std::hypot(m[1], m[4]), std::hypot(m[2], m[5]));
    const int limit = 2 * std::max(view.Width(), view.Height());
    const int bufW =
        std::clamp(static_cast<int>(std::ceil(windowW * std::min(1.0, scale))), 1, std::min(windowW, limit));
    const int bufH =
        std::clamp(static_cast<int>(std::ceil(windowH * std::min(1.0, scale))), 1, std::min(windowH, limit));

    surface.budget.ChargeSamples(SamplesRead(first, windowW, windowH, bufW, bufH) * readBands, layer.id);
    surface.budget.CheckBytes(static_cast<std::size_t>(bufW) * bufH * 4);
    auto image = std::make_shared<Image>();
    image->width = bufW;
    image->height = bufH;
    image->rgba.assign(static_cast<std::size_t>(bufW) * bufH * 4, 255);
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.eResampleAlg = GRIORA_Bilinear;
    extra.pfnProgress = InTime;
    extra.pProgressData = &surface.budget;
    if (paletted) extra.eResampleAlg = GRIORA_NearestNeighbour;  // indices do not blend
    for (int b = 0; b < readBands; ++b) {
        // Grey goes into red, green and blue alike; a fourth band is alpha.
        const int offset = b < 3 ? b : 3;
        if (raster.GetRasterBand(b + 1)->RasterIO(GF_Read, x0, y0, windowW, windowH, image->rgba.data() + offset, bufW,
                                                  bufH, GDT_Byte, 4, static_cast<GSpacing>(bufW) * 4,
                                                  &extra) != CE_None) {
            surface.budget.CheckTime();
            Fail("Raster layer \"" + layer.id + "\": " + CPLGetLastErrorMsg());
        }
    }
    int hasNoData = 0;
    const double noData = first.GetNoDataValue(&hasNoData);
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
        std::uint8_t* p = &image->rgba[i];
        if (hasNoData && p[0] == noData) p[3] = 0;
        if (paletted) {
            const GDALColorEntry* e = first.GetColorTable()->GetColorEntry(p[0]);
            if (e != nullptr) {
                p[0] = static_cast<std::uint8_t>(e->c1), p[1] = static_cast<std::uint8_t>(e->c2),
                p[2] = static_cast<std::uint8_t>(e->c3), p[3] = std::min<std::uint8_t>(p[3], e->c4);
            }
        } else if (colorBands == 1) {
            p[1] = p[2] = p[0];
        }
    }
    // Buffer pixel (i, j) is raster pixel (x0 + i sx, y0 + j sy).
    const double sx = static_cast<double>(windowW) / bufW, sy = static_cast<double>(windowH) / bufH;
    image->m[0] = m[0] + x0 * m[1] + y0 * m[2];
    image->m[1] = m[1] * sx;
    image->m[2] = m[2] * sy;
    image->m[3] = m[3] + x0 * m[4] + y0 * m[5];
    image->m[4] = m[4] * sx;
    image->m[5] = m[5] * sy;
    surface.drawing.DrawImage(std::shared_ptr<const Image>(std::move(image)));
}

}  // namespace orvex::engine
