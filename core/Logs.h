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

// The records of failed requests, so that no client can fill the disk by
// failing requests fast: at most perSecond records in each second (a second
// begins with the first record after the last one ended), and for the rest
// one warning that says how many were left out, written when the second
// ends. A thread of its own waits for that moment while records are left
// out. Any thread may call Write.
class TFailureLog {
public:
    // The log must outlive this.
    TFailureLog(TLog& log, std::size_t perSecond);
    // Writes the count of the second under way, if any, and stops the thread.
    ~TFailureLog();
    TFailureLog(const TFailureLog&) = delete;
    TFailureLog& operator=(const TFailureLog&) = delete;

    // Writes the record, or counts it when this second has had its share.
    // Fails as TLog::Write does.
    void Write(TLogLevel level, std::string_view text);

private:
    using Clock = std::chrono::steady_clock;
    void Run();
    void WriteOmitted();  // mutex_ held

    TLog& log_;
    const std::size_t perSecond_;
    std::mutex mutex_;
    std::condition_variable wake_;   // an omitted record, or stop
    Clock::time_point secondEnd_{};  // guarded by mutex_: the end of the second under way
    std::size_t written_ = 0;        // guarded by mutex_: records written in it
    std::size_t omitted_ = 0;        // guarded by mutex_: records left out in it
    bool stop_ = false;              // guarded by mutex_
    std::thread thread_;
};

// Expands %NAME% references to environment variables; an unknown name and a
// lone percent sign stay as written. When the result with its terminating zero
// does not fit in 260 bytes, the name is returned unchanged.
std::string ExpandEnvVars(std::string_view name);

}  // namespace orvex
