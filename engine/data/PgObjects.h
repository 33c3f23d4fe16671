// Map objects of a PostGIS database found in SQL on the engine's own
// connection, one statement each: which layer holds an object (and its
// geometry's box), and the objects of several layers whose geometry meets an
// area. Through OGR, either takes a transaction and a cursor (five
// statements) per layer.
//
// The objects an area search found are known for kSharedReadAge after it
// (a point search asks for each of them next); any other answer is the
// last one only, for a millisecond (a search asks whether an object
// exists, then for the object).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/data/ObjectFinder.h"
#include "engine/data/SqlSource.h"

class OGRGeometry;

namespace orvex::engine {

class PgObjectFinder {
public:
    struct Table {
        std::string name, fidColumn, geometryColumn;  // geometryColumn empty: none
        int srid = 0;
    };
    // tables[i] is the table of layer i, or empty for a layer without one.
    PgObjectFinder(SqlSource& source, std::vector<std::optional<Table>> tables);

    struct Place {
        std::size_t layer;
        std::optional<Envelope> box;  // none: no geometry, or an empty one
    };
    std::optional<Place> Find(std::int64_t fid);
    // The ids of the features of the layers (by number) whose geometry
    // meets the area: the features that a spatial filter of the area's box
    // lets through, tested as OGR does, each layer's in ascending order,
    // the layers in the order given.
    std::vector<std::int64_t> InArea(const std::vector<std::size_t>& layers, const OGRGeometry& area);

private:
    SqlSource& source_;
    std::vector<std::optional<Table>> tables_;
    std::string findSql_;
    std::unordered_map<std::int64_t, Place> found_;  // by the last InArea
    std::chrono::steady_clock::time_point foundAt_;
    struct Answer {
        std::int64_t fid;
        std::optional<Place> place;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Answer> last_;
};

// The SRIDs of the geometry columns of the tables in the current schema, by
// table and column, as PostGIS registers them.
std::vector<std::pair<std::pair<std::string, std::string>, int>> PgGeometryColumns(SqlSource& source);

}  // namespace orvex::engine
