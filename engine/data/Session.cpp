#include "engine/data/Session.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

#include "core/ExePath.h"
#include "engine/access/CatalogueSchema.h"
#include "engine/access/PgConnect.h"

namespace orvex::engine {
namespace {

// GDAL's errors go to its last-error slot instead of standard error while
// this lives.
class QuietErrors {
public:
    QuietErrors() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietErrors() { CPLPopErrorHandler(); }
    static std::string Last(const char* fallback) {
        const char* message = CPLGetLastErrorMsg();
        return message && *message ? message : fallback;
    }
};

// Keeps the first failure GDAL reports while it lives, which names the
// cause (a failed statement; what follows from it, as a cursor that is gone
// or an aborted transaction, comes later), and writes every report to
// standard error as GDAL's own handler does, unless quiet.
class FirstFailure {
public:
    explicit FirstFailure(bool quiet = false) : quiet_(quiet) { CPLPushErrorHandlerEx(&FirstFailure::Handle, this); }
    ~FirstFailure() { CPLPopErrorHandler(); }
    FirstFailure(const FirstFailure&) = delete;
    FirstFailure& operator=(const FirstFailure&) = delete;
    void Reset() { message_.clear(); }
    std::string Message(const char* fallback) const {
        return message_.empty() ? QuietErrors::Last(fallback) : message_;
    }

private:
    static void CPL_STDCALL Handle(CPLErr level, CPLErrorNum number, const char* text) {
        auto* self = static_cast<FirstFailure*>(CPLGetErrorHandlerUserData());
        if ((level == CE_Failure || level == CE_Fatal) && self->message_.empty() && text != nullptr)
            self->message_ = text;
        if (!self->quiet_) CPLDefaultErrorHandler(level, number, text);
    }

    bool quiet_;
    std::string message_;
};

std::string Text(const SqlValue& value) {
    return value.text.value_or("");
}

}  // namespace

std::string ResolvePath(const std::string& utf8Path) {
    std::filesystem::path path(utf8Path);
    if (path.is_relative()) path = std::filesystem::path(ExecutableDir()) / path;
    return path.lexically_normal().string();
}

void Session::DatasetCloser::operator()(GDALDataset* dataset) const {
    GDALClose(dataset);
}

Session::Session(const ConnectionSettings& settings, bool afterLoss) {
    GDALAllRegister();
    // The raster blocks that pictures read stay in GDAL's block cache, which
    // may take 5 % of the machine's memory by default and keeps it: a few
    // large rasters would leave a gigabyte behind. 64 MB, unless GDAL_CACHEMAX
    // says otherwise.
    static std::once_flag cacheSet;
    std::call_once(cacheSet, [] {
        if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) GDALSetCacheMax64(kRasterCacheBytes);
    });
    if (!settings.rastersLocation.empty()) rastersFolder_ = ResolvePath(settings.rastersLocation);
    if (!settings.spatialServer.empty())
        OpenPostgis(settings, afterLoss);
    else
        OpenGeoPackage(settings);
}

void Session::Open(const std::string& where, const std::string& gdalName, const char* driver, const char* refusal,
                   const std::function<std::unique_ptr<SqlSource>()>& openTables,
                   const std::function<std::unique_ptr<SqlSource>()>& openSemantic) {
    {
        QuietErrors quiet;
        const char* const drivers[] = {driver, nullptr};
        // A GeoPackage's pages are read through a map of its file (up to
        // 256 MB of it), not copied out of the kernel's cache page by page:
        // a picture of a hundred thousand features reads some thousands of
        // pages. The map shares the kernel's cache, so it costs no memory of
        // the process's own.
        const char* const geoPackageOptions[] = {"PRELUDE_STATEMENTS=PRAGMA mmap_size=268435456", nullptr};
        const bool geoPackage = std::string_view(driver) == "GPKG";
        dataset_.reset(GDALDataset::Open(gdalName.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers,
                                         geoPackage ? geoPackageOptions : nullptr, nullptr));
        if (!dataset_)
            throw std::runtime_error("Cannot open the GIS database \"" + where + "\": " + QuietErrors::Last(refusal));
    }
    try {
        catalogue_ = openTables();
        ReadCatalogue(*catalogue_);
        semanticOwned_ = openSemantic ? openSemantic() : nullptr;
        semantic_ = semanticOwned_ ? semanticOwned_.get() : catalogue_.get();
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot open the GIS database \"" + where + "\": " + e.what());
    }
}

void Session::OpenGeoPackage(const ConnectionSettings& settings) {
    if (settings.spatialDbId.empty()) throw std::runtime_error("No GIS database given (SpatialDbId is empty)");
    const std::string path = ResolvePath(settings.spatialDbId);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw std::runtime_error("Cannot open the GIS database \"" + path + "\": no such file");
    geoPackagePath_ = path;
    std::function<std::unique_ptr<SqlSource>()> semantic;
    if (!settings.semDataLocation.empty()) {
        semantic = [&settings] {
            const std::string semPath = ResolvePath(settings.semDataLocation);
            std::error_code missing;
            if (!std::filesystem::exists(semPath, missing))
                throw std::runtime_error("Cannot open the semantic data \"" + semPath + "\": no such file");
            return OpenSqlite(semPath);
        };
    }
    Open(
        path, path, "GPKG", "not a GeoPackage", [&path] { return OpenSqlite(path); }, semantic);
    std::vector<std::optional<ObjectFinder::Table>> tables;
    std::vector<std::optional<GeoPackageFeatures::Table>> drawn;
    bool fids = true;  // every layer has a feature id column
    for (const auto& layer : layers_) {
        if (layer.ogr == nullptr) {
            tables.emplace_back();
            drawn.emplace_back();
            continue;
        }
        const std::string fidColumn = layer.ogr->GetFIDColumn();
        fids = fids && !fidColumn.empty();
        tables.push_back(ObjectFinder::Table{layer.tableName, fidColumn, layer.ogr->GetGeometryColumn()});
        // A layer of several geometry columns is drawn by its first, as OGR reads it.
        drawn.push_back(GeoPackageFeatures::Table{layer.tableName, layer.ogr->GetGeometryColumn(), fidColumn});
    }
    try {
        features_ = std::make_unique<GeoPackageFeatures>(path, drawn);
        openedVersion_ = features_->DataVersion();
        // Without feature ids OGR alone knows how to find its features.
        if (fids) finder_ = std::make_unique<ObjectFinder>(path, tables);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot open the GIS database \"" + path + "\": " + e.what());
    }
}

void Session::OpenPostgis(const ConnectionSettings& settings, bool afterLoss) {
    PgConnection spatial = ParsePgLocation(settings.spatialServer, settings.spatialDbId);
    spatial.user = settings.spatialLogonName;
    spatial.password = settings.spatialLogonPassword;
    std::function<std::unique_ptr<SqlSource>()> semantic;
    if (!settings.semDataLocation.empty()) {
        // host[:port]/dbname, with the spatial logon (mode 1) or its own.
        semantic = [&settings, &spatial] {
            const std::size_t slash = settings.semDataLocation.rfind('/');
            if (slash == std::string::npos)
                throw std::runtime_error("the semantic data location \"" + settings.semDataLocation +
                                         "\" is not host[:port]/dbname");
            PgConnection sem =
                ParsePgLocation(settings.semDataLocation.substr(0, slash), settings.semDataLocation.substr(slash + 1));
            sem.user = settings.semDataLogonMode == 1 ? spatial.user : settings.semDataLogonName;
            sem.password = settings.semDataLogonMode == 1 ? spatial.password : settings.semDataLogonPassword;
            return OpenPostgres(sem);
        };
    }
    const auto open = [&] {
        Open(
            settings.spatialServer + "/" + settings.spatialDbId, "PG:" + PgConnectionString(spatial), "PostgreSQL",
            "the server refused the connection", [&spatial] { return OpenPostgres(spatial); }, semantic);
    };
    const auto start = std::chrono::steady_clock::now();
    try {
        open();
    } catch (const std::exception&) {
        // Of a list of servers, libpq gives up the whole list when one of
        // them closes the connection during its start (a server that is
        // shutting down) instead of trying the rest. Right after a lost
        // connection, once that server is gone, the list is tried again,
        // once. A failure that took long (a server that does not answer) is
        // not waited for twice, and a database that stays unreachable costs
        // each later request one attempt.
        const bool severalServers = !spatial.targetSessionAttrs.empty();
        if (!afterLoss || !severalServers || std::chrono::steady_clock::now() - start > kQuickFailure) throw;
        Close();
        std::this_thread::sleep_for(kShutdownWindow);
        open();
    }
    // Lookups in SQL when every vector layer is a table of the current
    // schema with a feature id column and a registered coordinate system,
    // as OGR reads it; otherwise OGR alone knows how to find its features.
    const auto columns = PgGeometryColumns(*catalogue_);
    std::vector<std::optional<PgObjectFinder::Table>> tables;
    for (const auto& layer : layers_) {
        if (layer.ogr == nullptr) {
            tables.emplace_back();
            continue;
        }
        PgObjectFinder::Table table{layer.tableName, layer.ogr->GetFIDColumn(), layer.ogr->GetGeometryColumn(), 0};
        if (table.fidColumn.empty() || layer.ogr->GetName() != layer.tableName) return;
        if (!table.geometryColumn.empty()) {
            const auto it = std::find_if(columns.begin(), columns.end(), [&table](const auto& c) {
                return c.first.first == table.name && c.first.second == table.geometryColumn;
            });
            if (it == columns.end() || it->second <= 0) return;
            table.srid = it->second;
        }
        tables.push_back(std::move(table));
    }
    pgFinder_ = std::make_unique<PgObjectFinder>(*catalogue_, std::move(tables));
}

void Session::Close() {
    pgFinder_.reset();
    layers_.clear();
    refBooks_.clear();
    semantic_ = nullptr;
    semanticOwned_.reset();
    catalogue_.reset();
    dataset_.reset();
}

Session::~Session() = default;

void Session::ReadCatalogue(SqlSource& source) {
    for (const catalogue::Table* table : catalogue::kTables)
        if (!source.HasTable(table->name))
            throw std::runtime_error(std::string("it has no Orvex catalogue (no table ") + table->name + ")");

    auto layers = source.Select(catalogue::kLayers.name, catalogue::kLayers.columns);
    while (layers->Next()) {
        LayerEntry layer;
        layer.id = Text(layers->Value(0));
        layer.name = Text(layers->Value(1));
        layer.tableName = Text(layers->Value(2));
        layer.kind = Text(layers->Value(3));
        layer.globalId = Text(layers->Value(4));
        if (const SqlValue number = layers->Value(5); number.text) layer.globalNumber = std::stoll(*number.text);
        layer.style = Text(layers->Value(6));
        if (const SqlValue order = layers->Value(7); order.text) layer.drawOrder = std::stoll(*order.text);
        if (layer.kind != "raster") {
            layer.ogr = dataset_->GetLayerByName(layer.tableName.c_str());
            if (layer.ogr == nullptr)
                throw std::runtime_error("the catalogue names a layer table \"" + layer.tableName +
                                         "\" that is missing");
        }
        layers_.push_back(std::move(layer));
    }

    std::map<std::string, SemTableEntry*> semTables;
    auto tables = source.Select(catalogue::kSemTables.name, catalogue::kSemTables.columns);
    std::vector<std::tuple<std::string, std::int64_t, SemTableEntry>> ordered;
    while (tables->Next())
        ordered.emplace_back(Text(tables->Value(1)), std::stoll(Text(tables->Value(2))),
                             SemTableEntry{Text(tables->Value(0)), Text(tables->Value(3)), Text(tables->Value(4)), {}});
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    for (auto& [layerId, position, table] : ordered) {
        for (auto& layer : layers_)
            if (layer.id == layerId) layer.semTables.push_back(table);
    }
    for (auto& layer : layers_)
        for (auto& table : layer.semTables) semTables[table.id] = &table;

    auto fields = source.Select(catalogue::kFields.name, catalogue::kFields.columns);
    std::vector<std::tuple<std::string, std::int64_t, FieldEntry>> fieldRows;
    while (fields->Next()) {
        FieldEntry field{Text(fields->Value(2)), Text(fields->Value(3)), Text(fields->Value(4)), Text(fields->Value(5)),
                         Text(fields->Value(6))};
        if (field.caption.empty()) field.caption = field.fieldName;
        fieldRows.emplace_back(Text(fields->Value(0)), std::stoll(Text(fields->Value(1))), std::move(field));
    }
    std::stable_sort(fieldRows.begin(), fieldRows.end(),
                     [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    for (auto& [tableId, position, field] : fieldRows)
        if (auto it = semTables.find(tableId); it != semTables.end()) it->second->fields.push_back(field);

    auto books = source.Select(catalogue::kRefBooks.name, catalogue::kRefBooks.columns);
    while (books->Next()) refBooks_[Text(books->Value(0))] = Text(books->Value(1));
}

const LayerEntry* Session::FindLayer(const std::string& id) const {
    for (const auto& layer : layers_)
        if (layer.id == id) return &layer;
    return nullptr;
}

const std::string* Session::RefBookTable(const std::string& id) const {
    auto it = refBooks_.find(id);
    return it == refBooks_.end() ? nullptr : &it->second;
}

std::optional<Session::ObjectPlace> Session::PlaceOfObject(std::int64_t fid) {
    if (finder_) {
        const auto found = finder_->Find(fid);
        if (!found) return std::nullopt;
        return ObjectPlace{&layers_[found->layer], found->header};
    }
    if (pgFinder_) {
        const auto asked = std::chrono::steady_clock::now();
        std::optional<PgObjectFinder::Place> found;
        try {
            found = pgFinder_->Find(fid);
        } catch (const std::exception& e) {
            ReadFailed(std::string("Cannot read the layer tables: ") + e.what(), std::chrono::steady_clock::now() - asked);
        }
        if (!found) return std::nullopt;
        return ObjectPlace{&layers_[found->layer], HeaderBox{true, found->box}};
    }
    FirstFailure first(true);  // an id that a layer lacks is no error here
    std::string failure;  // the last read that reported a failure
    for (const auto& layer : layers_) {
        if (layer.ogr == nullptr) continue;
        // Whether the layer has the feature, not what it holds.
        const UnreadFields unread(*layer.ogr, true);
        CPLErrorReset();
        first.Reset();
        const auto asked = std::chrono::steady_clock::now();
        if (OGRFeatureUniquePtr(layer.ogr->GetFeature(fid))) return ObjectPlace{&layer, {}};
        if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
            failure = "Cannot read the layer table \"" + std::string(layer.ogr->GetName()) +
                      "\": " + first.Message("the read failed");
            // A lacking feature is reported at once; a read that waited
            // (for a lock, say) and failed did not tell whether it is there.
            const auto took = std::chrono::steady_clock::now() - asked;
            if (Slow(took)) ReadFailed(failure, took);
        }
    }
    // A lacking feature is no failure, though a driver reports one for each
    // layer that lacks it (PostgreSQL does); a read that failed because the
    // database server went away is, as in ForEachFeature. Whether it went
    // away, a round trip on the dataset's own connection tells, once for the
    // lookup. (Our other connection is no witness: a server that stops ends
    // its connections one by one.)
    if (!failure.empty()) {
        bool reachable = catalogue_->Healthy() && semantic_->Healthy();
        if (reachable) {
            CPLErrorReset();
            OGRLayer* answer = dataset_->ExecuteSQL("SELECT 1", nullptr, nullptr);
            reachable = answer != nullptr && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
            if (answer != nullptr) dataset_->ReleaseResultSet(answer);
        }
        if (!reachable) ReadFailed(failure, {});  // the connection is gone: no wait
    }
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> Session::FeaturesInArea(const std::vector<const LayerEntry*>& layers,
                                                                 const OGRGeometry& area) {
    if (!pgFinder_) return std::nullopt;
    std::vector<std::size_t> numbers;
    for (const LayerEntry* layer : layers) {
        // Only this session's own layers have a place among its tables.
        if (std::less<>()(layer, layers_.data()) || !std::less<>()(layer, layers_.data() + layers_.size()))
            return std::nullopt;
        numbers.push_back(static_cast<std::size_t>(layer - layers_.data()));
    }
    const auto asked = std::chrono::steady_clock::now();
    try {
        return pgFinder_->InArea(numbers, area);
    } catch (const std::exception& e) {
        ReadFailed(std::string("Cannot read the layer tables: ") + e.what(), std::chrono::steady_clock::now() - asked);
    }
}

struct Session::FeatureCursor::State {
    State(Session& s, OGRLayer& l) : session(s), layer(l) {}
    Session& session;
    OGRLayer& layer;
    // Only the failures of the read that ended the features count, not those
    // of the work on a feature (a geometry operation may report one of its
    // own).
    FirstFailure first;
    OGRFeatureUniquePtr feature;
};

Session::FeatureCursor::FeatureCursor(Session& session, OGRLayer& layer)
    : state_(std::make_unique<State>(session, layer)) {}

Session::FeatureCursor::~FeatureCursor() = default;

OGRFeature* Session::FeatureCursor::Next() {
    State& s = *state_;
    s.feature.reset();
    CPLErrorReset();
    s.first.Reset();
    // The read that failed is timed alone, not the work before it.
    const auto asked = std::chrono::steady_clock::now();
    s.feature.reset(s.layer.GetNextFeature());
    if (!s.feature && (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal))
        s.session.ReadFailed(std::string("Cannot read the layer table \"") + s.layer.GetName() +
                                 "\": " + s.first.Message("the read failed"),
                             std::chrono::steady_clock::now() - asked);
    return s.feature.get();
}

void Session::ForEachFeature(OGRLayer& layer, const std::function<void(OGRFeature&)>& body) {
    FeatureCursor cursor(*this, layer);
    while (OGRFeature* feature = cursor.Next()) body(*feature);
}

bool Session::Slow(std::chrono::steady_clock::duration took) {
    // A lock's wait ends at the lock time-out: four fifths of it is surely
    // a wait.
    return took >= std::min<std::chrono::steady_clock::duration>(kSlowFailure,
                                                                 std::chrono::milliseconds(PgLockTimeoutMs())) *
                       4 / 5;
}

void Session::ReadFailed(const std::string& message, std::chrono::steady_clock::duration took) {
    readFailed_ = true;
    if (Slow(took)) slowFailure_ = message;
    throw std::runtime_error(message);
}

std::optional<GeoPackageFeatures::Cursor> Session::ReadGeometries(const LayerEntry& layer, const Envelope& box,
                                                                  const std::vector<std::string>& columns,
                                                                  std::vector<bool> integer) {
    // Only this session's own layers have a place among its tables.
    const LayerEntry* first = layers_.data();
    if (!features_ || std::less<>()(&layer, first) || !std::less<>()(&layer, first + layers_.size()))
        return std::nullopt;
    const auto index = static_cast<std::size_t>(&layer - first);
    if (!features_->Reads(index)) return std::nullopt;
    return features_->Read(index, box, columns, std::move(integer));
}

void Session::GeometriesFailed(const LayerEntry& layer, const SqliteReadError& error) {
    readFailed_ = true;
    throw std::runtime_error("Cannot read the layer table \"" + layer.tableName + "\": " + error.what());
}

const automation::MapExtent* Session::CurrentExtent() {
    if (!mapExtent_) return nullptr;
    const bool holds = features_ ? features_->DataVersion() == extentVersion_
                                 : std::chrono::steady_clock::now() - extentAt_ < kPostgisExtentLife;
    return holds ? &*mapExtent_ : nullptr;
}

std::string Session::DataStamp() const {
    if (geoPackagePath_.empty()) return {};
    // The file and its write-ahead log, as any process sees them: a write
    // changes the time of one of them.
    std::string stamp = "gpkg";
    for (const std::string& file : {geoPackagePath_, geoPackagePath_ + "-wal"}) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            stamp += ":-";
            continue;
        }
        stamp += ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "." +
                 std::to_string(st.st_size);
    }
    return stamp;
}

Session::ExtentStamp Session::StampExtent() {
    return ExtentStamp{features_ ? features_->DataVersion() : 0, std::chrono::steady_clock::now()};
}

void Session::KeepExtent(const automation::MapExtent& extent, const ExtentStamp& stamp) {
    mapExtent_ = extent;
    extentAt_ = stamp.at;
    extentVersion_ = stamp.version;
}

std::optional<Envelope> Session::ChangedLayerExtent(const LayerEntry& layer, const ExtentStamp& stamp) {
    if (!features_ || !openedVersion_ || stamp.version == *openedVersion_) return std::nullopt;
    // What the writer kept, and what the R-tree holds (which its triggers
    // keep whoever writes), together.
    std::optional<Envelope> box = features_->ContentsExtent(layer.tableName);
    if (!std::less<>()(&layer, layers_.data()) && std::less<>()(&layer, layers_.data() + layers_.size()))
        if (const auto indexed = features_->IndexExtent(static_cast<std::size_t>(&layer - layers_.data()))) {
            if (!box) return indexed;
            box->minX = std::min(box->minX, indexed->minX), box->maxX = std::max(box->maxX, indexed->maxX);
            box->minY = std::min(box->minY, indexed->minY), box->maxY = std::max(box->maxY, indexed->maxY);
        }
    return box;
}

UnreadFields::UnreadFields(OGRLayer& layer, bool geometry, std::span<const int> keep) : layer_(layer) {
    OGRFeatureDefn& definition = *layer.GetLayerDefn();
    std::vector<std::string> names{"OGR_STYLE"};
    if (geometry) names.emplace_back("OGR_GEOMETRY");
    for (int i = 0; i < definition.GetFieldCount(); ++i)
        if (std::find(keep.begin(), keep.end(), i) == keep.end())
            names.emplace_back(definition.GetFieldDefn(i)->GetNameRef());
    std::vector<const char*> ignored;
    for (const auto& name : names) ignored.push_back(name.c_str());
    ignored.push_back(nullptr);
    layer_.SetIgnoredFields(ignored.data());
}

UnreadFields::~UnreadFields() {
    layer_.SetIgnoredFields(nullptr);
}

std::shared_ptr<const Reprojection> Session::ToCrs(const LayerEntry* layer, const std::string& crs) {
    if (layer == nullptr)
        for (const LayerEntry& entry : layers_)
            if (entry.ogr != nullptr) {
                layer = &entry;
                break;
            }
    if (layer == nullptr || layer->ogr == nullptr)
        throw std::runtime_error("The database has no vector layer to place \"" + crs + "\" by");
    const auto key = std::pair{layer->id, crs};
    if (const auto kept = toCrs_.find(key); kept != toCrs_.end()) return kept->second;
    const std::shared_ptr<const OGRSpatialReference> target = RequestCrs(crs);
    const OGRSpatialReference* own = layer->ogr->GetSpatialRef();
    if (own == nullptr)
        throw std::runtime_error("The map layer \"" + layer->id + "\" has no coordinate system, so it cannot be placed in " + crs);
    // Layers in the same system share one transformation, and so the grid
    // that a picture makes of it.
    std::shared_ptr<const Reprojection> made;
    bool found = false;
    for (const auto& [kept, transformation] : toCrs_) {
        const LayerEntry* other = kept.first.empty() ? nullptr : FindLayer(kept.first);
        if (kept.second != crs || other == nullptr || other->ogr == nullptr) continue;
        const OGRSpatialReference* otherSrs = other->ogr->GetSpatialRef();
        if (otherSrs != nullptr && otherSrs->IsSame(own)) {
            made = transformation;
            found = true;
            break;
        }
    }
    if (!found) made = Reprojection::Between(*own, *target);
    // A request names few systems; a run of codes is not kept without end.
    if (toCrs_.size() >= 4 * (layers_.size() + 1)) toCrs_.clear();
    toCrs_.emplace(key, made);
    return made;
}

GDALDataset& Session::Raster(const LayerEntry& layer) {
    if (auto it = rasters_.find(layer.id); it != rasters_.end()) return *it->second;
    const std::filesystem::path name(layer.tableName);
    // The name comes from the database: it may only name a file inside the folder.
    bool inside = !name.empty() && name.is_relative();
    for (const auto& part : name)
        if (part == "..") inside = false;
    if (!inside)
        throw std::runtime_error("Raster layer \"" + layer.id + "\": the file name \"" + layer.tableName +
                                 "\" must be relative to the rasters folder");
    if (rastersFolder_.empty())
        throw std::runtime_error("Raster layer \"" + layer.id + "\": no rasters folder is set (RastersLocation)");
    const std::string path = (std::filesystem::path(rastersFolder_) / name).string();
    QuietErrors quiet;
    std::unique_ptr<GDALDataset, DatasetCloser> raster(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!raster)
        throw std::runtime_error("Raster layer \"" + layer.id + "\": cannot open \"" + path +
                                 "\": " + QuietErrors::Last("not a raster"));
    return *rasters_.emplace(layer.id, std::move(raster)).first->second;
}

}  // namespace orvex::engine
