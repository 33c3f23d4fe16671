/*
 * Percent-escapes text and frames it as lines. A request is joined from its lines before it is
 * decoded, so an escape may straddle two lines; a reply is escaped before it is cut. Since CR and
 * LF are among the escaped bytes, a line break inside a reply cannot be mistaken for the framing.
 */
#include "WebUtility.h"

#include "ExceptionUtils.h"

namespace orvex {
namespace {

// The cast keeps bytes from 0x80 up out of the range below 0x20 where char is signed.
bool NeedsEscape(char c) { return c == '%' || static_cast<unsigned char>(c) < 0x20; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string TUtility::EncodeText(std::string_view text) {
    std::size_t escapes = 0;
    for (char c : text) escapes += NeedsEscape(c);
    if (escapes == 0) return std::string(text);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Exact size, as an escape adds two bytes: 10 bytes with 3 escapes make 16.
    out.reserve(text.size() + 2 * escapes);
    for (char c : text) {
        if (NeedsEscape(c)) {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string TUtility::DecodeText(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        if (text[p] != '%') {
            out += text[p++];
            continue;
        }
        // Up to two hex digits; a single one is accepted only at the very end.
        const int high = p + 1 < text.size() ? HexValue(text[p + 1]) : -1;
        if (high < 0) throw Error("Invalid escape sequence at position " + std::to_string(p + 1));
        if (p + 2 == text.size()) {
            out += static_cast<char>(high);
            break;
        }
        const int low = HexValue(text[p + 2]);
        if (low < 0) throw Error("Invalid escape sequence at position " + std::to_string(p + 1));
        out += static_cast<char>(high * 16 + low);
        p += 3;
    }
    return out;
}

std::string TUtility::ReadRequest(TLineReader& reader) {
    std::string escaped;
    while (true) {
        std::string line = reader.ReadLine();
        if (line.empty()) break;
        // Checked before appending and on the escaped length; a total equal to the limit still
        // passes.
        if (escaped.size() + line.size() > kMaxRequestLength) throw Error("Max request length exceeded.");
        escaped += line;
    }
    return DecodeText(escaped);
}

void TUtility::WriteResponse(TLineWriter& writer, std::string_view reply) {
    const std::string escaped = EncodeText(reply);
    const std::string_view all(escaped);
    // With lines of 1000, 2500 escaped bytes go out as 1000, 1000 and 500. An empty reply skips
    // the loop and sends just the closing empty line.
    for (std::size_t p = 0; p < all.size(); p += kReplyLineLength) writer.WriteLine(all.substr(p, kReplyLineLength));
    writer.WriteLine({});
    writer.Flush();
}

}  // namespace orvex
