// The real debug window program, offscreen, serving on 127.0.0.1:3065.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Daemon.h"
#include "WireClient.h"
#include "server/registry/Registry.h"

namespace orvex {
namespace {

TEST(DebugHostTest, TheWindowServesAndSaysGoodbye) {
    testing::TempDir dir;
    dir.Write(TDbRegistry::kConfigFileName, "<C><Database Name='A'/><Database Name='B'/></C>");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::Daemon window(dir, "OrvexWebServerDebug");
    window.Start();
    {
        testing::WireClient client(testing::kPort);
        // The window listens before it makes its worker; until then requests
        // are answered with an error (for at most 10 s here).
        std::string reply;
        for (int i = 0; i < 500; ++i) {
            client.SendRequest("<GetDbNames/>");
            reply = testing::ReplyText(client.ReadFrame().value_or(""));
            if (reply != "ERROR: The server has no request worker: its configuration could not be loaded") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(reply,
                  "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<Response>\r\n\t<DbName>A</DbName>\r\n\t"
                  "<DbName>B</DbName>\r\n</Response>");
        // A failed request: an empty reply, and its line in the window's own log.
        client.SendRequest("<bad");
        EXPECT_EQ(client.ReadFrame().value_or("<closed>"), "\r\n");
        client.Send("QUIT\r\n\r\n");
        EXPECT_EQ(client.ReadFrame().value_or("<closed>"), "Goodbye...\r\n\r\n");
        EXPECT_TRUE(client.ClosedWithoutReply());
    }
    EXPECT_NE(dir.Read("OrvexWebServerDebug.log").find("(request: <bad)"), std::string::npos)
        << dir.Read("OrvexWebServerDebug.log") << dir.Read("stderr.txt");
    EXPECT_EQ(window.Stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace orvex
