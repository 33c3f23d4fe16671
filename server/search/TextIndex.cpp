/*
 * Turns the words of a search cache into sorted posting lists and answers ranked prefix searches
 * from them. The constructor does all the building: it ranks the words, groups entry numbers by
 * rank and packs them as varint deltas. A search then maps each filter word to a range of ranks,
 * walks the entries of the range with the fewest postings, tests them against the other ranges and
 * collects the matches in buckets ordered by rank. Searches write to the shared bitmaps seen_ and
 * exactSeen_ although they are const, so two searches on one index must not overlap.
 */
#include "server/search/TextIndex.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace orvex {
namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte: 300
// becomes 0xAC 0x02.
void PutVarint(TPodArray<std::uint8_t>& out, std::uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Leaves p just past the number read. It has no end check, so p must stand at the start of a
// complete varint.
std::uint32_t GetVarint(const std::uint8_t*& p) {
    std::uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

}  // namespace

// The cache is kept by reference and read again by searches, so it must outlive the index. Entries
// added to it later are not covered.
TTextIndex::TTextIndex(const TSearchCache& cache) : cache_(cache), entries_(cache.Count()) {
    const std::size_t words = cache.DistinctWords();
    sorted_.resize(words);
    for (std::uint32_t n = 0; n < words; ++n) sorted_[n] = n;
    std::sort(sorted_.begin(), sorted_.end(),
              [&cache](std::uint32_t a, std::uint32_t b) { return cache.DictionaryWord(a) < cache.DictionaryWord(b); });
    rankOf_.resize(words);
    for (std::uint32_t r = 0; r < words; ++r) rankOf_[sorted_[r]] = r;

    // Gather (rank, entry) pairs, a word listed once per entry, and lay them
    // out rank by rank; entries stay ascending within a rank.
    std::vector<std::uint32_t> count(words + 1, 0), last(words, kNone);
    for (std::uint32_t e = 0; e < entries_; ++e) {
        for (const std::uint32_t word : cache.EntryWords(e)) {
            const std::uint32_t r = rankOf_[word];
            if (last[r] == e) continue;
            last[r] = e;
            // Counting one place to the right lets the running sum below turn counts into start
            // offsets: 2, 0 and 3 entries give 0, 2, 2, 5.
            ++count[r + 1];
        }
    }
    for (std::size_t r = 0; r < words; ++r) count[r + 1] += count[r];
    TPodArray<std::uint32_t> flat;
    flat.PreferLargePages();
    flat.resize(count.back());
    // The next free slot of each rank. It is a copy because count itself must stay intact to
    // become countStarts_.
    std::vector<std::uint32_t> fill(count.begin(), count.end() - 1);
    // Without this reset, the last entry of each word would still be marked from the counting pass
    // and would be left out here.
    std::fill(last.begin(), last.end(), kNone);
    for (std::uint32_t e = 0; e < entries_; ++e)
        for (const std::uint32_t word : cache.EntryWords(e)) {
            const std::uint32_t r = rankOf_[word];
            if (last[r] == e) continue;
            last[r] = e;
            flat[fill[r]++] = e;
        }
    countStarts_ = std::move(count);
    byteStarts_.resize(words + 1);
    for (std::size_t r = 0; r < words; ++r) {
        byteStarts_[r] = postings_.size();
        std::uint32_t previous = 0;
        for (std::uint32_t i = countStarts_[r]; i < countStarts_[r + 1]; ++i) {
            // The first delta is the entry number itself, as previous starts at 0: entries 3, 10,
            // 300 are stored as 3, 7, 290.
            PutVarint(postings_, flat[i] - previous);
            previous = flat[i];
        }
    }
    // The closing offset lets Decode find the end of the last rank like that of any other.
    byteStarts_[words] = postings_.size();
    postings_.shrink_to_fit();
    seen_.assign((entries_ + 63) / 64, 0);
    exactSeen_.assign(seen_.size(), 0);
}

TTextIndex::Range TTextIndex::PrefixRange(std::string_view prefix) const {
    auto first = std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                                  [this](std::uint32_t n, std::string_view p) { return cache_.DictionaryWord(n) < p; });
    // Words with the prefix are contiguous from first on, so a second binary search finds their
    // end. When no word has it, first equals last and the range is empty.
    auto last = std::partition_point(first, sorted_.end(), [this, prefix](std::uint32_t n) {
        return cache_.DictionaryWord(n).substr(0, prefix.size()) == prefix;
    });
    Range range{static_cast<std::uint32_t>(first - sorted_.begin()), static_cast<std::uint32_t>(last - sorted_.begin()),
                kNone};
    // Of the words that begin with the prefix, the prefix itself sorts first.
    if (first != last && cache_.DictionaryWord(*first).size() == prefix.size()) range.exact = range.first;
    return range;
}

template <typename Visit>
void TTextIndex::Decode(std::uint32_t rank, Visit&& visit) const {
    const std::uint8_t* p = postings_.data() + byteStarts_[rank];
    const std::uint8_t* end = postings_.data() + byteStarts_[rank + 1];
    std::uint32_t e = 0;
    while (p < end) visit(e += GetVarint(p));
}

template <typename Visit>
void TTextIndex::ForEachEntry(const Range& range, Visit&& visit) const {
    if (range.last - range.first == 1) {
        Decode(range.first, visit);  // one word: its entries are distinct and ascending
        return;
    }
    // An entry may hold several words of the range; setting its bit twice still yields one visit,
    // and scanning the bits restores ascending order.
    std::memset(seen_.data(), 0, seen_.size() * sizeof(std::uint64_t));
    for (std::uint32_t r = range.first; r < range.last; ++r)
        Decode(r, [this](std::uint32_t e) { seen_[e / 64] |= std::uint64_t{1} << (e % 64); });
    // Each step takes the lowest set bit and then clears it; bit 3 of block 1 is entry 67.
    for (std::size_t block = 0; block < seen_.size(); ++block)
        for (std::uint64_t bits = seen_[block]; bits != 0; bits &= bits - 1)
            visit(static_cast<std::uint32_t>(block * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
}

std::pair<std::size_t, std::vector<TSearchInfo>> TTextIndex::Search(const TWordsFilter& filter, std::size_t top) const {
    const auto& filterWords = filter.FilterWords();
    std::vector<Range> ranges;
    std::size_t chosen = 0, fewest = std::numeric_limits<std::size_t>::max();
    for (const auto& word : filterWords) {
        ranges.push_back(PrefixRange(word));
        // Counts postings, not distinct entries, so it is an upper bound on the candidates of this
        // word.
        const std::size_t size = countStarts_[ranges.back().last] - countStarts_[ranges.back().first];
        if (size == 0) return {0, {}};  // no entry satisfies this filter word
        if (size < fewest) {
            fewest = size;
            chosen = ranges.size() - 1;
        }
    }

    // Ranks fall into buckets by (ExactCount, WordCount); a bucket counts all
    // its entries and keeps the first `top` of them, which is all a ranking of
    // `top` results can take from it. Only the buckets that entries fall
    // into exist, so their number never passes the number of candidates.
    struct Bucket {
        std::size_t count = 0;
        std::vector<std::uint32_t> kept;
    };
    // Best first: more exact matches, then fewer words.
    std::map<std::pair<std::int64_t, std::size_t>, Bucket> buckets;
    const auto& weights = filter.Weights();
    auto keep = [&](std::uint32_t e, std::int64_t exact, std::size_t wordCount) {
        // The negated score makes the map's ascending order put the highest score first.
        Bucket& bucket = buckets[{-exact, wordCount}];
        ++bucket.count;
        if (bucket.kept.size() < top) bucket.kept.push_back(e);
    };
    if (ranges.size() == 1) {
        // One filter word: every candidate matches, and it matches exactly
        // when it is among the entries of the word itself.
        std::fill(exactSeen_.begin(), exactSeen_.end(), 0);
        // These bits need their own bitmap, because ForEachEntry may clear and refill seen_ before
        // they are read.
        if (ranges[0].exact != kNone)
            Decode(ranges[0].exact, [this](std::uint32_t e) { exactSeen_[e / 64] |= std::uint64_t{1} << (e % 64); });
        ForEachEntry(ranges[0], [&](std::uint32_t e) {
            keep(e, weights[0] * static_cast<std::int64_t>((exactSeen_[e / 64] >> (e % 64)) & 1),
                 cache_.EntryWords(e).size());
        });
    } else {
        ForEachEntry(ranges[chosen], [&](std::uint32_t e) {
            const std::span<const std::uint32_t> words = cache_.EntryWords(e);
            std::int64_t exact = 0;
            for (std::size_t w = 0; w < ranges.size(); ++w) {
                const Range& range = ranges[w];
                // -1 means no match, 0 a prefix match and 1 an exact one. A prefix match keeps
                // looking, since a later word of the entry may be exact. With weights 1 and 2, an
                // exact match of the first word and a prefix match of the second score 1.
                int match = -1;
                for (const std::uint32_t word : words) {
                    const std::uint32_t r = rankOf_[word];
                    if (r < range.first || r >= range.last) continue;
                    if (r == range.exact) {
                        match = 1;
                        break;
                    }
                    match = 0;
                }
                // Leaves only the visitor: this entry is dropped and the walk goes on.
                if (match < 0) return;
                exact += match * weights[w];
            }
            keep(e, exact, words.size());
        });
    }

    std::size_t total = 0;
    std::vector<TSearchInfo> best;
    bool complete = true;  // every bucket so far kept all its entries
    for (const auto& [key, bucket] : buckets) {
        total += bucket.count;
        // Later buckets still add to total but give no more results. With top 10 and buckets of 4,
        // 25 and 3 entries, best gets 4 + 10 and total is 32.
        if (!complete || best.size() >= top) continue;
        for (std::uint32_t e : bucket.kept)
            best.push_back({e, static_cast<std::int32_t>(-key.first), static_cast<std::int32_t>(key.second)});
        complete = bucket.kept.size() == bucket.count;
    }
    return {total, std::move(best)};
}

// Counts reserved capacity rather than used size, and leaves out the cache, which the index only
// refers to.
std::size_t TTextIndex::MemoryBytes() const {
    return sizeof(*this) + (sorted_.capacity() + rankOf_.capacity() + countStarts_.capacity()) * 4 +
           byteStarts_.capacity() * 8 + postings_.capacity() + (seen_.capacity() + exactSeen_.capacity()) * 8;
}

}  // namespace orvex
