// The search cache of one database and the words of its search texts.
//
// The cache holds every object of every search layer: its identifier, the
// upper-case words of its search text and its display HTML, in one packed
// store (the texts back to back, the words as numbers into a dictionary of
// distinct words). The text mode answers from a word index over it; the
// identifier and point modes find entries by identifier and add entries on
// demand. Worker thread only.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/NumberTable.h"
#include "core/PodArray.h"
#include "core/StringNumbers.h"

namespace orvex {

// The words of a text: upper case (windows-1251), each a longest run of
// letters or of digits, in order, duplicates kept ('ул. Ленина, 5а' gives
// УЛ, ЛЕНИНА, 5, А).
std::vector<std::string> SplitWords(std::string_view text);
// The same into `words`, whose strings are reused.
void SplitWords(std::string_view text, std::vector<std::string>& words);

// 1 when a word equals filterWord, else 0 when a word begins with it, else -1.
template <typename Words>
int MatchWord(std::string_view filterWord, const Words& words) {
    int answer = -1;
    for (const auto& word : words) {
        const std::string_view w(word);
        if (w.substr(0, filterWord.size()) != filterWord) continue;
        if (w.size() == filterWord.size()) return 1;
        answer = 0;
    }
    return answer;
}

// The words of a filter text and the test of an object's words against them.
class TWordsFilter {
public:
    explicit TWordsFilter(std::string_view text = {}) {
        if (!text.empty()) SetText(text);
    }
    // Fails when the text has more different words than the limit allows.
    void SetText(std::string_view text);
    // -1 when some filter word begins no word of the list; otherwise the
    // number of filter words that equal a word of it (a word that the filter
    // holds twice counts twice).
    template <typename Words>
    int Match(const Words& words) const {
        int count = 0;
        for (std::size_t i = 0; i < filterWords_.size(); ++i) {
            const int m = MatchWord(filterWords_[i], words);
            if (m < 0) return -1;
            count += m * weights_[i];
        }
        return count;
    }
    // The different filter words, in their first order, and how often the
    // filter holds each: a repeated word is matched once and weighs as often
    // as it stands, so that ranks stay those of the words one by one.
    const std::vector<std::string>& FilterWords() const { return filterWords_; }
    const std::vector<int>& Weights() const { return weights_; }

private:
    std::vector<std::string> filterWords_;
    std::vector<int> weights_;
    std::string filterText_;  // the text filterWords_ was made from
};

// One matched entry and its rank: a larger ExactCount first, then a smaller
// WordCount.
struct TSearchInfo {
    std::uint32_t Entry;
    std::int32_t ExactCount;
    std::int32_t WordCount;
};
// Negative when a ranks before b, positive when after, 0 when equal in rank.
inline int CompareSearchInfo(const TSearchInfo& a, const TSearchInfo& b) {
    return b.ExactCount != a.ExactCount ? b.ExactCount - a.ExactCount : a.WordCount - b.WordCount;
}

// The results of a text search in rank order. The first results come
// ranked with the search; should a reader go past them, all results are
// gathered and put in order as far as they are read. They gather from the
// cache that made them and hold its entry numbers: they must not outlive it,
// nor see it grow.
class TRankedResults {
public:
    TRankedResults(std::size_t total, std::vector<TSearchInfo> top, std::function<std::vector<TSearchInfo>()> gatherAll)
        : total_(total), top_(std::move(top)), gatherAll_(std::move(gatherAll)) {}
    std::size_t Count() const { return total_; }
    // The result at rank i (from 0), i < Count().
    const TSearchInfo& At(std::size_t i);

private:
    std::size_t total_;
    std::vector<TSearchInfo> top_;  // the results of the best ranks, in rank order
    std::function<std::vector<TSearchInfo>()> gatherAll_;
    std::vector<TSearchInfo> all_;  // gathered on demand
    std::size_t ranked_ = 0;        // all_[0, ranked_) is in rank order and ranks before the rest
};

class TTextIndex;

class TSearchCache {
public:
    TSearchCache();
    ~TSearchCache();

    // Appends an entry; words are upper-case words as SplitWords gives them.
    template <class Words = std::vector<std::string_view>>
    std::uint32_t Add(std::string_view id, const Words& words, std::string_view html) {
        const Entry entry = BeginEntry(id, html);
        for (const auto& word : words) wordRefs_.push_back(words_.Number(word));
        return EndEntry(entry, !std::empty(words));
    }
    std::size_t Count() const { return entries_.size(); }
    std::string_view Id(std::uint32_t entry) const;
    std::string_view Html(std::uint32_t entry) const;
    std::size_t WordCount(std::uint32_t entry) const { return WordsEnd(entry) - entries_[entry].words; }
    std::string_view Word(std::uint32_t entry, std::size_t k) const {
        return DictionaryWord(wordRefs_[entries_[entry].words + k]);
    }
    std::vector<std::string_view> Words(std::uint32_t entry) const;
    // The first entry (in cache order) with exactly this identifier, or -1.
    std::int64_t Find(std::string_view id) const;

    // The entries whose words satisfy the filter, with their ranks; ties in
    // any order. The results must not outlive this cache (see TRankedResults).
    TRankedResults SearchText(const TWordsFilter& filter) const;

    // Gives back the room that storage grown ahead of need holds; for the
    // end of a load.
    void Compact();
    // Bytes held by the cache and its indexes.
    std::size_t MemoryBytes() const;

    // How many results of a text search come ranked with it.
    static constexpr std::size_t kRankedAtOnce = 128;

    // What the word index reads, and nothing more: the number of distinct
    // words, a word by its number, and an entry's word numbers.
    std::size_t DistinctWords() const { return words_.Count(); }
    std::string_view DictionaryWord(std::uint32_t number) const { return words_.At(number); }
    std::span<const std::uint32_t> EntryWords(std::uint32_t e) const {
        assert(e < entries_.size());
        return std::span<const std::uint32_t>(wordRefs_.data(), wordRefs_.size())
            .subspan(entries_[e].words, WordsEnd(e) - entries_[e].words);
    }

private:
    // The html runs to the next entry's text, the words to the next entry's words.
    struct Entry {
        std::uint32_t text;   // offset of the id, followed by the html, in text_
        std::uint32_t words;  // offset of the entry's word numbers in wordRefs_
        std::uint32_t idLength;
    };
    std::size_t TextEnd(std::uint32_t e) const { return e + 1 < entries_.size() ? entries_[e + 1].text : text_.size(); }
    std::size_t WordsEnd(std::uint32_t e) const {
        return e + 1 < entries_.size() ? entries_[e + 1].words : wordRefs_.size();
    }
    std::vector<TSearchInfo> ScanAll(const TWordsFilter& filter) const;
    // Add's parts before and after the entry's words: checks for room and
    // appends the texts; appends the entry and gives its number.
    Entry BeginEntry(std::string_view id, std::string_view html);
    std::uint32_t EndEntry(const Entry& entry, bool hasWords);

    // Grown by millions of additions in a load, so kept where growing need not copy.
    TPodArray<Entry> entries_;
    TPodArray<char> text_;               // ids and htmls back to back
    TPodArray<std::uint32_t> wordRefs_;  // word numbers of all entries, entry after entry
    TStringNumbers words_;               // the distinct words
    // The first entry of each identifier, by its hash; entries join it at
    // the next Find.
    mutable TNumberTable idIndex_;
    mutable std::size_t idsIndexed_ = 0;
    mutable std::unique_ptr<TTextIndex> index_;  // built on the first text search
};

}  // namespace orvex
