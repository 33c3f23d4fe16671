/*
 * Checks Windows-1251 conversion in both directions, case mapping and letter classes on single
 * bytes, with expected texts built by Ru at their code-page values.
 */
#include <gtest/gtest.h>

#include "core/Cp1251.h"

namespace orvex {
namespace {

TEST(Cp1251Test, RussianLiteralsBecomeSingleBytes) {
    EXPECT_EQ(Ru<"АЯая Ёё №">(), std::string("\xC0\xDF\xE0\xFF \xA8\xB8 \xB9"));
    EXPECT_EQ(Utf8ToCp1251("Ленина 5"), std::string(Ru<"Ленина 5">()));
    // One question mark per character, not per byte: the two characters take six bytes in UTF-8.
    EXPECT_EQ(Utf8ToCp1251("日本"), "??");
}

TEST(Cp1251Test, RoundTripThroughUtf8KeepsEveryAssignedByte) {
    for (int b = 1; b < 256; ++b) {
        if (b == 0x98) continue;  // unassigned in the code page
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(one)), one) << b;
    }
}

TEST(Cp1251Test, UpperCaseFollowsTheCodePage) {
    EXPECT_EQ(UpperCase(Ru<"ул. ленина, 5а ёж abc їґ">()), std::string(Ru<"УЛ. ЛЕНИНА, 5А ЁЖ ABC ЇҐ">()));
    // The micro sign is lower case in Unicode, but its capital has no byte here, so it stays.
    EXPECT_EQ(UpperChar('\xB5'), '\xB5');
}

TEST(Cp1251Test, LetterClasses) {
    // The cut to 8 drops the underscore, which is no letter.
    for (char c : std::string(Ru<"aZяЯёЁїЇ_">()).substr(0, 8)) EXPECT_TRUE(IsLetter(c)) << int(c);
    for (char c : std::string("0 9.-,%\xB9\xAB")) EXPECT_FALSE(IsLetter(c)) << int(c);
}

TEST(Cp1251Test, LatinOnlyFoldingLeavesCyrillicCase) {
    EXPECT_TRUE(SameTextLatin("addr.STREET", "ADDR.street"));
    EXPECT_FALSE(SameTextLatin(Ru<"адреса">(), Ru<"Адреса">()));
    EXPECT_TRUE(SameText(Ru<"адреса">(), Ru<"АДРЕСА">()));
}

}  // namespace
}  // namespace orvex
