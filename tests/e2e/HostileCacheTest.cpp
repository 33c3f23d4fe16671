// Hostile clients against what the daemon keeps for everyone: identifiers
// that name no object must leave the shared search cache, and the memory
// behind it, as they found it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "Hostile.h"

namespace orvex {
namespace {

using testing::HostileTest;
using testing::kPort;

class HostileCacheTest : public HostileTest {
protected:
    // The reply text of a request sent in escaped lines of at most 16,000 bytes.
    static std::string Ask(const std::string& request) {
        testing::WireClient client(kPort);
        for (std::size_t at = 0; at < request.size(); at += 16000) client.Send(request.substr(at, 16000) + "\r\n");
        client.Send("\r\n");
        return testing::ReplyText(client.ReadFrame().value_or("<closed>"));
    }
    // How many objects a text search without words finds: every cache entry.
    static long CachedObjects() {
        const std::string reply = Ask("<Search DbName='demo' Filter='*'/>");
        std::smatch total;
        if (!std::regex_search(reply, total, std::regex("TotalFound=\"([0-9]+)\""))) return -1;
        return std::stol(total[1]);
    }
    double ResidentMegabytes() const {
        std::ifstream status("/proc/" + std::to_string(daemon_.Pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
        return -1;
    }
    // <Search> by a list of 1000 identifiers, the n-th made by id(n).
    template <typename Id>
    static std::string IdSearch(Id id) {
        std::string list;
        for (int n = 1; n <= 1000; ++n) list += (n > 1 ? "," : "") + id(n);
        return "<Search DbName='demo' ObjectIDs='" + list + "'/>";
    }
};

// Before, "053" found object 53 and stayed in the cache as one more object:
// 200 requests of 1000 spellings each added 200,000 objects to every later
// text search, and their memory for good.
TEST_F(HostileCacheTest, SpellingsOfIdsAndUnknownIdsLeaveTheCacheAsItWas) {
    // The objects under their own names first: what they add to the cache
    // (those outside the search layers) is added once, and the memory that
    // requests of this size take anyway is taken.
    EXPECT_NE(Ask(IdSearch([](int n) { return std::to_string(n); })).find("<Response TotalFound=\"1000\">"),
              std::string::npos);
    const long loaded = CachedObjects();
    ASSERT_GT(loaded, 2000);
    const double resident = ResidentMegabytes();
    UnderProbe("200 x 1000 spellings and unknown ids", [] {
        for (int round = 0; round < 200; ++round) {
            const std::string zeros(1 + round % 20, '0');
            const std::string reply =
                round % 10 == 9 ? Ask(IdSearch([](int n) { return std::to_string(900000000 + n); }))
                : round % 2     ? Ask(IdSearch([](int n) { return "+" + std::to_string(n); }))
                                : Ask(IdSearch([&zeros](int n) { return zeros + std::to_string(n); }));
            ASSERT_EQ(reply, "") << "round " << round;  // failed: no object of that name
        }
    });
    EXPECT_EQ(CachedObjects(), loaded);
    const double grown = ResidentMegabytes() - resident;
    std::printf("resident memory grew by %.1f MB\n", grown);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine holds freed memory for a while
    EXPECT_LT(grown, 10.0);
#endif
    // The objects themselves still answer, under their own names only.
    const std::string reply = Ask("<Search DbName='demo' ObjectIDs='53,1000'/>");
    EXPECT_NE(reply.find("<Response TotalFound=\"2\">"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<Object Id=\"53\""), std::string::npos) << reply;
    EXPECT_EQ(CachedObjects(), loaded);
    const std::string log = Log();
    EXPECT_NE(log.find("Поиск по идентификаторам: \"+1\" не идентификатор объекта"), std::string::npos);
    EXPECT_NE(log.find("Поиск по идентификаторам: \"01\" не идентификатор объекта"), std::string::npos);
}

}  // namespace
}  // namespace orvex
