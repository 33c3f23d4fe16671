/*
 * Answers two questions from the PostGIS tables of the layers: which layer holds a feature id, and
 * which features meet an area. Both queries bring geometries as hex WKB, which OGR decodes for the
 * box and the exact intersection test. The constructor builds one lookup statement over all
 * tables, and Find runs it when no recent answer is at hand. InArea also leaves the places of what
 * it found for Find, so looking up those objects right afterwards needs no query.
 */
#include "engine/data/PgObjects.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <stdexcept>

#include "engine/data/Geometry.h"

namespace orvex::engine {
namespace {

// Gives -1 for a character that is no hex digit, which the caller must test before combining
// digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A geometry sent as the hex text of its WKB; null for NULL.
OgrGeometryPtr FromHexWkb(const std::optional<std::string>& hex) {
    if (!hex) return nullptr;
    std::vector<unsigned char> wkb(hex->size() / 2);
    for (std::size_t i = 0; i < wkb.size(); ++i) {
        const int high = HexDigit((*hex)[2 * i]), low = HexDigit((*hex)[2 * i + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("the database sent a geometry that is not hex WKB");
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        wkb[i] = static_cast<unsigned char>(high * 16 + low);
    }
    OGRGeometry* made = nullptr;
    if (OGRGeometryFactory::createFromWkb(wkb.data(), nullptr, &made, wkb.size()) != OGRERR_NONE || made == nullptr)
        throw std::runtime_error("the database sent a geometry that OGR cannot read");
    return OgrGeometryPtr(made);
}

std::optional<Envelope> BoxOf(const OGRGeometry* geometry) {
    // An empty geometry has no extent, so it gives no box rather than made-up coordinates.
    if (geometry == nullptr || geometry->IsEmpty()) return std::nullopt;
    OGREnvelope e;
    geometry->getEnvelope(&e);
    return Envelope{e.MinX, e.MaxX, e.MinY, e.MaxY};
}

// A table without a geometry column still takes part in the lookup: its NULL, cast to the bytea
// that encode takes, ends as a place without a box.
std::string Geometry(const PgObjectFinder::Table& table) {
    return table.geometryColumn.empty() ? "NULL::bytea"
                                        : "ST_AsBinary(" + QuoteIdentifier(table.geometryColumn) + ")";
}

// NULL becomes -1; text that does not start with a number makes std::stoll throw.
std::int64_t Integer(const SqlValue& value) {
    return value.text ? std::stoll(*value.text) : -1;
}

}  // namespace

std::vector<std::pair<std::pair<std::string, std::string>, int>> PgGeometryColumns(SqlSource& source) {
    std::vector<std::pair<std::pair<std::string, std::string>, int>> columns;
    auto rows = source.Query(
        "SELECT f_table_name::text, f_geometry_column::text, srid FROM geometry_columns "
        "WHERE f_table_schema = current_schema()",
        {});
    if (!rows) return columns;
    while (rows->Next())
        columns.push_back({{rows->Value(0).text.value_or(""), rows->Value(1).text.value_or("")},
                           static_cast<int>(Integer(rows->Value(2)))});
    return columns;
}

PgObjectFinder::PgObjectFinder(SqlSource& source, std::vector<std::optional<Table>> tables)
    : source_(source), tables_(std::move(tables)) {
    // Every layer's table in one statement, the layers in order; the
    // geometry as OGR would read it, for its box.
    std::string union_;
    // Each table's SELECT carries its layer index as k, so the row found names its layer. With
    // tables for layers 0 and 2 only, the branches select 0 and 2; with no tables, findSql_ stays
    // empty and Find asks nothing.
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        if (!tables_[i]) continue;
        const Table& table = *tables_[i];
        union_ += (union_.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + std::to_string(i) + " AS k, " +
                  "encode(" + Geometry(table) + ", 'hex') AS g FROM " + QuoteIdentifier(table.name) + " WHERE " +
                  QuoteIdentifier(table.fidColumn) + " = $1::bigint";
    }
    // When several layers hold the same id, the lowest layer index wins.
    if (!union_.empty()) findSql_ = "SELECT k, g FROM (" + union_ + ") AS found ORDER BY k LIMIT 1";
}

std::optional<PgObjectFinder::Place> PgObjectFinder::Find(std::int64_t fid) {
    const auto now = std::chrono::steady_clock::now();
    // Places left by InArea serve for kSharedReadAge; an id not among them proves nothing and goes
    // on to the steps below.
    if (now - foundAt_ < ObjectFinder::kSharedReadAge)
        if (const auto it = found_.find(fid); it != found_.end()) return it->second;
    // This also repeats a "not found" answer, since place may be empty.
    if (last_ && last_->fid == fid && now - last_->at < std::chrono::milliseconds(1)) return last_->place;
    std::optional<Place> place;
    if (!findSql_.empty()) {
        auto rows = source_.Query(findSql_, {std::to_string(fid)});
        if (rows->Next()) {
            const OgrGeometryPtr geometry = FromHexWkb(rows->Value(1).text);
            place = Place{static_cast<std::size_t>(Integer(rows->Value(0))), BoxOf(geometry.get())};
        }
        while (rows->Next()) {
        }
    }
    // Dated from before the query, so the millisecond includes the time the query took.
    last_ = Answer{fid, place, now};
    return place;
}

std::vector<std::int64_t> PgObjectFinder::InArea(const std::vector<std::size_t>& layers, const OGRGeometry& area) {
    // Cleared first, so that places of an earlier area do not outlive a query that fails.
    found_.clear();
    OGREnvelope box;
    area.getEnvelope(&box);
    // The box as OGR's spatial filter gives it: the index finds what meets
    // it, and the geometry test is OGR's.
    std::string sql;
    for (std::size_t n = 0; n < layers.size(); ++n) {
        const std::optional<Table>& table = tables_.at(layers[n]);
        if (!table || table->geometryColumn.empty()) continue;
        const std::string geometry = QuoteIdentifier(table->geometryColumn);
        // The number selected is the position in layers, not the layer itself: for layers {4, 2},
        // 0 stands for layer 4. It is turned back through layers[n] below.
        sql += (sql.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + std::to_string(n) + ", " +
               QuoteIdentifier(table->fidColumn) + "::bigint, encode(ST_AsBinary(" + geometry + "), 'hex') FROM " +
               QuoteIdentifier(table->name) + " WHERE " + geometry +
               " && ST_MakeEnvelope($1::float8, $2::float8, $3::float8, $4::float8, " + std::to_string(table->srid) +
               ")";
    }
    std::vector<std::vector<std::int64_t>> byLayer(layers.size());
    if (!sql.empty()) {
        // The order must match ST_MakeEnvelope's: both minimums, then both maximums, unlike
        // Envelope's field order.
        auto rows = source_.Query(sql, {ShortestReal(box.MinX), ShortestReal(box.MinY), ShortestReal(box.MaxX),
                                        ShortestReal(box.MaxY)});
        while (rows->Next()) {
            const auto n = static_cast<std::size_t>(Integer(rows->Value(0)));
            const std::int64_t fid = Integer(rows->Value(1));
            const OgrGeometryPtr geometry = FromHexWkb(rows->Value(2).text);
            // The query compared boxes only. A line from (0, 0) to (10, 10) has a box that meets
            // an area of 9..10 by 1..2, yet the line misses it and is dropped here.
            if (n >= layers.size() || geometry == nullptr || !geometry->Intersects(&area)) continue;
            byLayer[n].push_back(fid);
            found_.emplace(fid, Place{layers[n], BoxOf(geometry.get())});
        }
    }
    // Dated after the rows are read, so a slow query does not use up the time its places may
    // serve.
    foundAt_ = std::chrono::steady_clock::now();
    std::vector<std::int64_t> ids;
    // UNION ALL promises no row order, so ids are sorted within each layer and the layers follow
    // in the order asked: {9, 3} and {5} give 3, 9, 5.
    for (auto& some : byLayer) {
        std::sort(some.begin(), some.end());
        ids.insert(ids.end(), some.begin(), some.end());
    }
    return ids;
}

}  // namespace orvex::engine
