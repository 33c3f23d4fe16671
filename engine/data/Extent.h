// Where the map layers of an open database lie: their coordinate system and
// the union of their boxes, also in longitudes and latitudes.
#pragma once

#include "automation/OrvexAutomation.h"
#include "engine/data/Session.h"

namespace orvex::engine {

// The vector layers' EPSG code and box; raster layers are not counted, and
// neither are layers without geometry. A GeoPackage tells each layer's box
// from its contents table (reading the features only where that holds
// none), PostGIS from the layer's table. Fails when a layer has no EPSG
// code, when two layers differ in it, when no layer holds geometry, or when
// the box cannot be turned into WGS 84. What is read is kept for the
// session's life: a PostGIS table's box takes a scan of the table.
automation::MapExtent ReadMapExtent(Session& session);

}  // namespace orvex::engine
