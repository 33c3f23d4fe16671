/*
 * Finds map objects by identifier or by contour and wraps them for the automation interface. An
 * identifier is parsed to a feature id, the shared Session names the layer that holds it, and the
 * feature's geometry is copied into bounds and shapes. A contour query runs over the OGR layers of
 * the session, sets a filter on each and clears it again, and returns a cursor over the ids found.
 * The public query methods run their bodies inside AtBoundary.
 */
#include "MapObjects.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "Boundary.h"
#include "Cursors.h"
#include "Geometry.h"
#include "List.h"
#include "Session.h"

namespace orvex::engine {
namespace {

using automation::Ptr;

// An object identifier is the decimal text of a feature id.
std::optional<std::int64_t> ParseFid(const std::string& id) {
    std::int64_t fid = 0;
    // The whole text must be a number that fits 64 bits: "17" gives 17, while "17 ", "+17" and an
    // empty text give nullopt.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), fid);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return fid;
}

// The bounds and shapes are taken in the constructor and no pointer to the geometry is kept, so
// the feature may be freed right after.
class MapObject : public automation::IMapObject {
public:
    explicit MapObject(const OGRGeometry* geometry) {
        if (geometry == nullptr || geometry->IsEmpty()) return;
        OGREnvelope e;
        geometry->getEnvelope(&e);
        // Map X is the northing (GDAL's y), map Y the easting (GDAL's x).
        x1_ = e.MinY;
        x2_ = e.MaxY;
        y1_ = e.MinX;
        y2_ = e.MaxX;
        AddShapes(*geometry, shapes_);
    }
    double X1() override { return x1_; }
    double X2() override { return x2_; }
    double Y1() override { return y1_; }
    double Y2() override { return y2_; }
    Ptr<automation::ICollection<automation::IShape>> Shapes() override {
        return std::make_shared<List<automation::IShape>>(shapes_);
    }

private:
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
    std::vector<Ptr<automation::IShape>> shapes_;
};

class MapObjects : public automation::IMapObjects {
public:
    explicit MapObjects(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    bool IsObjectExists(const std::string& id) override {
        return AtBoundary([&] {
            const auto fid = ParseFid(id);
            return fid && session_->LayerOfObject(*fid) != nullptr;
        });
    }
    Ptr<automation::IMapObject> GetObject(const std::string& id) override {
        return AtBoundary([&] {
            const LayerEntry& layer = LayerOf(id);
            // LayerOf throws for an unreadable identifier, so the dereference has a value. The
            // feature owns its geometry and must live until MapObject is built.
            OGRFeatureUniquePtr feature(layer.ogr->GetFeature(*ParseFid(id)));
            // The explicit Ptr makes the lambda return the interface pointer instead of a pointer
            // to MapObject.
            return Ptr<automation::IMapObject>(
                std::make_shared<MapObject>(feature ? feature->GetGeometryRef() : nullptr));
        });
    }
    std::string LayerIDFromObjectID(const std::string& id) override {
        return AtBoundary([&] { return Out(LayerOf(id).id); });
    }

    Ptr<automation::ICursor> QueryByContour(const std::vector<std::string>& layerIds, automation::IShape& contour, int,
                                            int) override {
        return AtBoundary([&] {
            const OgrGeometryPtr area = ToGeometry(contour);
            std::vector<std::int64_t> found;
            for (const auto& id : layerIds) {
                const LayerEntry* layer = session_->FindLayer(In(id));
                if (layer == nullptr) Fail("No layer \"" + In(id) + "\"");
                if (layer->ogr == nullptr) continue;  // rasters hold no objects
                std::vector<std::int64_t> ids;
                layer->ogr->SetSpatialFilter(area.get());  // the spatial index narrows to the area's envelope
                layer->ogr->ResetReading();
                while (OGRFeatureUniquePtr feature{layer->ogr->GetNextFeature()}) {
                    const OGRGeometry* g = feature->GetGeometryRef();
                    // The filter works on envelopes, so an object beside a slanted contour can
                    // still get here; the exact test drops it.
                    if (g != nullptr && g->Intersects(area.get())) ids.push_back(feature->GetFID());
                }
                // Cleared because the session's layer is shared with later reads, which would
                // otherwise miss objects.
                layer->ogr->SetSpatialFilter(nullptr);
                // Sorting is per layer: hits 8 and 2, then 5 in the next layer, give 2, 8, 5.
                std::sort(ids.begin(), ids.end());
                found.insert(found.end(), ids.begin(), ids.end());
            }
            return NewIdCursor(std::move(found));
        });
    }

private:
    const LayerEntry& LayerOf(const std::string& id) {
        // A malformed identifier and an unknown one end in the same error.
        const auto fid = ParseFid(id);
        const LayerEntry* layer = fid ? session_->LayerOfObject(*fid) : nullptr;
        if (layer == nullptr) Fail("No map object \"" + In(id) + "\"");
        return *layer;
    }
    std::shared_ptr<Session> session_;
};

}  // namespace

Ptr<automation::IMapObjects> NewMapObjects(std::shared_ptr<Session> session) {
    return std::make_shared<MapObjects>(std::move(session));
}

}  // namespace orvex::engine
