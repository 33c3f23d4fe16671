/*
 * Turns typed XML values into text and reads numbers and booleans back from text. On the way out,
 * the appending functions do the work on a caller's string, and the ones returning a string wrap
 * them. Doubles and byte arrays have their own formatters, usable without a variant. On the way
 * in, floating point and boolean reading share one grammar check that reports failure by its
 * result, while integers are read separately; the public readers turn failure into an Error
 * quoting the text as given. The only lasting state is a base64 lookup table, built on first use
 * and constant afterwards.
 */
#include "core/XmlValue.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"

namespace orvex {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The cast to unsigned keeps bytes above 127, such as Cyrillic letters, from comparing as negative
// and being trimmed. The result is a view into the argument's bytes.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// Checks the number grammar (sign, digits with one "." or ",", exponent) and
// reads the value; false for any other text.
bool TryParseNumber(std::string_view text, double& value) {
    text = TrimBlanks(text);
    // std::from_chars takes neither a leading "+" nor a decimal comma, so the number is rebuilt
    // here in the form it accepts: "+1,5" becomes "1.5".
    std::string normal;
    normal.reserve(text.size());
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') normal += '-';
        ++i;
    }
    int digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            ++digits;
            normal += c;
        } else if ((c == '.' || c == ',') && !point) {
            // Only one separator of either kind is taken, so "1,234.5" stops at the "." and fails
            // the full-length check below.
            point = true;
            normal += '.';
        } else {
            break;
        }
    }
    // Rejects empty text, a lone sign and a lone point, but lets "5." and ".5" through. It also
    // guarantees that normal is not empty when its front is read below.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        normal += 'e';
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) normal += text[i++];
        int expDigits = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i, ++expDigits) normal += text[i];
        if (expDigits == 0) return false;
    }
    if (i != text.size()) return false;
    const char* first = normal.data();
    const char* last = first + normal.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // On this error from_chars leaves value unchanged, so it has to be set here.
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero, overflow as infinity of the sign.
        const bool negative = normal.front() == '-';
        const bool huge = normal.find("e-") == std::string::npos;
        value = huge ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
        return true;
    }
    return ec == std::errc() && end == last;
}

}  // namespace

std::string FormatNumber(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Negative zero compares equal to 0 as well, so it is written without a sign.
    if (value == 0) return "0";
    // Scientific with 15 significant digits gives the rounded digits and the
    // exponent of the rounded value: d.dddddddddddddde[+-]x.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t e = sci.find('e');
    int exponent = 0;
    // from_chars reads a "-" but not a "+", so a plus sign is stepped over: "e+20" gives 20.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string digits;
    digits += sci[0];
    digits.append(sci.substr(2, e - 2));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // The exponent is taken after rounding, so 999999999999999.9 becomes 1.00000000000000e+15 and
    // is written as "1E15". In the fixed branches, 0.00015 has digits "15" and exponent -4 and
    // gets three zeros after "0."; 1500 has exponent 3 and is padded with two zeros; 12.5 has
    // digits "125" and exponent 1 and is split after two digits.
    if (exponent >= -4 && exponent < 15) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent) + 1);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        out += std::to_string(exponent);
    }
    return out;
}

// The data must not lie inside out, because the resize may move that string's storage before the
// bytes are read.
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + Base64Length(size));
    EncodeBase64(out.data() + start, data, size);
}

void EncodeBase64(char* dst, const std::uint8_t* data, std::size_t size) {
    // Two characters for every 12 bits: three bytes take two lookups.
    static const std::array<char, 8192> kPairs = [] {
        std::array<char, 8192> t{};
        // Entry v holds the two characters for the 12-bit value v, high six bits first.
        for (int v = 0; v < 4096; ++v) {
            t[2 * v] = kBase64Alphabet[v >> 6];
            t[2 * v + 1] = kBase64Alphabet[v & 63];
        }
        return t;
    }();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // For the bytes 4D 61 6E the upper 12 bits are 0x4D6, giving "TW", and the lower 12 are
        // 0x16E, giving "Fu".
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(dst, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(dst + 2, &kPairs[2 * (v & 0xFFF)], 2);
        dst += 4;
    }
    if (i < size) {
        // One or two bytes are left; the absent ones count as zero bits and "=" fills the group. A
        // single 4D gives "TQ==".
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
        *dst++ = kBase64Alphabet[v >> 18];
        *dst++ = kBase64Alphabet[(v >> 12) & 63];
        *dst++ = i + 1 < size ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *dst++ = '=';
    }
}

std::string Base64Encode(const XmlBytes& bytes) {
    std::string out;
    AppendBase64(out, bytes.data(), bytes.size());
    return out;
}

// Text is only appended, so what out already holds stays. Strings go in unescaped, and a string
// "{{null}}" cannot be told from a null in the output.
void AppendValueText(std::string& out, const XmlValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(std::monostate) const {}
        void operator()(XmlNull) const { out += "{{null}}"; }
        void operator()(std::int64_t v) const { out += std::to_string(v); }
        void operator()(double v) const { out += FormatNumber(v); }
        void operator()(bool v) const { out += v ? '1' : '0'; }
        void operator()(const std::string& v) const { out += v; }
        void operator()(const XmlBytes& v) const { AppendBase64(out, v.data(), v.size()); }
        void operator()(const XmlDateTime& v) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", v.year, v.month, v.day, v.hour, v.minute,
                          v.second);
            out += buf;
        }
    };
    std::visit(Visitor{out}, value);
}

std::string ValueText(const XmlValue& value) {
    std::string out;
    AppendValueText(out, value);
    return out;
}

double ParseNumber(std::string_view text) {
    double value = 0;
    if (!TryParseNumber(text, value)) throw Error(Format("'%s' is not a valid floating point value", text));
    return value;
}

std::int32_t ParseInteger(std::string_view text) {
    // Blanks may lead, as the platform's integer reading allows, but not trail.
    std::string_view t = text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    const bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    std::uint32_t magnitude = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
    // The magnitude is read unsigned so that -2147483648 fits: its magnitude is one more than the
    // largest positive value.
    const std::uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    if (t.empty() || !IsDigit(t.front()) || ec != std::errc() || end != t.data() + t.size() || magnitude > limit)
        throw Error(Format("'%s' is not a valid integer value", text));
    // Negating in unsigned arithmetic wraps instead of overflowing, which matters for 0x80000000.
    return negative ? static_cast<std::int32_t>(0u - magnitude) : static_cast<std::int32_t>(magnitude);
}

bool ParseBoolean(std::string_view text) {
    const std::string_view t = TrimBlanks(text);
    if (SameTextLatin(t, "true")) return true;
    if (SameTextLatin(t, "false")) return false;
    double number = 0;
    // The words failed, so any nonzero number counts as true, while "0,0" and "-0" are false.
    // Empty text has no digits and ends in the Error.
    if (TryParseNumber(t, number)) return number != 0;
    throw Error(Format("'%s' is not a valid boolean value", text));
}

}  // namespace orvex
