/*
 * Builds an inverted index over the words of a search cache and uses it to narrow a filter to
 * candidate entries. The constructor sorts the word numbers, then lays all posting lists end to
 * end in one array; PrefixRange turns a filter word into a range of that order, and Candidates
 * walks the range with the fewest postings. The words themselves stay in the cache, which must
 * outlive the index unchanged. Candidates writes to the shared bitmap although it is const, so
 * calls on one index must not overlap.
 */
#include "TextIndex.h"

#include <algorithm>
#include <cstring>

namespace orvex {

TTextIndex::TTextIndex(const TSearchCache& cache) : cache_(cache) {
    // `wordStarts_` has one element more than there are words and must not be empty, or the
    // subtraction wraps around.
    const std::size_t words = cache.wordStarts_.size() - 1;
    sorted_.resize(words);
    for (std::uint32_t n = 0; n < words; ++n) sorted_[n] = n;
    std::sort(sorted_.begin(), sorted_.end(), [&cache](std::uint32_t a, std::uint32_t b) {
        return cache.DictionaryWord(a) < cache.DictionaryWord(b);
    });
    // The inverse of `sorted_`: for words 0 "tea", 1 "ant", 2 "cat", `sorted_` is {1, 2, 0} and
    // `position` is {2, 0, 1}.
    std::vector<std::uint32_t> position(words);
    for (std::uint32_t i = 0; i < words; ++i) position[sorted_[i]] = i;

    // Count, then fill: entries are visited in ascending order, so every
    // posting list comes out ascending. A word twice in one entry is listed once.
    std::vector<std::uint32_t> lastEntry(words, std::numeric_limits<std::uint32_t>::max());
    starts_.assign(words + 1, 0);
    const auto& entries = cache.entries_;
    auto forEachWord = [&](auto&& fn) {
        for (std::uint32_t e = 0; e < entries.size(); ++e)
            for (std::uint32_t k = 0; k < entries[e].wordCount; ++k) {
                const std::uint32_t n = cache.wordRefs_[entries[e].words + k];
                if (lastEntry[n] == e) continue;
                lastEntry[n] = e;
                fn(e, position[n]);
            }
    };
    // Counts go one slot up so that the running sum turns them into starts: counts 2, 0, 3 are
    // stored as {0, 2, 0, 3} and become {0, 2, 2, 5}.
    forEachWord([&](std::uint32_t, std::uint32_t p) { ++starts_[p + 1]; });
    for (std::size_t i = 0; i < words; ++i) starts_[i + 1] += starts_[i];
    postings_.resize(starts_.back());
    // A copy serves as the write cursors, leaving `starts_` intact.
    std::vector<std::uint32_t> fill(starts_.begin(), starts_.end() - 1);
    // Without this reset, a word held by a single entry would look already listed there and its
    // posting would never be written.
    std::fill(lastEntry.begin(), lastEntry.end(), std::numeric_limits<std::uint32_t>::max());
    forEachWord([&](std::uint32_t e, std::uint32_t p) { postings_[fill[p]++] = e; });
    // Rounded up to whole blocks: 65 entries need two.
    seen_.assign((entries.size() + 63) / 64, 0);
}

// Words sharing a prefix are adjacent in byte order, starting at the first word not less than it.
// For "ant", "car", "cat", "dog" and the prefix "ca" the result is [1, 3); a prefix no word has
// gives an empty range.
std::pair<std::size_t, std::size_t> TTextIndex::PrefixRange(std::string_view prefix) const {
    auto first = std::lower_bound(sorted_.begin(), sorted_.end(), prefix, [this](std::uint32_t n, std::string_view p) {
        return cache_.DictionaryWord(n) < p;
    });
    auto last = std::partition_point(first, sorted_.end(), [this, prefix](std::uint32_t n) {
        return cache_.DictionaryWord(n).substr(0, prefix.size()) == prefix;
    });
    return {static_cast<std::size_t>(first - sorted_.begin()), static_cast<std::size_t>(last - sorted_.begin())};
}

void TTextIndex::Candidates(const TWordsFilter& filter, const std::function<void(std::uint32_t)>& visit) const {
    std::pair<std::size_t, std::size_t> best{0, 0};
    std::size_t bestSize = std::numeric_limits<std::size_t>::max();
    for (const auto& word : filter.FilterWords()) {
        const auto range = PrefixRange(word);
        // Lists of neighbouring words are contiguous, so one subtraction sizes the range. An entry
        // holding several of its words is counted once for each.
        const std::size_t size = starts_[range.second] - starts_[range.first];
        if (size < bestSize) {
            best = range;
            bestSize = size;
        }
        if (size == 0) return;  // no entry satisfies this filter word
    }
    if (best.second - best.first == 1) {
        // One word: its postings are distinct entries already.
        for (std::uint32_t i = starts_[best.first]; i < starts_[best.second]; ++i) visit(postings_[i]);
        return;
    }
    // Entries in several posting lists of the range are visited once, in
    // ascending order, through a bitmap.
    std::memset(seen_.data(), 0, seen_.size() * sizeof(std::uint64_t));
    for (std::uint32_t i = starts_[best.first]; i < starts_[best.second]; ++i) {
        const std::uint32_t e = postings_[i];
        seen_[e / 64] |= std::uint64_t{1} << (e % 64);
    }
    for (std::size_t block = 0; block < seen_.size(); ++block) {
        // Each step clears the lowest set bit. Bit 3 of block 1 is entry 67.
        for (std::uint64_t bits = seen_[block]; bits != 0; bits &= bits - 1)
            visit(static_cast<std::uint32_t>(block * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
    }
}

std::size_t TTextIndex::MemoryBytes() const {
    // Counts capacity rather than size, with 4 and 8 bytes per element; the cache is not included.
    return sizeof(*this) + (sorted_.capacity() + starts_.capacity() + postings_.capacity()) * 4 +
           seen_.capacity() * 8;
}

}  // namespace orvex
