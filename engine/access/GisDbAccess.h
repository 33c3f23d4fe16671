// What the GIS database tools use of the engine, and all that their build
// lets them see of it: the schema of the catalogue tables, the owners of
// SQLite handles, and where a PostgreSQL database is and how to connect to it.
#pragma once

#include "engine/access/CatalogueSchema.h"
#include "engine/access/PgConnect.h"
#include "engine/access/Sqlite.h"
