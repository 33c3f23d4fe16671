// The control object, its application and its database: the entry to an
// open GIS database.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/Limits.h"
#include "engine/control/Connector.h"
#include "engine/control/Engine.h"
#include "engine/data/Boundary.h"
#include "engine/data/Catalogue.h"
#include "engine/data/Extent.h"
#include "engine/data/Geometry.h"
#include "engine/data/MapObjects.h"
#include "engine/data/Reprojection.h"
#include "engine/data/Session.h"
#include "engine/draw/Paint.h"
#include "engine/draw/Picture.h"
#include "engine/draw/Style.h"
#include "engine/draw/TextMeasure.h"

namespace orvex::engine {
namespace {

using automation::Ptr;
using SessionPtr = std::shared_ptr<Session>;

class Database : public automation::IDatabase {
public:
    explicit Database(SessionPtr session) : session_(std::move(session)) {}
    Ptr<automation::IMapObjects> MapObjects() override { return NewMapObjects(session_); }
    Ptr<automation::ILayer> LayerFromID(const std::string& id) override {
        return AtBoundary([&] {
            const LayerEntry* layer = session_->FindLayer(In(id));
            if (layer == nullptr) Fail("No layer \"" + In(id) + "\"");
            return NewLayer(session_, *layer);
        });
    }
    std::string GlobalIDToLocalID(const std::string& globalId, int number) override {
        return AtBoundary([&] {
            const std::string wanted = In(globalId);
            for (const auto& layer : session_->Layers())
                if (layer.globalNumber == number && layer.globalId.size() == wanted.size() &&
                    std::equal(wanted.begin(), wanted.end(), layer.globalId.begin(),
                               [](char a, char b) { return UpperLatin(a) == UpperLatin(b); }))
                    return Out(layer.id);
            Fail("No layer with the global identifier " + wanted + " and number " + std::to_string(number));
        });
    }
    Ptr<automation::IRefBook> RefBookFromID(const std::string& id) override {
        return AtBoundary([&] {
            const std::string* table = session_->RefBookTable(In(id));
            if (table == nullptr) Fail("No reference book \"" + In(id) + "\"");
            return NewRefBook(session_, *table);
        });
    }
    void PaintXml(automation::ISurface& surface, const std::string& paintText) override {
        AtBoundary([&] { engine::PaintXml(*session_, Ours(surface), paintText); });
    }
    void PaintOutline(automation::ISurface& surface, const std::string& id,
                      std::span<const automation::OutlinePen> pens) override {
        AtBoundary([&] { Ours(surface); });
        // The lookups are automation calls that convert their own failures.
        const Ptr<automation::IMapObjects> objects = MapObjects();
        if (!objects->IsObjectExists(id)) return;
        const Ptr<automation::IMapObject> object = objects->GetObject(id);
        const auto shapes = object->Shapes();
        AtBoundary([&] {
            std::vector<Ptr<Part>> parts;
            for (int i = 0; i < shapes->Count(); ++i) {
                const auto* shape = dynamic_cast<const Shape*>(shapes->Item(i).get());
                if (shape == nullptr) Fail("A map object's shape was not made by this map engine");
                parts.insert(parts.end(), shape->Parts().begin(), shape->Parts().end());
            }
            Surface& ours = Ours(surface);
            const std::string& crs = ours.view.Crs();
            const std::shared_ptr<const Reprojection> move = crs.empty() ? nullptr : session_->ToCrs(nullptr, crs);
            engine::PaintOutline(ours, parts, pens, move.get());
        });
    }
    automation::MapExtent GetMapExtent() override {
        return AtBoundary([&] { return ReadMapExtent(*session_); });
    }
    MovedPoint PointToDatabase(const std::string& crs, double x, double y) override {
        return AtBoundary([&] { return Moved(In(crs), x, y, true); });
    }
    MovedPoint PointFromDatabase(const std::string& crs, double x, double y) override {
        return AtBoundary([&] { return Moved(In(crs), x, y, false); });
    }

private:
    // x northing, y easting, as the map axes go; toDatabase: from crs.
    MovedPoint Moved(const std::string& crs, double x, double y, bool toDatabase) {
        const std::shared_ptr<const Reprojection> move = session_->ToCrs(nullptr, crs);
        if (!move) return {x, y, 1};
        double easting = y, northing = x;
        // The database's units that one of crs's spans, at the crs point.
        const double databasePerCrs =
            toDatabase ? 1 / move->TargetUnitsPerSourceUnit(easting, northing) : 0;
        const bool moved = toDatabase ? move->Backward(1, &easting, &northing) : move->Forward(1, &easting, &northing);
        if (!moved) Fail("The point " + std::to_string(x) + ", " + std::to_string(y) + " has no place in " +
                         (toDatabase ? std::string("the database's coordinate system") : crs));
        if (toDatabase) return {northing, easting, databasePerCrs};
        return {northing, easting, move->TargetUnitsPerSourceUnit(easting, northing)};
    }

    static Surface& Ours(automation::ISurface& surface) {
        auto* ours = dynamic_cast<Surface*>(&surface);
        if (ours == nullptr) Fail("The surface was not made by this map engine");
        return *ours;
    }

    SessionPtr session_;
};

class Application : public automation::IApplication {
public:
    explicit Application(SessionPtr session) : session_(std::move(session)) {}
    Ptr<automation::IDatabase> ActiveDb() override { return std::make_shared<Database>(session_); }

private:
    SessionPtr session_;
};

// Memory for a thread's first picture: written to once, so that its pages
// are in place, and held until the thread makes its first picture, so that
// nothing else takes it first (a search cache loaded in between). Freed
// then, it lies in the heap where the picture's own blocks are carved from.
// The blocks come from this thread's heap; their pages are written to by a
// thread of their own (a page is in place for the whole process, whoever
// touched it), so that opening the database does not wait for them. A first
// picture that comes before all are written stops the writing, and takes
// the rest of the pages itself, as it would have without a warm-up.
class WarmReserve {
public:
    WarmReserve() = default;
    WarmReserve(const WarmReserve&) = delete;
    WarmReserve& operator=(const WarmReserve&) = delete;
    ~WarmReserve() { Release(); }

    void Take(std::size_t bytes) {
        // In blocks that the heap hands out itself (KeepFreedMemory), not
        // mappings of their own that would go back to the kernel when freed.
        constexpr std::size_t kBlock = 1u << 20;
        blocks_.reserve(bytes / kBlock);
        for (std::size_t i = 0; i < bytes / kBlock; ++i) {
            void* block = std::malloc(kBlock);
            if (block == nullptr) break;
            blocks_.push_back(block);
        }
        if (blocks_.empty()) return;
        writer_ = std::jthread([blocks = blocks_](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "orvex-warm");  // as top and ps show it
            // A write to each page: the kernel's own prefaulting (madvise)
            // fills in its page tables but, under a hypervisor that shadows
            // them, the first access from the program traps all the same.
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            for (void* block : blocks) {
                if (stop.stop_requested()) return;
                for (std::size_t at = 0; at < kBlock; at += page) static_cast<volatile char*>(block)[at] = 0;
            }
        });
    }
    // Last taken, first freed: the blocks join up again as they go.
    void Release() {
        if (writer_.joinable()) {
            writer_.request_stop();
            writer_.join();
        }
        for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) std::free(*block);
        blocks_.clear();
        blocks_.shrink_to_fit();
    }

private:
    std::vector<void*> blocks_;
    std::jthread writer_;  // writes to the blocks' pages, until stopped
};

WarmReserve& ThreadReserve() {
    thread_local WarmReserve reserve;
    return reserve;
}

// Readies the thread that opens a database, the one that draws its
// pictures, for its first picture, which took twice as long as the next:
// - the memory that a large picture needs (the world's coasts and 135,000
//   cities at 1024x768 take some 40 MB, most of it the rasteriser's edges)
//   is set aside, so that the picture takes no page faults. The heap keeps
//   such memory after a large picture anyway: the warm-up takes it earlier,
//   not more of it;
// - the labels' default font is measured, which reads the font
//   configuration and loads the faces (7 ms of a town's first picture).
void WarmUp() {
    thread_local bool warm = false;
    if (warm) return;
    warm = true;
    const LabelTool label;
    MeasureText("0", label.font, false, 12);
    MeasureText("0", label.font, true, 12);
    // At most 56 MB: a heap of a thread other than the main one holds at
    // most 64 MB, what the thread holds already included.
    ThreadReserve().Take(std::min(Limits().warmHeapMb, TLimits::kMaxWarmHeapMb) << 20);
}

class Control : public automation::IControl {
public:
    void SetSpatialServer(const std::string& v) override { settings_.spatialServer = In(v); }
    void SetSpatialDbId(const std::string& v) override { settings_.spatialDbId = In(v); }
    void SetSpatialLogonName(const std::string& v) override { settings_.spatialLogonName = In(v); }
    void SetSpatialLogonPassword(const std::string& v) override { settings_.spatialLogonPassword = In(v); }
    std::string SemDataLocation() override { return Out(settings_.semDataLocation); }
    void SetSemDataLocation(const std::string& v) override { settings_.semDataLocation = In(v); }
    int SemDataLogonMode() override { return settings_.semDataLogonMode; }
    void SetSemDataLogonMode(int v) override { settings_.semDataLogonMode = v; }
    std::string SemDataLogonName() override { return Out(settings_.semDataLogonName); }
    void SetSemDataLogonName(const std::string& v) override { settings_.semDataLogonName = In(v); }
    std::string SemDataLogonPassword() override { return Out(settings_.semDataLogonPassword); }
    void SetSemDataLogonPassword(const std::string& v) override { settings_.semDataLogonPassword = In(v); }
    std::string RastersLocation() override { return Out(settings_.rastersLocation); }
    void SetRastersLocation(const std::string& v) override { settings_.rastersLocation = In(v); }
    void SetDbActive(bool active) override {
        AtBoundary([&] {
            if (!active)
                session_.reset();
            else if (!session_) {
                session_ = Open(false);
                slowNoted_ = nullptr;
                WarmUp();
            }
        });
    }
    Ptr<automation::IApplication> Orvex() override {
        return AtBoundary([&] {
            if (!session_) Fail("The database is not open (DbActive is false)");
            // A database server that went away (restarted, or stopped
            // answering) is connected to again by the next request; should
            // that fail, the request fails and the one after tries again.
            if (!session_->Healthy()) {
                // A read that waited long for the database and failed is not
                // waited for again until the back-off has passed.
                if (Postgis() && !session_->SlowFailure().empty() && slowNoted_ != session_.get()) {
                    NoteSlowFailure(settings_, session_->SlowFailure());
                    slowNoted_ = session_.get();
                }
                // Only the first attempt after the loss may be tried twice.
                const bool afterLoss = !reopenFailed_;
                reopenFailed_ = true;
                session_ = Open(afterLoss);
                slowNoted_ = nullptr;
                reopenFailed_ = false;
            }
            return Ptr<automation::IApplication>(std::make_shared<Application>(session_));
        });
    }
    Ptr<automation::IPicture> CreatePicture() override {
        ThreadReserve().Release();  // for this picture to draw in
        return NewPicture();
    }
    Ptr<automation::IShape> CreateShape() override { return std::make_shared<Shape>(); }

private:
    bool Postgis() const { return !settings_.spatialServer.empty(); }
    // A GeoPackage is opened here and now; a PostGIS database through the
    // connector, which waits a short while only for a server to answer.
    SessionPtr Open(bool afterLoss) const {
        return Postgis() ? OpenPostgisSession(settings_, afterLoss) : std::make_shared<Session>(settings_, afterLoss);
    }

    ConnectionSettings settings_;
    SessionPtr session_;
    bool reopenFailed_ = false;  // the last attempt to replace an unhealthy session failed
    const Session* slowNoted_ = nullptr;  // the session whose slow failure the connector was told of
};

// A picture takes and gives back tens of megabytes (pixels, paths, the
// rasteriser's edges, the file). By default the C library hands blocks of
// more than some hundred kilobytes back to the kernel when freed, and the
// next picture faults every page of them in again, a fifth of its time.
// Blocks up to 32 MB come from the heap instead, and what is freed at its
// top stays for the next picture until it comes to 64 MB; then all of it
// but a little goes back (after a picture larger than that, the next one
// takes its pages anew).
void KeepFreedMemory() {
    static const bool once = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)once;
}

}  // namespace

automation::IControl* NewControl() {
    KeepFreedMemory();
    return new Control();
}

}  // namespace orvex::engine
