/*
 * Drives the server through whole requests and checks the reply, the log and the calls that reach
 * a scripted control. The worker tests cover commands answered from the configuration alone,
 * failures and concurrent use. The registry tests cover how a configured database is found, set
 * up, activated and kept open. A test first calls Start with the configuration, then sends
 * requests. A failed request gives an empty reply and one log entry, so failures are read from the
 * log. The script is shared by the fixture and the controls, and some tests clear its calls
 * between steps.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ServerFixture.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "server/registry/Registry.h"
#include "server/worker/Server.h"

namespace orvex {
namespace {

using testing::ServerFixture;

// A has attributes and a child, B has neither children nor settings, and Nested sits inside a
// Group to show that only databases directly under the root count.
constexpr const char* kTwoDatabases =
    "<Config>"
    "<Database Name='A' SpatialDbId='a.gpkg' SpatialLogonPassword='secret'><Layers><L id='1'>x</L></Layers></Database>"
    "<Database Name='B'/>"
    "<Group><Database Name='Nested'/></Group>"
    "</Config>";

// Failures met while a database is being opened carry this prefix in the log. Those of the
// catalogue commands do not.
std::string Prefixed(std::string_view message) {
    return std::string(Ru<"Ошибка получения доступа к БД Orvex: ">()) + std::string(message);
}

class WorkerTest : public ServerFixture {};

TEST_F(WorkerTest, CatalogueAnswersFromTheConfiguration) {
    Start(kTwoDatabases);
    EXPECT_EQ(Request("<GetDbNames/>"),
              Reply("\r\n<Response>\r\n\t<DbName>A</DbName>\r\n\t<DbName>B</DbName>\r\n</Response>"));
    // Only the children of the Database element are copied into the reply. Its attributes, the
    // password among them, stay out.
    EXPECT_EQ(Request("<GetDbConfiguration DbName='A'/>"),
              Reply("\r\n<Response>\r\n\t<Layers>\r\n\t\t<L id=\"1\">x</L>\r\n\t</Layers>\r\n</Response>"));
    EXPECT_EQ(Request("<GetDbConfiguration DbName='B'/>"), Reply("\r\n<Response/>"));
    EXPECT_TRUE(script_->calls.empty()) << "the catalogue never touches the GIS";
    EXPECT_EQ(LogText(), "");
}

TEST_F(WorkerTest, FailuresAreLoggedWithTheRequestAndAnsweredEmpty) {
    Start(kTwoDatabases);
    struct Case {
        std::string request;
        std::string message;
    };
    const Case cases[] = {
        {"<GetDbConfiguration/>", std::string(Ru<"Не задан атрибут DbName">())},
        {"<GetDbConfiguration DbName='a'/>", Format(Ru<"База данных \"%s\" не указана в файле конфигурации.">(), "a")},
        {"<GetDbConfiguration DbName='Nested'/>",
         Format(Ru<"База данных \"%s\" не указана в файле конфигурации.">(), "Nested")},
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "Missing root element"},
        {"<a>\r\n<b></a>", Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), "b", 2, 6)},
    };
    // Grows by one entry for each failing request, in the order they were sent. Comparing the
    // whole log at the end shows that nothing else was written. CleanLogText is applied here
    // because one request has a line break in it.
    std::string expectedLog;
    for (const auto& c : cases) {
        EXPECT_EQ(Request(c.request), "") << c.request;
        expectedLog += "error   " + c.message + " (request: " + CleanLogText(c.request) + ").\r\n";
    }
    EXPECT_EQ(LogText(), expectedLog);
    // The next request is served as if nothing had happened.
    EXPECT_EQ(Request("<getdbnames/>"), Reply("\r\n<Response/>"));
    EXPECT_EQ(Request("<Unknown DbName='x'/>"), Reply("\r\n<Response/>"));
    EXPECT_EQ(LogText(), expectedLog);
}

TEST_F(WorkerTest, GetDbNamesFailsWholeWhenANameIsMissing) {
    Start("<C><Database Name='A'/><Database/></C>");
    // A was readable, yet no partial list is sent: one database without a name fails the whole
    // request.
    EXPECT_EQ(Request("<GetDbNames/>"), "");
    EXPECT_EQ(LogText(),
              "error   " + Format(Ru<"Не задан атрибут \"%s\"">(), "Name") + " (request: <GetDbNames/>).\r\n");
}

TEST_F(WorkerTest, ConfigurationWithoutRootElement) {
    // A file with only a comment is accepted at the start, and each request then reports that
    // there is no configuration. MakeImage needs an open database, so its message has the prefix.
    Start("<!-- nothing -->");
    EXPECT_EQ(Request("<GetDbNames/>"), "");
    EXPECT_EQ(Request("<MakeImage DbName='A'/>"), "");
    const std::string noConfig(Ru<"Не задан файл конфигурации сервера.">());
    EXPECT_EQ(LogText(), "error   " + noConfig + " (request: <GetDbNames/>).\r\n" + "error   " + Prefixed(noConfig) +
                             " (request: <MakeImage DbName='A'/>).\r\n");
}

TEST_F(WorkerTest, ConstructionFailsWithoutAReadableConfiguration) {
    const std::string path = dir_.File(TDbRegistry::kConfigFileName);
    try {
        TServer server(path, dir_.File("server.log"));
        // Reached only if the constructor did not throw.
        FAIL();
    } catch (const Error& e) {
        // The path appears twice: once in the message from opening the file and once in the suffix
        // that is added to name the configuration file.
        EXPECT_EQ(std::string(e.what()), Format("Cannot open file \"%s\". No such file or directory", path) +
                                             Format(Ru<" (файл: \"%s\")">(), path));
    }
    // The configuration is read before the log is created, so a server that could not start leaves
    // no log file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("server.log")));
}

TEST_F(WorkerTest, ConcurrentRequestsEachGetTheirOwnReply) {
    Start(kTwoDatabases);
    constexpr int kThreads = 4, kRequests = 50;
    std::vector<std::thread> threads;
    // Updated by all the threads, so it has to be atomic.
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Neighbouring threads ask for different things at the same step, so a reply that
                // went to the wrong thread would not match.
                const bool names = (t + i) % 2 == 0;
                const std::string reply = Request(names ? "<GetDbNames/>" : "<GetDbConfiguration DbName='B'/>");
                // The comparison adds 1 or 0. The threads only count, and the single check follows
                // after they have ended.
                good += reply == (names ? Reply("\r\n<Response>\r\n\t<DbName>A</DbName>\r\n\t<DbName>B</DbName>"
                                                "\r\n</Response>")
                                        : Reply("\r\n<Response/>"));
            }
        });
    }
    // The threads use good by reference, so they must have ended before it is read and before it
    // goes out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, kThreads * kRequests);
}

class RegistryTest : public ServerFixture {
protected:
    // Opens a database through a command that needs one and fails later on
    // its own (no Format), so only the registry's calls are made.
    std::string Open(const std::string& name) { return Request("<MakeImage DbName='" + name + "' Format='none'/>"); }
    std::vector<std::string> SettingCalls() const {
        std::vector<std::string> out;
        for (const auto& call : script_->calls)
            if (call.rfind("Set", 0) == 0 || call.find('(') == std::string::npos) out.push_back(call);
        return out;
    }
};

TEST_F(RegistryTest, SettingsAreWrittenInOrderWithTheirDefaults) {
    Start("<C><Database Name='A'/></C>");
    Open("A");
    // Entries without parentheses are reads of the control's own setting. Here its semantic
    // location is empty, so no semantic setting is written, while the rasters location is written
    // back even when empty. Activation comes last, once every setting is in place.
    EXPECT_EQ(script_->calls,
              (std::vector<std::string>{"SetSpatialServer()", "SetSpatialDbId()",
                                        "SetSpatialLogonName(" + std::string(Ru<"Администратор">()) + ")",
                                        "SetSpatialLogonPassword()", "SemDataLocation", "RastersLocation",
                                        "SetRastersLocation()", "SetDbActive(true)"}));
}

TEST_F(RegistryTest, PresentAttributesWinEvenWhenEmpty) {
    Start(
        "<C><Database Name='A' SpatialServer='srv:5432' SpatialDbId='town' SpatialLogonName='' "
        "SpatialLogonPassword='pw' SemDataLocation='sem' SemDataLogonMode='1' SemDataLogonName='u' "
        "RastersLocation='/r'/></C>");
    // The configuration gives no semantic password, so the control's own is read and written back
    // with the other semantic settings.
    script_->semDataLogonPassword = "own";
    Open("A");
    // An empty SpatialLogonName replaces the default name instead of falling back to it. Each
    // semantic setting, and the rasters location, is read from the control before it is written,
    // even where the configuration supplies the value.
    EXPECT_EQ(script_->calls,
              (std::vector<std::string>{
                  "SetSpatialServer(srv:5432)", "SetSpatialDbId(town)", "SetSpatialLogonName()",
                  "SetSpatialLogonPassword(pw)", "SemDataLocation", "SetSemDataLocation(sem)", "SemDataLogonMode",
                  "SetSemDataLogonMode(1)", "SemDataLogonName", "SetSemDataLogonName(u)", "SemDataLogonPassword",
                  "SetSemDataLogonPassword(own)", "RastersLocation", "SetRastersLocation(/r)", "SetDbActive(true)"}));
}

TEST_F(RegistryTest, TheControlObjectsOwnSemanticLocationIsUsed) {
    // A leaves the attribute out and so takes the control's own location. B gives it as empty,
    // which counts as a value.
    Start("<C><Database Name='A'/><Database Name='B' SemDataLocation=''/></C>");
    script_->semDataLocation = "own-sem";
    script_->semDataLogonMode = 1;
    Open("A");
    EXPECT_EQ(script_->CallsStartingWith("SetSem"),
              (std::vector<std::string>{"SetSemDataLocation(own-sem)", "SetSemDataLogonMode(1)",
                                        "SetSemDataLogonName()", "SetSemDataLogonPassword()"}));
    // Drops A's calls, so that the check below sees only what opening B wrote.
    script_->calls.clear();
    Open("B");  // present but empty: nothing of the semantic data is written
    EXPECT_TRUE(script_->CallsStartingWith("SetSem").empty());
}

TEST_F(RegistryTest, NamesAreFoundExactlyFirstAndWithoutCaseOnceOpen) {
    Start("<C><Database Name='DB1'/></C>");
    // Nothing is open yet and the configured name differs in case, so the request fails before any
    // control is created.
    Open("db1");
    EXPECT_EQ(script_->controlsCreated, 0);
    Open("DB1");
    EXPECT_EQ(script_->controlsCreated, 1);
    // The same name now succeeds, because DB1 is open and open databases are also found without
    // regard to case.
    Open("db1");
    EXPECT_EQ(script_->controlsCreated, 1);
    const std::string notConfigured = Format(Ru<"База данных \"%s\" не указана в файле конфигурации.">(), "db1");
    // 8 is the length of "error   ". Only the beginning of the log is compared, because the later
    // requests add their own failures after it.
    EXPECT_EQ(LogText().substr(0, 8 + Prefixed(notConfigured).size()), "error   " + Prefixed(notConfigured));
}

TEST_F(RegistryTest, AConfiguredNameAlwaysReachesItsOwnDatabase) {
    // Each step: the name asked for, and the database it must open (its
    // SpatialDbId), or "" when an open one serves it.
    struct Case {
        const char* config;
        std::vector<std::pair<const char*, const char*>> steps;
    };
    // "TOWN" is configured nowhere, so an open database serves it. "town" in the second case has
    // its own entry and must open that one, though "Town" is already open and differs only in
    // case. The third case opens the two in the other order.
    const Case cases[] = {
        {"<C><Database Name='Town' SpatialDbId='upper'/></C>", {{"Town", "upper"}, {"Town", ""}, {"TOWN", ""}}},
        {"<C><Database Name='Town' SpatialDbId='upper'/><Database Name='town' SpatialDbId='lower'/></C>",
         {{"Town", "upper"}, {"town", "lower"}, {"Town", ""}, {"town", ""}, {"TOWN", ""}}},
        {"<C><Database Name='Town' SpatialDbId='upper'/><Database Name='town' SpatialDbId='lower'/></C>",
         {{"town", "lower"}, {"Town", "upper"}, {"town", ""}, {"Town", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // The old server and the databases it has open must go before the next configuration
        // starts, or they could answer its names.
        server_.reset();
        script_->controlsCreated = 0;
        Start(c.config);
        for (const auto& [name, opens] : c.steps) {
            SCOPED_TRACE(name);
            script_->calls.clear();
            // Compared with the count after the request, to tell a new control from a database
            // that was already open.
            const int before = script_->controlsCreated;
            Open(name);
            const auto set = script_->CallsStartingWith("SetSpatialDbId");
            // An empty string marks a step that must create no control and write no SpatialDbId.
            if (*opens == '\0') {
                EXPECT_EQ(script_->controlsCreated, before);
                EXPECT_TRUE(set.empty());
            } else {
                EXPECT_EQ(script_->controlsCreated, before + 1);
                EXPECT_EQ(set, std::vector<std::string>{std::string("SetSpatialDbId(") + opens + ")"});
            }
        }
    }
}

TEST_F(RegistryTest, AFailedOpenIsRetriedByEveryRequest) {
    Start("<C><Database Name='A' SemDataLocation='x' SemDataLogonMode='one'/><Database Name='B'/></C>");
    // Every activation fails from here on, until the failures are cleared below.
    script_->failures["SetDbActive"] = "Cannot open the database: no such file";
    Open("B");
    Open("B");
    // The control of a failed open is not kept: the second request for B creates another one.
    EXPECT_EQ(script_->controlsCreated, 2);
    Open("A");
    const std::string log = LogText();
    EXPECT_NE(log.find("error   " + Prefixed("Cannot open the database: no such file") +
                       " (request: <MakeImage DbName='B' Format='none'/>).\r\n"),
              std::string::npos);
    // A fails on its logon mode, which is converted before activation, so its message is not the
    // scripted one.
    EXPECT_NE(log.find(Prefixed("'one' is not a valid integer value")), std::string::npos);
    script_->failures.clear();
    script_->calls.clear();
    Open("B");
    // Two failed opens of B, one of A and now the one that succeeds: a control is created for A
    // too, before its bad logon mode is met.
    EXPECT_EQ(script_->controlsCreated, 4);
    // Activation is the last call to the control, since the request then fails on its own Format
    // without touching it.
    EXPECT_EQ(script_->calls.back(), "SetDbActive(true)");
}

TEST_F(RegistryTest, AControlObjectThatCannotBeCreated) {
    Start("<C><Database Name='A'/></C>");
    // Takes the place of the factory registered under this ProgID. Registering it after Start is
    // enough, because the control is created only when a database is first opened.
    automation::RegisterControlFactory(automation::kControlProgId, []() -> automation::Ptr<automation::IControl> {
        throw Error("Class not registered, ProgID: \"OrvexMapX.OrvexMapXControl\"");
    });
    Open("A");
    // The factory's error is reported like any other failure to open: prefixed, with the request,
    // and as the only entry in the log.
    EXPECT_EQ(LogText(), "error   " + Prefixed("Class not registered, ProgID: \"OrvexMapX.OrvexMapXControl\"") +
                             " (request: <MakeImage DbName='A' Format='none'/>).\r\n");
}

TEST_F(RegistryTest, PasswordsNeverReachTheLogOrAReply) {
    // Both passwords begin with the same characters, so one search covers the two of them. The
    // child X gives the configuration request something to return.
    Start("<C><Database Name='A' SpatialLogonPassword='s3cret' SemDataLogonPassword='s3cret2'><X/></Database></C>");
    // Activation comes after the settings were written, so the failure is logged when the control
    // has already been given the password.
    script_->failures["SetDbActive"] = "logon refused";
    Open("A");
    const std::string reply = Request("<GetDbConfiguration DbName='A'/>");
    EXPECT_EQ(reply.find("s3cret"), std::string::npos);
    EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace orvex
