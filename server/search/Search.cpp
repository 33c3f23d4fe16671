/*
 * Splits texts into upper-case words, keeps the entries of a search cache in packed arrays and
 * answers filters over them in rank order. An entry is added in three steps, BeginEntry, then its
 * word numbers, then EndEntry, and it ends where the next one begins, so the steps of two entries
 * must not mix. SearchText ranks the best results at once, and TRankedResults goes back to ScanAll
 * only when a reader passes them. Both the word index and the identifier index are brought up to
 * date inside const methods, so even a lookup changes the cache's state.
 */
#include "server/search/Search.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <limits>
#include <unordered_map>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/Limits.h"
#include "core/StrUtils.h"
#include "server/search/TextIndex.h"

namespace orvex {
namespace {

constexpr std::size_t kRankBlock = 128;  // results put in order at a time

bool RanksBefore(const TSearchInfo& a, const TSearchInfo& b) {
    return CompareSearchInfo(a, b) < 0;
}

}  // namespace

void SplitWords(std::string_view text, std::vector<std::string>& words) {
    enum class Kind { kBetween, kLetter, kDigit };
    auto kindOf = [](char c) { return IsLetter(c) ? Kind::kLetter : IsDigit(c) ? Kind::kDigit : Kind::kBetween; };
    // The vector's strings are written over, keeping their room.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Kind kind = kindOf(text[i]);
        if (kind == Kind::kBetween) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && kindOf(text[end]) == kind) ++end;
        if (count == words.size()) words.emplace_back();
        std::string& word = words[count++];
        word.resize(end - i);
        for (std::size_t k = 0; k < word.size(); ++k) word[k] = UpperChar(text[i + k]);
        i = end;
    }
    // Drops the strings that a longer earlier text left behind the words of this one.
    words.resize(count);
}

std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    SplitWords(text, words);
    return words;
}

void TWordsFilter::SetText(std::string_view text) {
    if (text == filterText_) return;
    // The remembered text is cleared first and set last, so after a failure on the limit below the
    // same non-empty text is split again and fails again, instead of passing as already made with
    // half its words.
    filterText_.clear();
    filterWords_.clear();
    weights_.clear();
    std::unordered_map<std::string, std::size_t> place;
    for (std::string& word : SplitWords(text)) {
        // The map copies the word, so it is still whole when moved into filterWords_ below. The
        // number stored is the place it gets there: ЛЕНИНА 5 ЛЕНИНА gives the words ЛЕНИНА and 5
        // with weights 2 and 1.
        const auto [it, added] = place.emplace(word, filterWords_.size());
        if (!added) {
            ++weights_[it->second];
            continue;
        }
        // Repetitions have gone to the weights above, so the limit counts different words.
        if (filterWords_.size() == Limits().filterWords)
            throw Error(Format(Ru<"Слишком много разных слов в фильтре поиска: больше %d">(), Limits().filterWords));
        filterWords_.push_back(std::move(word));
        weights_.push_back(1);
    }
    filterText_ = text;
}

const TSearchInfo& TRankedResults::At(std::size_t i) {
    assert(i < total_);
    if (i < top_.size()) return top_[i];
    if (all_.empty()) {
        // The ranked results stay where they are; the rest follow them.
        std::vector<TSearchInfo> gathered = gatherAll_();
        // Results that top_ already holds are recognised by entry number, not by place, because
        // ties may fall in another order in the gathered list. Without this an entry could be read
        // twice and another one missed.
        std::vector<std::uint32_t> topEntries;
        for (const auto& info : top_) topEntries.push_back(info.Entry);
        std::sort(topEntries.begin(), topEntries.end());
        all_ = top_;
        for (const auto& info : gathered)
            if (!std::binary_search(topEntries.begin(), topEntries.end(), info.Entry)) all_.push_back(info);
        ranked_ = top_.size();
    }
    // With 1000 results and 128 ranked, rank 200 sets next to max(128 + 128, 201) = 256, and rank
    // 256 then sets it to 512.
    while (i >= ranked_) {
        // The block grows with what is ranked already, so that reading many
        // results past the first (objects that no longer exist) sorts the
        // rest a logarithmic number of times, not once per block.
        const std::size_t next = std::min(all_.size(), std::max(ranked_ + std::max(kRankBlock, ranked_), i + 1));
        std::partial_sort(all_.begin() + static_cast<std::ptrdiff_t>(ranked_),
                          all_.begin() + static_cast<std::ptrdiff_t>(next), all_.end(), RanksBefore);
        ranked_ = next;
    }
    // Later sorts touch only the part from ranked_ on, so a result once returned keeps its place.
    return all_[i];
}

TSearchCache::TSearchCache() {
    // A search reads the texts of its few results only.
    text_.PreferLargePages();
}
TSearchCache::~TSearchCache() = default;

TSearchCache::Entry TSearchCache::BeginEntry(std::string_view id, std::string_view html) {
    // Offsets are kept in 32 bits, which bounds the end of the texts. The check comes before the
    // first append, so a refused entry leaves the arrays unchanged.
    if (text_.size() + id.size() + html.size() > std::numeric_limits<std::uint32_t>::max() ||
        entries_.size() == std::numeric_limits<std::uint32_t>::max())
        throw Error("The search cache is full (4 GiB of identifiers and display texts)");
    const Entry entry{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(wordRefs_.size()),
                      static_cast<std::uint32_t>(id.size())};
    text_.Append(id.data(), id.size());
    text_.Append(html.data(), html.size());
    return entry;
}

std::uint32_t TSearchCache::EndEntry(const Entry& entry, bool hasWords) {
    // Until this push the entry before seems to own the new texts and words, since TextEnd and
    // WordsEnd of the last entry run to the end of the arrays.
    entries_.push_back(entry);
    // An index built before knows nothing of new words; entries without words
    // are found by filters without words, which the index does not need.
    if (hasWords) index_.reset();
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::string_view TSearchCache::Id(std::uint32_t entry) const {
    const Entry& e = entries_[entry];
    return std::string_view(text_.data() + e.text, e.idLength);
}

std::string_view TSearchCache::Html(std::uint32_t entry) const {
    const Entry& e = entries_[entry];
    // For an entry at offset 100 with an identifier of 2 bytes, when the next entry starts at 105,
    // the HTML starts at 102 and is 105 - 100 - 2 = 3 bytes long.
    return std::string_view(text_.data() + e.text + e.idLength, TextEnd(entry) - e.text - e.idLength);
}

std::vector<std::string_view> TSearchCache::Words(std::uint32_t entry) const {
    std::vector<std::string_view> out;
    const std::size_t count = WordCount(entry);
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) out.push_back(Word(entry, k));
    return out;
}

std::int64_t TSearchCache::Find(std::string_view id) const {
    // Entries added since the last call join the index; an identifier met
    // before keeps its first entry.
    if (idsIndexed_ < entries_.size()) idIndex_.Reserve(entries_.size());
    for (; idsIndexed_ < entries_.size(); ++idsIndexed_) {
        const auto e = static_cast<std::uint32_t>(idsIndexed_);
        const std::string_view key = Id(e);
        idIndex_.FindOrPut(TextHash(key), e, [&](std::uint32_t n) { return Id(n) == key; });
    }
    // The comparison with the stored identifier tells a true match from another identifier of the
    // same hash.
    const auto found = idIndex_.Find(TextHash(id), [&](std::uint32_t n) { return Id(n) == id; });
    return found ? static_cast<std::int64_t>(*found) : -1;
}

std::vector<TSearchInfo> TSearchCache::ScanAll(const TWordsFilter& filter) const {
    std::vector<TSearchInfo> results;
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
        const std::vector<std::string_view> words = Words(e);
        const int exact = filter.Match(words);
        // 0 is a match too: each filter word begins some word of the entry, but none equals one.
        // The list stays in cache order, and At puts it in rank order.
        if (exact >= 0) results.push_back({e, exact, static_cast<std::int32_t>(words.size())});
    }
    return results;
}

TRankedResults TSearchCache::SearchText(const TWordsFilter& filter) const {
    // The filter is copied because the results may be read after the caller's own is gone. The
    // cache is held by pointer, which is why the results must not outlive it.
    auto gatherAll = [this, filter] { return ScanAll(filter); };
    if (filter.FilterWords().empty()) {
        // Every entry matches with ExactCount 0: rank by word count alone.
        std::vector<TSearchInfo> all;
        all.reserve(entries_.size());
        for (std::uint32_t e = 0; e < entries_.size(); ++e)
            all.push_back({e, 0, static_cast<std::int32_t>(WordCount(e))});
        const std::size_t top = std::min(all.size(), kRankedAtOnce);
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end(), RanksBefore);
        all.resize(top);
        // The total counts every entry although only the best are handed over: with 1000 entries
        // Count() is 1000, and reading rank 128 starts the gathering.
        return TRankedResults(entries_.size(), std::move(all), gatherAll);
    }
    // Built for the first filter with words, and again after EndEntry has dropped it.
    if (!index_) index_ = std::make_unique<TTextIndex>(*this);
    auto [total, top] = index_->Search(filter, kRankedAtOnce);
    return TRankedResults(total, std::move(top), gatherAll);
}

// Offsets and word numbers keep their values, but the storage may move, so views taken from Id or
// Html before must not be used afterwards.
void TSearchCache::Compact() {
    entries_.shrink_to_fit();
    text_.shrink_to_fit();
    wordRefs_.shrink_to_fit();
    words_.Compact();
}

std::size_t TSearchCache::MemoryBytes() const {
    // Capacities are counted, not sizes, so room grown ahead of need shows in the figure.
    std::size_t bytes = sizeof(*this) + entries_.capacity() * sizeof(Entry) + text_.capacity() +
                        wordRefs_.capacity() * 4 + words_.MemoryBytes() + idIndex_.MemoryBytes();
    if (index_) bytes += index_->MemoryBytes();
    return bytes;
}

}  // namespace orvex
