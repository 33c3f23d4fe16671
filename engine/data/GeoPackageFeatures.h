// The features of GeoPackage layers as drawing reads them: the geometry
// blob (and some text columns) of each feature in a box, straight from SQLite
// through the layer's R-tree, with no OGR feature made. The features come in
// the order, and pass the same box test, as through OGR's spatial filter:
// a box holding the whole layer reads the table in order, a smaller one
// reads the R-tree's candidates and keeps those whose geometry meets it.
//
// One thread at a time; the reads see the file as it stands when each
// layer's reading begins.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/access/Sqlite.h"
#include "engine/data/Geometry.h"
#include "engine/data/ObjectFinder.h"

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
        // older writers' forms of the type), as OGR reads it.
        const OGRGeometry* byOgr = nullptr;
        // The columns' values, in the order asked for; empty when null.
        std::span<const std::string_view> texts;
    };

    // A reading of one layer's features in a box, one at a time. It holds
    // the layer's prepared statement, and so the file's read lock, until
    // its last feature has been read or it is destroyed: one reading of a
    // layer at a time.
    class Cursor {
    public:
        Cursor(Cursor&&) noexcept;
        Cursor& operator=(Cursor&&) = delete;
        ~Cursor();
        // The next feature, valid until the next call; null after the last.
        // A failed read fails with SqliteReadError.
        const Feature* Next();

    private:
        friend class GeoPackageFeatures;
        Cursor(GeoPackageFeatures& reader, sqlite3_stmt* statement, const Envelope& box, bool whole,
               std::vector<bool> integer);
        void End();

        GeoPackageFeatures* reader_;
        sqlite3_stmt* statement_;  // null once ended
        Envelope box_;
        bool whole_;                           // the box holds the whole layer: no box test
        std::vector<bool> integer_;            // by column: shown as an integer field's value
        std::vector<std::string_view> texts_;  // the current feature's values
        std::vector<std::array<char, 24>> numbers_;  // their digits, for integer columns
        OgrGeometryPtr byOgr_;                       // the current feature's geometry, when OGR read it
        Feature feature_;
    };
    // Reads the features of layer i whose geometry meets the box (easting
    // x, northing y), with the text of the columns (of the layer's table);
    // where integer[k] is set, column k shows as an integer field's value
    // does (a number, whatever the column holds). A failed read fails with
    // SqliteReadError.
    Cursor Read(std::size_t layer, const Envelope& box, const std::vector<std::string>& columns,
                std::vector<bool> integer);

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
        std::map<std::vector<std::string>, SqliteStatement> inBox, whole;  // by the columns read
        SqliteStatement root;                                 // reads the R-tree's root node
    };
    sqlite3_stmt* Statement(Layer& layer, bool whole, const std::vector<std::string>& columns);
    // The box of all the layer's features, as its R-tree holds it; none for
    // an empty layer.
    std::optional<Envelope> Extent(Layer& layer);

    SqliteDb db_;
    std::vector<Layer> layers_;
};

}  // namespace orvex::engine
