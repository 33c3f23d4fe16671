// Where a PostgreSQL database is, and a libpq connection to it made from
// separate keyword values.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace orvex::engine {

// Where a PostgreSQL database is and who logs on. host and port may be
// libpq's comma lists of several servers (a primary and its replicas);
// targetSessionAttrs then says which of them a connection takes.
struct PgConnection {
    std::string host, port, dbname, user, password, targetSessionAttrs;
};
// "host", "host:port" or "[v6]:port", and a database name; or several of
// those joined by commas: the servers of one database, a primary and its
// streaming replicas. A read-only client prefers a replica then
// ("prefer-standby") and takes the primary while no replica answers.
PgConnection ParsePgLocation(const std::string& hostPort, const std::string& dbname);
// A libpq connection string with every value quoted, so no setting can add
// options of its own; with the time-outs below.
std::string PgConnectionString(const PgConnection& connection);

// Seconds a PostgreSQL connection may take to be made (ORVEX_PG_CONNECT_TIMEOUT,
// default 10) and a statement to run (ORVEX_PG_STATEMENT_TIMEOUT, default 10);
// milliseconds a statement may wait for a lock (ORVEX_PG_LOCK_TIMEOUT_MS,
// default 250) and a request for a connection being made
// (ORVEX_PG_OPEN_WAIT_MS, default 500). With one worker, each is a wait of
// every client's.
int PgConnectTimeout();
int PgStatementTimeout();
int PgLockTimeoutMs();
int PgOpenWaitMs();
// The server settings of a session: the statement and lock time-outs.
std::string PgSessionOptions();

struct PgConnFinish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnFinish>;

struct PgResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultClear>;

// Connects with the client encoding UTF8; fails with libpq's reason.
PgConnPtr ConnectPostgres(const PgConnection& connection);

}  // namespace orvex::engine
