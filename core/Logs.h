// The log: records at three levels, one line each, appended to a medium.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/RefObjects.h"
#include "core/StrUtils.h"

namespace orvex {

enum class TLogLevel : std::uint8_t { llInform = 0, llWarning = 1, llError = 2 };

// The 8-byte word that opens a record of the level.
std::string_view LevelWord(TLogLevel level);
// The message as a record holds it: bytes below 0x20 become blanks, then
// bytes up to 0x20 are trimmed from both ends.
std::string CleanLogText(std::string_view text);

// The abstract log. Any thread may call any operation; a record is written
// whole under the log's lock, so records of several threads never mix.
// Failures of the medium pass to the caller of Write; nothing is retried.
class TLog : public TRefObject {
public:
    void Write(TLogLevel level, std::string_view text);
    template <typename... Args>
    void WriteFmt(TLogLevel level, std::string_view format, const Args&... args) {
        Write(level, Format(format, args...));
    }

    // Brackets around writes; the outermost opens and closes the medium.
    void BeginUpdate();
    void EndUpdate();
    void Lock() { section_.lock(); }
    void Unlock() { section_.unlock(); }

    // Discards everything written so far.
    virtual void Clear() = 0;

protected:
    virtual void DoBeginUpdate() = 0;
    virtual void DoEndUpdate() = 0;
    virtual void DoWrite(TLogLevel level, std::string_view text) = 0;

    std::recursive_mutex section_;  // guards every operation; re-entered by Write

private:
    int updateCount_ = 0;  // depth of open BeginUpdate brackets
};

// A log that appends its records to a file. The file is created by the first
// record and then kept open for appending until Clear or destruction. While
// it is open, the log holds a write lock on it (an open-file-description lock,
// advisory on Linux): a second log on the same file fails to open it, readers
// are never kept out.
class TFileLog : public TLog {
public:
    // fileName may hold %VAR% references to environment variables.
    explicit TFileLog(std::string_view fileName);
    ~TFileLog() override;

    const std::string& FileName() const { return fileName_; }
    void Clear() override;
    // Opens the file unless it is open already and its name still leads to
    // it; a file that was deleted or renamed meanwhile is left for a new one.
    void OpenFile();
    void CloseFile();
    // Makes the next record open the file anew (after log rotation; SIGHUP).
    // Safe from any thread, a signal-waiting one included.
    void Reopen();

protected:
    void DoBeginUpdate() override { OpenFile(); }
    void DoEndUpdate() override {}
    void DoWrite(TLogLevel level, std::string_view text) override;

private:
    std::string fileName_;             // with environment variables expanded
    int fd_ = -1;                      // the open file, -1 until the first record
    std::atomic<bool> reopen_{false};  // the next record opens the file anew
};

// How many bytes of records a TFailureLog takes: burstBytes in a row, and
// then bytesPerSecond, as the budget fills again.
struct TLogBudget {
    std::size_t burstBytes = 0;
    std::size_t bytesPerSecond = 0;
};

// The records of failed requests, so that no client can fill the disk by
// failing requests fast, while an ordinary burst of failures is kept whole:
// a record is written while the budget has bytes left (it may take the
// budget below zero once) and costs its bytes; for the rest, one warning
// says how many were left out, written a second after the first of them. A
// thread of its own waits for that moment while records are left out.
//
// A log that cannot be written never fails the caller: the first failure
// since the log last took a record is said on standard error (the journal),
// the records are counted, and the next record tries the log again and, when
// it is written, is followed by the count of those lost. Any thread may call
// Write.
class TFailureLog {
public:
    // The log must outlive this.
    TFailureLog(TLog& log, TLogBudget budget);
    // Writes the count of the second under way, if any, and stops the thread.
    ~TFailureLog();
    TFailureLog(const TFailureLog&) = delete;
    TFailureLog& operator=(const TFailureLog&) = delete;

    // Writes the record, or counts it when the budget is spent.
    void Write(TLogLevel level, std::string_view text);

private:
    using Clock = std::chrono::steady_clock;
    void Run();
    // mutex_ held:
    void WriteOmitted();
    bool TryWrite(TLogLevel level, std::string_view text);  // false: the medium failed

    TLog& log_;
    const TLogBudget budget_;
    std::mutex mutex_;
    std::condition_variable wake_;      // an omitted record, or stop
    double bytesLeft_;                  // guarded by mutex_: the budget, at refilled_
    Clock::time_point refilled_;        // guarded by mutex_
    Clock::time_point firstOmitted_{};  // guarded by mutex_: of the records counted now
    std::size_t omitted_ = 0;           // guarded by mutex_: records left out, not yet said
    std::size_t lost_ = 0;              // guarded by mutex_: records the medium refused
    bool stop_ = false;                 // guarded by mutex_
    std::thread thread_;
};

// Expands %NAME% references to environment variables; an unknown name and a
// lone percent sign stay as written. When the result with its terminating zero
// does not fit in 260 bytes, the name is returned unchanged.
std::string ExpandEnvVars(std::string_view name);

}  // namespace orvex
