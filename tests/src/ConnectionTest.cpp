/*
 * Passes single requests through HandleConnectionRequest with lines held in memory in place of a
 * socket, and checks its return value together with the lines it writes. Each test queues a
 * request, normally followed by the empty line that ends it, and hands the same object over as
 * reader and writer. True means that the conversation goes on, false that the client quit, and an
 * exception that no reply was written. The host supplies the server through a callback, which a
 * test can replace to make that step fail.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Connection.h"
#include "ExceptionUtils.h"
#include "ServerFixture.h"

namespace orvex {
namespace {

class Lines : public TLineReader, public TLineWriter {
public:
    explicit Lines(std::deque<std::string> in) : in_(std::move(in)) {}
    std::string ReadLine() override {
        // Running out of lines throws, as a closed connection would, so a request without its
        // empty line fails at once and cannot hang the test.
        if (in_.empty()) throw Error("Connection Closed Gracefully.");
        std::string line = std::move(in_.front());
        in_.pop_front();
        return line;
    }
    void WriteLine(std::string_view line) override { out.emplace_back(line); }
    std::vector<std::string> out;

private:
    std::deque<std::string> in_;
};

class ConnectionTest : public testing::ServerFixture {
protected:
    void SetUp() override {
        Start("<C><Database Name='A'/></C>");
        // server_ is looked up when the callback runs, not here, and is handed out by reference,
        // so the fixture keeps it.
        host_.worker = [this]() -> TServer& { return *server_; };
    }
    TConnectionHost host_;
};

TEST_F(ConnectionTest, QuitInAnyCaseEndsTheConversationSilently) {
    // %55 is the escape of U, so the last text reads qUit once decoded: escapes are resolved
    // before the comparison, which ignores case.
    for (const char* quit : {"QUIT", "quit", "Quit", "q%55it"}) {
        Lines lines({quit, ""});
        EXPECT_FALSE(HandleConnectionRequest(lines, lines, host_)) << quit;
        EXPECT_TRUE(lines.out.empty());
    }
    host_.quit = [](TLineWriter& w) { w.WriteLine("Goodbye..."); };
    Lines lines({"QUIT", ""});
    EXPECT_FALSE(HandleConnectionRequest(lines, lines, host_));
    EXPECT_EQ(lines.out, (std::vector<std::string>{"Goodbye..."}));
}

TEST_F(ConnectionTest, NearQuitsAndEmptyFramesAreRequests) {
    // A trailing blank is not trimmed, so "QUIT " is no quit. Each of these gets the empty reply,
    // a lone empty line.
    for (const char* request : {"QUIT ", "QUITX", ""}) {
        Lines lines({request, ""});
        EXPECT_TRUE(HandleConnectionRequest(lines, lines, host_)) << request;
        EXPECT_EQ(lines.out, (std::vector<std::string>{""})) << request;
    }
}

TEST_F(ConnectionTest, ReadFailuresEscapeAndWriteFailuresAreAnswered) {
    Lines closed({"<GetDbNames/>"});  // no empty line: the client went away
    EXPECT_THROW(HandleConnectionRequest(closed, closed, host_), Error);
    Lines badEscape({"<x%/>", ""});
    EXPECT_THROW(HandleConnectionRequest(badEscape, badEscape, host_), Error);
    // Neither failed read left an entry in the log.
    EXPECT_EQ(LogText(), "");

    Lines good({"<GetDbNames/>", ""});
    EXPECT_TRUE(HandleConnectionRequest(good, good, host_));
    // The short reply fits one escaped line; the second is the empty line that ends the frame.
    ASSERT_EQ(good.out.size(), 2u);
    EXPECT_EQ(TUtility::DecodeText(good.out[0]), Reply("\r\n<Response>\r\n\t<DbName>A</DbName>\r\n</Response>"));

    // A worker that cannot be made closes the connection without a reply.
    TConnectionHost broken;
    broken.worker = []() -> TServer& { throw Error("Cannot open file"); };
    Lines none({"<GetDbNames/>", ""});
    EXPECT_THROW(HandleConnectionRequest(none, none, broken), Error);
    EXPECT_TRUE(none.out.empty());
}

TEST_F(ConnectionTest, FailuresOutsideTheWorkerAreAnsweredWithError) {
    // The log's folder is gone, so recording a failed request fails.
    std::filesystem::remove_all(dir_.Path());
    Lines lines({"<bad", ""});
    EXPECT_TRUE(HandleConnectionRequest(lines, lines, host_));
    ASSERT_EQ(lines.out.size(), 2u);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(TUtility::DecodeText(lines.out[0]).rfind("ERROR: Cannot create file", 0), 0u) << lines.out[0];
}

}  // namespace
}  // namespace orvex
