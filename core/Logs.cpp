/*
 * Turns messages into one-line records and appends them to a locked file. TLog::Write takes the
 * recursive lock and brackets DoWrite with BeginUpdate and EndUpdate; the outermost bracket makes
 * TFileLog check or open its descriptor. TFailureLog stands in front of a TLog: it charges records
 * to a refilling byte budget, counts those it leaves out, and has its own thread report the count.
 * Its mutex_ is taken before the log's section_.
 */
#include "core/Logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"

namespace orvex {
namespace {

constexpr std::size_t kMaxExpandedPath = 260;  // bytes, terminating zero included

std::string FullName(const std::string& name) {
    std::error_code ec;
    auto full = std::filesystem::absolute(name, ec);
    return ec ? name : full.lexically_normal().string();
}

[[noreturn]] void FailFile(std::string_view format, const std::string& name, int error) {
    throw Error(Format(format, FullName(name), std::string(std::strerror(error))));
}

}  // namespace

std::string_view LevelWord(TLogLevel level) {
    switch (level) {
        case TLogLevel::llInform:
            return "inform  ";
        case TLogLevel::llWarning:
            return "warning ";
        case TLogLevel::llError:
            return "error   ";
    }
    return "error   ";
}

std::string CleanLogText(std::string_view text) {
    std::string out(text);
    // Compared as unsigned: where char is signed, windows-1251 letters are negative and would pass
    // for control bytes. A text of LF, CR, a, TAB, b ends up as "a b".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t begin = 0, end = out.size();
    while (begin < end && blank(out[begin])) ++begin;
    while (end > begin && blank(out[end - 1])) --end;
    return out.substr(begin, end - begin);
}

void TLog::Write(TLogLevel level, std::string_view text) {
    std::lock_guard guard(section_);
    // Outside the try: when opening fails, the depth was not raised and there is no bracket to
    // close.
    BeginUpdate();
    try {
        DoWrite(level, text);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TLog::BeginUpdate() {
    std::lock_guard guard(section_);
    // Runs before the depth is raised, so a failure leaves it at 0 and the next bracket tries
    // again. Inner brackets skip it: a rotated file is noticed only when a new outermost bracket
    // begins.
    if (updateCount_ == 0) DoBeginUpdate();
    ++updateCount_;
}

void TLog::EndUpdate() {
    std::lock_guard guard(section_);
    if (updateCount_ == 0)
        throw Error(Ru<"Ошибка использования журнала. Нарушена парность вызова функций BeginUpdate/EndUpdate">());
    if (--updateCount_ == 0) DoEndUpdate();
}

TFileLog::TFileLog(std::string_view fileName) : fileName_(ExpandEnvVars(fileName)) {}

TFileLog::~TFileLog() {
    CloseFile();
}

void TFileLog::OpenFile() {
    std::lock_guard guard(section_);
    if (fd_ >= 0 && !reopen_.exchange(false)) {
        // Still the file of that name? Deleted or renamed away (as log
        // rotation does), the next record goes to a new one.
        struct stat open {
        }, named{};
        if (fstat(fd_, &open) == 0 && stat(fileName_.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
            open.st_ino == named.st_ino)
            return;
    }
    // The old descriptor goes first: after Reopen the name may still lead to the same file, and
    // the lock held through the old descriptor would refuse the new one.
    if (fd_ >= 0) close(std::exchange(fd_, -1));
    if (access(fileName_.c_str(), F_OK) != 0) {
        // No O_TRUNC: a file that another program created meanwhile keeps its content.
        const int created = open(fileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (created < 0) FailFile("Cannot create file \"%s\". %s", fileName_, errno);
        close(created);
    }
    const int fd = open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) FailFile("Cannot open file \"%s\". %s", fileName_, errno);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait, so a lock held elsewhere fails at once. The zero l_len covers the
    // whole file, however far it grows.
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        close(fd);
        FailFile("Cannot open file \"%s\". %s", fileName_, error);
    }
    fd_ = fd;
}

void TFileLog::Reopen() {
    reopen_ = true;
}

void TFileLog::CloseFile() {
    std::lock_guard guard(section_);
    if (fd_ >= 0) close(std::exchange(fd_, -1));
}

void TFileLog::Clear() {
    std::lock_guard guard(section_);
    if (access(fileName_.c_str(), F_OK) != 0) return;
    CloseFile();
    unlink(fileName_.c_str());
}

void TFileLog::DoWrite(TLogLevel level, std::string_view text) {
    const std::string cleaned = CleanLogText(text);
    if (cleaned.empty()) return;
    // One write call per record: O_APPEND then keeps records of other
    // appenders from landing inside it.
    std::string record;
    record.reserve(cleaned.size() + 10);
    record.append(LevelWord(level)).append(cleaned).append("\r\n");
    // A write may take only part of the record, so the loop carries on from done; an interrupted
    // call is repeated.
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("Stream write error");
        done += static_cast<std::size_t>(n);
    }
}

TFailureLog::TFailureLog(TLog& log, TLogBudget budget)
    : log_(log),
      budget_(budget),
      bytesLeft_(static_cast<double>(budget.burstBytes)),
      refilled_(Clock::now()),
      thread_([this] { Run(); }) {}

TFailureLog::~TFailureLog() {
    {
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // Run leaves as soon as it sees stop_, perhaps with records still counted, so the last count
    // is written here.
    std::lock_guard guard(mutex_);
    WriteOmitted();
}

void TFailureLog::Write(TLogLevel level, std::string_view text) {
    std::lock_guard guard(mutex_);
    const auto now = Clock::now();
    const double burst = static_cast<double>(budget_.burstBytes);
    // Refills for the time since the last call, up to the burst: with 524288 burst bytes and 65536
    // per second, an empty budget is full after 8 seconds.
    bytesLeft_ = std::min(burst, bytesLeft_ + std::chrono::duration<double>(now - refilled_).count() *
                                                  static_cast<double>(budget_.bytesPerSecond));
    refilled_ = now;
    if (bytesLeft_ <= 0) {
        // Only the first omission wakes the thread, which until then waits without a deadline;
        // later ones join the same count.
        if (omitted_++ == 0) {
            firstOmitted_ = now;
            wake_.notify_one();
        }
        return;
    }
    // The record's bytes as the file holds them: level word, text, CR LF.
    bytesLeft_ -= static_cast<double>(LevelWord(level).size() + text.size() + 2);
    if (TryWrite(level, text) && lost_ > 0) {
        const std::size_t lost = std::exchange(lost_, 0);
        TryWrite(TLogLevel::llWarning,
                 Format(Ru<"Не удалось записать в журнал записей об ошибках: %d (журнал был недоступен)">(), lost));
    }
}

bool TFailureLog::TryWrite(TLogLevel level, std::string_view text) {
    try {
        log_.Write(level, text);
        return true;
    } catch (const std::exception& e) {
        if (lost_++ == 0)
            std::fprintf(stderr, "The log cannot be written, failed requests go unrecorded until it can: %s\n",
                         e.what());
        return false;
    }
}

void TFailureLog::Run() {
    // Each wake-up, a spurious one included, goes back through the loop and judges the state
    // afresh. Waiting releases mutex_, so Write can go on counting until the second is over.
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto due = firstOmitted_ + std::chrono::seconds(1);
        if (omitted_ == 0)
            wake_.wait(lock);
        else if (Clock::now() < due)
            wake_.wait_until(lock, due);
        else
            WriteOmitted();
    }
}

void TFailureLog::WriteOmitted() {
    if (omitted_ == 0) return;
    const std::size_t omitted = std::exchange(omitted_, 0);
    // Goes straight to TryWrite and is not charged to the budget, so it can be written while that
    // is spent.
    TryWrite(TLogLevel::llWarning,
             Format(Ru<"Пропущено записей об ошибках: %d (журнал принимает подряд не больше %d байт, затем %d байт "
                       "в секунду: ORVEX_LOG_BURST_BYTES, ORVEX_LOG_BYTES_PER_S)">(),
                    omitted, budget_.burstBytes, budget_.bytesPerSecond));
}

std::string ExpandEnvVars(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        // A percent sign with no partner is copied alone. In "%A%B%" with A unset, "%A%" is kept
        // whole and the scan resumes at B, so the last sign has no partner.
        const std::size_t close = name[i] == '%' ? name.find('%', i + 1) : std::string_view::npos;
        if (close == std::string_view::npos) {
            out += name[i++];
            continue;
        }
        const std::string var(name.substr(i + 1, close - i - 1));
        const char* value = var.empty() ? nullptr : std::getenv(var.c_str());
        if (value != nullptr) {
            out += value;
            i = close + 1;
        } else {
            out += name.substr(i, close - i + 1);  // unknown: kept as written
            i = close + 1;
        }
    }
    // A result of 259 bytes still fits with its zero; one of 260 does not.
    if (out.size() + 1 > kMaxExpandedPath) return std::string(name);
    return out;
}

}  // namespace orvex
