// The word index of a search cache: the distinct words in byte order, each
// with the entries that hold it. The words that begin with a filter word form
// one range of that order, found by binary search; an entry's words are
// matched by their ranks in it, with no text compared.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/PodArray.h"
#include "server/search/Search.h"

namespace orvex {

class TTextIndex {
public:
    explicit TTextIndex(const TSearchCache& cache);

    // The number of entries that satisfy the filter (which has words) and
    // the best of them in rank order: at least `top` of them when there are
    // that many, exactly as a full ranking would begin (ties in any order).
    std::pair<std::size_t, std::vector<TSearchInfo>> Search(const TWordsFilter& filter, std::size_t top) const;

    std::size_t MemoryBytes() const;

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // The ranks of the words that begin with a filter word, and the rank of
    // the word equal to it (kNone when there is none).
    struct Range {
        std::uint32_t first, last, exact;
    };
    Range PrefixRange(std::string_view prefix) const;
    // Calls visit for each entry that holds a word of the range, once, in
    // ascending order.
    template <typename Visit>
    void ForEachEntry(const Range& range, Visit&& visit) const;
    // Calls visit for each entry of the word at rank, in ascending order.
    template <typename Visit>
    void Decode(std::uint32_t rank, Visit&& visit) const;

    const TSearchCache& cache_;
    std::vector<std::uint32_t> sorted_;        // word numbers in byte order of the words
    std::vector<std::uint32_t> rankOf_;        // word number -> its place in sorted_
    std::vector<std::uint32_t> countStarts_;   // rank r holds countStarts_[r + 1] - countStarts_[r] entries
    std::vector<std::uint64_t> byteStarts_;    // rank r's postings are postings_[byteStarts_[r], byteStarts_[r + 1])
    TPodArray<std::uint8_t> postings_;         // ascending entry numbers as LEB128 deltas
    std::size_t entries_ = 0;                  // entries covered
    mutable std::vector<std::uint64_t> seen_;  // one bit per entry, for one search
    mutable std::vector<std::uint64_t> exactSeen_;  // the same, for the entries of one exact word
};

}  // namespace orvex
