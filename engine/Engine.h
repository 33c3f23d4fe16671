// The map engine: an implementation of the automation interface over a
// GeoPackage GIS database (GDAL/OGR for the map layers, SQLite for the plain
// tables).
#pragma once

#include "OrvexAutomation.h"

namespace orvex::engine {

// A new control object, owned by the caller. Its settings start empty, with
// SemDataLogonMode 0; writing DbActive true opens the database read-only.
automation::IControl* NewControl();

}  // namespace orvex::engine
