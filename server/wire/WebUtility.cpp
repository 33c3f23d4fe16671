#include "server/wire/WebUtility.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/ExceptionUtils.h"
#include "core/Limits.h"
#include "core/StrUtils.h"
#include "server/metrics/Metrics.h"

namespace orvex {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool NeedsEscape(char c) {
    return c == '%' || static_cast<unsigned char>(c) < 0x20;
}

// The first position from `i` on whose byte needs escaping, or the size.
// Looks at eight bytes at a time: a word holds a byte below 0x20 exactly
// when (x - 0x20..) & ~x has a high bit set, and a "%" where x ^ 0x25.. has a
// zero byte.
std::size_t NextEscape(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        const std::uint64_t below = (x - 0x20 * kOnes) & ~x & kHighs;
        const std::uint64_t y = x ^ (0x25 * kOnes);
        const std::uint64_t percent = (y - kOnes) & ~y & kHighs;
        if (below | percent) break;
        i += 8;
    }
    while (i < s.size() && !NeedsEscape(s[i])) ++i;
    return i;
}

}  // namespace

std::string TUtility::EncodeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t j = NextEscape(text, i);
        out.append(text.data() + i, j - i);
        if (j == text.size()) break;
        const auto b = static_cast<unsigned char>(text[j]);
        out += '%';
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
        i = j + 1;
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
        const int high = p + 1 < text.size() ? HexDigitValue(text[p + 1]) : -1;
        if (high < 0) throw Error("Invalid escape sequence at position " + std::to_string(p + 1));
        if (p + 2 == text.size()) {
            out += static_cast<char>(high);
            break;
        }
        const int low = HexDigitValue(text[p + 2]);
        if (low < 0) throw Error("Invalid escape sequence at position " + std::to_string(p + 1));
        out += static_cast<char>(high * 16 + low);
        p += 3;
    }
    return out;
}

namespace {

std::atomic<std::size_t> gPendingBytes{0};

}  // namespace

TPendingShare::~TPendingShare() {
    gPendingBytes -= held_;
}

bool TPendingShare::Take(std::size_t n) {
    const std::size_t counted = bytes_ + n > kFreeBytes ? bytes_ + n - std::max(bytes_, kFreeBytes) : 0;
    std::size_t now = gPendingBytes.load();
    do {
        if (now + counted > Limits().pendingBytes) return false;
    } while (!gPendingBytes.compare_exchange_weak(now, now + counted));
    bytes_ += n;
    held_ += counted;
    return true;
}

std::size_t TUtility::PendingBytes() {
    return gPendingBytes.load();
}

std::string TUtility::ReadRequest(TLineReader& reader) {
    TPendingShare share;
    return ReadRequest(reader, share);
}

std::string TUtility::ReadRequest(TLineReader& reader, TPendingShare& share) {
    std::string escaped;
    while (true) {
        std::string line = reader.ReadLine();
        if (line.empty()) break;
        if (escaped.size() + line.size() > Limits().requestBytes)
            throw metrics::TDropError(metrics::TDrop::kRequestTooLong, "Max request length exceeded.");
        // The line's bytes count as soon as the reader holds them.
        if (!share.Take(line.size() + 2))
            throw metrics::TDropError(metrics::TDrop::kPendingBudget, "Too many request bytes pending on the server.");
        escaped += line;
    }
    return DecodeText(escaped);
}

void TUtility::WriteResponse(TLineWriter& writer, std::string_view reply) {
    // Escapes and cuts in one pass: a line goes out as soon as it holds 1000
    // escaped bytes (an escape may be cut between two lines).
    char line[kReplyLineLength];
    std::size_t used = 0;
    auto put = [&](const char* p, std::size_t n) {
        while (n > 0) {
            const std::size_t k = std::min(n, kReplyLineLength - used);
            std::memcpy(line + used, p, k);
            used += k;
            p += k;
            n -= k;
            if (used == kReplyLineLength) {
                writer.WriteLine(std::string_view(line, used));
                used = 0;
            }
        }
    };
    for (std::size_t i = 0; i < reply.size();) {
        const std::size_t j = NextEscape(reply, i);
        // Whole lines without escapes go out straight from the reply.
        while (used == 0 && j - i >= kReplyLineLength) {
            writer.WriteLine(reply.substr(i, kReplyLineLength));
            i += kReplyLineLength;
        }
        put(reply.data() + i, j - i);
        if (j == reply.size()) break;
        const auto b = static_cast<unsigned char>(reply[j]);
        const char escape[3] = {'%', kHexDigits[b >> 4], kHexDigits[b & 15]};
        put(escape, 3);
        i = j + 1;
    }
    if (used > 0) writer.WriteLine(std::string_view(line, used));
    writer.WriteLine({});
    writer.Flush();
}

}  // namespace orvex
