// Formatting of message texts with printf-like "%s" and "%d" specifiers.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvex {

namespace detail {
inline std::string ToText(std::string_view s) {
    return std::string(s);
}
inline std::string ToText(const char* s) {
    return s;
}
inline std::string ToText(const std::string& s) {
    return s;
}
template <std::integral T>
std::string ToText(T v) {
    return std::to_string(v);
}
std::string FormatList(std::string_view format, std::initializer_list<std::string> args);
}  // namespace detail

// Fills "%s", "%d" (and "%S") in order with the arguments; "%%" is a percent
// sign. Arguments are texts or integers. A specifier without an argument left
// is written as it stands, and extra arguments are ignored.
template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
    return detail::FormatList(format, {detail::ToText(args)...});
}

// The text in double quotes, each double quote inside written twice: the
// form of SQL identifiers and of the text literals of data queries.
std::string DoubleQuoted(std::string_view text);

// The value of a hexadecimal digit in either case, or -1.
int HexDigitValue(char c);

// Whether the text spells an integer at all: an optional sign, then digits
// and nothing else ("053", "+7", "-0").
bool IsIntegerSpelling(std::string_view text);
// Whether the text is an integer in its one canonical spelling, as
// std::to_string writes it: no leading zeros ("0" alone), no plus sign, a
// minus sign only before a number other than 0. Object identifiers are
// such texts, so that each object has one name.
bool IsCanonicalInteger(std::string_view text);

}  // namespace orvex
