// The features of GeoPackage layers as drawing reads them: the geometry
// blob (and one text column) of each feature in a box, straight from SQLite
// through the layer's R-tree, with no OGR feature made. The features come in
// the order, and pass the same box test, as through OGR's spatial filter:
// a box holding the whole layer reads the table in order, a smaller one
// reads the R-tree's candidates and keeps those whose geometry meets it.
//
// One thread at a time; the reads see the file as it stands when each
// layer's reading begins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/access/Sqlite.h"
#include "engine/data/ObjectFinder.h"

class OGRGeometry;

namespace orvex::engine {

// A read of the file that failed (not a failure of the caller's body).
class SqliteReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GeoPackageFeatures {
public:
    struct Table {
        std::string name, geometryColumn, fidColumn;
    };
    // tables[i] is the table of layer i, or empty for a layer read otherwise.
    // Layers without an R-tree on their geometry are left to others as well.
    GeoPackageFeatures(const std::string& path, const std::vector<std::optional<Table>>& tables);

    // Whether layer i is read here.
    bool Reads(std::size_t layer) const { return layer < layers_.size() && layers_[layer].reads; }

    struct Feature {
        std::string_view wkb;                // the geometry in WKB, well formed and linear unless byOgr is set
        // A geometry that OGR reads and this reader does not (arcs, or the
        // older writers' forms of the type), as OGR reads it; valid during the call.
        const OGRGeometry* byOgr = nullptr;
        std::string_view text;               // the text column's value; empty when null or not asked for
    };
    // Calls body for each feature of the layer whose geometry meets the box
    // (easting x, northing y). text names a column of the table or is empty;
    // with integer, its value shows as an integer field's does (a number,
    // whatever the column holds). A failed read fails with SqliteReadError;
    // what body throws passes through.
    void ForEach(std::size_t layer, const Envelope& box, const std::string& text, bool integer,
                 const std::function<void(const Feature&)>& body);

    // The file's data version: it changes whenever another connection has
    // changed the file.
    std::int64_t DataVersion();
    // The box of the table's features as gpkg_contents holds it (its writer
    // keeps it); none when it holds none.
    std::optional<Envelope> ContentsExtent(const std::string& table);
    // The box of layer i's features as its R-tree holds it (in single
    // precision, rounded outward); none for an empty layer or one not read
    // here.
    std::optional<Envelope> IndexExtent(std::size_t layer) {
        return Reads(layer) ? Extent(layers_[layer]) : std::nullopt;
    }

private:
    struct Layer {
        bool reads = false;
        std::string table, geometry, fid, rtree;  // quoted names
        std::map<std::string, SqliteStatement> inBox, whole;  // by text column
        SqliteStatement root;                                 // reads the R-tree's root node
    };
    sqlite3_stmt* Statement(Layer& layer, bool whole, const std::string& text);
    // The box of all the layer's features, as its R-tree holds it; none for
    // an empty layer.
    std::optional<Envelope> Extent(Layer& layer);

    SqliteDb db_;
    std::vector<Layer> layers_;
};

}  // namespace orvex::engine
