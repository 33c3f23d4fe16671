// Search: by the words of a text filter, by object identifiers or by a point.
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/ArrayUtils.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/Limits.h"
#include "core/StrUtils.h"
#include "server/commands/Commands.h"
#include "server/metrics/Metrics.h"
#include "server/search/SemData.h"

namespace orvex {
namespace {

constexpr int kMaxObjects = 100;  // "Object" elements in one answer
// Names in a point search's Layers: far more than any configuration has
// layers, and counted before the split, so a long list costs no more than
// its length.
constexpr std::size_t kMaxPointLayers = 1000;

TWarningSink WarningsTo(TLog& log) {
    return [&log](const std::string& message) { log.Write(TLogLevel::llWarning, message); };
}

// One search on one database: where warnings go, and how long a failed
// load of its cache is answered from memory.
struct TSearchRun {
    TDbInfo& database;
    TLog& log;
    std::chrono::steady_clock::duration retry;
};

// The cache's figures for the metrics, published by this (the worker)
// thread whenever they change, so that a scrape never asks the worker.
// loadSeconds < 0: the cache grew, the last load's seconds stand.
void PublishCache(const TDbInfo& database, double loadSeconds) {
    metrics::PublishSearchCache(database.Config->Attr("Name", ""), database.Objects->Count(),
                                database.Objects->MemoryBytes(), loadSeconds);
}

void LoadSearchObjects(const TSearchRun& run) {
    TDbInfo& database = run.database;
    if (!database.ObjectsFailure.empty() && std::chrono::steady_clock::now() - database.ObjectsFailedAt < run.retry)
        throw Error(database.ObjectsFailure);
    database.ObjectsFailure.clear();
    const auto start = std::chrono::steady_clock::now();
    database.Objects = std::make_unique<TSearchCache>();
    const auto seconds = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const XmlNode* search = database.Config->FirstChild("Search");
    if (search == nullptr) return PublishCache(database, seconds());
    // A database whose data holds markup on purpose says so; others' values
    // are escaped in the display HTML.
    const bool verbatimHtml = database.Config->BoolAttr("DisplayHtmlVerbatim", false);
    try {
        Ptr<automation::IDatabase> active = database.Db->Orvex()->ActiveDb();
        for (const XmlNode* layer : search->ChildElements("Layer")) {
            const std::string searchText = layer->ChildText("SearchText", "");
            const std::string display = layer->ChildText("DisplayHtml", "");
            const std::string id = layer->Attr("Id");
            LoadLayerObjects(*database.Objects, *active, id, searchText, display, WarningsTo(run.log), verbatimHtml);
        }
        database.Objects->Compact();
        PublishCache(database, seconds());
    } catch (const std::exception& e) {
        // A partial cache would answer later searches without a word of the
        // layers it lacks: drop it, and answer from the failure until it is
        // time to try again.
        database.Objects.reset();
        database.ObjectsFailure = e.what();
        database.ObjectsFailedAt = std::chrono::steady_clock::now();
        throw;
    }
}

// The searched database's cache, loaded on first use.
TSearchCache& Cache(const TSearchRun& run) {
    if (!run.database.Objects) LoadSearchObjects(run);
    return *run.database.Objects;
}

std::uint32_t FindOrAddObject(TDbInfo& database, const std::string& id) {
    const std::int64_t found = database.Objects->Find(id);
    if (found >= 0) return static_cast<std::uint32_t>(found);
    Ptr<automation::IDatabase> active = database.Db->Orvex()->ActiveDb();
    const std::string layerId = active->MapObjects()->LayerIDFromObjectID(id);
    const std::string layerName = active->LayerFromID(layerId)->Name();
    return database.Objects->Add(id, {}, layerName);
}

void SearchByIds(const TSearchRun& run, const TStrArray& ids, std::vector<std::uint32_t>& result) {
    // An object found by identifier stays in the shared cache under the
    // identifier asked for. A number names an object in its one spelling
    // only: were "053" and "0053" taken as 53, every spelling would be one
    // more entry for good, in every later search. Other texts are the GIS's
    // to judge, as they stand.
    for (std::size_t i = 0; i < ids.Count(); ++i)
        if (IsIntegerSpelling(ids.Get(i)) && !IsCanonicalInteger(ids.Get(i)))
            throw Error(Format(Ru<"Поиск по идентификаторам: \"%s\" не идентификатор объекта "
                                  "(число пишется без ведущих нулей и без знака +)">(),
                               ids.Get(i)));
    Cache(run);
    const std::size_t before = run.database.Objects->Count();
    for (std::size_t i = 0; i < ids.Count(); ++i) result.push_back(FindOrAddObject(run.database, ids.Get(i)));
    if (run.database.Objects->Count() != before) PublishCache(run.database, -1);
}

bool LayerHasDisplayHtml(const TDbInfo& database, const std::string& layerId) {
    const XmlNode* search = database.Config->FirstChild("Search");
    if (search == nullptr) return false;
    for (const XmlNode* layer : search->ChildElements("Layer"))
        if (layer->Attr("Id", "") == layerId) return layer->FirstChild("DisplayHtml") != nullptr;
    return false;
}

// The map layers that the configuration's layers draw and that have display
// HTML, each once, in drawing order; with `only`, of the configuration's
// layers it names alone (any letter case). Fails on a name in `only` that
// names no configuration layer.
std::vector<std::string> CollectPointLayers(const TDbInfo& database, const std::vector<std::string>* only) {
    std::vector<const XmlNode*> shown;
    for (const XmlNode* layer : database.Config->ChildElements("Layer"))
        if (only == nullptr || std::any_of(only->begin(), only->end(), [&](const std::string& name) {
                return SameText(name, layer->Attr("Id", ""));
            }))
            shown.push_back(layer);
    if (only != nullptr)
        for (const std::string& name : *only)
            if (std::none_of(shown.begin(), shown.end(),
                             [&](const XmlNode* layer) { return SameText(name, layer->Attr("Id", "")); }))
                throw Error(Format(Ru<"Поиск по точке: в конфигурации нет слоя \"%s\"">(), name));
    std::vector<std::string> layers;
    for (const XmlNode* layer : shown)
        for (const XmlNode* paint : layer->ChildElements("Paint"))
            for (const XmlNode* drawn : paint->ChildElements("layer")) {
                const std::string oid = drawn->Attr("oid", "");
                if (oid.empty()) continue;
                const bool listed = std::any_of(layers.begin(), layers.end(),
                                                [&oid](const std::string& l) { return SameText(l, oid); });
                if (!listed && LayerHasDisplayHtml(database, oid)) layers.push_back(oid);
            }
    return layers;
}

void SearchByPoint(const TSearchRun& run, std::vector<std::uint32_t>& result, double x, double y, double zoomScale,
                   const std::vector<std::string>* only) {
    TDbInfo& database = run.database;
    // The search area is a segment one millimetre of the picture long; a zero
    // scale would make it infinite.
    if (zoomScale == 0) throw Error(Ru<"Поиск по точке: масштаб ZoomScale не может быть равен нулю">());
    const double h = 0.001 / zoomScale / 2;
    if (!std::isfinite(x - h) || !std::isfinite(x + h))
        throw Error(Ru<"Поиск по точке: масштаб ZoomScale слишком мал">());
    Cache(run);
    const std::vector<std::string> layers = CollectPointLayers(database, only);
    Ptr<automation::IShape> contour = database.Db->CreateShape();
    Ptr<automation::IContour> part = contour->Insert(-1);
    part->InsertVertex(-1, x - h, y, 1);
    part->InsertVertex(-1, x + h, y, 1);
    part->SetClosed(true);
    auto cursor = database.Db->Orvex()->ActiveDb()->MapObjects()->QueryByContour(layers, *contour, 1, 1);
    const std::size_t before = database.Objects->Count();
    while (!cursor->Eof()) {
        result.push_back(FindOrAddObject(database, cursor->ObjectID()));
        cursor->MoveNext();
    }
    if (database.Objects->Count() != before) PublishCache(database, -1);
}

}  // namespace

std::size_t LoadSearchCache(TCommandContext& context, const std::string& dbName) {
    TDbInfo& database = context.registry.GetDbInfo(dbName);
    try {
        return Cache(TSearchRun{database, context.log, context.cacheRetry}).Count();
    } catch (...) {
        database.ObjectsFailure.clear();
        throw;
    }
}

void Search(TCommandContext& context, const XmlNode& request, XmlNode& response) {
    TDbInfo& database = context.registry.GetDbInfo(GetDbNameAttr(request));
    const TSearchRun run{database, context.log, context.cacheRetry};
    std::vector<std::uint32_t> listed;     // results of the identifier and point modes
    std::optional<TRankedResults> ranked;  // results of the text mode
    const std::string filter = request.Attr("Filter", "");
    // Crs: the coordinate system of the point and of the objects' X and Y;
    // without it, the database's own.
    const std::string crs = request.Attr("Crs", "");
    if (!filter.empty()) {
        ranked.emplace(Cache(run).SearchText(TWordsFilter(filter)));
    } else if (const std::string idList = request.Attr("ObjectIDs", ""); !idList.empty()) {
        // Counted before the split, so a list of millions costs no more than its length.
        const std::size_t count = static_cast<std::size_t>(std::count(idList.begin(), idList.end(), ',')) + 1;
        if (count > Limits().objectIds)
            throw Error(Format(Ru<"Поиск по идентификаторам: больше %d объектов в ObjectIDs">(), Limits().objectIds));
        TStrArray ids;
        ids.Split(idList, ",");
        SearchByIds(run, ids, listed);
    } else {
        double x = request.NumAttr("X");
        double y = request.NumAttr("Y");
        double zoomScale = request.NumAttr("ZoomScale");
        // NAN and INF read as numbers, but name no point of any map.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(zoomScale))
            throw Error(Ru<"Поиск по точке: X, Y и ZoomScale должны быть конечными числами">());
        // A point in another coordinate system than the database's is moved
        // into it, and the zoom with it, so that the search area spans on the
        // ground what it spans in that system.
        if (!crs.empty()) {
            const auto moved = database.Db->Orvex()->ActiveDb()->PointToDatabase(crs, x, y);
            x = moved.x, y = moved.y, zoomScale /= moved.scale;
        }
        // Layers: the configuration's layers (their Ids, comma-separated) to
        // look through; without it, or empty, all of them.
        const std::string layerList = request.Attr("Layers", "");
        if (static_cast<std::size_t>(std::count(layerList.begin(), layerList.end(), ',')) >= kMaxPointLayers)
            throw Error(Format(Ru<"Поиск по точке: больше %d слоёв в Layers">(), static_cast<int>(kMaxPointLayers)));
        std::vector<std::string> only;
        for (std::size_t start = 0, end = 0; !layerList.empty() && end != std::string::npos; start = end + 1) {
            end = layerList.find(',', start);
            only.push_back(layerList.substr(start, end == std::string::npos ? end : end - start));
        }
        SearchByPoint(run, listed, x, y, zoomScale, layerList.empty() ? nullptr : &only);
    }
    const std::size_t total = ranked ? ranked->Count() : listed.size();
    response.SetAttr("TotalFound", static_cast<std::int64_t>(total));

    Ptr<automation::IMapObjects> objects = database.Db->Orvex()->ActiveDb()->MapObjects();
    const std::shared_ptr<void> sharedReads = objects->ShareReads();
    int written = 0;
    for (std::size_t i = 0; i < total && written < kMaxObjects; ++i) {
        const std::uint32_t entry = ranked ? ranked->At(i).Entry : listed[i];
        const std::string id(database.Objects->Id(entry));
        if (!objects->IsObjectExists(id)) continue;
        ++written;
        XmlNode& object = response.AppendElement("Object");
        object.SetAttr("Id", id);
        Ptr<automation::IMapObject> mapObject = objects->GetObject(id);
        double x = (mapObject->X1() + mapObject->X2()) / 2, y = (mapObject->Y1() + mapObject->Y2()) / 2;
        if (!crs.empty()) {
            const auto moved = database.Db->Orvex()->ActiveDb()->PointFromDatabase(crs, x, y);
            x = moved.x, y = moved.y;
        }
        object.SetAttr("X", x);
        object.SetAttr("Y", y);
        object.SetText(database.Objects->Html(entry));
    }
}

}  // namespace orvex
