// The map engine: an implementation of the automation interface over a
// GIS database in a GeoPackage or PostGIS (GDAL/OGR for the map layers,
// SQLite or libpq for the plain tables), drawing pictures with Cairo and
// writing metafiles with libUEMF.
#pragma once

#include "automation/OrvexAutomation.h"

namespace orvex::engine {

// A new control object, owned by the caller. Its settings start empty, with
// SemDataLogonMode 0; writing DbActive true opens the database read-only.
automation::IControl* NewControl();

}  // namespace orvex::engine
