// The real debug window program, offscreen, serving on 127.0.0.1:3065.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Daemon.h"
#include "WireClient.h"

namespace orvex {
namespace {

TEST(DebugHostTest, TheWindowServesAndSaysGoodbye) {
    testing::TempDir dir;
    dir.Write("OrvexWebServer.Config", "<C><Database Name='A'/><Database Name='B'/></C>");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::Daemon window(dir, "OrvexWebServerDebug");
    window.Start();
    {
        testing::WireClient client(3065);
        client.SendRequest("<GetDbNames/>");
        EXPECT_EQ(testing::ReplyText(client.ReadFrame().value_or("")),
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
