// An open-addressing table that finds numbered things by their hash. The
// caller keeps the things and says how to hash and compare them; a slot holds
// a number and the high half of its thing's hash, so most slots that do not
// match are passed over without looking at the thing. At most half the slots
// are taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "PodArray.h"

namespace orvex {

class TNumberTable {
public:
    // The number of a thing with this hash for which same(number) holds.
    template <class Same>
    std::optional<std::uint32_t> Find(std::uint64_t hash, Same same) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = hash & mask; slots_[k] != 0; k = (k + 1) & mask)
            if ((slots_[k] & kTagBits) == (hash & kTagBits) && same(NumberIn(slots_[k]))) return NumberIn(slots_[k]);
        return std::nullopt;
    }

    // As Find; when nothing matches, `number` is put in and returned.
    // hashOf(n) gives the hash of the thing numbered n, for growing.
    template <class Same, class HashOf>
    std::uint32_t FindOrPut(std::uint64_t hash, std::uint32_t number, Same same, HashOf hashOf) {
        if ((count_ + 1) * 2 > slots_.size()) Grow(std::max<std::size_t>(1024, slots_.size() * 2), hashOf);
        const std::size_t mask = slots_.size() - 1;
        std::size_t k = hash & mask;
        for (; slots_[k] != 0; k = (k + 1) & mask)
            if ((slots_[k] & kTagBits) == (hash & kTagBits) && same(NumberIn(slots_[k]))) return NumberIn(slots_[k]);
        slots_[k] = (hash & kTagBits) | (static_cast<std::uint64_t>(number) + 1);
        ++count_;
        return number;
    }

    std::size_t Count() const { return count_; }
    std::size_t MemoryBytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

private:
    static constexpr std::uint64_t kTagBits = 0xFFFFFFFF00000000u;
    static std::uint32_t NumberIn(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

    template <class HashOf>
    void Grow(std::size_t slots, HashOf hashOf) {
        TPodArray<std::uint64_t> table;
        table.resize(slots);
        for (const std::uint64_t slot : slots_) {
            if (slot == 0) continue;
            std::size_t k = hashOf(NumberIn(slot)) & (slots - 1);
            while (table[k] != 0) k = (k + 1) & (slots - 1);
            table[k] = slot;
        }
        slots_ = std::move(table);
    }

    // In a slot's high half the hash's high half, in its low half the
    // number + 1; 0 when free.
    TPodArray<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace orvex
