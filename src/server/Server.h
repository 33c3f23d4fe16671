// The request worker: one per host.
//
// Connection threads call ProcessRequest. It admits one request at a time
// (the request lock), parses it, hands it to the worker thread, waits, and
// serialises the response. The worker thread runs every command and is the
// only thread that touches the automation interface; the command handlers
// and the database operations below are for that thread only.
//
// A failed request is written to the log as "<message> (request: <text>)."
// (at most Limits().logFailuresPerS a second, the rest counted) and answered
// with an empty reply.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Events.h"
#include "Logs.h"
#include "OrvexAutomation.h"
#include "RequestWorker.h"
#include "Xml.h"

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

class TServer final : public IRequestWorker {
public:
    // Creates the log, loads the configuration and starts the worker thread.
    // Fails (and starts nothing) when the configuration cannot be loaded.
    TServer(const std::string& configPath, const std::string& logPath);
    // The configuration "OrvexWebServer.Config" and the log "<executable>.log",
    // both beside the running executable.
    TServer();
    // Stops the worker thread and releases the databases.
    ~TServer();
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // For connection threads: the reply to a non-empty request text, empty
    // when the request failed. Never fails for a bad request.
    std::string ProcessRequest(const std::string& request) override;

    // Command handlers, worker thread only. Each appends its result to
    // response and fails with a message.
    void GetDbNames(XmlNode& response);
    void GetDbConfiguration(const XmlNode& request, XmlNode& response);
    void Search(const XmlNode& request, XmlNode& response);
    void MakeImage(const XmlNode& request, XmlNode& response);
    void QueryObjectIdsBySemData(const XmlNode& request, XmlNode& response);

    // Configuration and database registry, worker thread only (LoadConfig
    // also before the thread starts).
    void LoadConfig(const std::string& path);
    static std::string GetDbNameAttr(const XmlNode& request);
    XmlNode& FindDbConfig(const std::string& name) const;
    TDbInfo& GetDbInfo(const std::string& name);
    automation::IControl& GetDbObject(const std::string& name) { return *GetDbInfo(name).Db; }

    TLog& Log() { return *log_; }
    // The next log record opens the log file anew (after rotation). Any thread.
    void ReopenLog() { log_->Reopen(); }

    static constexpr const char* kConfigFileName = "OrvexWebServer.Config";

    // How long a failed load of a database's search cache is answered from
    // memory before the next search tries again: a configuration fault is
    // not paid for (reloading every layer before the bad one, warning again)
    // on every request, while a database that was away is tried again. A new
    // worker (the configuration loaded again) starts afresh. Any thread
    // before the first request.
    void SetCacheRetryInterval(std::chrono::steady_clock::duration interval) { cacheRetry_ = interval; }

private:
    void Execute();
    void Dispatch(const XmlNode& request, XmlNode& response);
    TDbInfo& OpenDatabase(const std::string& name);

    TRef<TFileLog> log_;
    TFailureLog failures_;  // failed requests' records into log_, at most Limits().logFailuresPerS a second
    XmlDocument configDoc_;
    XmlNode* configRoot_ = nullptr;  // root element of configDoc_, null when it has none
    TDbInfoList databases_;
    std::mutex lock_;  // admits one request at a time
    std::shared_ptr<TEventHub> hub_ = std::make_shared<TEventHub>();
    TManualResetEvent requestReady_{hub_};  // a request waits for the worker thread
    TManualResetEvent done_{hub_};          // the worker thread has finished it
    TManualResetEvent stop_{hub_};          // the worker thread is to end
    // The hand-over: written by one side only while the other waits.
    XmlNode* requestRoot_ = nullptr;
    XmlNode* responseRoot_ = nullptr;
    std::string errorText_;
    std::chrono::steady_clock::duration cacheRetry_ = std::chrono::seconds(60);
    std::thread thread_;
};

}  // namespace orvex
