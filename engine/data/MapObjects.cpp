#include "engine/data/MapObjects.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/StrUtils.h"
#include "engine/data/Boundary.h"
#include "engine/data/Cursors.h"
#include "engine/data/Geometry.h"
#include "engine/data/List.h"
#include "engine/data/Session.h"

namespace orvex::engine {
namespace {

using automation::Ptr;

// An object identifier is the decimal text of a feature id as the engine
// writes it (std::to_string). Other spellings of the number ("053", "-0")
// name no object: a server keeps what it found under the name it asked for,
// so each spelling it was answered for would be one more object to it.
std::optional<std::int64_t> ParseFid(const std::string& id) {
    if (!IsCanonicalInteger(id)) return std::nullopt;
    std::int64_t fid = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), fid);
    if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return fid;
}

class MapObject : public automation::IMapObject {
public:
    // The box and the shapes of a geometry (null: none).
    explicit MapObject(const OGRGeometry* geometry) : loaded_(true) {
        if (geometry == nullptr || geometry->IsEmpty()) return;
        OGREnvelope e;
        geometry->getEnvelope(&e);
        SetBox(Envelope{e.MinX, e.MaxX, e.MinY, e.MaxY});
        AddShapes(*geometry, shapes_);
    }
    // The box as the database told it; the shapes are read from the layer
    // when first asked for (a search wants the centre only).
    MapObject(const std::optional<Envelope>& box, std::shared_ptr<Session> session, const LayerEntry& layer,
              std::int64_t fid)
        : session_(std::move(session)), layer_(&layer), fid_(fid) {
        if (box) SetBox(*box);
    }
    double X1() override { return x1_; }
    double X2() override { return x2_; }
    double Y1() override { return y1_; }
    double Y2() override { return y2_; }
    Ptr<automation::ICollection<automation::IShape>> Shapes() override {
        if (!loaded_) {
            loaded_ = true;
            OGRFeatureUniquePtr feature(layer_->ogr->GetFeature(fid_));
            if (const OGRGeometry* g = feature ? feature->GetGeometryRef() : nullptr; g != nullptr && !g->IsEmpty())
                AddShapes(*g, shapes_);
        }
        return std::make_shared<List<automation::IShape>>(shapes_);
    }

private:
    void SetBox(const Envelope& e) {
        // Map X is the northing (GDAL's y), map Y the easting (GDAL's x).
        x1_ = e.minY;
        x2_ = e.maxY;
        y1_ = e.minX;
        y2_ = e.maxX;
    }
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
    std::vector<Ptr<automation::IShape>> shapes_;
    bool loaded_ = false;
    std::shared_ptr<Session> session_;  // keeps the layer open
    const LayerEntry* layer_ = nullptr;
    std::int64_t fid_ = 0;
};

class MapObjects : public automation::IMapObjects {
public:
    explicit MapObjects(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    bool IsObjectExists(const std::string& id) override {
        return AtBoundary([&] {
            const auto fid = ParseFid(id);
            return fid && session_->PlaceOfObject(*fid);
        });
    }
    Ptr<automation::IMapObject> GetObject(const std::string& id) override {
        return AtBoundary([&] {
            const Session::ObjectPlace place = PlaceOf(id);
            const std::int64_t fid = *ParseFid(id);
            if (place.header.known)
                return Ptr<automation::IMapObject>(
                    std::make_shared<MapObject>(place.header.box, session_, *place.layer, fid));
            OGRFeatureUniquePtr feature(place.layer->ogr->GetFeature(fid));
            return Ptr<automation::IMapObject>(
                std::make_shared<MapObject>(feature ? feature->GetGeometryRef() : nullptr));
        });
    }
    std::string LayerIDFromObjectID(const std::string& id) override {
        return AtBoundary([&] { return Out(PlaceOf(id).layer->id); });
    }

    Ptr<automation::ICursor> QueryByContour(const std::vector<std::string>& layerIds, automation::IShape& contour, int,
                                            int) override {
        return AtBoundary([&] {
            const OgrGeometryPtr area = ToGeometry(contour);
            std::vector<const LayerEntry*> layers;
            for (const auto& id : layerIds) {
                const LayerEntry* layer = session_->FindLayer(In(id));
                if (layer == nullptr) Fail("No layer \"" + In(id) + "\"");
                if (layer->ogr != nullptr) layers.push_back(layer);  // rasters hold no objects
            }
            if (auto read = session_->FeaturesInArea(layers, *area)) return NewIdCursor(std::move(*read));
            std::vector<std::int64_t> found;
            for (const LayerEntry* layer : layers) {
                std::vector<std::int64_t> ids;
                const UnreadFields unread(*layer->ogr, false);  // the geometry is all this needs
                layer->ogr->SetSpatialFilter(area.get());       // the spatial index narrows to the area's envelope
                layer->ogr->ResetReading();
                session_->ForEachFeature(*layer->ogr, [&](OGRFeature& feature) {
                    const OGRGeometry* g = feature.GetGeometryRef();
                    if (g != nullptr && g->Intersects(area.get())) ids.push_back(feature.GetFID());
                });
                layer->ogr->SetSpatialFilter(nullptr);
                std::sort(ids.begin(), ids.end());
                found.insert(found.end(), ids.begin(), ids.end());
            }
            return NewIdCursor(std::move(found));
        });
    }

    std::shared_ptr<void> ShareReads() override {
        // The session stays open while the reads are shared.
        struct Sharing {
            explicit Sharing(std::shared_ptr<Session> s) : session(std::move(s)) { session->ShareReads(); }
            ~Sharing() { session->EndSharedReads(); }
            Sharing(const Sharing&) = delete;
            Sharing& operator=(const Sharing&) = delete;
            std::shared_ptr<Session> session;
        };
        return std::make_shared<Sharing>(session_);
    }

private:
    Session::ObjectPlace PlaceOf(const std::string& id) {
        const auto fid = ParseFid(id);
        auto place = fid ? session_->PlaceOfObject(*fid) : std::nullopt;
        if (!place) Fail("No map object \"" + In(id) + "\"");
        return *place;
    }
    std::shared_ptr<Session> session_;
};

}  // namespace

Ptr<automation::IMapObjects> NewMapObjects(std::shared_ptr<Session> session) {
    return std::make_shared<MapObjects>(std::move(session));
}

}  // namespace orvex::engine
