/*
 * Reads GeoPackage layers straight from SQLite and yields the features that meet a box. The
 * constructor notes which layers have a declared R-tree; Read compares the box with the layer's
 * extent, picks a prepared statement and hands it to a Cursor. The R-tree only compares boxes, so
 * Cursor::Next tests each geometry itself, walking linear WKB in place and leaving the other forms
 * to OGR. When the box holds the whole layer, both the index and these tests are skipped.
 * Statements are kept per layer and shared by successive cursors, so one cursor must end before
 * the next with the same columns begins.
 */
#include "engine/data/GeoPackageFeatures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <cpl_error.h>
#include <ogr_geometry.h>

#include "engine/data/SqlSource.h"
#include "engine/data/Wkb.h"

namespace orvex::engine {
namespace {

// The edges belong to the box. NaN coordinates fail every comparison, so an empty point is never
// inside.
bool Inside(const Envelope& box, double x, double y) {
    return x >= box.minX && x <= box.maxX && y >= box.minY && y <= box.maxY;
}

// Whether the segment from a to b meets the closed box (Liang-Barsky).
bool SegmentMeets(const Envelope& box, double ax, double ay, double bx, double by) {
    // Points of the segment are a + t(b - a), with t from 0 to 1; each side of the box cuts that
    // range, and what remains lies inside. For a box from 0 to 10 both ways and a segment from
    // (-5, 5) to (5, 5), the left side raises t0 to 0.5, the right side gives 1.5 and leaves t1 at
    // 1, so they meet.
    const double dx = bx - ax, dy = by - ay;
    double t0 = 0, t1 = 1;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {ax - box.minX, box.maxX - ax, ay - box.minY, box.maxY - ay};
    for (int k = 0; k < 4; ++k) {
        // The segment runs parallel to this side, or is a single point: there is nothing to divide
        // by, and it is either on the inner side throughout or never.
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        // Equal ends still count: the segment then touches the box in one point.
        if (t0 > t1) return false;
    }
    return true;
}

// Whether a linear geometry meets the box: a point in it, an edge across
// it, or an area around it.
struct BoxTest {
    const Envelope& box;
    bool met = false;

    // Once met is set it stays set. The walk over the geometry goes on regardless, so each method
    // here does as little as it can from then on.
    void Point(double x, double y) { met = met || Inside(box, x, y); }
    void Line(const wkb::Coordinates& c) {
        if (met || c.Count() == 0) return;
        // A line of one vertex has no segment to test.
        if (c.Count() == 1) return Point(c.X(0), c.Y(0));
        for (std::uint32_t i = 1; i < c.Count() && !met; ++i)
            met = SegmentMeets(box, c.X(i - 1), c.Y(i - 1), c.X(i), c.Y(i));
    }
    void Polygon(const wkb::Rings& rings) {
        for (const wkb::Coordinates ring : rings) Line(ring);
        if (met || rings.empty()) return;
        // No edge meets the box: it lies wholly inside the area or wholly
        // outside, which one corner tells (holes count by the even-odd rule).
        bool in = false;
        const double x = box.minX, y = box.minY;
        for (const wkb::Coordinates ring : rings) {
            if (ring.Count() == 0) continue;
            // j trails i by one vertex, starting at the last, so the ring is closed even if its
            // last vertex does not repeat the first.
            for (std::uint32_t i = 0, j = ring.Count() - 1; i < ring.Count(); j = i++) {
                const double xi = ring.X(i), yi = ring.Y(i), xj = ring.X(j), yj = ring.Y(j);
                // Counts the edges crossed by a ray from the corner towards greater x. The first
                // condition leaves out level edges, so yj - yi is not zero. With the corner at (2,
                // 2), a square from 0 to 10 is crossed once, at x = 10, and in becomes true; a
                // hole from 1 to 5 is crossed at x = 5 and turns it back to false.
                if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
            }
        }
        met = in;
    }
};

// The box around a linear geometry's vertices; empty points count not.
struct BoxAround {
    // Starts inside out, so that the first point sets all four sides.
    Envelope box{HUGE_VAL, -HUGE_VAL, HUGE_VAL, -HUGE_VAL};
    bool any = false;

    void Point(double x, double y) {
        if (std::isnan(x) || std::isnan(y)) return;
        box.minX = std::min(box.minX, x), box.maxX = std::max(box.maxX, x);
        box.minY = std::min(box.minY, y), box.maxY = std::max(box.maxY, y);
        any = true;
    }
    void Line(const wkb::Coordinates& c) {
        for (std::uint32_t i = 0; i < c.Count(); ++i) Point(c.X(i), c.Y(i));
    }
    void Polygon(const wkb::Rings& rings) {
        if (!rings.empty()) Line(rings.front());  // holes lie inside the outer ring
    }
};

// Boxes that share only an edge or a corner meet as well.
bool Meets(const Envelope& a, const Envelope& b) {
    return a.minX <= b.maxX && a.maxX >= b.minX && a.minY <= b.maxY && a.maxY >= b.minY;
}

bool Holds(const Envelope& outer, const Envelope& inner) {
    return outer.minX <= inner.minX && outer.maxX >= inner.maxX && outer.minY <= inner.minY &&
           outer.maxY >= inner.maxY;
}

// A float of an R-tree node, stored big-endian.
float NodeFloat(const unsigned char* at) {
    // Shifting gives the same bits on a machine of either byte order, and memcpy turns them into a
    // float without breaking the aliasing rules. The bytes 3F 80 00 00 give 1.0.
    const std::uint32_t bits = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
                               (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The test of OGR's spatial filter, for the geometries that OGR reads.
bool OgrMeetsBox(const OGRGeometry& geometry, const Envelope& box) {
    OGREnvelope around;
    geometry.getEnvelope(&around);
    const Envelope e{around.MinX, around.MaxX, around.MinY, around.MaxY};
    // The two box tests settle most of the easy cases, so that the costly Intersects runs only for
    // geometries whose box is partly outside.
    if (!Meets(e, box)) return false;
    if (Holds(box, e)) return true;
    OGRLinearRing ring;
    ring.addPoint(box.minX, box.minY);
    ring.addPoint(box.minX, box.maxY);
    ring.addPoint(box.maxX, box.maxY);
    ring.addPoint(box.maxX, box.minY);
    // The first corner again, as a ring must be closed.
    ring.addPoint(box.minX, box.minY);
    OGRPolygon rectangle;
    rectangle.addRing(&ring);
    return geometry.Intersects(&rectangle);
}

}  // namespace

namespace wkb {

// Goes from cheap to dear: boxes apart mean no, a geometry's box within the other means yes, and
// only an overlap in part needs the walk through the edges. A null around means the box is not
// known and is first gathered from the vertices; a geometry with no vertices meets nothing.
bool MeetsBox(std::string_view wkb, const Envelope* around, const Envelope& box) {
    BoxAround vertices;
    if (around == nullptr) {
        Visit(wkb, vertices);
        if (!vertices.any) return false;
        around = &vertices.box;
    }
    if (!Meets(*around, box)) return false;
    if (Holds(box, *around)) return true;
    BoxTest test{box};
    Visit(wkb, test);
    return test.met;
}

}  // namespace wkb

GeoPackageFeatures::GeoPackageFeatures(const std::string& path, const std::vector<std::optional<Table>>& tables)
    : db_(OpenSqliteDb(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {
    // Waits up to five seconds for a lock held by another connection before a read fails as busy.
    sqlite3_busy_timeout(db_.get(), 5000);
    MapSqliteFile(db_.get());
    // A layer's R-tree counts when the file declares it, as OGR reads it.
    const SqliteStatement indexed = PrepareSqlite(db_.get(),
                                                  "SELECT 1 FROM gpkg_extensions WHERE lower(table_name) = lower(?1) "
                                                  "AND lower(column_name) = lower(?2) AND "
                                                  "extension_name = 'gpkg_rtree_index'",
                                                  "Cannot read the layers");
    const SqliteStatement exists = PrepareSqlite(
        db_.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", "Cannot read the layers");
    for (const auto& table : tables) {
        // Each table gets an entry, even one that cannot be read here, so that a layer's index is
        // the same in tables and in layers_.
        Layer& layer = layers_.emplace_back();
        if (!table || table->geometryColumn.empty() || table->fidColumn.empty()) continue;
        // The index table's name is fixed by the GeoPackage standard: roads with the column geom
        // gives rtree_roads_geom.
        const std::string rtree = "rtree_" + table->name + "_" + table->geometryColumn;
        auto has = [](sqlite3_stmt* statement, const std::string& a, const std::string* b) {
            sqlite3_bind_text(statement, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
            if (b) sqlite3_bind_text(statement, 2, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
            const bool found = sqlite3_step(statement) == SQLITE_ROW;
            // Without the reset the statement could not be bound again for the next table.
            sqlite3_reset(statement);
            return found;
        };
        // Both are asked for, as a declared extension does not prove that its table is there.
        if (!has(indexed.get(), table->name, &table->geometryColumn) || !has(exists.get(), rtree, nullptr)) continue;
        layer.reads = true;
        layer.table = QuoteIdentifier(table->name);
        layer.geometry = QuoteIdentifier(table->geometryColumn);
        layer.fid = QuoteIdentifier(table->fidColumn);
        layer.rtree = rtree;
    }
    // Paid here, when the database opens, and not by the first picture.
    if (std::any_of(layers_.begin(), layers_.end(), [](const Layer& layer) { return layer.reads; }))
        MapPagesInMemory(db_.get());
}

// Returns a statement that the layer goes on owning, prepared once for each list of columns and
// each form. The geometry is column 0 and the fields follow from 1 in the order asked, which
// Cursor::Next relies on.
sqlite3_stmt* GeoPackageFeatures::Statement(Layer& layer, bool whole, const std::vector<std::string>& columns) {
    auto& statements = whole ? layer.whole : layer.inBox;
    if (auto it = statements.find(columns); it != statements.end()) return it->second.get();
    // The forms that OGR reads with, so that the rows come in its order.
    std::string sql = "SELECT m." + layer.geometry;
    for (const std::string& column : columns) sql += ", m." + QuoteIdentifier(column);
    sql += " FROM " + layer.table + " m";
    if (whole)
        sql += " WHERE m." + layer.geometry + " IS NOT NULL";
    else
        sql += " JOIN " + QuoteIdentifier(layer.rtree) + " r ON m." + layer.fid +
               " = r.id WHERE r.maxx >= ?1 AND r.minx <= ?2 AND r.maxy >= ?3 AND r.miny <= ?4";
    return statements.emplace(columns, PrepareSqlite(db_.get(), sql, "Cannot read the layer")).first->second.get();
}

// SQLite changes this number when another connection commits to the file, so it has meaning only
// when compared with an earlier one from this same connection.
std::int64_t GeoPackageFeatures::DataVersion() {
    const SqliteStatement version = PrepareSqlite(db_.get(), "PRAGMA data_version", "Cannot read the file");
    if (sqlite3_step(version.get()) != SQLITE_ROW)
        throw SqliteReadError(std::string("Cannot read the file: ") + sqlite3_errmsg(db_.get()));
    return sqlite3_column_int64(version.get(), 0);
}

std::optional<Envelope> GeoPackageFeatures::ContentsExtent(const std::string& table) {
    const SqliteStatement box = PrepareSqlite(
        db_.get(), "SELECT min_x, max_x, min_y, max_y FROM gpkg_contents WHERE lower(table_name) = lower(?1)",
        "Cannot read the layers");
    sqlite3_bind_text(box.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(box.get()) != SQLITE_ROW) return std::nullopt;
    // One missing side makes the whole box unusable, and SQLite would read a NULL as 0.
    for (int i = 0; i < 4; ++i)
        if (sqlite3_column_type(box.get(), i) == SQLITE_NULL) return std::nullopt;
    return Envelope{sqlite3_column_double(box.get(), 0), sqlite3_column_double(box.get(), 1),
                    sqlite3_column_double(box.get(), 2), sqlite3_column_double(box.get(), 3)};
}

std::optional<Envelope> GeoPackageFeatures::Extent(Layer& layer) {
    // The root node's cells hold everything: a depth, a count, then cells of
    // an id and four floats (min x, max x, min y, max y).
    if (!layer.root)
        layer.root = PrepareSqlite(db_.get(),
                                   "SELECT data FROM " + QuoteIdentifier(layer.rtree + "_node") + " WHERE nodeno = 1",
                                   "Cannot read the layer");
    sqlite3_stmt* root = layer.root.get();
    // Ends the read at every way out, so that the kept statement holds no lock on the file and can
    // be stepped afresh next time.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() { sqlite3_reset(statement); }
    } reset{root};
    if (sqlite3_step(root) != SQLITE_ROW) return std::nullopt;
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(root, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(root, 0));
    if (data == nullptr || size < 4) return std::nullopt;
    // Bytes 0 and 1 are the depth, 2 and 3 the count, big-endian.
    const std::size_t count = (std::size_t{data[2]} << 8) | data[3];
    constexpr std::size_t kCell = 8 + 4 * 4;
    // An empty index has no extent. The blob may be longer than its cells need, but not shorter:
    // two cells take 4 + 2 * 24 = 52 bytes.
    if (count == 0 || 4 + count * kCell > size) return std::nullopt;
    Envelope extent{HUGE_VAL, -HUGE_VAL, HUGE_VAL, -HUGE_VAL};
    for (std::size_t i = 0; i < count; ++i) {
        // Skips the node's header, the cells before this one and the cell's own id of 8 bytes.
        const unsigned char* cell = data + 4 + i * kCell + 8;
        extent.minX = std::min<double>(extent.minX, NodeFloat(cell));
        extent.maxX = std::max<double>(extent.maxX, NodeFloat(cell + 4));
        extent.minY = std::min<double>(extent.minY, NodeFloat(cell + 8));
        extent.maxY = std::max<double>(extent.maxY, NodeFloat(cell + 12));
    }
    return extent;
}

GeoPackageFeatures::Cursor GeoPackageFeatures::Read(std::size_t index, const Envelope& box,
                                                    const std::vector<std::string>& columns, std::vector<bool> integer) {
    Layer& layer = layers_.at(index);
    sqlite3_stmt* statement = nullptr;
    bool whole = false;
    try {
        const std::optional<Envelope> extent = Extent(layer);
        // With no extent known, whole stays false and the box is searched through the index.
        whole = extent && Holds(box, *extent);
        statement = Statement(layer, whole, columns);
    } catch (const std::runtime_error& e) {
        throw SqliteReadError(e.what());  // the file changed under the session
    }
    if (!whole) {
        // The order matches the statement's ?1 to ?4, where each minimum is compared with the
        // index's maximum and the other way round. Bindings outlive a reset, so all four are set
        // at every read.
        sqlite3_bind_double(statement, 1, box.minX);
        sqlite3_bind_double(statement, 2, box.maxX);
        sqlite3_bind_double(statement, 3, box.minY);
        sqlite3_bind_double(statement, 4, box.maxY);
    }
    // Next takes the number of text columns from this list; columns it does not mention are read
    // as text.
    integer.resize(columns.size());
    return Cursor(*this, statement, box, whole, std::move(integer));
}

// texts_ and numbers_ take their sizes from integer_, since the parameter is moved from. numbers_
// holds the digits that the views in texts_ point to.
GeoPackageFeatures::Cursor::Cursor(GeoPackageFeatures& reader, sqlite3_stmt* statement, const Envelope& box,
                                   bool whole, std::vector<bool> integer)
    : reader_(&reader),
      statement_(statement),
      box_(box),
      whole_(whole),
      integer_(std::move(integer)),
      texts_(integer_.size()),
      numbers_(integer_.size()) {}

// The source loses its statement, or its destructor would reset the one now read here. feature_ is
// not carried over, so a cursor is moved before its first Next.
GeoPackageFeatures::Cursor::Cursor(Cursor&& other) noexcept
    : reader_(other.reader_),
      statement_(std::exchange(other.statement_, nullptr)),
      box_(other.box_),
      whole_(other.whole_),
      integer_(std::move(other.integer_)),
      texts_(std::move(other.texts_)),
      numbers_(std::move(other.numbers_)),
      byOgr_(std::move(other.byOgr_)) {}

GeoPackageFeatures::Cursor::~Cursor() {
    End();
}

void GeoPackageFeatures::Cursor::End() {
    // Resetting the statement ends its read.
    if (statement_ != nullptr) sqlite3_reset(std::exchange(statement_, nullptr));
    byOgr_.reset();
}

const GeoPackageFeatures::Feature* GeoPackageFeatures::Cursor::Next() {
    byOgr_.reset();
    while (statement_ != nullptr) {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            // Copied before End, as the message belongs to the connection and a later call may
            // replace it.
            const std::string why = sqlite3_errmsg(reader_->db_.get());
            End();
            throw SqliteReadError(why);
        }
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement_, 0));
        // SQLite gives a null pointer for a NULL or an empty blob; both become an empty view.
        const std::string_view geometry(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, 0)));
        Feature& feature = feature_;
        feature = Feature{};
        if (!wkb::GeoPackageWkb(geometry, feature.wkb) || feature.wkb.empty()) continue;
        // Arcs, and the forms of the geometry type that only some older
        // writers made, are read by OGR; what neither reads is not drawn, as
        // OGR leaves it out.
        const wkb::Result kind = wkb::Check(feature.wkb);
        if (kind != wkb::Result::kDone) {
            OGRGeometry* made = nullptr;
            // A blob that OGR refuses too is left out without a word: the
            // same one would be refused at every picture, and GDAL stops
            // reporting anything at all after a thousand errors.
            const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
            if (OGRGeometryFactory::createFromWkb(feature.wkb.data(), nullptr, &made, feature.wkb.size()) !=
                OGRERR_NONE)
                continue;
            byOgr_.reset(made);
            // whole_ spares the box test but not the test for emptiness.
            if (byOgr_->IsEmpty() || (!whole_ && !OgrMeetsBox(*byOgr_, box_))) {
                byOgr_.reset();
                continue;
            }
            feature.byOgr = byOgr_.get();
        } else if (!whole_) {
            const HeaderBox header = ReadHeaderBox(geometry);
            // A header that is understood yet tells no box rules the feature out, which also makes
            // the dereference below valid. An unknown header leaves MeetsBox to work the box out
            // from the vertices.
            if (header.known && !header.box) continue;
            if (!wkb::MeetsBox(feature.wkb, header.known ? &*header.box : nullptr, box_)) continue;
        }
        for (std::size_t k = 0; k < integer_.size(); ++k) {
            const int column = static_cast<int>(k) + 1;
            texts_[k] = {};
            if (integer_[k]) {
                // SQLite would give 0 for a NULL, so the type is asked first: NULL stays an empty
                // text, and a stored 0 becomes "0".
                if (sqlite3_column_type(statement_, column) != SQLITE_NULL) {
                    char* digits = numbers_[k].data();
                    const auto [end, ec] =
                        std::to_chars(digits, digits + numbers_[k].size(), sqlite3_column_int64(statement_, column));
                    texts_[k] = std::string_view(digits, static_cast<std::size_t>(end - digits));
                }
            } else if (const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column))) {
                // The length is asked after the text, as fetching the text may convert the value.
                // The view lies in SQLite's memory and lasts until the next step.
                texts_[k] = std::string_view(chars, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
            }
        }
        feature.texts = texts_;
        return &feature;
    }
    End();
    return nullptr;
}

}  // namespace orvex::engine
