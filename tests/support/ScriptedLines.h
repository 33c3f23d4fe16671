// Line readers and writers without a socket, for the framing and the
// connection handler.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/ExceptionUtils.h"
#include "server/wire/WebUtility.h"

namespace orvex::testing {

// Gives the lines it was made with, then fails as a closed connection does.
class ScriptedReader : public TLineReader {
public:
    explicit ScriptedReader(std::deque<std::string> lines) : lines_(std::move(lines)) {}
    std::string ReadLine() override {
        if (lines_.empty()) throw Error("Connection Closed Gracefully.");
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    std::deque<std::string> lines_;
};

// Keeps the lines written, as a socket does: only those flushed reach
// `lines`; the others wait in `pending`.
class RecordingWriter : public TLineWriter {
public:
    void WriteLine(std::string_view line) override { pending.emplace_back(line); }
    void Flush() override {
        ++flushes;
        lines.insert(lines.end(), pending.begin(), pending.end());
        pending.clear();
    }
    std::vector<std::string> lines;    // flushed
    std::vector<std::string> pending;  // written since the last flush
    int flushes = 0;
};

}  // namespace orvex::testing
