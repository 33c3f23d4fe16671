#include "engine/data/Extent.h"

#include <cpl_error.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "engine/data/Boundary.h"

namespace orvex::engine {
namespace {

// The EPSG code of a coordinate system, also of one that carries none but
// matches an EPSG definition; 0 when there is none.
int EpsgCode(const OGRSpatialReference& srs) {
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr && EQUAL(authority, "EPSG")) return std::atoi(code);
    OGRSpatialReference copy(srs);
    if (copy.AutoIdentifyEPSG() != OGRERR_NONE) return 0;
    code = copy.GetAuthorityCode(nullptr);
    return code != nullptr ? std::atoi(code) : 0;
}

struct TransformDeleter {
    void operator()(OGRCoordinateTransformation* transform) const { OGRCoordinateTransformation::DestroyCT(transform); }
};

// Points along each edge of the box that go through the transformation, so
// that a box whose edges bend (as lines of a projected grid do in degrees)
// is held whole.
constexpr int kEdgePoints = 21;

// The extent as the layers hold it now.
automation::MapExtent ReadAnew(Session& session, const Session::ExtentStamp& stamp) {
    automation::MapExtent extent;
    // Every layer's coordinate system first, as that is read without the
    // features: a database that cannot have an extent fails before any
    // table is scanned for one.
    const OGRSpatialReference* srs = nullptr;
    for (const LayerEntry& layer : session.Layers()) {
        if (layer.ogr == nullptr) continue;
        const OGRSpatialReference* layerSrs = layer.ogr->GetSpatialRef();
        if (layerSrs == nullptr) Fail("The map layer \"" + layer.id + "\" has no coordinate system");
        const int code = EpsgCode(*layerSrs);
        if (code <= 0) Fail("The coordinate system of the map layer \"" + layer.id + "\" has no EPSG code");
        if (srs == nullptr) {
            srs = layerSrs;
            extent.epsg = code;
            OGRSpatialReference registered;
            if (registered.importFromEPSG(code) == OGRERR_NONE)
                extent.northingFirst = registered.EPSGTreatsAsLatLong() || registered.EPSGTreatsAsNorthingEasting();
        } else if (code != extent.epsg) {
            Fail("The map layers lie in different coordinate systems (EPSG:" + std::to_string(extent.epsg) +
                 " and EPSG:" + std::to_string(code) + " of \"" + layer.id + "\")");
        }
    }
    std::optional<OGREnvelope> box;  // GDAL's axes: x easting, y northing
    for (const LayerEntry& layer : session.Layers()) {
        if (layer.ogr == nullptr) continue;
        OGREnvelope layerBox;
        if (const std::optional<Envelope> changed = session.ChangedLayerExtent(layer, stamp)) {
            layerBox.MinX = changed->minX, layerBox.MaxX = changed->maxX;
            layerBox.MinY = changed->minY, layerBox.MaxY = changed->maxY;
            if (box)
                box->Merge(layerBox);
            else
                box = layerBox;
            continue;
        }
        CPLErrorReset();
        if (layer.ogr->GetExtent(&layerBox, TRUE) != OGRERR_NONE || !layerBox.IsInit()) {
            // An empty layer has no box and adds nothing; a read that failed
            // (a lost database connection) fails the whole.
            if (CPLGetLastErrorType() >= CE_Failure)
                Fail("The extent of the map layer \"" + layer.id + "\" could not be read: " + CPLGetLastErrorMsg());
            continue;
        }
        if (box)
            box->Merge(layerBox);
        else
            box = layerBox;
    }
    if (!box) Fail("The map layers hold no geometry, so they have no extent");
    extent.version = session.DataStamp();
    extent.x1 = box->MinY, extent.x2 = box->MaxY;
    extent.y1 = box->MinX, extent.y2 = box->MaxX;

    // Both ends in GIS order (easting or longitude first), whatever the
    // definitions' own axis order.
    OGRSpatialReference source(*srs), wgs84;
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation, TransformDeleter> transform(
        OGRCreateCoordinateTransformation(&source, &wgs84));
    if (!transform || !transform->TransformBounds(box->MinX, box->MinY, box->MaxX, box->MaxY, &extent.west,
                                                  &extent.south, &extent.east, &extent.north, kEdgePoints))
        Fail("The extent of the map layers cannot be turned from EPSG:" + std::to_string(extent.epsg) +
             " into longitudes and latitudes");
    return extent;
}

}  // namespace

automation::MapExtent ReadMapExtent(Session& session) {
    if (const automation::MapExtent* read = session.CurrentExtent()) return *read;
    const Session::ExtentStamp stamp = session.StampExtent();
    try {
        const automation::MapExtent extent = ReadAnew(session, stamp);
        session.KeepExtent(extent, stamp);
        return extent;
    } catch (const std::exception&) {
        // A re-read that fails (a table locked, a statement that timed out)
        // serves the extent of before for another life rather than fail,
        // or wait, again at each request.
        const automation::MapExtent* last = session.LastExtent();
        if (last == nullptr || !session.Healthy()) throw;
        const automation::MapExtent kept = *last;
        session.KeepExtent(kept, stamp);
        return kept;
    }
}

}  // namespace orvex::engine
