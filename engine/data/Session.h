// An open GIS database: the spatial dataset (GDAL), the plain tables of the
// catalogue and of the semantic data, and the catalogue itself.
//
// Texts inside are UTF-8, as GDAL and the database speak; the automation
// objects convert to and from windows-1251 at their boundary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "engine/data/GeoPackageFeatures.h"
#include "engine/data/ObjectFinder.h"
#include "engine/data/PgObjects.h"
#include "engine/data/Reprojection.h"
#include "engine/data/SqlSource.h"

class GDALDataset;
class OGRLayer;
class OGRFeature;
class OGRGeometry;

namespace orvex::engine {

// GDAL's raster block cache, unless GDAL_CACHEMAX sets it.
inline constexpr long long kRasterCacheBytes = 64LL << 20;
// Reopening after a lost connection, a list of PostgreSQL servers that failed
// this quickly is tried once more, after a PostgreSQL server's fast shutdown
// has had time to end (it takes about a tenth of a second).
inline constexpr std::chrono::milliseconds kQuickFailure{1000}, kShutdownWindow{250};
// A read of the map layers that failed after this long (or the lock
// time-out, if shorter; four fifths of either) waited for the database (a lock, a statement
// time-out, a server that stopped answering) rather than lost it, which
// fails at once.
inline constexpr std::chrono::milliseconds kSlowFailure{250};
// How long a PostGIS database's extent is taken as read.
inline constexpr std::chrono::seconds kPostgisExtentLife{60};

struct FieldEntry {
    std::string fieldName, caption, refBookId, refBookDisplayFields, refBookKeyField;
};

struct SemTableEntry {
    std::string id, name, tableName;
    std::vector<FieldEntry> fields;
};

struct LayerEntry {
    std::string id, name, tableName, kind, globalId, style;
    std::optional<std::int64_t> globalNumber;
    std::int64_t drawOrder = 0;
    std::vector<SemTableEntry> semTables;
    OGRLayer* ogr = nullptr;  // the vector layer in the dataset; null for raster layers
};

// What the control object's settings say about where the data lives.
struct ConnectionSettings {
    std::string spatialServer, spatialDbId, spatialLogonName, spatialLogonPassword;
    std::string semDataLocation, semDataLogonName, semDataLogonPassword, rastersLocation;
    int semDataLogonMode = 0;
};

class Session {
public:
    // Opens read-only and reads the catalogue; fails with a clear message.
    // afterLoss: the session replaces one whose connection was just lost.
    explicit Session(const ConnectionSettings& settings, bool afterLoss = false);
    ~Session();

    const std::vector<LayerEntry>& Layers() const { return layers_; }
    const LayerEntry* FindLayer(const std::string& id) const;
    // The refbook's table, or null.
    const std::string* RefBookTable(const std::string& id) const;
    SqlSource& SemanticData() { return *semantic_; }
    // False once a connection behind the session is known to be gone, or a
    // read of the map layers failed.
    bool Healthy() const { return !readFailed_ && catalogue_->Healthy() && semantic_->Healthy(); }
    // Why a read of the map layers failed after waiting for the database
    // (see kSlowFailure); empty when none did.
    const std::string& SlowFailure() const { return slowFailure_; }
    // Every feature of the layer that its filters let through, in order. A
    // read that fails (GDAL ends the features early and says why, as when
    // the database connection is lost) fails here instead of passing for the
    // end of the features, and leaves the session unhealthy: the next
    // request opens the database again.
    void ForEachFeature(OGRLayer& layer, const std::function<void(OGRFeature&)>& body);
    // The same one feature at a time. While it lives, GDAL's reports go to
    // standard error (the first failure of a read is kept for its message).
    class FeatureCursor {
    public:
        FeatureCursor(Session& session, OGRLayer& layer);
        ~FeatureCursor();
        FeatureCursor(const FeatureCursor&) = delete;
        FeatureCursor& operator=(const FeatureCursor&) = delete;
        // The next feature, valid until the next call; null after the last.
        OGRFeature* Next();

    private:
        struct State;
        std::unique_ptr<State> state_;
    };
    // The layer's features in the box (easting x, northing y), read
    // straight from its GeoPackage with the text of some columns (see
    // GeoPackageFeatures::Read), in the order and with the box test of
    // ForEachFeature under a spatial filter of the box. None, having read
    // nothing, when the layer is read through OGR only (PostGIS, a
    // GeoPackage layer without a spatial index). Fails with SqliteReadError.
    std::optional<GeoPackageFeatures::Cursor> ReadGeometries(const LayerEntry& layer, const Envelope& box,
                                                             const std::vector<std::string>& columns,
                                                             std::vector<bool> integer);
    // Marks the session unhealthy after a read of ReadGeometries failed,
    // and fails naming the layer's table.
    [[noreturn]] void GeometriesFailed(const LayerEntry& layer, const SqliteReadError& error);
    GDALDataset& Dataset() { return *dataset_; }
    // The vector layer holding the feature, with the box around it when the
    // database tells it without reading the feature; nothing when no layer
    // holds it.
    struct ObjectPlace {
        const LayerEntry* layer;
        HeaderBox header;
    };
    std::optional<ObjectPlace> PlaceOfObject(std::int64_t fid);
    // The ids of the features of the layers whose geometry meets the area,
    // as each layer's features under a spatial filter of the area, tested
    // with OGRGeometry::Intersects and sorted, the layers in the order
    // given; read in one statement (PostGIS). None, having read nothing,
    // where the features are read through OGR only.
    std::optional<std::vector<std::int64_t>> FeaturesInArea(const std::vector<const LayerEntry*>& layers,
                                                            const OGRGeometry& area);
    // Between these calls, PlaceOfObject may share reads of the database
    // (where it reads in SQL); pairs may nest.
    void ShareReads() {
        if (finder_) finder_->ShareReads();
    }
    void EndSharedReads() {
        if (finder_) finder_->EndSharedReads();
    }
    // The raster of a raster layer: the file its table name gives, inside
    // the rasters folder (RastersLocation), opened at first use.
    GDALDataset& Raster(const LayerEntry& layer);
    // The map layers' extent as last read (ReadMapExtent), while it holds:
    // a GeoPackage's until another connection changes the file, a PostGIS
    // one's for kPostgisExtentLife (reading it may scan whole tables, and
    // nothing tells of a change).
    const automation::MapExtent* CurrentExtent();
    // What the data was when a read of the extent began: taken before the
    // read, so that a change during it is seen by the next one.
    struct ExtentStamp {
        std::int64_t version = 0;
        std::chrono::steady_clock::time_point at;
    };
    ExtentStamp StampExtent();
    void KeepExtent(const automation::MapExtent& extent, const ExtentStamp& stamp);
    // The extent last read, whether it still holds or not; null before the
    // first read. A re-read that fails serves it for another life.
    const automation::MapExtent* LastExtent() const { return mapExtent_ ? &*mapExtent_ : nullptr; }
    // A layer's box as its GeoPackage keeps it in gpkg_contents and its
    // R-tree, once the file has changed (by the read's stamp) since it was
    // opened (OGR's layers keep the box they read at the opening); none
    // before that, for PostGIS, and when the file keeps none.
    std::optional<Envelope> ChangedLayerExtent(const LayerEntry& layer, const ExtentStamp& stamp);
    // What the data is now, as every process that opens the database sees
    // it: it changes when the data changes. A GeoPackage's is the time and
    // size of its file and its write-ahead log; PostGIS has none (empty).
    std::string DataStamp() const;
    // The transformation from a vector layer's coordinate system (null
    // layer: the database's own, that of its first vector layer) into the
    // one a request names (RequestCrs), made once and kept; null when the
    // two are the same. Fails when the layer has no coordinate system.
    std::shared_ptr<const Reprojection> ToCrs(const LayerEntry* layer, const std::string& crs);

private:
    // Opens the dataset with one GDAL driver, then the plain tables and the
    // semantic data (null openSemantic: in the plain tables); every failure
    // names `where`.
    void Open(const std::string& where, const std::string& gdalName, const char* driver, const char* refusal,
              const std::function<std::unique_ptr<SqlSource>()>& openTables,
              const std::function<std::unique_ptr<SqlSource>()>& openSemantic);
    void OpenGeoPackage(const ConnectionSettings& settings);
    void OpenPostgis(const ConnectionSettings& settings, bool afterLoss);
    // Drops what a failed Open left.
    void Close();
    void ReadCatalogue(SqlSource& source);
    // Marks the session unhealthy and fails with the message; a failure
    // that came this long after the read began is a slow one.
    [[noreturn]] void ReadFailed(const std::string& message, std::chrono::steady_clock::duration took);
    // Whether a failed read that took this long waited for the database.
    static bool Slow(std::chrono::steady_clock::duration took);

    struct DatasetCloser {  // GDALClose, without GDAL's headers here
        void operator()(GDALDataset* dataset) const;
    };
    std::unique_ptr<GDALDataset, DatasetCloser> dataset_;
    std::unique_ptr<SqlSource> catalogue_;      // the plain tables of the spatial database
    std::unique_ptr<SqlSource> semanticOwned_;  // the semantic data when it lives elsewhere
    SqlSource* semantic_ = nullptr;             // catalogue_ or semanticOwned_
    std::vector<LayerEntry> layers_;
    std::map<std::string, std::string> refBooks_;  // id -> table
    std::unique_ptr<ObjectFinder> finder_;         // GeoPackage only: lookups in SQL
    std::unique_ptr<GeoPackageFeatures> features_;  // GeoPackage only: drawing's reads in SQL
    std::unique_ptr<PgObjectFinder> pgFinder_;      // PostGIS only: lookups in SQL
    bool readFailed_ = false;                      // a read of a map layer failed
    std::string slowFailure_;                      // see SlowFailure
    std::optional<automation::MapExtent> mapExtent_;
    std::int64_t extentVersion_ = 0;                   // the GeoPackage's data version when it was read
    std::optional<std::int64_t> openedVersion_;        // the GeoPackage's data version when it was opened
    std::chrono::steady_clock::time_point extentAt_;  // when it was read
    std::string rastersFolder_;                    // RastersLocation, resolved; empty when not set
    std::string geoPackagePath_;                   // the GeoPackage file; empty for PostGIS
    std::map<std::string, std::unique_ptr<GDALDataset, DatasetCloser>> rasters_;  // by layer id
    // By layer id (empty: the database's own system) and the system named.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Reprojection>> toCrs_;
};

// Leaves fields of a layer unread while it lives: its attributes (all but the
// fields numbered in keep) and, with geometry, its geometry. Then everything
// is read again.
class UnreadFields {
public:
    UnreadFields(OGRLayer& layer, bool geometry, std::span<const int> keep = {});
    ~UnreadFields();
    UnreadFields(const UnreadFields&) = delete;
    UnreadFields& operator=(const UnreadFields&) = delete;

private:
    OGRLayer& layer_;
};

// Converts a path setting: a relative path is taken from the folder of the
// running executable.
std::string ResolvePath(const std::string& utf8Path);

}  // namespace orvex::engine
