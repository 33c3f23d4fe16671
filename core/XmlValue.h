// Typed values of XML attributes and elements, and their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex {

struct XmlNull {
    bool operator==(const XmlNull&) const = default;
};
struct XmlDateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const XmlDateTime&) const = default;
};
using XmlBytes = std::vector<std::uint8_t>;

// monostate is "no value" and writes as empty text.
using XmlValue = std::variant<std::monostate, XmlNull, std::int64_t, double, bool, std::string, XmlBytes, XmlDateTime>;

// The text form of a value: integers in decimal, numbers in the general form,
// booleans "1"/"0", byte arrays as base64 on one line, null as "{{null}}".
std::string ValueText(const XmlValue& value);
// Appends the text form; for base64 this avoids a temporary copy.
void AppendValueText(std::string& out, const XmlValue& value);

// The general number form: 15 significant digits, trailing zeros dropped,
// "." whatever the locale; fixed notation for 0.0001 <= |x| < 1E15 and zero,
// otherwise d.dddE[-]x (1E15, 5E-5, 1.5E20).
std::string FormatNumber(double value);
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size);
// Writes the Base64Length(size) characters of the base64 form to dst.
void EncodeBase64(char* dst, const std::uint8_t* data, std::size_t size);
constexpr std::size_t Base64Length(std::size_t size) {
    return (size + 2) / 3 * 4;
}
std::string Base64Encode(const XmlBytes& bytes);

// Readers of attribute texts. Each fails with an Error naming the text:
// "'%s' is not a valid floating point value", "... integer value",
// "... boolean value".
double ParseNumber(std::string_view text);
std::int32_t ParseInteger(std::string_view text);
// "true"/"false" in any case, or a number where 0 is false.
bool ParseBoolean(std::string_view text);

}  // namespace orvex
