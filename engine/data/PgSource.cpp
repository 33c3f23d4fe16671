#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/access/PgConnect.h"
#include "engine/data/SqlSource.h"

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
        Run("SET default_transaction_read_only = on", {});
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
    // A query asked again is planned once, on its first time: the engine
    // asks few, and the same ones for every request.
    std::unique_ptr<SqlRows> Query(const std::string& sql, const std::vector<std::string>& params) override {
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            if (prepared_.size() >= kMostPrepared) {
                Send(sql, params);
                return std::make_unique<PgRows>(conn_, broken_);
            }
            const std::string name = "orvex_" + std::to_string(prepared_.size());
            if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr))
                throw std::runtime_error(std::string("Cannot query the database: ") + PQerrorMessage(conn_));
            {
                PgRows done(conn_, broken_);
                while (done.Next()) {
                }
            }
            it = prepared_.emplace(sql, name).first;
        }
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        if (!PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0) ||
            !PQsetSingleRowMode(conn_))
            throw std::runtime_error(std::string("Cannot query the database: ") + PQerrorMessage(conn_));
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
    void Run(const std::string& sql, const std::vector<std::string>& params) {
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

    static constexpr std::size_t kMostPrepared = 32;
    std::map<std::string, std::string> prepared_;  // statement names by their SQL
    PgConnPtr connection_;  // closed on every path, a failing constructor's too
    PGconn* conn_;
    bool broken_ = false;  // the server stopped answering: the connection is not used again
};

}  // namespace

std::unique_ptr<SqlSource> OpenPostgres(const PgConnection& connection) {
    return std::make_unique<PgSource>(connection);
}

}  // namespace orvex::engine
