/*
 * Reads one vector layer's features inside a box by one of two paths and shows both through the
 * same Feature. The constructor looks up the fields and decides whether their types allow SQL;
 * Read opens a SQLite cursor or, failing that, an OGR reading with a filter on the layer; Next
 * pulls from whichever is open and closes it at the end. One Feature object is refilled at each
 * step and only borrows its geometry and texts from the reading. VisitOgr takes apart the
 * geometries that come as OGR objects.
 */
#include "engine/data/Features.h"

#include <ogrsf_frmts.h>

#include <stdexcept>
#include <utility>

#include "engine/data/Geometry.h"

namespace orvex::engine {

// Reading through OGR: the layer's filters are set while it lives. The
// members end in the reverse order: the features, then the spatial filter,
// then the fields left unread.
struct Features::OgrReading {
    OgrReading(Session& session, OGRLayer& layer, std::span<const int> keep, const Envelope& box)
        : unread(layer, false, keep), filter(layer, box), cursor(session, layer) {}

    // Takes the layer's spatial filter off again, whatever happens.
    struct Filter {
        Filter(OGRLayer& filtered, const Envelope& box) : layer(filtered) {
            // OGR wants both minima first, while an Envelope lists minX, maxX, minY, maxY.
            layer.SetSpatialFilterRect(box.minX, box.minY, box.maxX, box.maxY);
            layer.ResetReading();
        }
        ~Filter() { layer.SetSpatialFilter(nullptr); }
        Filter(const Filter&) = delete;
        Filter& operator=(const Filter&) = delete;
        OGRLayer& layer;
    };

    const UnreadFields unread;
    const Filter filter;
    Session::FeatureCursor cursor;
};

Features::Features(Session& session, const LayerEntry& layer, std::vector<std::string> fields)
    : session_(session), layer_(layer), fields_(std::move(fields)), current_(std::make_unique<Feature>()) {
    OGRFeatureDefn& definition = *layer.ogr->GetLayerDefn();
    // A GeoPackage layer is read in SQL when its fields read there as OGR
    // shows them: text, or integers.
    direct_ = true;
    for (const std::string& field : fields_) {
        const int index = definition.GetFieldIndex(field.c_str());
        if (index < 0) {
            // lacking_ points into fields_, which stays put because the object cannot be copied.
            // The remaining fields are not looked up, so indices_ is too short to use and Read
            // must refuse first.
            lacking_ = &field;
            return;
        }
        const OGRFieldType type = definition.GetFieldDefn(index)->GetType();
        const bool integer = type == OFTInteger || type == OFTInteger64;
        direct_ = direct_ && (type == OFTString || integer);
        indices_.push_back(index);
        integer_.push_back(integer);
    }
}

Features::~Features() = default;

std::optional<Envelope> Features::LayerExtent() const {
    OGREnvelope all;
    // TRUE lets OGR scan the features when it has no extent at hand.
    if (layer_.ogr->GetExtent(&all, TRUE) != OGRERR_NONE || !all.IsInit()) return std::nullopt;
    return Envelope{all.MinX, all.MaxX, all.MinY, all.MaxY};
}

void Features::Read(const Envelope& box) {
    if (lacking_ != nullptr)
        throw std::runtime_error("The layer \"" + layer_.id + "\" lacks the field \"" + *lacking_ + "\"");
    // The earlier reading ends before a new one starts: an OgrReading destroyed later would take
    // off the filter its successor had just set, and an old cursor would reset a statement the new
    // one may share.
    sql_.reset();
    ogr_.reset();
    try {
        std::optional<GeoPackageFeatures::Cursor> read =
            direct_ ? session_.ReadGeometries(layer_, box, fields_, integer_) : std::nullopt;
        if (read) sql_.emplace(std::move(*read));
    } catch (const SqliteReadError& e) {
        session_.GeometriesFailed(layer_, e);
    }
    readInSql_ = sql_.has_value();
    if (!sql_) ogr_ = std::make_unique<OgrReading>(session_, *layer_.ogr, indices_, box);
}

const Features::Feature* Features::Next() {
    Feature& feature = *current_;
    if (sql_) {
        const GeoPackageFeatures::Feature* read = nullptr;
        try {
            read = sql_->Next();
        } catch (const SqliteReadError& e) {
            sql_.reset();
            session_.GeometriesFailed(layer_, e);
        }
        if (read == nullptr) {
            sql_.reset();
            return nullptr;
        }
        feature = Feature{};
        // Rows without WKB do not get here, as the cursor passes over them. The views taken below
        // point into the cursor's current row and end with its next step.
        feature.hasGeometry_ = true;
        feature.wkb_ = read->wkb;
        feature.ogr_ = read->byOgr;
        feature.texts_ = read->texts;
        return &feature;
    }
    if (!ogr_) return nullptr;
    const OGRFeature* read = ogr_->cursor.Next();
    if (read == nullptr) {
        ogr_.reset();
        return nullptr;
    }
    const OGRGeometry* geometry = read->GetGeometryRef();
    feature = Feature{};
    feature.hasGeometry_ = geometry != nullptr && !geometry->IsEmpty();
    feature.ogr_ = geometry;
    feature.feature_ = read;
    feature.indices_ = &indices_;
    return &feature;
}

std::string_view Features::Feature::Field(std::size_t i) const {
    // texts_ follows the order of fields_, while OGR needs the field's number in the layer's
    // definition.
    if (feature_ == nullptr) return texts_[i];
    return feature_->GetFieldAsString((*indices_)[i]);
}

std::uint32_t Features::OgrCurve::Count() const {
    return static_cast<std::uint32_t>(curve_.getNumPoints());
}

double Features::OgrCurve::X(std::uint32_t i) const {
    return curve_.getX(static_cast<int>(i));
}

double Features::OgrCurve::Y(std::uint32_t i) const {
    return curve_.getY(static_cast<int>(i));
}

int Features::OgrRings::Count() const {
    // An empty polygon has no outer ring; a count of 0 keeps the iterator from dereferencing it.
    // With two holes the count is 3.
    return polygon_.getExteriorRing() == nullptr ? 0 : polygon_.getNumInteriorRings() + 1;
}

Features::OgrCurve Features::OgrRings::Iterator::operator*() const {
    const OGRPolygon& polygon = rings_->polygon_;
    // Place 0 is the outer ring, so OGR's interior ring 0 stands at place 1.
    return OgrCurve(at_ == 0 ? *polygon.getExteriorRing() : *polygon.getInteriorRing(at_ - 1));
}

void Features::VisitOgr(const OGRGeometry& g, OgrVisitor& visit) {
    // Flattening drops the Z and M variants. The order of the tests matters: OGR also counts line
    // strings as curves and polyhedral surfaces as surfaces, so the general test for both comes
    // last.
    const OGRwkbGeometryType type = wkbFlatten(g.getGeometryType());
    if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        for (const OGRGeometry* member : *g.toGeometryCollection()) VisitOgr(*member, visit);
    } else if (type == wkbPoint) {
        const OGRPoint& p = *g.toPoint();
        if (!p.IsEmpty()) visit.Point(p.getX(), p.getY());
    } else if (type == wkbPolygon || type == wkbTriangle) {
        visit.Polygon(OgrRings(*g.toPolygon()));
    } else if (OGR_GT_IsSubClassOf(type, wkbPolyhedralSurface)) {
        // Solids and triangulated surfaces: their faces, as seen from above.
        for (const OGRPolygon* face : *g.toPolyhedralSurface()) VisitOgr(*face, visit);
    } else if (type == wkbLineString) {
        visit.Line(OgrCurve(*g.toLineString()));
    } else if (OGR_GT_IsCurve(type) || OGR_GT_IsSurface(type)) {
        // Arcs and curved areas are drawn through their linear form (of
        // another type, or there is nothing more to take apart).
        const OgrGeometryPtr linear(g.getLinearGeometry());
        if (linear && wkbFlatten(linear->getGeometryType()) != type) VisitOgr(*linear, visit);
    }
}

DeclaredShape ShapeOf(const LayerEntry& layer) {
    const OGRwkbGeometryType type = wkbFlatten(layer.ogr->GetGeomType());
    if (type == wkbPoint || type == wkbMultiPoint) return DeclaredShape::kPoints;
    if (OGR_GT_IsCurve(type) || type == wkbMultiLineString || type == wkbMultiCurve) return DeclaredShape::kLines;
    // Layers of unknown type or of plain geometry collections end up here too.
    return DeclaredShape::kAreas;
}

}  // namespace orvex::engine
