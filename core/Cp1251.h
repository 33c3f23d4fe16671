// windows-1251 text helpers.
//
// Every text of the system is windows-1251 bytes in std::string. Case mapping
// and letter classes follow that code page, never the process locale. Russian
// texts are written in UTF-8 in the sources and converted at compile time
// with Ru<"...">().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

namespace detail {

// Unicode code points of bytes 0x80..0xFF; 0 marks the one unassigned byte 0x98.
inline constexpr std::array<char16_t, 128> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// The windows-1251 byte of a code point, or '?' when the code page lacks it.
constexpr char FromCodePoint(char32_t cp) {
    if (cp < 0x80) return static_cast<char>(cp);
    if (cp >= 0x0410 && cp <= 0x044F) return static_cast<char>(0xC0 + (cp - 0x0410));
    for (std::size_t i = 0; i < kHighHalf.size(); ++i)
        if (kHighHalf[i] != 0 && kHighHalf[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

// Decodes one UTF-8 sequence at s[i], advancing i; malformed bytes give U+FFFD.
constexpr char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    char32_t cp = b0 & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return cp;
}

template <std::size_t N>
struct Utf8Literal {
    char text[N]{};
    consteval Utf8Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

template <std::size_t N>
struct Converted {
    std::array<char, N> bytes{};
    std::size_t size = 0;
};

template <Utf8Literal S>
consteval auto Convert() {
    constexpr std::size_t kSize = sizeof(S.text);
    Converted<kSize> out;
    std::string_view in(S.text, kSize - 1);
    for (std::size_t i = 0; i < in.size();) out.bytes[out.size++] = FromCodePoint(DecodeUtf8(in, i));
    return out;
}

template <Utf8Literal S>
inline constexpr auto kConverted = Convert<S>();

}  // namespace detail

// A UTF-8 source literal as windows-1251 bytes, converted at compile time.
template <detail::Utf8Literal S>
constexpr std::string_view Ru() {
    return {detail::kConverted<S>.bytes.data(), detail::kConverted<S>.size};
}

// Conversions at the boundary with UTF-8 speakers (terminals, GDAL).
// Characters the code page lacks become '?'.
std::string Utf8ToCp1251(std::string_view utf8);
// The same conversion in place (the result is never longer than the input).
void Utf8ToCp1251InPlace(std::string& text);
// Appends the UTF-8 text converted.
void AppendUtf8AsCp1251(std::string& out, std::string_view utf8);
std::string Cp1251ToUtf8(std::string_view cp1251);

namespace detail {

struct CaseTables {
    std::array<char, 256> upper{};
    std::array<bool, 256> letter{};

    constexpr CaseTables() {
        for (int i = 0; i < 256; ++i) upper[i] = static_cast<char>(i);
        auto pair = [this](int small, int capital) {
            upper[small] = static_cast<char>(capital);
            letter[small] = letter[capital] = true;
        };
        for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 32);
        for (int c = 0xE0; c <= 0xFF; ++c) pair(c, c - 32);
        // The Cyrillic letters outside the two main runs, small then capital.
        const int extra[][2] = {{0xB8, 0xA8}, {0x83, 0x81}, {0x90, 0x80}, {0x9A, 0x8A}, {0x9C, 0x8C},
                                {0x9D, 0x8D}, {0x9E, 0x8E}, {0x9F, 0x8F}, {0xA2, 0xA1}, {0xBC, 0xA3},
                                {0xB4, 0xA5}, {0xBA, 0xAA}, {0xBF, 0xAF}, {0xB3, 0xB2}, {0xBE, 0xBD}};
        for (const auto& p : extra) pair(p[0], p[1]);
        letter[0xB5] = true;  // micro sign: a small letter without a capital here
    }
};
inline constexpr CaseTables kCaseTables;

}  // namespace detail

// Letter-case rules and letter classes of the code page.
inline char UpperChar(char c) {
    return detail::kCaseTables.upper[static_cast<unsigned char>(c)];
}
std::string UpperCase(std::string_view text);
inline bool IsLetter(char c) {
    return detail::kCaseTables.letter[static_cast<unsigned char>(c)];
}
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// Upper case of the Latin letters 'a'..'z' only; every other byte is kept.
char UpperLatin(char c);
bool SameTextLatin(std::string_view a, std::string_view b);
// Case-insensitive equality under the code page's full case rules.
bool SameText(std::string_view a, std::string_view b);

}  // namespace orvex
