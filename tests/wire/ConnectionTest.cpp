#include <gtest/gtest.h>

#include <deque>

#include "ScriptedLines.h"
#include "ServerFixture.h"
#include "core/ExceptionUtils.h"
#include "server/wire/Connection.h"

namespace orvex {
namespace {

// A conversation: the client's lines in, the server's lines out.
struct Lines {
    explicit Lines(std::deque<std::string> in) : reader(std::move(in)) {}
    testing::ScriptedReader reader;
    testing::RecordingWriter writer;
    bool Handle(const TConnectionHost& host) { return HandleConnectionRequest(reader, writer, host); }
    const std::vector<std::string>& Out() const { return writer.lines; }
};

class ConnectionTest : public testing::ServerFixture {
protected:
    void SetUp() override {
        Start("<C><Database Name='A'/></C>");
        host_.worker = [this] { return server_.get(); };
    }
    TConnectionHost host_;
};

TEST_F(ConnectionTest, QuitInAnyCaseEndsTheConversationSilently) {
    for (const char* quit : {"QUIT", "quit", "Quit", "q%55it"}) {
        Lines lines({quit, ""});
        EXPECT_FALSE(lines.Handle(host_)) << quit;
        EXPECT_TRUE(lines.Out().empty());
    }
    // What the host answers reaches the client: it is flushed before the close.
    host_.quit = [](TLineWriter& w) {
        w.WriteLine("Goodbye...");
        w.WriteLine("");
    };
    Lines lines({"QUIT", ""});
    EXPECT_FALSE(lines.Handle(host_));
    EXPECT_EQ(lines.Out(), (std::vector<std::string>{"Goodbye...", ""}));
    EXPECT_TRUE(lines.writer.pending.empty());
}

TEST_F(ConnectionTest, NearQuitsAndEmptyFramesAreRequests) {
    for (const char* request : {"QUIT ", "QUITX", ""}) {
        Lines lines({request, ""});
        EXPECT_TRUE(lines.Handle(host_)) << request;
        EXPECT_EQ(lines.Out(), (std::vector<std::string>{""})) << request;
    }
}

TEST_F(ConnectionTest, ReadFailuresEscapeAndWriteFailuresAreAnswered) {
    Lines closed({"<GetDbNames/>"});  // no empty line: the client went away
    EXPECT_THROW(closed.Handle(host_), Error);
    Lines badEscape({"<x%/>", ""});
    EXPECT_THROW(badEscape.Handle(host_), Error);
    EXPECT_EQ(LogText(), "");

    Lines good({"<GetDbNames/>", ""});
    EXPECT_TRUE(good.Handle(host_));
    ASSERT_EQ(good.Out().size(), 2u);
    EXPECT_EQ(TUtility::DecodeText(good.Out()[0]), Reply("\r\n<Response>\r\n\t<DbName>A</DbName>\r\n</Response>"));

    // A worker that cannot be made before the read closes the connection
    // without a reply (the service host).
    TConnectionHost broken;
    broken.beforeRead = [] { throw Error("Cannot open file"); };
    Lines none({"<GetDbNames/>", ""});
    EXPECT_THROW(none.Handle(broken), Error);
    EXPECT_TRUE(none.Out().empty());
}

TEST_F(ConnectionTest, AHostWithoutAWorkerAnswersErrorAndKeepsTheConnection) {
    TConnectionHost empty;
    empty.worker = [] { return static_cast<TServer*>(nullptr); };
    Lines lines({"<GetDbNames/>", "", "", ""});
    EXPECT_TRUE(lines.Handle(empty));
    ASSERT_EQ(lines.Out().size(), 2u);
    EXPECT_EQ(TUtility::DecodeText(lines.Out()[0]),
              "ERROR: The server has no request worker: its configuration could not be loaded");
    // An empty request needs no worker.
    EXPECT_TRUE(lines.Handle(empty));
    EXPECT_EQ(lines.Out().size(), 3u);
}

TEST_F(ConnectionTest, RepliedRequestsAreTimedWithTheirNote) {
    std::vector<std::pair<std::string, double>> replies;
    host_.noteRequest = [](const std::string& request) { return "note of " + request; };
    host_.replied = [&replies](const std::string& note, double seconds) { replies.emplace_back(note, seconds); };
    Lines lines({"<GetDbNames/>", "", "", "", "<bad", "", "QUIT", ""});
    while (lines.Handle(host_)) {
    }
    // The empty request and QUIT are not timed; a request that failed in the
    // worker still got its (empty) reply, so it is.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].first, "note of <GetDbNames/>");
    EXPECT_EQ(replies[1].first, "note of <bad");
    EXPECT_GE(replies[0].second, 0.0);
    EXPECT_LT(replies[0].second, 60.0);
}

TEST_F(ConnectionTest, ARequestCountsAgainstThePendingBudgetUntilItsReplyIsWritten) {
    // The worker and the writer each see what the request holds of the budget.
    struct Worker : IRequestWorker {
        WorkerReply ProcessRequest(const std::string&) override {
            pending = TUtility::PendingBytes();
            return {"reply", {}};
        }
        std::size_t pending = 0;
    } worker;
    struct Writer : testing::RecordingWriter {
        void Flush() override {
            pending = TUtility::PendingBytes();
            RecordingWriter::Flush();
        }
        std::size_t pending = 0;
    };
    TConnectionHost host;
    host.worker = [&worker] { return &worker; };
    testing::ScriptedReader reader({std::string(16000, 'a'), std::string(16000, 'b'), ""});
    Writer writer;
    EXPECT_TRUE(HandleConnectionRequest(reader, writer, host));
    const std::size_t counted = 2 * 16002 - TPendingShare::kFreeBytes;
    EXPECT_EQ(worker.pending, counted);
    EXPECT_EQ(writer.pending, counted);
    EXPECT_EQ(TUtility::DecodeText(writer.lines.at(0)), "reply");
    EXPECT_EQ(TUtility::PendingBytes(), 0u);
}

TEST_F(ConnectionTest, ALogThatCannotBeWrittenChangesNoReply) {
    // The log's folder is gone, so recording the failed request fails: the
    // client still gets the empty reply, and no path of the server's.
    std::filesystem::remove_all(dir_.Path());
    Lines lines({"<bad", ""});
    EXPECT_TRUE(lines.Handle(host_));
    EXPECT_EQ(lines.Out(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace orvex
