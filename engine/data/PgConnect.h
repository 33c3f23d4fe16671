// A libpq connection made from separate keyword values.
#pragma once

#include <libpq-fe.h>

#include <memory>

#include "SqlSource.h"

namespace orvex::engine {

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
