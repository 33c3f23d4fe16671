// Which layer holds a map object, and the box around it, read from the
// GeoPackage's own tables without making a feature: a prepared lookup of the
// feature id per layer, and the envelope that the geometry's header carries
// (or the point itself). Only the last answer is remembered, for one
// millisecond (a search asks whether an object exists, then for the object),
// so the answers follow the file while other programs change it.
//
// Each lookup is a read transaction of its own (file locks and a check for
// an unfinished write: about ten system calls), unless lookups share one
// between ShareReads and EndSharedReads. A shared read is ended and begun
// again when it is older than kSharedReadAge, so that a program writing the
// file waits no longer than that for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/access/Sqlite.h"

namespace orvex::engine {

// A box in GDAL's axis order (x easting, y northing).
struct Envelope {
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
};

// What the header of a GeoPackage geometry tells: nothing (the envelope is
// not in the header and the geometry is not a point), an empty geometry
// (no envelope), or the envelope.
struct HeaderBox {
    bool known = false;
    std::optional<Envelope> box;
};
HeaderBox ReadHeaderBox(std::string_view blob);

class ObjectFinder {
public:
    struct Table {
        std::string name, fidColumn, geometryColumn;
    };
    // tables[i] is the table of layer i, or empty for a layer without one.
    ObjectFinder(const std::string& path, const std::vector<std::optional<Table>>& tables);

    struct Found {
        std::size_t layer;
        HeaderBox header;
    };
    std::optional<Found> Find(std::int64_t fid);

    // Calls pair up and may nest; the outermost pair counts.
    void ShareReads();
    void EndSharedReads();
    static constexpr std::chrono::milliseconds kSharedReadAge{10};

private:
    std::optional<Found> Lookup(std::int64_t fid);
    void Execute(const char* sql);
    void EndTransaction();

    int sharers_ = 0;
    bool inTransaction_ = false;
    std::chrono::steady_clock::time_point transactionSince_;

    SqliteDb db_;
    std::vector<SqliteStatement> lookups_;  // by layer; null for a layer without a table
    std::size_t lastLayer_ = 0;             // objects come in runs: ask the last layer first
    struct Answer {
        std::int64_t fid;
        std::optional<Found> found;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Answer> last_;
};

}  // namespace orvex::engine
