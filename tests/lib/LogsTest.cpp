/*
 * Exercises the file log, the failure log built on top of it, and the expansion of environment
 * variables in text. A file log opens its file at the first record, not when made, so errors of
 * the path show up in Write, and each test reads the file back as raw bytes to compare it. The
 * failure log passes records on to a file log within a byte budget, counts what it leaves out, and
 * turns write errors into one line on stderr and a later count.
 */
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
    // Binary mode keeps the CR LF pairs as they are in the file; a file that cannot be opened
    // reads as empty text.
    std::string Read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Must stay declared before dir_, whose initialiser calls temp_.Path(): members are
    // initialised in the order of declaration.
    testing::TempDir temp_;
    const fs::path dir_ = temp_.Path();
};

TEST_F(LogsTest, RecordsAreLevelWordCleanedTextAndCrLf) {
    const fs::path path = dir_ / "server.log";
    auto log = MakeRef<TFileLog>(path.string());
    // CR and LF become one space each, hence two spaces between a and b; blanks at the ends are
    // cut. The level word is padded to 8 columns.
    log->Write(TLogLevel::llError, "a\r\nb");
    log->Write(TLogLevel::llWarning, "\t tabbed \t");
    log->Write(TLogLevel::llInform, " \r\n\t ");  // nothing after cleaning: no record
    // Cleaning comes after formatting, so a line break brought in by an argument cannot split the
    // record either.
    log->WriteFmt(TLogLevel::llError, "%s (request: %s).", "boom", "<x\r\n/>");
    EXPECT_EQ(Read(path), "error   a  b\r\nwarning tabbed\r\nerror   boom (request: <x  />).\r\n");
}

TEST_F(LogsTest, AppendsToExistingContentAndCreatesOnlyOnFirstRecord) {
    const fs::path path = dir_ / "existing.log";
    { auto silent = MakeRef<TFileLog>((dir_ / "never.log").string()); }
    EXPECT_FALSE(fs::exists(dir_ / "never.log"));
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the log opens it.
    std::ofstream(path, std::ios::binary) << "old line without break";
    auto log = MakeRef<TFileLog>(path.string());
    log->Write(TLogLevel::llInform, "new");
    // The log appends right behind the old bytes and adds no line break of its own first.
    EXPECT_EQ(Read(path), "old line without breakinform  new\r\n");
}

TEST_F(LogsTest, FileStaysOpenAndClearDeletesIt) {
    const fs::path path = dir_ / "open.log";
    auto log = MakeRef<TFileLog>(path.string());
    log->Write(TLogLevel::llInform, "one");
    // A second log on the same file is refused while the first holds it.
    auto rival = MakeRef<TFileLog>(path.string());
    // Making the rival went through; only its first record, which has to open the file, throws.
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
    // A rename leaves an open handle on the moved file, so the log has to notice that its name no
    // longer leads there; otherwise "two" would end up in the rotated file.
    log->Write(TLogLevel::llError, "two");
    EXPECT_EQ(Read(rotated), "error   one\r\n");
    EXPECT_EQ(Read(path), "error   two\r\n");
    fs::remove(path);
    log->Write(TLogLevel::llError, "three");
    EXPECT_EQ(Read(path), "error   three\r\n");
    log->Reopen();
    log->Write(TLogLevel::llError, "four");
    // Reopening appends: "three" is still there ahead of "four".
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
        // Reached only if Write did not throw; it ends the test here.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + name + "\". Not a directory");
    }
    fs::remove(folder);
    fs::create_directory(folder);
    // The same log object is used again, which shows that a failed opening leaves no lasting error
    // state behind.
    log->Write(TLogLevel::llError, "x");
    EXPECT_EQ(Read(name), "error   x\r\n");
}

// The log does not create missing folders: the error carries the system's text for a missing path,
// unlike the one for a plain file in the folder's place.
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
        // No BeginUpdate came before, so the count of open brackets would fall below zero.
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
        // The level word's 8 columns, 50 letters, and the CR, which getline leaves in place
        // because it strips only the LF.
        ASSERT_EQ(line.size(), 8u + 50u + 1u);
        // Each thread writes a letter of its own, so a line of one letter throughout came from one
        // thread.
        EXPECT_EQ(line.substr(8, 50), std::string(50, line[8]));
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

// What a failure log wrote: its records' bytes and count, and the records
// that its warnings say were left out.
struct FailureLogText {
    explicit FailureLogText(const std::string& text) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("error   ", 0) == 0) {
                ++records;
                // getline dropped the LF, so 1 is added back: 8 + 90 + CR + LF makes 100 bytes for
                // a record of 90 letters.
                bytes += line.size() + 1;
            }
            const std::size_t colon = line.find(": ");
            if (line.rfind("warning ", 0) == 0 && colon != std::string::npos) {
                ++warnings;
                // stoul reads the digits after the colon and stops at the first other character,
                // so text may follow the number.
                counted += std::stoul(line.substr(colon + 2));
            }
        }
    }
    std::size_t records = 0, bytes = 0, warnings = 0, counted = 0;
};

TEST_F(LogsTest, AFailureBurstIsKeptWholeAndAFloodIsBoundedInBytes) {
    using Clock = std::chrono::steady_clock;
    const fs::path path = dir_ / "failures.log";
    auto log = MakeRef<TFileLog>(path.string());
    // 65536 bytes at once, then 8192 more per second. The 600 records of the burst take 60000
    // bytes and fit without any gain over time.
    const TLogBudget budget{64 << 10, 8 << 10};
    const std::string record(90, 'r');  // 100 bytes in the file
    std::size_t sent = 0;
    // The budget gains from the moment the failure log is made until its
    // last record, the summary written as it ends.
    const auto made = Clock::now();
    {
        TFailureLog failures(*log, budget);
        // A burst that the budget holds: every record, nothing counted.
        for (int i = 0; i < 600; ++i, ++sent) failures.Write(TLogLevel::llError, record);
        const FailureLogText burst(Read(path));
        EXPECT_EQ(burst.records, 600u);
        EXPECT_EQ(burst.warnings, 0u);
        // A flood of 1.5 s: what the budget holds and what it gains meanwhile.
        const auto start = Clock::now();
        // The cap on sent bounds the loop's work on a fast machine, whatever the clock says.
        while (Clock::now() - start < std::chrono::milliseconds(1500) && sent < 2'000'000) {
            failures.Write(TLogLevel::llError, record);
            ++sent;
        }
    }
    // Taken after the failure log has ended, so the time is no shorter than the one it gained
    // budget for, and the bound below cannot come out too tight.
    const double seconds = std::chrono::duration<double>(Clock::now() - made).count();
    const FailureLogText flood(Read(path));
    // No record vanishes silently: each one sent is either in the file or in the number of some
    // warning.
    EXPECT_EQ(flood.records + flood.counted, sent);
    EXPECT_GE(flood.warnings, 1u);
    // For 1.5 s this gives 65536 + 12288 + 200 = 78024 bytes, some 780 records. The last term
    // leaves room for two records; the warnings' own bytes are not in the sum.
    EXPECT_LE(flood.bytes, budget.burstBytes + budget.bytesPerSecond * seconds + 2 * (record.size() + 10));
    EXPECT_GT(flood.counted, 0u);
}

TEST_F(LogsTest, ALogThatCannotBeWrittenFailsNoCallerAndSaysOnceWhatItLost) {
    const fs::path folder = dir_ / "later";
    auto log = MakeRef<TFileLog>((folder / "failures.log").string());
    // The budget of 1 MiB is far above these few records, so what is lost here is lost to the
    // missing folder alone.
    TFailureLog failures(*log, TLogBudget{1 << 20, 1 << 16});
    ::testing::internal::CaptureStderr();
    for (const char* text : {"first", "second", "third"}) EXPECT_NO_THROW(failures.Write(TLogLevel::llError, text));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("The log cannot be written"), 0u) << said;
    // The first line break is also the last character, so there is exactly one line.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // one line for the three
    // The log can be written again: the next record, then the count of those lost.
    fs::create_directory(folder);
    failures.Write(TLogLevel::llError, "fourth");
    EXPECT_EQ(Read(folder / "failures.log"),
              "error   fourth\r\nwarning " +
                  Format(Ru<"Не удалось записать в журнал записей об ошибках: %d (журнал был недоступен)">(), 3) +
                  "\r\n");
}

TEST(ExpandEnvVarsTest, ExpandsKnownNamesWithinTheLimit) {
    ::setenv("ORVEX_TEST_DIR", "/tmp/orvex", 1);
    ::unsetenv("ORVEX_TEST_UNSET");
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_DIR%/x.log"), "/tmp/orvex/x.log");
    // An unknown name stays in the text with its percent signs, as does a lone percent sign.
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_UNSET%/x.log"), "%ORVEX_TEST_UNSET%/x.log");
    EXPECT_EQ(ExpandEnvVars("100%"), "100%");
    // 257 + 2 bytes and the terminating zero fill 260 bytes exactly; one more does not fit.
    const std::string fits(257, 'v'), tooLong(258, 'v');
    ::setenv("ORVEX_TEST_LONG", fits.c_str(), 1);
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_LONG%/x"), fits + "/x");
    ::setenv("ORVEX_TEST_LONG", tooLong.c_str(), 1);
    // A result over the limit is not cut short: the text comes back unexpanded.
    EXPECT_EQ(ExpandEnvVars("%ORVEX_TEST_LONG%/x"), "%ORVEX_TEST_LONG%/x");
}

}  // namespace
}  // namespace orvex
