// Several service processes at once, as a site that outgrows one core runs
// them: sharing port 3065, or each on an address of its own. The real
// daemon on the demo town, on loopback.
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Daemon.h"
#include "DemoTown.h"
#include "TempDir.h"
#include "WireClient.h"
#include "core/Cp1251.h"
#include "core/Xml.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::TempDir;
using testing::WireClient;
using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

using testing::kPort;

// One service process in a folder of its own (programs, the demo town, its
// own log).
struct Node {
    TempDir dir;
    Daemon daemon{dir};
    std::string Log() const { return fs::exists(dir.File(kLogName)) ? dir.Read(kLogName) : std::string(); }
    // How many failed requests named this marker in the log.
    int Logged(const std::string& marker) const {
        const std::string log = Log();
        int count = 0;
        for (std::size_t p = 0; (p = log.find("DbName='" + marker, p)) != std::string::npos; ++p) ++count;
        return count;
    }
    static constexpr const char* kLogName = "OrvexWebServerService.log";
};

class ScaleTest : public ::testing::Test {
protected:
    // A node with a copy of the demo town, started with these settings.
    std::unique_ptr<Node> StartNode(const Environment& environment = {}) {
        auto node = std::make_unique<Node>();
        town_.CopyTo(node->dir.Path().string());
        // Every marker is logged, however many come in a second.
        ::setenv("ORVEX_LOG_BURST_BYTES", "100000000", 1);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        node->daemon.Start();
        for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
        ::unsetenv("ORVEX_LOG_BURST_BYTES");
        return node;
    }
    // A request that fails and so leaves the marker in the log of the
    // process that took it; true when it was answered (empty).
    static bool Mark(const std::string& marker, const char* address = "127.0.0.1") {
        try {
            WireClient client(kPort, std::chrono::milliseconds(5000), address);
            client.SendRequest("<Search DbName='" + marker + "'/>");
            return client.ReadFrame() == "\r\n";
        } catch (const std::exception&) {
            return false;
        }
    }
    // Waits (at most 10 s) until the node has answered a request of its own.
    static bool Answering(const Node& node) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            Mark("ready");
            if (node.Logged("ready") > 0) return true;
        }
        return false;
    }

    TempDir townDir_;
    testing::DemoTown town_{townDir_.Path().string(), 300};
};

// CPU seconds the process has used so far (user and system), from /proc.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos) return 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits (at most 20 s) until the process has used `seconds` of CPU time more
// than `from`: an idle server uses none, so it is carrying out a request,
// which it has read whole.
bool Working(pid_t pid, double from, double seconds = 0.2) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (CpuSeconds(pid) - from >= seconds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether bytes (or the end) are waiting to be read on the socket now.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A picture of the whole demo town (1275 m by 800 m), side pixels square:
// about a second's work for the map engine.
std::string TownPicture(const char* format, int side) {
    const double zoom = side / 1300.0 * 0.0254 / 96;
    return std::string("<MakeImage DbName='demo' Format='") + format + "' Width='" + std::to_string(side) +
           "' Height='" + std::to_string(side) + "' DPI='96' ZoomScale='" + std::to_string(zoom) +
           "' CenterX='6200400' CenterY='400637'><Paint><layer oid='districts'/><layer oid='streets'/>"
           "<layer oid='buildings'/><layer oid='pois'/></Paint></MakeImage>";
}

// The picture of a MakeImage reply frame, decoded by GDAL: its width and
// height, 0 by 0 when there is none or it does not decode whole.
std::pair<int, int> DecodedSize(const std::string& frame) {
    XmlDocument doc;
    doc.Parse(testing::ReplyText(frame));
    const XmlNode* root = doc.DocumentElement();
    if (root == nullptr || root->FirstChild("Image") == nullptr) return {0, 0};
    std::string base64 = root->FirstChild("Image")->Text();
    base64.push_back('\0');
    const int size = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(base64.data()));
    const std::string name = "/vsimem/scale_picture";
    VSIFCloseL(VSIFileFromMemBuffer(name.c_str(), reinterpret_cast<GByte*>(base64.data()), size, FALSE));
    GDALAllRegister();
    std::pair<int, int> decoded{0, 0};
    if (GDALDatasetUniquePtr ds{GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY)}) {
        // Every row of every band is read: a picture cut short fails here.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(ds->GetRasterXSize()));
        bool whole = true;
        for (int b = 1; b <= ds->GetRasterCount(); ++b)
            for (int y = 0; whole && y < ds->GetRasterYSize(); ++y)
                whole = ds->GetRasterBand(b)->RasterIO(GF_Read, 0, y, ds->GetRasterXSize(), 1, row.data(),
                                                       ds->GetRasterXSize(), 1, GDT_Byte, 0, 0) == CE_None;
        if (whole) decoded = {ds->GetRasterXSize(), ds->GetRasterYSize()};
    }
    VSIUnlink(name.c_str());
    return decoded;
}

TEST_F(ScaleTest, TwoProcessesShareThePortAndOneKilledLeavesTheOtherServing) {
    auto a = StartNode();
    ASSERT_TRUE(Answering(*a)) << a->dir.Read("stderr.txt");
    auto b = StartNode();
    ASSERT_TRUE(Answering(*b)) << b->dir.Read("stderr.txt");
    // The kernel spreads new connections by their address hash: of 40, each
    // process takes some (all 40 on one: one chance in 2^39).
    int answered = 0;
    for (int i = 0; i < 40; ++i) answered += Mark("shared");
    EXPECT_EQ(answered, 40);
    EXPECT_GT(a->Logged("shared"), 0);
    EXPECT_GT(b->Logged("shared"), 0);
    EXPECT_EQ(a->Logged("shared") + b->Logged("shared"), 40);

    ::kill(a->daemon.Pid(), SIGKILL);
    EXPECT_EQ(a->daemon.Wait(), 128 + SIGKILL);
    answered = 0;
    for (int i = 0; i < 20; ++i) answered += Mark("alone");
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(b->Logged("alone"), 20);
    EXPECT_EQ(b->daemon.Stop(), 0);
}

TEST_F(ScaleTest, AProcessListensOnTheAddressItIsGiven) {
    auto node = StartNode({{"ORVEX_LISTEN_ADDRESS", "127.0.0.2"}});
    EXPECT_TRUE(Mark("there", "127.0.0.2"));
    EXPECT_EQ(node->Logged("there"), 1);
    EXPECT_THROW(WireClient(kPort, std::chrono::milliseconds(0), "127.0.0.1"), std::runtime_error);
    EXPECT_EQ(node->daemon.Stop(), 0);

    auto wrong = StartNode({{"ORVEX_LISTEN_ADDRESS", "localhost"}});
    EXPECT_EQ(wrong->daemon.Wait(), 1);
    EXPECT_EQ(wrong->dir.Read("stderr.txt"),
              "Service failed on start: ORVEX_LISTEN_ADDRESS: \"localhost\" is not an IPv4 or IPv6 address\n");
}

// Stands in for systemd's notification socket: what a process started with
// NOTIFY_SOCKET naming it tells systemd (sd_notify), one message a datagram.
class NotifySocket {
public:
    NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_ = dir_.File("notify");
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    const std::string& Path() const { return path_; }
    // The next message, waiting at most 20 s; empty when none came.
    std::string Next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return {};
        char message[4096];
        const ssize_t n = ::recv(fd_, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<std::size_t>(n)) : std::string();
    }

private:
    TempDir dir_;
    int fd_;
    std::string path_;
};

// The log's records about the warm start, from "Warm start: " on.
std::vector<std::string> WarmRecords(const std::string& log) {
    std::vector<std::string> records;
    for (std::size_t p = 0; (p = log.find("Warm start: ", p)) != std::string::npos;) {
        const std::size_t end = log.find("\r\n", p);
        records.push_back(log.substr(p, end - p));
        p = end;
    }
    return records;
}

// A warm start: the search caches named in ORVEX_WARM_SEARCH are loaded
// before the process says READY=1 to systemd (and before it listens); an
// unknown name and a database that cannot be opened are logged and the
// process starts anyway; such a database loads on its first search.
TEST_F(ScaleTest, AWarmStartLoadsTheSearchCachesBeforeItIsReady) {
    // The demo, and "later", a copy of it whose file is not there yet.
    town_.AddDemoCopy("later", "later.gpkg");

    // The objects of the searched layers, as GDAL counts them.
    GDALAllRegister();
    GDALDatasetUniquePtr gpkg(GDALDataset::Open(town_.Gpkg().c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(gpkg);
    GIntBig objects = 0;
    for (const char* layer : {"buildings", "pois", "streets", "districts"})
        objects += gpkg->GetLayerByName(layer)->GetFeatureCount();
    const std::string loaded = "Warm start: search cache of \"demo\" loaded, " + std::to_string(objects) + " objects in ";
    const std::string notLoaded = "Warm start: search cache of \"later\" not loaded (its first search loads it): ";

    struct Case {
        const char* warm;
        std::vector<std::string> records;  // as far as their beginnings go
    };
    const Case cases[] = {
        {"demo", {loaded}},
        {" demo ,nosuch,", {"Warm start: the configuration has no database \"nosuch\"", loaded}},
        {"*", {loaded, notLoaded}},
        {"later,Demo", {"Warm start: the configuration has no database \"Demo\"", notLoaded}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warm);
        NotifySocket notify;
        auto node = StartNode({{"ORVEX_WARM_SEARCH", c.warm}, {"NOTIFY_SOCKET", notify.Path()}});
        ASSERT_EQ(notify.Next(), "READY=1") << node->dir.Read("stderr.txt");
        // Read the moment the process is ready: the caches were loaded before.
        const std::vector<std::string> records = WarmRecords(node->Log());
        ASSERT_EQ(records.size(), c.records.size()) << node->Log();
        for (std::size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(records[i].substr(0, c.records[i].size()), c.records[i]) << records[i];

        // Both databases answer their searches: "later" once its file is there.
        fs::copy_file(node->dir.File("demo.gpkg"), node->dir.File("later.gpkg"));
        for (const char* database : {"demo", "later"}) {
            WireClient client(kPort);
            client.SendRequest(TUtility::EncodeText(Utf8ToCp1251(std::string("<Search DbName='") + database +
                                                                 "' Filter='ленина'/>")));
            XmlDocument reply;
            reply.Parse(testing::ReplyText(client.ReadFrame().value_or("")));
            ASSERT_NE(reply.DocumentElement(), nullptr) << database << ": " << node->Log();
            EXPECT_GT(reply.DocumentElement()->ChildElements("Object").size(), 0u) << database;
        }
        EXPECT_EQ(node->daemon.Stop(), 0);
        EXPECT_EQ(notify.Next(), "STOPPING=1");
    }
}

// SIGTERM while a picture is being drawn: the process stops listening at
// once, so the other process on the port takes every new connection; it
// closes at once each connection that waits for a request and each whose
// request has not arrived whole, still delivers the picture whose request it
// had read, and ends.
TEST_F(ScaleTest, SigtermStopsListeningAndAnswersTheRequestsAlreadyRead) {
    auto a = StartNode();
    ASSERT_TRUE(Answering(*a)) << a->dir.Read("stderr.txt");
    auto b = StartNode();
    ASSERT_TRUE(Answering(*b)) << b->dir.Read("stderr.txt");

    // Connections of each kind on a: each has had a request answered by a,
    // so a has taken it.
    enum Kind { kIdle, kHalfARequest, kPicture };
    struct Case {
        const char* name;
        Kind kind;
        std::unique_ptr<WireClient> client;
    };
    std::vector<Case> cases;
    const std::pair<const char*, Kind> kinds[] = {{"idle", kIdle}, {"half a request", kHalfARequest}, {"picture", kPicture}};
    for (const auto& [name, kind] : kinds) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto client = std::make_unique<WireClient>(kPort);
            const std::string marker = std::string("own-") + std::to_string(cases.size()) + "-" +
                                       std::to_string(attempt);
            client->SendRequest("<Search DbName='" + marker + "'/>");
            ASSERT_EQ(client->ReadFrame().value_or("<closed>"), "\r\n");
            if (a->Logged(marker) == 1) {
                cases.push_back({name, kind, std::move(client)});
                break;
            }
        }
    }
    ASSERT_EQ(cases.size(), 3u) << "in 50 attempts the kernel gave the first process no connection of some kind";
    cases[1].client->Send("<Search DbName='half'/>\r\n");
    const double cpu = CpuSeconds(a->daemon.Pid());
    cases[2].client->SendRequest(TownPicture("PNG", 4000));
    ASSERT_TRUE(Working(a->daemon.Pid(), cpu, 0.1));
    ::kill(a->daemon.Pid(), SIGTERM);

    // The idle and the half-sent connections close unanswered while the
    // picture is still being drawn; then the picture comes whole.
    for (auto& c : cases) {
        if (c.kind == kPicture) continue;
        EXPECT_TRUE(c.client->ClosedWithoutReply()) << c.name;
        EXPECT_FALSE(Readable(cases[2].client->Fd())) << c.name << ": closed only after the picture";
    }
    // Meanwhile every new connection goes to b.
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += Mark("after-stop");
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(b->Logged("after-stop"), 20);
    EXPECT_EQ(a->Logged("after-stop"), 0);

    const std::optional<std::string> picture = cases[2].client->ReadFrame();
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(DecodedSize(*picture), (std::pair{4000, 4000}));
    EXPECT_TRUE(cases[2].client->ClosedWithoutReply());
    EXPECT_EQ(a->daemon.Wait(), 0);
    EXPECT_EQ(b->daemon.Stop(), 0);
}

// A reply that its client does not take keeps a stopping process no longer
// than ORVEX_STOP_GRACE_S (by itself it would wait the read time-out, 30 s):
// then the connection is closed as at any stop, its reply cut short.
TEST_F(ScaleTest, TheGraceBoundsTheStop) {
    auto node = StartNode({{"ORVEX_STOP_GRACE_S", "1"}});
    WireClient client(kPort);
    const double cpu = CpuSeconds(node->daemon.Pid());
    // About 9 MB of reply, more than the socket buffers hold while the
    // client reads nothing.
    client.SendRequest(TownPicture("BMP", 1500));
    ASSERT_TRUE(Working(node->daemon.Pid(), cpu, 0.05));
    // The reply is on its way (however long drawing takes on a busy
    // machine), and the client takes none of it.
    pollfd replying{client.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&replying, 1, 60'000), 1) << "no reply began within 60 s";
    const auto stop = Clock::now();
    ::kill(node->daemon.Pid(), SIGTERM);
    EXPECT_EQ(node->daemon.Wait(), 0);
    const double took = std::chrono::duration<double>(Clock::now() - stop).count();
    EXPECT_LT(took, 10);
    std::printf("SIGTERM to exit with a reply not taken, grace 1 s: %.2f s\n", took);
    // Part of the reply came, then the end of the connection.
    std::size_t received = 0;
    char chunk[65536];
    for (ssize_t n; received < (std::size_t{64} << 20) && (n = ::recv(client.Fd(), chunk, sizeof chunk, 0)) > 0;)
        received += static_cast<std::size_t>(n);
    EXPECT_GT(received, std::size_t{100} << 10);
    EXPECT_LT(received, std::size_t{9} << 20);
}

// Past the grace, requests still waiting for the worker are not carried out
// (each is logged as a failure); only the one under way delays the end.
TEST_F(ScaleTest, PastTheGraceWaitingRequestsAreNotCarriedOut) {
    auto node = StartNode({{"ORVEX_STOP_GRACE_S", "1"}});
    // Some 0.3 s of work each, one at a time: far more than the grace in all.
    constexpr int kPictures = 16;
    std::vector<std::unique_ptr<WireClient>> clients;
    const double cpu = CpuSeconds(node->daemon.Pid());
    for (int i = 0; i < kPictures; ++i) {
        clients.push_back(std::make_unique<WireClient>(kPort));
        clients.back()->SendRequest(TownPicture("PNG", 4000));
    }
    ASSERT_TRUE(Working(node->daemon.Pid(), cpu));
    const auto stop = Clock::now();
    ::kill(node->daemon.Pid(), SIGTERM);
    int whole = 0;
    for (auto& client : clients)
        if (const std::optional<std::string> frame = client->ReadFrame())
            whole += DecodedSize(*frame) == std::pair{4000, 4000};
    EXPECT_EQ(node->daemon.Wait(), 0);
    std::printf("SIGTERM to exit with %d pictures asked, grace 1 s: %.2f s, %d delivered\n", kPictures,
                std::chrono::duration<double>(Clock::now() - stop).count(), whole);
    const std::string log = node->Log();
    int refused = 0;
    for (std::size_t p = 0; (p = log.find("The server is stopping: the request was not carried out", p)) !=
                            std::string::npos;
         ++p)
        ++refused;
    EXPECT_GE(refused, 1) << log;
    EXPECT_LE(whole + refused, kPictures);
    EXPECT_GE(whole + refused, kPictures - 1) << "more than the one under way was cut";
}

// Settings that are not understood stop the start, naming the variable.
TEST_F(ScaleTest, SettingsThatAreNotUnderstoodStopTheStart) {
    const std::string grace = " is not a number of seconds from 0 to 86400\n";
    const std::string instance = " is not the name of an instance of a unit\n";
    const std::string heap = " is not a number of megabytes from 0 to 56\n";
    const struct {
        const char* variable;
        const char* value;
        std::string message;
    } cases[] = {
        {"ORVEX_STOP_GRACE_S", "ten", "ORVEX_STOP_GRACE_S: \"ten\"" + grace},
        {"ORVEX_STOP_GRACE_S", "-1", "ORVEX_STOP_GRACE_S: \"-1\"" + grace},
        {"ORVEX_STOP_GRACE_S", "1.5", "ORVEX_STOP_GRACE_S: \"1.5\"" + grace},
        {"ORVEX_STOP_GRACE_S", "86401", "ORVEX_STOP_GRACE_S: \"86401\"" + grace},
        {"ORVEX_INSTANCE", "../x", "ORVEX_INSTANCE: \"../x\"" + instance},
        {"ORVEX_INSTANCE", "a/b", "ORVEX_INSTANCE: \"a/b\"" + instance},
        {"ORVEX_INSTANCE", ".hidden", "ORVEX_INSTANCE: \".hidden\"" + instance},
        {"ORVEX_WARM_HEAP_MB", "57", "ORVEX_WARM_HEAP_MB: \"57\"" + heap},
        {"ORVEX_WARM_HEAP_MB", "48MB", "ORVEX_WARM_HEAP_MB: \"48MB\"" + heap},
        {"ORVEX_MAX_CONNECTIONS", "0",
         "ORVEX_MAX_CONNECTIONS: \"0\" is not a number of connections from 1 to 1048576\n"},
        {"ORVEX_PG_LOCK_TIMEOUT_MS", "0.5s",
         "ORVEX_PG_LOCK_TIMEOUT_MS: \"0.5s\" is not a number of milliseconds from 1 to 3600000\n"},
    };
    for (const auto& c : cases) {
        auto node = StartNode({{c.variable, c.value}});
        EXPECT_EQ(node->daemon.Wait(), 1) << c.value;
        EXPECT_EQ(node->dir.Read("stderr.txt"), "Service failed on start: " + c.message);
    }
}

// The processes of the template unit run one program from one folder; each
// writes a log of its own, named after its instance (ORVEX_INSTANCE), while
// they share the port. (A log file is written by one process at a time.)
TEST_F(ScaleTest, InstancesOfOneFolderShareThePortWithALogEach) {
    TempDir dir;
    town_.CopyTo(dir.Path().string());
    Daemon first(dir), second(dir);
    ::setenv("ORVEX_LOG_BURST_BYTES", "100000000", 1);
    ::setenv("ORVEX_INSTANCE", "1", 1);
    first.Start();
    ::setenv("ORVEX_INSTANCE", "2", 1);
    second.Start();
    ::unsetenv("ORVEX_INSTANCE");
    ::unsetenv("ORVEX_LOG_BURST_BYTES");
    auto logged = [&dir](const char* instance) {
        const std::string name = std::string("OrvexWebServerService@") + instance + ".log";
        const std::string log = fs::exists(dir.File(name)) ? dir.Read(name) : std::string();
        int count = 0;
        for (std::size_t p = 0; (p = log.find("DbName='instances", p)) != std::string::npos; ++p) ++count;
        return count;
    };
    int answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 200 && Clock::now() < deadline && (i < 40 || logged("1") == 0 || logged("2") == 0); ++i)
        answered += Mark("instances");
    EXPECT_GT(logged("1"), 0);
    EXPECT_GT(logged("2"), 0);
    EXPECT_EQ(logged("1") + logged("2"), answered);
    EXPECT_FALSE(fs::exists(dir.File("OrvexWebServerService.log")));
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
}  // namespace orvex
