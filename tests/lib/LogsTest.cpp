#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TempDir.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/Logs.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

class LogsTest : public ::testing::Test {
protected:
    std::string Read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testing::TempDir temp_;
    const fs::path dir_ = temp_.Path();
};

TEST_F(LogsTest, RecordsAreLevelWordCleanedTextAndCrLf) {
    const fs::path path = dir_ / "server.log";
    auto log = MakeRef<TFileLog>(path.string());
    log->Write(TLogLevel::llError, "a\r\nb");
    log->Write(TLogLevel::llWarning, "\t tabbed \t");
    log->Write(TLogLevel::llInform, " \r\n\t ");  // nothing after cleaning: no record
    log->WriteFmt(TLogLevel::llError, "%s (request: %s).", "boom", "<x\r\n/>");
    EXPECT_EQ(Read(path), "error   a  b\r\nwarning tabbed\r\nerror   boom (request: <x  />).\r\n");
}

TEST_F(LogsTest, AppendsToExistingContentAndCreatesOnlyOnFirstRecord) {
    const fs::path path = dir_ / "existing.log";
    { auto silent = MakeRef<TFileLog>((dir_ / "never.log").string()); }
    EXPECT_FALSE(fs::exists(dir_ / "never.log"));
    std::ofstream(path, std::ios::binary) << "old line without break";
    auto log = MakeRef<TFileLog>(path.string());
    log->Write(TLogLevel::llInform, "new");
    EXPECT_EQ(Read(path), "old line without breakinform  new\r\n");
}

TEST_F(LogsTest, FileStaysOpenAndClearDeletesIt) {
    const fs::path path = dir_ / "open.log";
    auto log = MakeRef<TFileLog>(path.string());
    log->Write(TLogLevel::llInform, "one");
    // A second log on the same file is refused while the first holds it.
    auto rival = MakeRef<TFileLog>(path.string());
    EXPECT_THROW(rival->Write(TLogLevel::llInform, "two"), Error);
    log->Clear();
    EXPECT_FALSE(fs::exists(path));
    log->Write(TLogLevel::llInform, "three");
    EXPECT_EQ(Read(path), "inform  three\r\n");
}

TEST_F(LogsTest, ARotatedLogGoesOnInANewFile) {
    // Deleted, or renamed away as log rotation does, between two records: the
    // next record starts a new file of the name; SIGHUP's reopen loses nothing.
    const fs::path path = dir_ / "server.log", rotated = dir_ / "server.log.1";
    auto log = MakeRef<TFileLog>(path.string());
    log->Write(TLogLevel::llError, "one");
    fs::rename(path, rotated);
    log->Write(TLogLevel::llError, "two");
    EXPECT_EQ(Read(rotated), "error   one\r\n");
    EXPECT_EQ(Read(path), "error   two\r\n");
    fs::remove(path);
    log->Write(TLogLevel::llError, "three");
    EXPECT_EQ(Read(path), "error   three\r\n");
    log->Reopen();
    log->Write(TLogLevel::llError, "four");
    EXPECT_EQ(Read(path), "error   three\r\nerror   four\r\n");
}

TEST_F(LogsTest, FailuresNameTheFileAndTheNextWriteRetries) {
    // A plain file stands where the log's folder should be.
    const fs::path folder = dir_ / "logs";
    std::ofstream(folder) << "in the way";
    const std::string name = (folder / "server.log").string();
    auto log = MakeRef<TFileLog>(name);
    try {
        log->Write(TLogLevel::llError, "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + name + "\". Not a directory");
    }
    fs::remove(folder);
    fs::create_directory(folder);
    log->Write(TLogLevel::llError, "x");
    EXPECT_EQ(Read(name), "error   x\r\n");
}

TEST_F(LogsTest, MissingFolderFailsWithTheSystemReason) {
    const std::string name = (dir_ / "no" / "such.log").string();
    auto log = MakeRef<TFileLog>(name);
    try {
        log->Write(TLogLevel::llError, "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + name + "\". No such file or directory");
    }
}

TEST_F(LogsTest, BracketsMustPair) {
    auto log = MakeRef<TFileLog>((dir_ / "b.log").string());
    try {
        log->EndUpdate();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  Ru<"Ошибка использования журнала. Нарушена парность вызова функций BeginUpdate/EndUpdate">());
    }
    log->BeginUpdate();
    log->Write(TLogLevel::llInform, "inside");
    log->EndUpdate();
    EXPECT_EQ(Read(dir_ / "b.log"), "inform  inside\r\n");
}

TEST_F(LogsTest, ThreadsNeverMixWithinALine) {
    const fs::path path = dir_ / "threads.log";
    auto log = MakeRef<TFileLog>(path.string());
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kRecords; ++i) log->Write(TLogLevel::llInform, std::string(50, char('a' + t)));
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(Read(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 8u + 50u + 1u);
        EXPECT_EQ(line.substr(8, 50), std::string(50, line[8]));
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(LogsTest, FailureRecordsPastTheRateAreCountedInOneLineWhenTheSecondEnds) {
    using Clock = std::chrono::steady_clock;
    const fs::path path = dir_ / "failures.log";
    auto log = MakeRef<TFileLog>(path.string());
    auto omitted = [](int n) {
        return "warning " +
               Format(Ru<"Пропущено записей об ошибках: %d (журнал принимает не больше 3 в секунду, "
                         "ORVEX_LOG_FAILURES_PER_S)">(),
                      n) +
               "\r\n";
    };
    auto records = [](int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) out += "error   failure " + std::to_string(i) + "\r\n";
        return out;
    };
    {
        TFailureLog failures(*log, 3);
        const auto start = Clock::now();
        for (int i = 0; i < 8; ++i) failures.Write(TLogLevel::llError, "failure " + std::to_string(i));
        const bool burst = Clock::now() - start < std::chrono::milliseconds(500);
        // Three are written at once; the count of the other five waits for
        // the second to end, and comes without another record.
        if (burst) {
            EXPECT_EQ(Read(path), records(0, 3));
        }
        std::string text;
        for (int i = 0; i < 150 && text.find("warning") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = Read(path);
        }
        if (burst) {
            EXPECT_EQ(text, records(0, 3) + omitted(5));
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
        }
        // A new second: records are written again, and the count of one cut
        // short by the end of the log is written at once.
        const auto second = Clock::now();
        for (int i = 8; i < 14; ++i) failures.Write(TLogLevel::llError, "failure " + std::to_string(i));
        if (burst && Clock::now() - second < std::chrono::milliseconds(500)) {
            EXPECT_EQ(Read(path), records(0, 3) + omitted(5) + records(8, 11));
        }
    }
    const std::string text = Read(path);
    if (text.find(records(8, 11)) == records(0, 3).size() + omitted(5).size()) {
        EXPECT_EQ(text, records(0, 3) + omitted(5) + records(8, 11) + omitted(3));
    }
    // Whatever the timing, every failure is a record or counted in a line.
    int written = 0, counted = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("error   failure ", 0) == 0) ++written;
        const std::size_t colon = line.find(": ");
        if (line.rfind("warning ", 0) == 0 && colon != std::string::npos) counted += std::stoi(line.substr(colon + 2));
    }
    EXPECT_EQ(written + counted, 14);
}

TEST(ExpandEnvVarsTest, ExpandsKnownNamesWithinTheLimit) {
    ::setenv("ORVEX_TEST_DIR", "/tmp/orvex", 1);
    ::unsetenv("ORVEX_TEST_UNSET");
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_DIR%/x.log"), "/tmp/orvex/x.log");
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_UNSET%/x.log"), "%ORVEX_TEST_UNSET%/x.log");
    EXPECT_EQ(ExpandEnvVars("100%"), "100%");
    // 257 + 2 bytes and the terminating zero fill 260 bytes exactly; one more does not fit.
    const std::string fits(257, 'v'), tooLong(258, 'v');
    ::setenv("ORVEX_TEST_LONG", fits.c_str(), 1);
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_LONG%/x"), fits + "/x");
    ::setenv("ORVEX_TEST_LONG", tooLong.c_str(), 1);
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_LONG%/x"), "%ORVEX_TEST_LONG%/x");
}

}  // namespace
}  // namespace orvex
