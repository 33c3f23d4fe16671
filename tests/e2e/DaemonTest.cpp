// The real daemon, copied with its folder to a temporary place, talked to
// over TCP on 127.0.0.1:3065.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "Daemon.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "WireClient.h"
#include "core/Cp1251.h"
#include "core/Limits.h"
#include "core/StrUtils.h"
#include "server/registry/Registry.h"
#include "server/wire/WebUtility.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;
using testing::Daemon;
using testing::Frame;
using testing::kPort;
using testing::TempDir;
using testing::WireClient;

constexpr const char* kConfigName = TDbRegistry::kConfigFileName;
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
constexpr const char* kConfig =
    "<Config><Database Name='A' SpatialDbId='a.gpkg'><Layers><L id='1'/></Layers></Database>"
    "<Database Name='B'/></Config>";

const std::string kNamesReply =
    Frame(std::string(kDecl) + "\r\n<Response>\r\n\t<DbName>A</DbName>\r\n\t<DbName>B</DbName>\r\n</Response>");

class DaemonTest : public ::testing::Test {
protected:
    void StartWith(const std::string& config) {
        if (!config.empty()) dir_.Write(kConfigName, config);
        daemon_.Start();
    }
    std::string Log() const { return dir_.Read("OrvexWebServerService.log"); }

    TempDir dir_;
    Daemon daemon_{dir_};
};

TEST_F(DaemonTest, FramingOfRequestsAndReplies) {
    StartWith(kConfig);
    WireClient client(kPort);
    struct Case {
        const char* name;
        std::string sent;
        std::string reply;
    };
    const Case cases[] = {
        {"one line", "<GetDbNames/>\r\n\r\n", kNamesReply},
        {"split anywhere, bare LF", "<GetDb\nNames/>\n\n", kNamesReply},
        {"escapes in either case", "%3cGetDbNames/%3E\r\n\r\n", kNamesReply},
        {"empty frame", "\r\n", "\r\n"},
        {"near quit", "QUIT \r\n\r\n", "\r\n"},
        {"lower-case command", "<getdbnames/>\r\n\r\n", Frame(std::string(kDecl) + "\r\n<Response/>")},
        {"longest line", std::string(16384 - 2, ' ') + "\r\r\n\r\n", "\r\n"},
    };
    for (const auto& c : cases) {
        client.Send(c.sent);
        EXPECT_EQ(client.ReadFrame().value_or("<closed>"), c.reply) << c.name;
    }
}

TEST_F(DaemonTest, ConnectionsCloseWithoutReplyOnBadFrames) {
    StartWith(kConfig);
    const std::pair<const char*, std::string> cases[] = {
        {"quit", "QUIT\r\n\r\n"},
        {"Quit", "Quit\r\n\r\n"},
        {"line over the limit", std::string(16385, 'x') + "\n\n"},
        {"escape cut short", "<GetDbNames/>%\r\n\r\n"},
        {"bad escape", "%zz\r\n\r\n"},
    };
    for (const auto& [name, sent] : cases) {
        WireClient client(kPort);
        client.Send(sent);
        EXPECT_TRUE(client.ClosedWithoutReply()) << name;
    }
    WireClient after(kPort);
    after.SendRequest("<GetDbNames/>");
    EXPECT_EQ(after.ReadFrame().value_or("<closed>"), kNamesReply);
}

TEST_F(DaemonTest, AClientThatNeverEndsItsRequestIsDropped) {
    StartWith(kConfig);
    WireClient client(kPort);
    const std::string line = std::string(16000, 'a') + "\r\n";
    std::size_t sent = 0;
    bool dropped = false;
    while (!dropped && sent < (std::size_t{128} << 20)) {
        try {
            client.Send(line);
            sent += line.size();
        } catch (const std::exception&) {
            dropped = true;
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_GT(sent, Limits().requestBytes - line.size());
    WireClient other(kPort);
    other.SendRequest("<GetDbNames/>");
    EXPECT_EQ(other.ReadFrame().value_or("<closed>"), kNamesReply);
}

TEST_F(DaemonTest, QuitWaitsForItsEmptyLine) {
    StartWith(kConfig);
    WireClient client(kPort);
    client.Send("QUIT\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Send("X\r\n\r\n");  // still the same request: "QUITX", which is no XML
    EXPECT_EQ(client.ReadFrame().value_or("<closed>"), "\r\n");
}

TEST_F(DaemonTest, FailuresAreLoggedAndTheNextRequestIsServed) {
    StartWith(kConfig);
    WireClient client(kPort);
    client.SendRequest("<GetDbConfiguration DbName='C'/>");
    EXPECT_EQ(client.ReadFrame().value_or("<closed>"), "\r\n");
    client.SendRequest("<MakeImage%0D%0A DbName='A'/>");
    EXPECT_EQ(client.ReadFrame().value_or("<closed>"), "\r\n");
    client.SendRequest("<GetDbNames/>");
    EXPECT_EQ(client.ReadFrame().value_or("<closed>"), kNamesReply);
    EXPECT_EQ(Log(), "error   " + Format(Ru<"База данных \"%s\" не указана в файле конфигурации.">(), "C") +
                         " (request: <GetDbConfiguration DbName='C'/>).\r\n" + "error   " +
                         std::string(Ru<"Ошибка получения доступа к БД Orvex: ">()) +
                         "Cannot open the GIS database \"" + dir_.File("a.gpkg") +
                         "\": no such file (request: <MakeImage   DbName='A'/>).\r\n");
}

TEST_F(DaemonTest, LongRepliesAreCutIntoLinesOfAThousandBytes) {
    const std::string big(5000, 'z');
    StartWith("<Config><Database Name='A'><T>" + big + "</T></Database></Config>");
    WireClient client(kPort);
    client.SendRequest("<GetDbConfiguration DbName='A'/>");
    const std::string frame = client.ReadFrame().value_or("");
    EXPECT_EQ(frame, Frame(std::string(kDecl) + "\r\n<Response>\r\n\t<T>" + big + "</T>\r\n</Response>"));
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = frame.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    EXPECT_EQ(lines, 7u);  // 5102 escaped bytes: six lines and the empty one
}

TEST_F(DaemonTest, ConcurrentClientsAreEachAnswered) {
    StartWith(kConfig);
    constexpr int kClients = 8, kRequests = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&good] {
            WireClient client(kPort);
            for (int i = 0; i < kRequests; ++i) {
                client.SendRequest("<GetDbNames/>");
                good += client.ReadFrame() == kNamesReply;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kClients * kRequests);
}

// How often text occurs in a file's content.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// While the worker cannot be made, each connection closes unanswered, and
// why is said once on standard error and once in the log however many
// requests come; once the configuration is usable the worker is made, the
// log says so and requests are answered.
TEST_F(DaemonTest, SaysOnceWhyNothingIsAnsweredUntilTheConfigurationIsUsable) {
    const std::string kNoWorker = "The server has no request worker and closes connections unanswered: ";
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> spoil;  // makes the configuration unusable
        std::string reason;                         // what the message must say
    };
    const Case cases[] = {
        {"missing", [](const TempDir&) {}, "No such file or directory"},
        {"a folder", [](const TempDir& d) { fs::create_directory(d.File(kConfigName)); }, "Is a directory"},
        {"not XML", [](const TempDir& d) { d.Write(kConfigName, "<Config><Database Name='A'"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Daemon daemon(dir);
        c.spoil(dir);
        daemon.Start();
        for (int i = 0; i < 3; ++i) {
            WireClient client(kPort);
            client.SendRequest("<GetDbNames/>");
            EXPECT_TRUE(client.ClosedWithoutReply());
        }
        const std::string err = dir.Read("stderr.txt");
        const std::string log = dir.Read("OrvexWebServerService.log");
        EXPECT_EQ(Occurrences(err, kNoWorker), 1u) << err;
        EXPECT_EQ(err.rfind(kNoWorker, 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n') << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_GT(err.size(), kNoWorker.size() + 1) << "no reason given: " << err;
        EXPECT_EQ(Occurrences(log, kNoWorker), 1u) << log;
        EXPECT_EQ(log.rfind("error   ", 0), 0u) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;

        fs::remove_all(dir.File(kConfigName));
        dir.Write(kConfigName, kConfig);
        WireClient client(kPort);
        client.SendRequest("<GetDbNames/>");
        EXPECT_EQ(client.ReadFrame().value_or("<closed>"), kNamesReply);
        EXPECT_EQ(Occurrences(dir.Read("OrvexWebServerService.log"), "has a request worker again"), 1u)
            << dir.Read("OrvexWebServerService.log");
        EXPECT_EQ(Occurrences(dir.Read("stderr.txt"), kNoWorker), 1u);
        EXPECT_EQ(daemon.Stop(), 0);
    }
}

// Another service process would share the port (see ScaleTest.cpp); a
// listener that does not share it keeps the daemon out.
TEST_F(DaemonTest, StopsOnSigtermAndReportsAFailedStart) {
    StartWith(kConfig);
    { WireClient ready(kPort); }
    EXPECT_EQ(daemon_.Stop(), 0);
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;  // past the ended connections' TIME_WAIT
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 1), 0);
    TempDir other;
    Daemon second(other);
    second.Start();
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(other.Read("stderr.txt")
                  .rfind("Service failed on start: Could not bind socket. Port " + std::to_string(kPort), 0),
              0u)
        << other.Read("stderr.txt");
    ::close(holder);
}

std::string Quote(const std::string& path) {
    return "'" + path + "'";
}

// The unit, as systemd itself reads it: from a folder whose name holds a
// blank and a "%", it verifies and its exposure is low; INSTALL keeps a
// different unit unless told to replace it, and refuses a folder others
// may change.
TEST_F(DaemonTest, InstallWritesAUnitThatSystemdAccepts) {
    TempDir units, home;
    ::setenv("ORVEX_UNIT_DIR", units.Path().c_str(), 1);
    const fs::path folder = home.Path() / "orvex 100%n";
    fs::create_directories(folder);
    fs::copy(dir_.File("OrvexWebServerService"), folder / "OrvexWebServerService");
    fs::copy(dir_.Path() / "automation", folder / "automation", fs::copy_options::recursive);
    const std::string exe = Quote((folder / "OrvexWebServerService").string());
    const std::string unitFile = units.File("OrvexWebServer.service");

    auto [installed, code] = RunCommand(exe + " INSTALL");
    ASSERT_EQ(code, 0) << installed;
    EXPECT_EQ(installed, "Service installed successfully: " + unitFile + "\n");
    const std::string unit = units.Read("OrvexWebServer.service");
    EXPECT_NE(unit.find("ExecStart=\"" + home.Path().string() + "/orvex 100%%n/OrvexWebServerService\"\n"),
              std::string::npos)
        << unit;
    auto [verified, verifyCode] = RunCommand("systemd-analyze verify " + Quote(unitFile));
    EXPECT_EQ(verifyCode, 0) << verified;
    EXPECT_EQ(verified, "");
    auto [security, securityCode] = RunCommand("systemd-analyze security --offline=yes " + Quote(unitFile));
    const std::size_t at = security.find("Overall exposure level for OrvexWebServer.service: ");
    ASSERT_NE(at, std::string::npos) << security;
    EXPECT_LT(std::stod(security.substr(at + 52)), 2.5) << security;

    // Installing again is fine; a unit of other content is kept unless REPLACE.
    EXPECT_EQ(RunCommand(exe + " INSTALL SILENT").second, 0);
    units.Write("OrvexWebServer.service", "[Unit]\nDescription=someone else's\n");
    auto [refused, refusedCode] = RunCommand(exe + " INSTALL");
    EXPECT_EQ(refusedCode, 1);
    EXPECT_EQ(refused, unitFile + " exists with other content; INSTALL REPLACE replaces it\n");
    EXPECT_EQ(units.Read("OrvexWebServer.service"), "[Unit]\nDescription=someone else's\n");
    EXPECT_EQ(RunCommand(exe + " INSTALL REPLACE SILENT").second, 0);
    EXPECT_EQ(units.Read("OrvexWebServer.service"), unit);

    // A folder, a plugin folder or a configuration that others may change is refused.
    for (const fs::path& loose : {folder, folder / "automation"}) {
        fs::permissions(loose, fs::perms::group_write, fs::perm_options::add);
        auto [message, looseCode] = RunCommand(exe + " INSTALL REPLACE");
        EXPECT_EQ(looseCode, 1);
        EXPECT_EQ(message, "Refusing to install: " + loose.string() +
                               " is writable by its group or by others, so others could change what the service "
                               "runs as a system service\n");
        fs::permissions(loose, fs::perms::group_write, fs::perm_options::remove);
    }

    auto [removed, removedCode] = RunCommand(exe + " uninstall");
    EXPECT_EQ(removedCode, 0) << removed;
    EXPECT_FALSE(fs::exists(unitFile));
    ::unsetenv("ORVEX_UNIT_DIR");
}

// Whatever the umask, INSTALL writes the unit 0644 (whoever may write it may
// make the service run anything as root), and never writes through a link:
// not at the unit's place, nor at a name beside it.
TEST_F(DaemonTest, InstallWritesTheUnitWithItsOwnModeAndFollowsNoLink) {
    TempDir units, home;
    ::setenv("ORVEX_UNIT_DIR", units.Path().c_str(), 1);
    fs::copy(dir_.File("OrvexWebServerService"), home.Path() / "OrvexWebServerService");
    fs::copy(dir_.Path() / "automation", home.Path() / "automation", fs::copy_options::recursive);
    const std::string exe = Quote(home.File("OrvexWebServerService"));
    const std::string unitFile = units.File("OrvexWebServer.service");
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    };
    // Someone's file, linked at the unit's place and at the name the unit
    // was once written to first.
    home.Write("victim", "mine");
    fs::permissions(home.File("victim"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(home.File("victim"), unitFile);
    fs::create_symlink(home.File("victim"), unitFile + ".new");

    auto [refused, refusedCode] = RunCommand("umask 000; " + exe + " INSTALL");
    EXPECT_EQ(refusedCode, 1);
    EXPECT_EQ(refused, unitFile + " exists with other content; INSTALL REPLACE replaces it\n");
    auto [replaced, replacedCode] = RunCommand("umask 000; " + exe + " INSTALL REPLACE");
    EXPECT_EQ(replacedCode, 0) << replaced;
    EXPECT_EQ(mode(unitFile), S_IFREG | 0644u);
    EXPECT_EQ(home.Read("victim"), "mine");
    EXPECT_EQ(mode(home.File("victim")), S_IFREG | 0600u);
    auto [verified, verifyCode] = RunCommand("systemd-analyze verify " + Quote(unitFile));
    EXPECT_EQ(verified, "");

    // Anew, under umask 000 and 077; and nothing is left beside the unit.
    fs::remove(unitFile);
    fs::remove(unitFile + ".new");
    for (const char* umask : {"000", "077"}) {
        EXPECT_EQ(RunCommand(std::string("umask ") + umask + "; " + exe + " INSTALL REPLACE SILENT").second, 0);
        EXPECT_EQ(mode(unitFile), S_IFREG | 0644u) << umask;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(units.Path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"OrvexWebServer.service"});

    // The configuration may hold passwords: the unit hands it to the service
    // as a credential, so it need not be readable by others, and INSTALL
    // says so when it is.
    EXPECT_NE(units.Read("OrvexWebServer.service")
                  .find("\nLoadCredential=" + std::string(kConfigName) + ":" + home.File(kConfigName) + "\n"),
              std::string::npos);
    home.Write(kConfigName, "<C/>");
    fs::permissions(home.File(kConfigName), static_cast<fs::perms>(0644));
    EXPECT_EQ(RunCommand(exe + " INSTALL").first, "Service installed successfully: " + unitFile +
                                                      "\nNote: every local user may read " + home.File(kConfigName) +
                                                      "; the service reads it through systemd as root, so it may be "
                                                      "root's alone (chmod 600)\n");
    ::unsetenv("ORVEX_UNIT_DIR");
}

// The lines of a unit text, in order.
std::vector<std::string> UnitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t p = 0, end; p < text.size(); p = end + 1) {
        end = text.find('\n', p);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(p, end - p));
    }
    return lines;
}

// INSTALL TEMPLATE writes the template unit for N processes on the port as
// INSTALL writes the single unit (0644 whatever the umask, never through a
// link, refused over other content without REPLACE), and systemd accepts
// it. It differs from the single unit only in what lets its instances share
// the port and keep a log each: one named account, the instance's name.
TEST_F(DaemonTest, InstallTemplateWritesATemplateUnitThatSystemdAccepts) {
    TempDir units, home;
    ::setenv("ORVEX_UNIT_DIR", units.Path().c_str(), 1);
    fs::copy(dir_.File("OrvexWebServerService"), home.Path() / "OrvexWebServerService");
    fs::copy(dir_.Path() / "automation", home.Path() / "automation", fs::copy_options::recursive);
    const std::string exe = Quote(home.File("OrvexWebServerService"));
    const std::string templateFile = units.File("OrvexWebServer@.service");
    home.Write("victim", "mine");
    fs::create_symlink(home.File("victim"), templateFile);

    auto [refused, refusedCode] = RunCommand("umask 000; " + exe + " INSTALL TEMPLATE");
    EXPECT_EQ(refusedCode, 1);
    EXPECT_EQ(refused, templateFile + " exists with other content; INSTALL TEMPLATE REPLACE replaces it\n");
    auto [installed, code] = RunCommand("umask 000; " + exe + " install template replace");
    ASSERT_EQ(code, 0) << installed;
    EXPECT_EQ(installed, "Service installed successfully: " + templateFile +
                             "\nStart N processes on the port with: systemctl enable --now OrvexWebServer@1 "
                             "OrvexWebServer@2 ...\n");
    EXPECT_EQ(home.Read("victim"), "mine");
    struct stat st {};
    ASSERT_EQ(::lstat(templateFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    auto [verified, verifyCode] = RunCommand("systemd-analyze verify " + Quote(templateFile));
    EXPECT_EQ(verifyCode, 0) << verified;
    EXPECT_EQ(verified, "");
    auto [security, securityCode] = RunCommand("systemd-analyze security --offline=yes " + Quote(templateFile));
    const std::size_t at = security.find("Overall exposure level for OrvexWebServer@");
    ASSERT_NE(at, std::string::npos) << security;
    const std::size_t colon = security.find(": ", at);
    ASSERT_NE(colon, std::string::npos);
    EXPECT_LT(std::stod(security.substr(colon + 2)), 2.5) << security;

    // The single unit is as before, and beside it; it runs a process per
    // CPU under a supervisor that a reload tells to reopen the logs, where
    // each instance of the template is one process.
    EXPECT_EQ(RunCommand(exe + " INSTALL SILENT").second, 0);
    std::vector<std::string> single = UnitLines(units.Read("OrvexWebServer.service"));
    std::vector<std::string> templ = UnitLines(units.Read("OrvexWebServer@.service"));
    for (const char* line : {"ExecReload=/bin/kill -HUP $MAINPID", "KillMode=mixed", "Environment=ORVEX_PROCESSES=auto"}) {
        const auto found = std::find(single.begin(), single.end(), line);
        ASSERT_NE(found, single.end()) << line;
        single.erase(found);
    }
    ASSERT_EQ(templ.size(), single.size() + 2);
    EXPECT_EQ(templ[1], single[1] + " (процесс %i)");
    const auto user = std::find(single.begin(), single.end(), "DynamicUser=yes") - single.begin();
    ASSERT_LT(user, static_cast<std::ptrdiff_t>(single.size()));
    EXPECT_EQ(templ[user + 1], "User=OrvexWebServer");
    EXPECT_EQ(templ[user + 2], "Environment=ORVEX_INSTANCE=%i");
    templ.erase(templ.begin() + user + 1, templ.begin() + user + 3);
    templ[1] = single[1];
    EXPECT_EQ(templ, single);

    auto [removed, removedCode] = RunCommand(exe + " UNINSTALL TEMPLATE");
    EXPECT_EQ(removedCode, 0) << removed;
    EXPECT_FALSE(fs::exists(templateFile));
    EXPECT_TRUE(fs::exists(units.File("OrvexWebServer.service")));
    ::unsetenv("ORVEX_UNIT_DIR");
}

// Under systemd the configuration comes as a credential: that copy, not the
// file beside the executable, is the one served.
TEST_F(DaemonTest, TheServiceReadsItsConfigurationFromItsCredential) {
    TempDir credentials;
    credentials.Write(kConfigName, "<Config><Database Name='C'/></Config>");
    ::setenv("CREDENTIALS_DIRECTORY", credentials.Path().c_str(), 1);
    StartWith(kConfig);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    WireClient client(kPort);
    client.SendRequest("<GetDbNames/>");
    EXPECT_EQ(client.ReadFrame().value_or("<closed>"),
              Frame(std::string(kDecl) + "\r\n<Response>\r\n\t<DbName>C</DbName>\r\n</Response>"));
}

// Random and malformed frames from several connections at once; afterwards
// a good request still gets its exact reply and every failure was logged.
TEST_F(DaemonTest, SurvivesGarbageFromManyConnections) {
    StartWith(kConfig);
    constexpr int kConnections = 6, kFramesEach = 40;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([c, deadline] {
            std::mt19937 rng(1234 + c);
            auto bytes = [&rng](std::size_t n) {
                std::string s(n, '\0');
                for (auto& ch : s) ch = static_cast<char>(rng());
                return s;
            };
            for (int i = 0; i < kFramesEach && std::chrono::steady_clock::now() < deadline; ++i) {
                WireClient client(kPort);
                std::string frame;
                const unsigned kind = rng() % 7;
                switch (kind) {
                    case 0:
                        frame = TUtility::EncodeText(bytes(rng() % 3000)) + "\r\n\r\n";
                        break;
                    case 1:
                        frame = bytes(rng() % 3000) + "\r\n\r\n";
                        break;  // raw: bad escapes, stray LFs
                    case 2:
                        frame = std::string(20000, '<') + "\n\n";
                        break;
                    case 3:
                        frame = "<GetDbConfiguration DbName='A'";
                        break;  // half a frame, then gone
                    case 4:
                        frame = "not xml at all\r\n\r\n";
                        break;
                    case 5: {
                        std::string deep;
                        for (int d = 0; d < 20000; ++d) deep += "<a>";
                        frame = deep + "\r\n\r\n";  // lines longer than allowed
                        break;
                    }
                    default: {
                        std::string deep;
                        for (int d = 0; d < 3000; ++d) deep += "<a>";
                        for (std::size_t p = 0; p < deep.size(); p += 1000) frame += deep.substr(p, 1000) + "\n";
                        frame += "\n";
                        break;
                    }
                }
                try {
                    client.Send(frame);
                    // Half a frame gets no reply: the server waits for the rest.
                    if (kind != 3 && rng() % 2) client.ReadFrame();
                } catch (const std::exception&) {
                    // the server may close first; that is its right
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    WireClient client(kPort);
    client.SendRequest("<GetDbNames/>");
    EXPECT_EQ(client.ReadFrame().value_or("<closed>"), kNamesReply);
    // Every line of the log is a whole record.
    const std::string log = Log();
    std::size_t start = 0, records = 0;
    while (start < log.size()) {
        const std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(log.substr(start, 8), "error   ");
        start = end + 2;
        ++records;
    }
    EXPECT_GT(records, 0u);
}

}  // namespace
}  // namespace orvex
