/*
 * Converts between UTF-8 and windows-1251 and compares texts without regard to case. Conversions
 * to windows-1251 decode one sequence at a time and write one byte for it, so the output never
 * outgrows the input; the way back looks up bytes from 0x80 in kHighHalf.
 */
#include "core/Cp1251.h"

#include <algorithm>

namespace orvex {
namespace {

// Three bytes reach up to 0xFFFF, enough for the 16-bit entries of kHighHalf. 0x0416 gives D0 96,
// and 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out += detail::FromCodePoint(detail::DecodeUtf8(utf8, i));
    return out;
}

void Utf8ToCp1251InPlace(std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == text.size()) return;
    // Writing cannot overtake reading, because each decode consumes at least one byte. The size
    // changes only after the loop, which keeps the view valid.
    std::size_t out = i;
    const std::string_view in(text);
    while (i < in.size()) text[out++] = detail::FromCodePoint(detail::DecodeUtf8(in, i));
    text.resize(out);
}

void AppendUtf8AsCp1251(std::string& out, std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
    // utf8 must not refer to out's own bytes: append may move them while the loop still reads
    // utf8.
    const std::size_t start = out.size();
    out.append(utf8);  // the converted text is never longer
    if (i == utf8.size()) return;
    std::size_t w = start + i;
    while (i < utf8.size()) out[w++] = detail::FromCodePoint(detail::DecodeUtf8(utf8, i));
    out.resize(w);
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    std::string out;
    // Enough for Cyrillic letters at two bytes each; a sign such as 0x20AC takes three, and the
    // string may then grow.
    out.reserve(cp1251.size() * 2);
    for (char c : cp1251) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            const char16_t cp = detail::kHighHalf[b - 0x80];
            AppendUtf8(out, cp == 0 ? U'?' : cp);
        }
    }
    return out;
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperChar(c);
    return out;
}

char UpperLatin(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool SameTextLatin(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperLatin(a[i]) != UpperLatin(b[i])) return false;
    return true;
}

bool SameText(std::string_view a, std::string_view b) {
    // One byte is one character in this code page, so texts of different length cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    return true;
}

}  // namespace orvex
