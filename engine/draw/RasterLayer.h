// Raster layers: a GeoTIFF (or any raster GDAL reads) resampled into the view.
#pragma once

namespace orvex::engine {

class Session;
class Surface;
struct LayerEntry;

// Draws a raster layer: its GeoTIFF, resampled into the view. The samples
// read are charged to the surface's budget before they are read, and a read
// stops once the picture's time is up.
void DrawRaster(Session& session, const LayerEntry& layer, Surface& surface);

}  // namespace orvex::engine
