/*
 * Numbers distinct texts in order of first appearance. The texts lie end to end in one buffer, and
 * a hash table leads from a text to its number.
 */
#include "StringNumbers.h"

#include <functional>
#include <limits>

#include "ExceptionUtils.h"

namespace orvex {
namespace {

std::uint64_t HashOf(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

}  // namespace

std::uint32_t TStringNumbers::Number(std::string_view text) {
    const std::uint64_t hash = HashOf(text);
    auto same = [&](std::uint32_t n) { return At(n) == text; };
    const auto next = static_cast<std::uint32_t>(Count());
    // Checked before it is known whether the text is new, so at the limit a known text still gets
    // its number.
    if (text_.size() + text.size() > std::numeric_limits<std::uint32_t>::max() ||
        next == std::numeric_limits<std::uint32_t>::max() - 1) {
        if (const auto known = numbers_.Find(hash, same)) return *known;
        throw Error("More than 4 GiB of distinct texts");
    }
    const std::uint32_t number = numbers_.FindOrPut(hash, next, same);
    // Another number means the text was known. Otherwise the table already holds next, so the text
    // must follow.
    if (number != next) return number;
    text_.Append(text.data(), text.size());
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    return number;
}

void TStringNumbers::Compact() {
    text_.shrink_to_fit();
    starts_.shrink_to_fit();
}

std::size_t TStringNumbers::MemoryBytes() const {
    return text_.capacity() + starts_.capacity() * sizeof(std::uint32_t) + numbers_.MemoryBytes();
}

}  // namespace orvex
