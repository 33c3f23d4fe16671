// The configuration and the databases opened from it, and the context
// every command runs in. Worker thread only (Load also before the worker
// starts).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "core/Logs.h"
#include "core/Xml.h"

namespace orvex {

class TSearchCache;

// One open database.
struct TDbInfo {
    TDbInfo(XmlNode* config, automation::Ptr<automation::IControl> control);
    ~TDbInfo();

    XmlNode* Config;                           // its Database element in the loaded configuration
    automation::Ptr<automation::IControl> Db;  // its control object
    std::unique_ptr<TSearchCache> Objects;     // the search cache, built on first use
    // Why the last load of the search cache failed (empty: it did not), and
    // when: searches fail at once with it until the retry interval is over.
    std::string ObjectsFailure;
    std::chrono::steady_clock::time_point ObjectsFailedAt;
};

// The databases opened so far, in order of opening. Names are compared
// without regard to case; the key is the name as the first request gave it.
class TDbInfoList {
public:
    TDbInfo* Find(std::string_view name) const;
    // The open database of that configuration element, or null.
    TDbInfo* FindByConfig(const XmlNode* config) const;
    TDbInfo& Add(std::string name, std::unique_ptr<TDbInfo> info);
    void Clear() { items_.clear(); }
    std::size_t Count() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, std::unique_ptr<TDbInfo>>> items_;
};

// Creates a control object, writes the settings of a Database element to it
// in their order, with their defaults, and opens the database.
automation::Ptr<automation::IControl> OpenControl(const XmlNode& database);

// The loaded configuration and the databases opened from it.
class TDbRegistry {
public:
    static constexpr const char* kConfigFileName = "OrvexWebServer.Config";

    // Loads the configuration anew and forgets the databases opened from the
    // one before. Fails, keeping the old one, when the file cannot be loaded.
    void Load(const std::string& path);
    // The configuration's root element, or null when it has none.
    const XmlNode* Root() const { return root_; }
    // The root element; fails with "Не задан файл конфигурации сервера." when
    // there is none.
    XmlNode& RequireRoot() const;
    // The Database element of that name; fails naming it when there is none.
    XmlNode& FindDbConfig(const std::string& name) const;
    // The database of that name, opened on first use; fails with the reason.
    TDbInfo& GetDbInfo(const std::string& name);
    automation::IControl& GetDbObject(const std::string& name) { return *GetDbInfo(name).Db; }
    // Releases every open database.
    void Clear() { databases_.Clear(); }

private:
    TDbInfo& OpenDatabase(const std::string& name);

    XmlDocument doc_;
    XmlNode* root_ = nullptr;  // root element of doc_, null when it has none
    TDbInfoList databases_;
};

// The request's DbName attribute; fails with "Не задан атрибут DbName".
std::string GetDbNameAttr(const XmlNode& request);

// What a command may use: the registry, the log and the settings of the
// worker. Worker thread only.
struct TCommandContext {
    TDbRegistry& registry;
    TLog& log;
    // How long a failed load of a search cache is answered from memory
    // before the next search tries again.
    std::chrono::steady_clock::duration cacheRetry;
};

// A command: it appends its result to the response, or fails with a message.
using TCommandHandler = void (*)(TCommandContext& context, const XmlNode& request, XmlNode& response);

}  // namespace orvex
