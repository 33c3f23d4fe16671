/*
 * Gives each distinct text a number and finds it again by hash. Number first enters the strings
 * that AppendNew left out of the table, then looks up its own text; new strings from both go
 * through Append.
 */
#include "core/StringNumbers.h"

#include <limits>

#include "core/ExceptionUtils.h"

namespace orvex {

std::uint32_t TStringNumbers::Number(std::string_view text) {
    if (indexed_ < Count()) {
        numbers_.Reserve(Count() + 1);
        for (; indexed_ < Count(); ++indexed_) {
            const auto n = static_cast<std::uint32_t>(indexed_);
            // The comparison always answers no, since AppendNew's caller vouched that the string
            // is new.
            numbers_.FindOrPut(TextHash(At(n)), n, [](std::uint32_t) { return false; });
        }
    }
    const std::uint64_t hash = TextHash(text);
    auto same = [&](std::uint32_t n) { return At(n) == text; };
    // When there is no room, a known text still gets its number and only a new one fails.
    if (Full(text)) {
        if (const auto known = numbers_.Find(hash, same)) return *known;
        throw Error("More than 4 GiB of distinct texts");
    }
    const auto next = static_cast<std::uint32_t>(Count());
    // Getting next back means the text is new, and Append must then store it under that number.
    const std::uint32_t number = numbers_.FindOrPut(hash, next, same);
    if (number != next) return number;
    ++indexed_;
    return Append(text);
}

std::uint32_t TStringNumbers::AppendNew(std::string_view text) {
    if (Full(text)) throw Error("More than 4 GiB of distinct texts");
    return Append(text);
}

bool TStringNumbers::Full(std::string_view text) const {
    // Offsets into the text are kept in 32 bits, so its total length must fit them.
    return text_.size() + text.size() > std::numeric_limits<std::uint32_t>::max() ||
           Count() == std::numeric_limits<std::uint32_t>::max() - 1;
}

std::uint32_t TStringNumbers::Append(std::string_view text) {
    text_.Append(text.data(), text.size());
    // After "ab" and "cde", starts_ holds 0, 2, 5 and the second string has number 1.
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    return static_cast<std::uint32_t>(Count() - 1);
}

void TStringNumbers::Compact() {
    text_.shrink_to_fit();
    starts_.shrink_to_fit();
}

std::size_t TStringNumbers::MemoryBytes() const {
    return text_.capacity() + starts_.capacity() * sizeof(std::uint32_t) + numbers_.MemoryBytes();
}

}  // namespace orvex
