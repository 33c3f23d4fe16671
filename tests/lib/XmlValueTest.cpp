/*
 * Pins the conversions between values and their XML text: writing doubles, Base64 for bytes, and
 * reading numbers, integers and booleans. The tests run tables of inputs through free functions
 * and share no state. Text that cannot be read must throw Error and not yield some default.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/ExceptionUtils.h"
#include "core/XmlValue.h"

namespace orvex {
namespace {

TEST(XmlValueTest, GeneralNumberForm) {
    struct Case {
        double value;
        const char* text;
    };
    // Fifteen significant digits are kept, so 0.1 + 0.2 loses its tail, and 999999999999999.9
    // rounds up to a number of sixteen digits, which takes the exponent form. On the small side
    // 0.0001 is still plain while 0.00005 is not.
    const Case cases[] = {
        {1, "1"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.0001, "0.0001"},
        {5e-5, "5E-5"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {0, "0"},
        {-0.0, "0"},
        {123456789012345.0, "123456789012345"},
        {999999999999999.9, "1E15"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {-1234.5678, "-1234.5678"},
        {1e100, "1E100"},
        {-1.25e-7, "-1.25E-7"},
        {100, "100"},
        {37.6173, "37.6173"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
}

TEST(XmlValueTest, Base64PadsToFour) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"\xFF\xFE\x00", "//4A"}};
    for (const auto& [raw, encoded] : cases) {
        // The table holds C strings, which end at the first NUL, so its last entry arrives as two
        // bytes. The zero byte is put back here.
        const std::string bytes = std::string(raw) + (std::string(raw) == "\xFF\xFE" ? std::string(1, '\0') : "");
        EXPECT_EQ(Base64Encode(XmlBytes(bytes.begin(), bytes.end())), encoded) << encoded;
    }
}

TEST(XmlValueTest, ReadingNumbers) {
    const std::pair<const char*, double> good[] = {{"1,5", 1.5}, {"1.5", 1.5},    {"-2", -2},    {"+3.", 3},
                                                   {".5", 0.5},  {"1.5E3", 1500}, {"2e-1", 0.2}, {" 7 ", 7}};
    for (const auto& [text, value] : good) EXPECT_EQ(ParseNumber(text), value) << text;
    // Among these are "0x10" and "nan", which strtod would accept.
    for (const char* text : {"", "1.2.3", "1,2,3", "1e", "e5", "x", "1 2", "0x10", "nan", "--1", "1.5E3.0"})
        EXPECT_THROW(ParseNumber(text), Error) << text;
}

TEST(XmlValueTest, ReadingIntegersAndBooleans) {
    EXPECT_EQ(ParseInteger("-2147483648"), INT32_MIN);
    EXPECT_EQ(ParseInteger("+15"), 15);
    EXPECT_EQ(ParseInteger(" 640"), 640);
    // Blanks may lead but not follow, unlike in ParseNumber. 2147483648 is one past the largest
    // 32-bit integer.
    for (const char* text : {"", "2147483648", "1.0", "+-1", "abc", "1x", "-", "640 ", " 640\t", "6 40"})
        EXPECT_THROW(ParseInteger(text), Error) << text;
    try {
        ParseInteger("abc");
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "'abc' is not a valid integer value");
    }
    // Numbers count as booleans too: "-1" is true because it is not zero, and "0.0" is false.
    EXPECT_TRUE(ParseBoolean("True"));
    EXPECT_TRUE(ParseBoolean("-1"));
    EXPECT_FALSE(ParseBoolean("FALSE"));
    EXPECT_FALSE(ParseBoolean("0.0"));
    EXPECT_THROW(ParseBoolean("yes"), Error);
}

}  // namespace
}  // namespace orvex
