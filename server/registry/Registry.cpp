// The configuration file and the registry of open databases.
#include "server/registry/Registry.h"

#include <cassert>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "server/search/Search.h"

namespace orvex {

automation::Ptr<automation::IControl> OpenControl(const XmlNode& e) {
    automation::Ptr<automation::IControl> control = automation::CreateControl(automation::kControlProgId);
    control->SetSpatialServer(e.Attr("SpatialServer", ""));
    control->SetSpatialDbId(e.Attr("SpatialDbId", ""));
    control->SetSpatialLogonName(e.Attr("SpatialLogonName", Ru<"Администратор">()));
    control->SetSpatialLogonPassword(e.Attr("SpatialLogonPassword", ""));
    // The control's own current value is the default here, so a Database element without the
    // attribute leaves that setting as the control had it; the logon settings and the rasters
    // location below work the same way.
    const std::string semDataLocation = e.Attr("SemDataLocation", control->SemDataLocation());
    // When neither the element nor the control names a location, the three logon settings below
    // are not written, even if the element gives them.
    if (!semDataLocation.empty()) {
        control->SetSemDataLocation(semDataLocation);
        control->SetSemDataLogonMode(e.IntAttr("SemDataLogonMode", control->SemDataLogonMode()));
        control->SetSemDataLogonName(e.Attr("SemDataLogonName", control->SemDataLogonName()));
        control->SetSemDataLogonPassword(e.Attr("SemDataLogonPassword", control->SemDataLogonPassword()));
    }
    control->SetRastersLocation(e.Attr("RastersLocation", control->RastersLocation()));
    control->SetDbActive(true);
    return control;
}

TDbInfo::TDbInfo(XmlNode* config, automation::Ptr<automation::IControl> control)
    : Config(config), Db(std::move(control)) {}

TDbInfo::~TDbInfo() = default;

TDbInfo* TDbInfoList::Find(std::string_view name) const {
    // A linear scan in order of opening, so of two open names that differ only in case the one
    // opened first is returned.
    for (const auto& [key, info] : items_)
        if (SameText(key, name)) return info.get();
    return nullptr;
}

TDbInfo* TDbInfoList::FindByConfig(const XmlNode* config) const {
    // Elements are compared by address, not by name, so DB1 and db1 configured as two Database
    // elements stay apart.
    for (const auto& [key, info] : items_)
        if (info->Config == config) return info.get();
    return nullptr;
}

TDbInfo& TDbInfoList::Add(std::string name, std::unique_ptr<TDbInfo> info) {
    assert(info != nullptr && info->Config != nullptr && info->Db != nullptr);
    items_.emplace_back(std::move(name), std::move(info));
    // The reference is to the object that the unique_ptr owns, so it stays valid when later
    // additions move the vector's pairs; it ends with Clear or Load.
    return *items_.back().second;
}

void TDbRegistry::Load(const std::string& path) {
    XmlDocument doc;
    // The file is read into a local document, so an exception here leaves doc_, root_ and
    // databases_ as they were.
    doc.LoadFile(path);
    // The move replaces the tree that root_ and the Config pointers of the open databases point
    // into, so root_ is taken anew and the databases are dropped before returning.
    doc_ = std::move(doc);
    root_ = doc_.DocumentElement();
    databases_.Clear();
}

XmlNode& TDbRegistry::RequireRoot() const {
    if (root_ == nullptr) throw Error(Ru<"Не задан файл конфигурации сервера.">());
    return *root_;
}

std::string GetDbNameAttr(const XmlNode& request) {
    // Only a missing attribute fails here; an empty DbName passes and is looked up like another
    // name.
    if (!request.HasAttr("DbName")) throw Error(Ru<"Не задан атрибут DbName">());
    return request.Attr("DbName");
}

XmlNode& TDbRegistry::FindDbConfig(const std::string& name) const {
    for (const auto& child : RequireRoot().Children()) {
        if (!child->IsElement() || child->Name() != "Database") continue;
        // The name must match exactly, and the first element bearing it wins. An element without a
        // Name is passed over, not treated as having an empty one.
        if (child->HasAttr("Name") && child->Attr("Name") == name) return *child;
    }
    throw Error(Format(Ru<"База данных \"%s\" не указана в файле конфигурации.">(), name));
}

TDbInfo& TDbRegistry::GetDbInfo(const std::string& name) {
    try {
        return OpenDatabase(name);
    } catch (const std::exception& e) {
        throw Error(std::string(Ru<"Ошибка получения доступа к БД Orvex: ">()) + e.what());
    }
}

TDbInfo& TDbRegistry::OpenDatabase(const std::string& name) {
    RequireRoot();
    // A name that the configuration holds exactly always reaches its own
    // database, even when another one that differs only in case is open.
    // Only a name the configuration lacks may find an open database of
    // another case (db1 finds DB1 once DB1 is open).
    XmlNode* exact = root_->ChildByAttr("Database", "Name", name);
    // A configured name that is not open yet skips Find and goes on to be opened.
    if (exact != nullptr) {
        if (TDbInfo* open = databases_.FindByConfig(exact)) return *open;
    } else if (TDbInfo* open = databases_.Find(name)) {
        return *open;
    }
    // A name that is neither configured nor open in another case throws here, before a control is
    // created.
    XmlNode& e = FindDbConfig(name);
    // A control object that fails to open dies here, so the next request for
    // the name starts afresh.
    automation::Ptr<automation::IControl> control = OpenControl(e);
    return databases_.Add(name, std::make_unique<TDbInfo>(&e, std::move(control)));
}

}  // namespace orvex
