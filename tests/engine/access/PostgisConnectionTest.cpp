// Connections to PostgreSQL: where a location points, logons, a restarted
// server, a read that waits on a lock, a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "FailureText.h"
#include "engine/access/PgConnect.h"
#include "engine/control/Engine.h"

namespace orvex {
namespace {

using automation::Ptr;
using testing::Backend;
using testing::Cp;
using testing::EngineBackendTest;
using testing::EngineTest;

// The seconds that a failure answered from memory says are left of its
// back-off ("... (tried again in 1.0 s)"); 0 when it says none.
double RetryIn(const std::string& failure) {
    const std::size_t at = failure.rfind(" (tried again in ");
    return at == std::string::npos ? 0 : std::stod(failure.substr(at + 17));
}

// How many objects of the layers lie in an area around the fixture's
// features: a read of the map layers (through GDAL's connection).
std::size_t ObjectsInArea(automation::IControl& control, const std::vector<std::string>& layers) {
    auto shape = control.CreateShape();
    auto part = shape->Insert(-1);
    for (const auto& [x, y] : {std::pair{-10.0, -10.0}, {-10.0, 400.0}, {300.0, 400.0}, {300.0, -10.0}})
        part->InsertVertex(-1, x, y, 1);
    part->SetClosed(true);
    std::size_t count = 0;
    for (auto cursor = control.Orvex()->ActiveDb()->MapObjects()->QueryByContour(layers, *shape, 1, 1); !cursor->Eof();
         cursor->MoveNext())
        ++count;
    return count;
}

// Logons belong to PostGIS alone.
class PostgisLogonTest : public EngineBackendTest {};
INSTANTIATE_TEST_SUITE_P(Postgis, PostgisLogonTest, ::testing::Values(Backend::Postgis));

TEST_P(PostgisLogonTest, ARefusedLogonFailsClearlyWithoutThePassword) {
    auto c = Connection();
    Ptr<automation::IControl> control(engine::NewControl());
    control->SetSpatialServer(c.host + ":" + c.port);
    control->SetSpatialDbId(c.dbname);
    control->SetSpatialLogonName(c.user);
    control->SetSpatialLogonPassword("wrong' password=x");
    const std::string refused = Failure([&] { control->SetDbActive(true); });
    EXPECT_EQ(refused.rfind("Cannot open the GIS database \"" + c.host + ":" + c.port + "/" + c.dbname + "\": ", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("password authentication failed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("wrong"), std::string::npos) << "the password never shows";
}

TEST_P(PostgisLogonTest, TheNextRequestAfterARestartConnectsAgain) {
    const char* restart = std::getenv("ORVEX_TEST_POSTGIS_RESTART");
    if (restart == nullptr) GTEST_SKIP() << "no restart command (tests/postgis/run.sh)";
    // Requests that read the database through each of the engine's two
    // connections: its own (the plain tables) and GDAL's (the map layers).
    // Each gives a count that a lost connection would change.
    struct Case {
        const char* what;
        std::function<std::size_t(automation::IControl&)> request;
    };
    const std::vector<Case> cases = {
        {"rows of a semantic table",
         [](automation::IControl& control) {
             return Rows(control.Orvex()->ActiveDb()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable()->SelectData(
                             "t.[ID]", ""))
                 .size();
         }},
        {"objects of the map layers in an area",
         [](automation::IControl& control) { return ObjectsInArea(control, {"A", "P"}); }},
    };
    for (const Case& c : cases) {
        auto control = OpenBackend();
        const std::size_t before = c.request(*control);
        EXPECT_GT(before, 0u) << c.what;
        ASSERT_EQ(std::system(restart), 0);
        // The first request after the restart may fail on the dead connection
        // (the server went away), but never answers as if the data were not
        // there; the next one is served on a new connection.
        try {
            EXPECT_EQ(c.request(*control), before) << c.what << ": the first request after the restart";
        } catch (const std::exception&) {
        }
        EXPECT_EQ(c.request(*control), before) << c.what;
        EXPECT_EQ(c.request(*control), before) << c.what;
    }
}

// A read that waits on a lock fails after the lock time-out (a lookup too,
// rather than answer that the object is not there), and the next requests
// are answered at once with that failure until its back-off has passed;
// then the database is read again.
TEST_P(PostgisLogonTest, AReadThatWaitsOnALockFailsFastUntilItsBackOffEnds) {
    struct Case {
        const char* what;
        std::function<std::size_t(automation::IControl&)> request;
    };
    const std::vector<Case> cases = {
        {"objects of a layer in an area",
         [](automation::IControl& control) { return ObjectsInArea(control, {"A"}); }},
        {"a lookup of an object by its id",
         [](automation::IControl& control) {
             return static_cast<std::size_t>(control.Orvex()->ActiveDb()->MapObjects()->IsObjectExists("11"));
         }},
    };
    const auto timed = [](const std::function<void()>& fn) {
        const auto start = std::chrono::steady_clock::now();
        std::string failure = Failure(fn);
        return std::pair{failure, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    for (const Case& c : cases) {
        auto control = OpenBackend();
        const std::size_t before = c.request(*control);
        ASSERT_GT(before, 0u) << c.what;
        // Another session holds the layer's table.
        engine::PgConnPtr locker = engine::ConnectPostgres(Connection());
        for (const char* sql : {"BEGIN", "LOCK TABLE areas IN ACCESS EXCLUSIVE MODE"})
            ASSERT_EQ(PQresultStatus(engine::PgResultPtr(PQexec(locker.get(), sql)).get()), PGRES_COMMAND_OK) << sql;

        const auto [first, firstSeconds] = timed([&] { c.request(*control); });
        EXPECT_NE(first.find("lock timeout"), std::string::npos) << c.what << ": " << first;
        EXPECT_GE(firstSeconds, 0.2) << c.what << ": the lock is waited for";
        EXPECT_LT(firstSeconds, 5.0) << c.what << ": for the lock time-out only";
        const auto [second, secondSeconds] = timed([&] { c.request(*control); });
        EXPECT_EQ(second.rfind(first + " (tried again in ", 0), 0u) << c.what << ": " << second;
        EXPECT_LT(secondSeconds, 0.2) << c.what << ": answered from memory";

        // Still locked once the back-off has passed: the read waits and
        // fails again, and the back-off doubles, although the database
        // opened again in between.
        std::this_thread::sleep_for(std::chrono::duration<double>(RetryIn(second) + 0.2));
        const auto [third, thirdSeconds] = timed([&] { c.request(*control); });
        EXPECT_GE(thirdSeconds, 0.2) << c.what << ": " << third;
        const auto [fourth, fourthSeconds] = timed([&] { c.request(*control); });
        EXPECT_GT(RetryIn(fourth), 1.5 * RetryIn(second)) << c.what << ": " << second << " then " << fourth;

        engine::PgResultPtr(PQexec(locker.get(), "COMMIT"));
        std::this_thread::sleep_for(std::chrono::duration<double>(RetryIn(fourth) + 0.2));
        EXPECT_EQ(c.request(*control), before) << c.what;
    }
}

// A PostGIS location names one server or several (a primary and its
// replicas); the connection string that GDAL gets says the same to libpq,
// whose own parser reads it here.
TEST_F(EngineTest, APostgisLocationNamesOneServerOrSeveral) {
    struct Case {
        std::string location, host, port, attrs;
    };
    const std::vector<Case> cases = {
        {"db.example", "db.example", "", ""},
        {"db.example:5433", "db.example", "5433", ""},
        {"[::1]:5433", "::1", "5433", ""},
        {"pg1:5432,pg2:5433", "pg1,pg2", "5432,5433", "prefer-standby"},
        {"pg1,pg2:5433", "pg1,pg2", ",5433", "prefer-standby"},
        {"[::1]:5432,10.0.0.2", "::1,10.0.0.2", "5432,", "prefer-standby"},
        {"pg1,pg2,pg3", "pg1,pg2,pg3", "", "prefer-standby"},
    };
    for (const Case& c : cases) {
        engine::PgConnection connection = engine::ParsePgLocation(c.location, "town");
        EXPECT_EQ(connection.host, c.host) << c.location;
        EXPECT_EQ(connection.port, c.port) << c.location;
        EXPECT_EQ(connection.targetSessionAttrs, c.attrs) << c.location;
        connection.password = "it's \\ secret";
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(engine::PgConnectionString(connection).c_str(), &error);
        ASSERT_NE(options, nullptr) << c.location << ": " << (error ? error : "");
        std::map<std::string, std::string> parsed;
        for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
            if (o->val != nullptr) parsed[o->keyword] = o->val;
        PQconninfoFree(options);
        EXPECT_EQ(parsed["host"], c.host) << c.location;
        EXPECT_EQ(parsed["port"], c.port) << c.location;
        EXPECT_EQ(parsed["dbname"], "town") << c.location;
        EXPECT_EQ(parsed["password"], connection.password) << c.location;
        EXPECT_EQ(parsed.count("target_session_attrs") ? parsed["target_session_attrs"] : "", c.attrs) << c.location;
    }
}

// A server that takes the connection and never answers holds no caller
// longer than the short wait: the connection is made on a thread of its own,
// a later call takes its outcome (here the connect time-out's failure), and
// that failure is answered at once until its back-off has passed. Each call
// makes a control object of its own, as the server does after a failed open.
TEST_F(EngineTest, APostgisServerThatNeverAnswersHoldsNoCaller) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::setenv("ORVEX_PG_CONNECT_TIMEOUT", "2", 1);
    ::setenv("ORVEX_PG_OPEN_WAIT_MS", "300", 1);
    struct Call {
        std::string failure;
        double seconds;
    };
    const auto open = [&] {
        Ptr<automation::IControl> control(engine::NewControl());
        control->SetSpatialServer(server);
        control->SetSpatialDbId("town");
        const auto start = std::chrono::steady_clock::now();
        std::string failure = Failure([&] { control->SetDbActive(true); });
        return Call{failure, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    const std::string waiting = "The database server has not answered yet: the connection to " + server + "/town";
    const std::string refused = "Cannot open the GIS database \"" + server + "/town\": ";
    std::vector<Call> calls{open()};
    // Bounded: the connect time-out ends the attempt within seconds.
    for (int i = 0; i < 300 && calls.back().failure.rfind(waiting, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls.push_back(open());
    }
    const Call remembered = open();
    ::unsetenv("ORVEX_PG_CONNECT_TIMEOUT");
    ::unsetenv("ORVEX_PG_OPEN_WAIT_MS");
    ::close(listener);  // the kernel had taken the connections for it

    ASSERT_GE(calls.size(), 2u);
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].failure.rfind(waiting, 0), 0u) << calls[i].failure;
        // The first waits the short wait; the later ones, the attempt being
        // older than that, not at all.
        EXPECT_LT(calls[i].seconds, i == 0 ? 1.5 : 0.25) << "call " << i;
    }
    EXPECT_EQ(calls.back().failure.rfind(refused, 0), 0u) << calls.back().failure;
    EXPECT_EQ(remembered.failure.rfind(calls.back().failure + " (tried again in ", 0), 0u) << remembered.failure;
    EXPECT_LT(remembered.seconds, 0.2) << "the failure is answered from memory";
}

}  // namespace
}  // namespace orvex
