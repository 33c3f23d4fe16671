// The word index of a search cache: the distinct words in byte order with,
// for each, the entries that hold it. The entries whose words begin with a
// filter word are those of one range of words, found by binary search.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "Search.h"

namespace orvex {

class TTextIndex {
public:
    explicit TTextIndex(const TSearchCache& cache);

    // Calls visit once for every entry that has a word beginning with one
    // chosen filter word (the one whose words hold the fewest entries): a
    // superset of the entries that satisfy the whole filter. The filter must
    // have words.
    void Candidates(const TWordsFilter& filter, const std::function<void(std::uint32_t)>& visit) const;

    std::size_t MemoryBytes() const;

private:
    // The range [first, last) of sorted positions whose words begin with prefix.
    std::pair<std::size_t, std::size_t> PrefixRange(std::string_view prefix) const;

    const TSearchCache& cache_;
    std::vector<std::uint32_t> sorted_;    // word numbers in byte order of the words
    std::vector<std::uint32_t> starts_;    // postings of sorted_[i] are postings_[starts_[i], starts_[i + 1])
    std::vector<std::uint32_t> postings_;  // entry numbers, ascending within a word, once per entry
    mutable std::vector<std::uint64_t> seen_;  // one bit per entry, for one call of Candidates
};

}  // namespace orvex
