#include "StringNumbers.h"

#include <functional>
#include <limits>

#include "ExceptionUtils.h"

namespace orvex {
namespace {

constexpr std::uint64_t kTagBits = 0xFFFFFFFF00000000u;

std::uint64_t HashOf(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

}  // namespace

std::uint32_t TStringNumbers::Number(std::string_view text) {
    if ((Count() + 1) * 2 > slots_.size()) Rehash(std::max<std::size_t>(1024, slots_.size() * 2));
    const std::uint64_t hash = HashOf(text), tag = hash & kTagBits;
    const std::size_t mask = slots_.size() - 1;
    std::size_t k = hash & mask;
    for (; slots_[k] != 0; k = (k + 1) & mask) {
        const std::uint64_t slot = slots_[k];
        const auto number = static_cast<std::uint32_t>(slot) - 1;
        if ((slot & kTagBits) == tag && At(number) == text) return number;
    }
    if (text_.size() + text.size() > std::numeric_limits<std::uint32_t>::max() ||
        Count() == std::numeric_limits<std::uint32_t>::max() - 1)
        throw Error("More than 4 GiB of distinct texts");
    const auto number = static_cast<std::uint32_t>(Count());
    text_.Append(text.data(), text.size());
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    slots_[k] = tag | (number + 1);
    return number;
}

void TStringNumbers::Rehash(std::size_t slots) {
    TPodArray<std::uint64_t> table;
    table.resize(slots);
    for (const std::uint64_t slot : slots_) {
        if (slot == 0) continue;
        std::size_t k = HashOf(At(static_cast<std::uint32_t>(slot) - 1)) & (slots - 1);
        while (table[k] != 0) k = (k + 1) & (slots - 1);
        table[k] = slot;
    }
    slots_ = std::move(table);
}

void TStringNumbers::Compact() {
    text_.shrink_to_fit();
    starts_.shrink_to_fit();
}

std::size_t TStringNumbers::MemoryBytes() const {
    return text_.capacity() + starts_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(std::uint64_t);
}

}  // namespace orvex
