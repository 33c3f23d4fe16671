#include "engine/access/PgConnect.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/Settings.h"

namespace orvex::engine {
namespace {

// A server that went silent in the middle of a connection (frozen, or its
// network gone) is given up after a minute of unanswered keepalives, not
// the system's two hours: a read, or a connection being made, waits no
// longer.
constexpr const char* kKeepalivesIdle = "30";
constexpr const char* kKeepalivesInterval = "10";
constexpr const char* kKeepalivesCount = "3";

}  // namespace

PgConnPtr ConnectPostgres(const PgConnection& c) {
    // Every setting goes in as a separate keyword value: none can add options of its own.
    const std::string connectTimeout = std::to_string(PgConnectTimeout());
    const std::string options = PgSessionOptions();
    const char* keywords[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "password",
                              "client_encoding",
                              "connect_timeout",
                              "options",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "target_session_attrs",
                              nullptr};
    const char* values[] = {c.host.c_str(),
                            c.port.empty() ? nullptr : c.port.c_str(),
                            c.dbname.c_str(),
                            c.user.empty() ? nullptr : c.user.c_str(),
                            c.password.empty() ? nullptr : c.password.c_str(),
                            "UTF8",
                            connectTimeout.c_str(),
                            options.c_str(),
                            "1",
                            kKeepalivesIdle,
                            kKeepalivesInterval,
                            kKeepalivesCount,
                            c.targetSessionAttrs.empty() ? nullptr : c.targetSessionAttrs.c_str(),
                            nullptr};
    PgConnPtr conn(PQconnectdbParams(keywords, values, 0));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("Cannot connect to " + c.host + (c.port.empty() ? "" : ":" + c.port) + "/" + c.dbname +
                                 ": " + PQerrorMessage(conn.get()));
    return conn;
}

namespace {

// One "host", "host:port" or "[v6][:port]" into host and port.
void ParseOneServer(const std::string& server, std::string& host, std::string& port) {
    if (!server.empty() && server.front() == '[') {
        const std::size_t close = server.find(']');
        host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':')
            port = server.substr(close + 2);
        return;
    }
    const std::size_t colon = server.rfind(':');
    if (colon != std::string::npos && server.find(':') == colon) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    } else {
        host = server;
    }
}

}  // namespace

PgConnection ParsePgLocation(const std::string& hostPort, const std::string& dbname) {
    PgConnection c;
    c.dbname = dbname;
    // Several servers: libpq's lists, a host and a port (empty: the default) for each.
    std::vector<std::string> hosts, ports;
    for (std::size_t start = 0;;) {
        const std::size_t comma = hostPort.find(',', start);
        std::string host, port;
        ParseOneServer(hostPort.substr(start, comma == std::string::npos ? std::string::npos : comma - start), host,
                       port);
        hosts.push_back(std::move(host));
        ports.push_back(std::move(port));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        c.host += (i ? "," : "") + hosts[i];
        c.port += (i ? "," : "") + ports[i];
    }
    if (std::all_of(ports.begin(), ports.end(), [](const std::string& p) { return p.empty(); })) c.port.clear();
    // The server only reads: a replica serves it as well as the primary,
    // and spares the primary for those who write.
    if (hosts.size() > 1) c.targetSessionAttrs = "prefer-standby";
    return c;
}

std::string PgConnectionString(const PgConnection& c) {
    // libpq's quoting: a value in single quotes, with \\ and \' inside.
    auto quoted = [](const std::string& v) {
        std::string out = "'";
        for (char ch : v) {
            if (ch == '\'' || ch == '\\') out += '\\';
            out += ch;
        }
        return out + "'";
    };
    std::string s = "host=" + quoted(c.host) + " dbname=" + quoted(c.dbname);
    if (!c.port.empty()) s += " port=" + quoted(c.port);
    if (!c.user.empty()) s += " user=" + quoted(c.user);
    if (!c.password.empty()) s += " password=" + quoted(c.password);
    s += " connect_timeout=" + quoted(std::to_string(PgConnectTimeout()));
    s += " options=" + quoted(PgSessionOptions());
    s += " keepalives=" + quoted("1");
    s += " keepalives_idle=" + quoted(kKeepalivesIdle);
    s += " keepalives_interval=" + quoted(kKeepalivesInterval);
    s += " keepalives_count=" + quoted(kKeepalivesCount);
    if (!c.targetSessionAttrs.empty()) s += " target_session_attrs=" + quoted(c.targetSessionAttrs);
    return s;
}

int PgConnectTimeout() {
    return static_cast<int>(NumberSetting("ORVEX_PG_CONNECT_TIMEOUT"));
}

int PgStatementTimeout() {
    return static_cast<int>(NumberSetting("ORVEX_PG_STATEMENT_TIMEOUT"));
}

int PgLockTimeoutMs() {
    return static_cast<int>(NumberSetting("ORVEX_PG_LOCK_TIMEOUT_MS"));
}

int PgOpenWaitMs() {
    return static_cast<int>(NumberSetting("ORVEX_PG_OPEN_WAIT_MS"));
}

std::string PgSessionOptions() {
    return "-c statement_timeout=" + std::to_string(PgStatementTimeout() * 1000) +
           " -c lock_timeout=" + std::to_string(PgLockTimeoutMs());
}

}  // namespace orvex::engine
