// An open-addressing table that finds numbered things by their hash. The
// caller keeps the things and says how to compare them. A slot holds a number
// and the high half of its thing's hash, which also gives the slot's place:
// most slots that do not match are passed over without looking at the thing,
// and the table grows without hashing anything again. At most half the slots
// are taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/PodArray.h"

namespace orvex {

// The hash that tables of texts use.
inline std::uint64_t TextHash(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

class TNumberTable {
public:
    // The number of a thing with this hash for which same(number) holds.
    template <class Same>
    std::optional<std::uint32_t> Find(std::uint64_t hash, Same same) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = Place(hash) & mask; slots_[k] != 0; k = (k + 1) & mask)
            if ((slots_[k] & kTagBits) == (hash & kTagBits) && same(NumberIn(slots_[k]))) return NumberIn(slots_[k]);
        return std::nullopt;
    }

    // As Find; when nothing matches, `number` is put in and returned.
    template <class Same>
    std::uint32_t FindOrPut(std::uint64_t hash, std::uint32_t number, Same same) {
        if ((count_ + 1) * 2 > slots_.size()) Reserve(count_ + 1);
        const std::size_t mask = slots_.size() - 1;
        std::size_t k = Place(hash) & mask;
        for (; slots_[k] != 0; k = (k + 1) & mask)
            if ((slots_[k] & kTagBits) == (hash & kTagBits) && same(NumberIn(slots_[k]))) return NumberIn(slots_[k]);
        slots_[k] = (hash & kTagBits) | (static_cast<std::uint64_t>(number) + 1);
        ++count_;
        return number;
    }

    // Room for `count` numbers without growing again.
    void Reserve(std::size_t count) {
        std::size_t slots = std::max<std::size_t>(1024, slots_.size());
        while (slots < count * 2) slots *= 2;
        if (slots > (std::uint64_t{1} << 32)) throw std::length_error("More than 2^31 numbered things");
        if (slots != slots_.size()) Grow(slots);
    }

    std::size_t MemoryBytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

private:
    static constexpr std::uint64_t kTagBits = 0xFFFFFFFF00000000u;
    static std::uint32_t NumberIn(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }
    // The place comes from the 32 bits of the hash that a slot keeps: enough
    // for 2^32 slots, which hold 2^31 numbers.
    static std::size_t Place(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 32); }

    void Grow(std::size_t slots) {
        auto table = TPodArray<std::uint64_t>::Zeroed(slots);
        for (const std::uint64_t slot : slots_) {
            if (slot == 0) continue;
            std::size_t k = Place(slot) & (slots - 1);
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
