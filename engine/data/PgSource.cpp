#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "PgConnect.h"
#include "SqlSource.h"

namespace orvex::engine {
namespace {

// PostgreSQL type oids of the reals, whose display form the engine writes itself.
constexpr Oid kFloat4 = 700, kFloat8 = 701;

class PgRows : public SqlRows {
public:
    // Streams the rows of a query sent on conn, one row at a time.
    // broken is set when the server does not answer in time.
    PgRows(PGconn* conn, bool& broken) : conn_(conn), broken_(broken) {}
    ~PgRows() override {
        if (!broken_) Drain();
    }
    bool Next() override {
        if (broken_) throw std::runtime_error("Cannot read the table: the connection to PostgreSQL was lost");
        Await();
        row_.reset(PQgetResult(conn_));
        if (!row_) return false;
        const ExecStatusType status = PQresultStatus(row_.get());
        if (status == PGRES_SINGLE_TUPLE) return true;
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {  // the end of the rows
            row_.reset();
            Drain();
            return false;
        }
        const std::string message = PQresultErrorMessage(row_.get());
        throw std::runtime_error("Cannot read the table: " + message);
    }
    std::size_t ColumnCount() const override { return row_ ? static_cast<std::size_t>(PQnfields(row_.get())) : 0; }
    SqlValue Value(std::size_t column) const override {
        const int c = static_cast<int>(column);
        SqlValue value;
        if (PQgetisnull(row_.get(), 0, c)) return value;
        value.text = std::string(PQgetvalue(row_.get(), 0, c), static_cast<std::size_t>(PQgetlength(row_.get(), 0, c)));
        const Oid type = PQftype(row_.get(), c);
        if (type == kFloat4 || type == kFloat8) {
            value.real = true;
            std::from_chars(value.text->data(), value.text->data() + value.text->size(), value.number);
        }
        return value;
    }

private:
    // Waits until a result can be taken without blocking, at most a little
    // longer than the server's own statement time-out: a server that stopped
    // answering must not hold the worker, and with it every client, forever.
    void Await() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(PgStatementTimeout() + kGraceSeconds);
        while (PQisBusy(conn_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{PQsocket(conn_), POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                broken_ = true;
                throw std::runtime_error("PostgreSQL did not answer within " +
                                         std::to_string(PgStatementTimeout() + kGraceSeconds) + " s");
            }
            if (!PQconsumeInput(conn_)) {
                broken_ = true;
                throw std::runtime_error(std::string("Cannot read the table: ") + PQerrorMessage(conn_));
            }
        }
    }
    // Reads what is left so the connection can take the next query.
    void Drain() {
        while (!broken_ && PQisBusy(conn_)) {
            try {
                Await();
            } catch (const std::exception&) {
                return;
            }
        }
        while (PgResultPtr rest{PQgetResult(conn_)}) {
        }
    }
    static constexpr int kGraceSeconds = 5;
    PGconn* conn_;
    bool& broken_;
    PgResultPtr row_;
};

class PgSource : public SqlSource {
public:
    explicit PgSource(const PgConnection& c) : connection_(ConnectPostgres(c)), conn_(connection_.get()) {
        // Read-only: the server never writes GIS data.
        Query("SET default_transaction_read_only = on", {});
    }

    bool HasTable(const std::string& table) override {
        return !Rows(
                    "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1",
                    {table})
                    .empty();
    }
    std::vector<std::string> Columns(const std::string& table) override {
        auto names = Rows(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = $1 ORDER BY ordinal_position",
            {table});
        if (names.empty()) throw std::runtime_error("No table \"" + table + "\"");
        return names;
    }
    std::unique_ptr<SqlRows> Select(const std::string& table, const std::vector<std::string>& columns,
                                    const std::string& whereColumn,
                                    const std::optional<std::string>& whereValue) override {
        // Text and number columns alike compare as text with the value given.
        if (whereValue)
            Send(SelectSql(table, columns, QuoteIdentifier(whereColumn) + "::text = $1"), {*whereValue});
        else
            Send(SelectSql(table, columns, ""), {});
        return std::make_unique<PgRows>(conn_, broken_);
    }
    // A server that stopped or restarted ends its idle connections with a
    // last message and a close: whatever waits on the socket is read
    // (without blocking), so a connection the server ended counts as gone
    // before a request tries it.
    bool Healthy() const override {
        if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
        pollfd fd{PQsocket(conn_), POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0 && (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK)) return false;
        return true;
    }

private:
    void Send(const std::string& sql, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0) ||
            !PQsetSingleRowMode(conn_))
            throw std::runtime_error(std::string("Cannot query the database: ") + PQerrorMessage(conn_));
    }
    void Query(const std::string& sql, const std::vector<std::string>& params) {
        Send(sql, params);
        PgRows rows(conn_, broken_);
        while (rows.Next()) {
        }
    }
    std::vector<std::string> Rows(const std::string& sql, const std::vector<std::string>& params) {
        Send(sql, params);
        PgRows rows(conn_, broken_);
        std::vector<std::string> out;
        while (rows.Next()) out.push_back(rows.Value(0).text.value_or(""));
        return out;
    }

    PgConnPtr connection_;  // closed on every path, a failing constructor's too
    PGconn* conn_;
    bool broken_ = false;  // the server stopped answering: the connection is not used again
};

}  // namespace

PgConnPtr ConnectPostgres(const PgConnection& c) {
    // Every setting goes in as a separate keyword value: none can add options of its own.
    const std::string connectTimeout = std::to_string(PgConnectTimeout());
    const std::string options = "-c statement_timeout=" + std::to_string(PgStatementTimeout() * 1000);
    const char* keywords[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "password",
                              "client_encoding",
                              "connect_timeout",
                              "options",
                              "keepalives",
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
                            c.targetSessionAttrs.empty() ? nullptr : c.targetSessionAttrs.c_str(),
                            nullptr};
    PgConnPtr conn(PQconnectdbParams(keywords, values, 0));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("Cannot connect to " + c.host + (c.port.empty() ? "" : ":" + c.port) + "/" + c.dbname +
                                 ": " + PQerrorMessage(conn.get()));
    return conn;
}

std::unique_ptr<SqlSource> OpenPostgres(const PgConnection& connection) {
    return std::make_unique<PgSource>(connection);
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
    s += " options=" + quoted("-c statement_timeout=" + std::to_string(PgStatementTimeout() * 1000));
    s += " keepalives=" + quoted("1");
    if (!c.targetSessionAttrs.empty()) s += " target_session_attrs=" + quoted(c.targetSessionAttrs);
    return s;
}

namespace {

int SecondsSetting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    int value = 0;
    const std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && value > 0 ? value : fallback;
}

}  // namespace

int PgConnectTimeout() {
    return SecondsSetting("ORVEX_PG_CONNECT_TIMEOUT", 10);
}

int PgStatementTimeout() {
    return SecondsSetting("ORVEX_PG_STATEMENT_TIMEOUT", 30);
}

}  // namespace orvex::engine
