// Feeds any bytes to the wire framing: as escaped text to decode, and as the
// lines of a request. What decodes must encode back to text that decodes the
// same; a request read from lines must be the decoding of their join; a reply
// must go out in lines of at most 1000 bytes that give it back.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "core/ExceptionUtils.h"
#include "server/wire/WebUtility.h"

namespace {

using orvex::TUtility;

class Lines : public orvex::TLineReader {
public:
    explicit Lines(std::deque<std::string> lines) : lines_(std::move(lines)) {}
    std::string ReadLine() override {
        if (lines_.empty()) throw orvex::Error("Connection Closed Gracefully.");
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    std::deque<std::string> lines_;
};

class Collect : public orvex::TLineWriter {
public:
    void WriteLine(std::string_view line) override {
        if (line.size() > TUtility::kReplyLineLength) std::abort();
        lines.emplace_back(line);
    }
    std::deque<std::string> lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Escaped text: decoded, or refused with an Error and nothing else.
    std::string decoded;
    bool decodes = true;
    try {
        decoded = TUtility::DecodeText(text);
    } catch (const orvex::Error&) {
        decodes = false;
    }
    if (decodes && TUtility::DecodeText(TUtility::EncodeText(decoded)) != decoded) std::abort();
    // Any text encodes to one that decodes back to it, with no byte below 0x20.
    const std::string encoded = TUtility::EncodeText(text);
    for (const char c : encoded)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    if (TUtility::DecodeText(encoded) != text) std::abort();

    // The bytes as the lines of a request (split at LF, no empty line among
    // them), closed by an empty line.
    std::deque<std::string> lines;
    std::string joined;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            joined += line;
            lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    lines.emplace_back();
    Lines reader(std::move(lines));
    try {
        if (TUtility::ReadRequest(reader) != TUtility::DecodeText(joined)) std::abort();
    } catch (const orvex::Error&) {
        // a bad escape, or past the limits: refused
    }
    if (TUtility::PendingBytes() != 0) std::abort();

    // A reply of these bytes goes out and comes back whole.
    Collect writer;
    TUtility::WriteResponse(writer, text);
    if (writer.lines.empty() || !writer.lines.back().empty()) std::abort();
    writer.lines.pop_back();
    std::string back;
    for (const auto& line : writer.lines) back += line;
    if (TUtility::DecodeText(back) != text) std::abort();
    return 0;
}
