/*
 * Fills message templates, quotes text and checks how digits and integers are spelled. The integer
 * checks look at characters only and set no limit on length, so a text that passes may still be
 * too large for an integer type.
 */
#include "core/StrUtils.h"

namespace orvex::detail {

std::string FormatList(std::string_view format, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(format.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char kind = format[i + 1];
        if (kind == '%') {
            out += '%';
            ++i;
        } else if ((kind == 's' || kind == 'd' || kind == 'S') && next != args.end()) {
            // Any of the three letters takes any argument, as all are text by now; inserted text
            // is not scanned for specifiers.
            out += *next++;
            ++i;
        } else {
            // Only the percent sign is written; the next turn copies the letter, so "%x" stays
            // "%x".
            out += c;
        }
    }
    return out;
}

}  // namespace orvex::detail

namespace orvex {

std::string DoubleQuoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsIntegerSpelling(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // Refuses a sign with nothing after it as well as an empty text.
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsCanonicalInteger(std::string_view text) {
    if (!IsIntegerSpelling(text) || text.front() == '+') return false;
    // "-053" leaves "053", refused for its leading zero; "-0" leaves "0", refused by the last
    // test.
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.size() > 1 && digits.front() == '0') return false;
    return !(text.front() == '-' && digits == "0");
}

}  // namespace orvex
