// A vector layer's features in a box, as drawing reads them: one at a time,
// each with its geometry where it lies and the text of the fields a style
// needs. A GeoPackage layer with a spatial index whose fields read in SQL
// as OGR shows them (text, integers) is read straight from SQLite, with no
// OGR feature made (GeoPackageFeatures); any other layer (PostGIS, a
// GeoPackage layer without an index) through OGR under a spatial filter of
// the box. Both give the features that a spatial filter of the box lets
// through, in the same order (PostGIS's filter tests the box around each
// geometry alone, so it may give a few more).
//
// One thread at a time, as its session; the layer is read by one reading
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/GeoPackageFeatures.h"
#include "engine/data/ObjectFinder.h"
#include "engine/data/Session.h"
#include "engine/data/Wkb.h"

class OGRFeature;
class OGRGeometry;
class OGRPolygon;
class OGRSimpleCurve;

namespace orvex::engine {

class Features {
public:
    // fields: names of the layer's fields whose text each feature brings.
    Features(Session& session, const LayerEntry& layer, std::vector<std::string> fields);
    ~Features();
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    // The first of the fields that the layer lacks; null when it has them all.
    const std::string* Lacking() const { return lacking_; }
    // The box of all the layer's features (easting x, northing y), as OGR
    // tells it; none when it cannot.
    std::optional<Envelope> LayerExtent() const;

    class Feature;
    // Begins reading the features that meet the box (in the layer's
    // system: easting x, northing y), as a spatial filter of the box lets
    // them through. Fails when a field is lacking, or as Next does.
    void Read(const Envelope& box);
    // The next feature, valid until the next call; null after the last,
    // when the layer is left as it was. A read that fails (a lost
    // connection, a file changed under the session) fails here instead of
    // passing for the end, naming the layer's table, and leaves the session
    // unhealthy.
    const Feature* Next();
    // Whether the last Read went straight to the GeoPackage.
    bool ReadInSql() const { return readInSql_; }

    // An OGR line or ring as the WKB reader shows one: easting X, northing Y.
    class OgrCurve {
    public:
        explicit OgrCurve(const OGRSimpleCurve& curve) : curve_(curve) {}
        std::uint32_t Count() const;
        double X(std::uint32_t i) const;
        double Y(std::uint32_t i) const;

    private:
        const OGRSimpleCurve& curve_;
    };
    // An OGR polygon's rings, the outer first.
    class OgrRings {
    public:
        explicit OgrRings(const OGRPolygon& polygon) : polygon_(polygon) {}
        class Iterator {
        public:
            Iterator(const OgrRings& rings, int at) : rings_(&rings), at_(at) {}
            OgrCurve operator*() const;
            Iterator& operator++() {
                ++at_;
                return *this;
            }
            bool operator!=(const Iterator& other) const { return at_ != other.at_; }

        private:
            const OgrRings* rings_;
            int at_;
        };
        Iterator begin() const { return Iterator(*this, 0); }
        Iterator end() const { return Iterator(*this, Count()); }

    private:
        int Count() const;
        const OGRPolygon& polygon_;
    };
    // What an OGR geometry is taken apart into.
    class OgrVisitor {
    public:
        virtual void Point(double x, double y) = 0;
        virtual void Line(const OgrCurve& line) = 0;
        virtual void Polygon(const OgrRings& rings) = 0;

    protected:
        ~OgrVisitor() = default;
    };
    // Takes an OGR geometry apart: collections member by member, solids and
    // triangulated surfaces face by face (as seen from above), arcs and
    // curved areas through their linear form; empty points are left out.
    static void VisitOgr(const OGRGeometry& geometry, OgrVisitor& visit);

private:
    struct OgrReading;

    Session& session_;
    const LayerEntry& layer_;
    std::vector<std::string> fields_;
    std::vector<int> indices_;              // the fields' numbers in the layer's definition
    std::vector<bool> integer_;             // by field: an integer field
    const std::string* lacking_ = nullptr;  // the first field the layer lacks
    bool direct_ = false;                   // the fields read in SQL as OGR shows them
    bool readInSql_ = false;
    std::optional<GeoPackageFeatures::Cursor> sql_;  // reading straight from the GeoPackage
    std::unique_ptr<OgrReading> ogr_;                // reading through OGR
    std::unique_ptr<Feature> current_;               // what Next gave last
};

// One feature of a reading.
class Features::Feature {
public:
    // Whether it has a geometry to draw: one read through OGR may have none,
    // or an empty one.
    bool HasGeometry() const { return hasGeometry_; }
    // Walks the geometry: visit.Point(x, y) for each point, visit.Line(curve)
    // for each line and visit.Polygon(rings) for each polygon, where a curve
    // gives Count(), X(i) (easting) and Y(i) (northing), and rings is a
    // range of curves, the outer ring first. Nothing is copied.
    template <typename Visitor>
    void Visit(Visitor& visit) const;
    // The text of the i-th field asked for; empty when null. Valid until the
    // next call, or the next feature.
    std::string_view Field(std::size_t i) const;

private:
    friend class Features;
    bool hasGeometry_ = false;
    std::string_view wkb_;                     // well formed and linear, unless ogr_ is set
    const OGRGeometry* ogr_ = nullptr;         // a geometry as OGR reads it
    std::span<const std::string_view> texts_;  // read in SQL
    const OGRFeature* feature_ = nullptr;      // read through OGR: its fields
    const std::vector<int>* indices_ = nullptr;
};

template <typename Visitor>
void Features::Feature::Visit(Visitor& visit) const {
    if (ogr_ == nullptr) {
        wkb::Visit(wkb_, visit);
        return;
    }
    struct Forward final : OgrVisitor {
        explicit Forward(Visitor& visitor) : to(visitor) {}
        void Point(double x, double y) override { to.Point(x, y); }
        void Line(const OgrCurve& line) override { to.Line(line); }
        void Polygon(const OgrRings& rings) override { to.Polygon(rings); }
        Visitor& to;
    } forward(visit);
    VisitOgr(*ogr_, forward);
}

// What a layer's features are, as its definition says: a legend draws a
// sample of each.
enum class DeclaredShape { kPoints, kLines, kAreas };
DeclaredShape ShapeOf(const LayerEntry& layer);

}  // namespace orvex::engine
