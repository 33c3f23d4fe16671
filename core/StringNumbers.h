// Distinct strings numbered from 0 in order of first appearance, kept back
// to back, with a table of numbers by hash to find a string's number:
// millions of them cost a few large blocks rather than millions of strings.
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>

#include "core/NumberTable.h"
#include "core/PodArray.h"

namespace orvex {

class TStringNumbers {
public:
    TStringNumbers() { starts_.push_back(0); }

    // The string's number, given the next one when it is new.
    std::uint32_t Number(std::string_view text);
    // Gives the next number to a string that the caller knows differs from
    // every string before it; the table learns of it when Number is next
    // called, so a run of new strings costs no look in the table.
    std::uint32_t AppendNew(std::string_view text);
    std::size_t Count() const { return starts_.size() - 1; }
    std::string_view At(std::uint32_t number) const {
        assert(number < Count());
        return {text_.data() + starts_[number], starts_[number + 1] - starts_[number]};
    }
    void Compact();
    std::size_t MemoryBytes() const;

private:
    bool Full(std::string_view text) const;  // no room for one more string
    std::uint32_t Append(std::string_view text);

    TPodArray<char> text_;             // the strings back to back
    TPodArray<std::uint32_t> starts_;  // where string n starts in text_; one more than strings
    TNumberTable numbers_;
    std::size_t indexed_ = 0;  // strings that numbers_ holds: the first ones
};

}  // namespace orvex
