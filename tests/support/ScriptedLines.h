// Line readers and writers without a socket, for the framing and the
// connection handler.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "ExceptionUtils.h"
#include "WebUtility.h"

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

// Keeps every line written and counts the flushes.
class RecordingWriter : public TLineWriter {
public:
    void WriteLine(std::string_view line) override { lines.emplace_back(line); }
    void Flush() override { ++flushes; }
    std::vector<std::string> lines;
    int flushes = 0;
};

}  // namespace orvex::testing
