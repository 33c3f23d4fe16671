/*
 * Checks the search from the bottom up: splitting text into words, matching a filter against those
 * words, then ranking and finding entries in a cache. Texts become CP1251 upper-case words through
 * SplitWords, a TWordsFilter is built from what the user types, and SearchText returns the
 * matching entries in rank order. The filter's Match supplies the exact count that ranking uses,
 * so the matching rules tested first also decide the later results. The last test compares the
 * cache's answers with a plain scan over random data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "FailureText.h"
#include "core/Cp1251.h"
#include "core/Limits.h"
#include "server/search/Search.h"

namespace orvex {
namespace {

// Source literals are UTF-8 while the search works on CP1251 bytes, so expected words have to be
// converted before they are compared.
std::vector<std::string> Cp(std::initializer_list<std::string_view> utf8) {
    std::vector<std::string> out;
    for (auto w : utf8) out.push_back(Utf8ToCp1251(w));
    return out;
}

TEST(SplitWordsTest, RunsOfLettersOrDigitsInUpperCase) {
    // A word ends where letters meet digits as well as at punctuation, so "5а" gives "5" and "А".
    // Text with no letters or digits gives no words at all.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ул. Ленина, 5а", Cp({"УЛ", "ЛЕНИНА", "5", "А"})},
        {"12-14", Cp({"12", "14"})},
        {"А1Б2", Cp({"А", "1", "Б", "2"})},
        {"", {}},
        {"., -", {}},
        {"ёлка  Ёлка\tstreet", Cp({"ЁЛКА", "ЁЛКА", "STREET"})},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(SplitWords(Utf8ToCp1251(text)), words) << text;
}

TEST(WordsFilterTest, MatchCountsExactWordsAndRequiresPrefixes) {
    // Match adds up the filter words found whole, counts a word found only as a prefix as 0, and
    // gives -1 as soon as some filter word begins none of the entry's words.
    const auto match = [](const char* filter, std::initializer_list<std::string_view> words) {
        return TWordsFilter(Utf8ToCp1251(filter)).Match(Cp(words));
    };
    EXPECT_EQ(match("ленина 5", {"УЛИЦА", "ЛЕНИНА", "5"}), 2);
    // "5" only begins "51", so it lets the entry through without adding to the count, and just
    // "ЛЕНИНА" counts.
    EXPECT_EQ(match("ленина 5", {"ЛЕНИНА", "51"}), 1);
    // The entry's word is shorter than the filter's. A prefix is looked for in one direction only,
    // so the exact "5" cannot save the entry.
    EXPECT_EQ(match("ленина 5", {"ЛЕНИН", "5"}), -1);
    EXPECT_EQ(match("лен", {"ЛЕНИНА"}), 0);
    EXPECT_EQ(match("лен", {"ЛЕНСКАЯ"}), 0);
    EXPECT_EQ(match("нин", {"ЛЕНИНА"}), -1);
    // A word typed twice counts twice, even though the entry holds it once.
    EXPECT_EQ(match("5 5", {"5"}), 2);
    // A filter with no words rejects nothing, not even an entry without words.
    EXPECT_EQ(match("...", {}), 0);
    EXPECT_EQ(match("а", {}), -1);
    // The prefix match "ABC" comes before the exact "AB", so the search for a word may not stop at
    // the first word it begins.
    EXPECT_EQ(MatchWord("AB", std::vector<std::string>{"ABC", "AB"}), 1);
    EXPECT_EQ(MatchWord("AB", std::vector<std::string>{"ABC", "XAB"}), 0);
}

TEST(WordsFilterTest, DifferentWordsUpToTheLimitRepeatsWithoutOne) {
    // Makes n different words, the decimal numbers from 0: for n = 3 and a blank, "0 1 2 ".
    auto words = [](std::size_t n, const char* separator) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += std::to_string(i) + separator;
        return text;
    };
    const std::size_t limit = Limits().filterWords;
    EXPECT_EQ(TWordsFilter(words(limit, " ")).FilterWords().size(), limit);
    // The limit is enforced while the filter is being built, so the failure comes from the
    // constructor and not from a later search.
    EXPECT_EQ(testing::FailureText([&] { TWordsFilter filter(words(limit + 1, " ")); }),
              "Слишком много разных слов в фильтре поиска: больше " + std::to_string(limit));
    // A word given fifty thousand times is one word that weighs as much.
    std::string repeated;
    for (int i = 0; i < 50000; ++i) repeated += "1 ";
    const TWordsFilter filter(repeated);
    EXPECT_EQ(filter.FilterWords(), std::vector<std::string>{"1"});
    EXPECT_EQ(filter.Weights(), std::vector<int>{50000});
    // The weight is added once when the word is found whole. Found only as a prefix, as in "12"
    // below, it adds 0 whatever its weight.
    EXPECT_EQ(filter.Match(std::vector<std::string>{"1", "2"}), 50000);
    EXPECT_EQ(filter.Match(std::vector<std::string>{"12"}), 0);
}

TEST(SearchCacheTest, RanksByExactCountThenWordCount) {
    TSearchCache cache;
    // Entries go in with the worst match first, so the expected order 1, 2, 3 cannot come from the
    // order of adding. "Ленина" has 1 exact word of 1, "улица Ленина" 1 of 2, "Ленинаград" 0, and
    // "Садовая" drops out.
    cache.Add("3", SplitWords(Utf8ToCp1251("Ленинаград")), "c");
    cache.Add("2", SplitWords(Utf8ToCp1251("улица Ленина")), "b");
    cache.Add("1", SplitWords(Utf8ToCp1251("Ленина")), "a");
    cache.Add("4", SplitWords(Utf8ToCp1251("Садовая")), "d");
    TRankedResults results = cache.SearchText(TWordsFilter(Utf8ToCp1251("ленина")));
    ASSERT_EQ(results.Count(), 3u);
    std::vector<std::string_view> ids;
    for (std::size_t i = 0; i < results.Count(); ++i) ids.push_back(cache.Id(results.At(i).Entry));
    EXPECT_EQ(ids, (std::vector<std::string_view>{"1", "2", "3"}));

    // "-" holds no words, so all four entries match with an exact count of 0 and only the word
    // count ranks them: 1, 1, 1, 2.
    TRankedResults all = cache.SearchText(TWordsFilter("-"));
    ASSERT_EQ(all.Count(), 4u);
    EXPECT_EQ(all.At(0).WordCount, 1);
    EXPECT_EQ(all.At(3).WordCount, 2);
}

TEST(SearchCacheTest, FindGivesTheFirstEntryWithTheIdAndFollowsAdditions) {
    TSearchCache cache;
    cache.Add("10", {}, "first");
    cache.Add("7", {}, "x");
    cache.Add("10", {}, "second");
    EXPECT_EQ(cache.Find("10"), 0);
    EXPECT_EQ(cache.Find("7"), 1);
    EXPECT_EQ(cache.Find("1"), -1);
    EXPECT_EQ(cache.Find(""), -1);
    // These come after lookups that failed for the same ids. An earlier -1 must not stick, and an
    // empty id is found like any other.
    cache.Add("", {}, "empty id");
    cache.Add("1", {}, "one");
    EXPECT_EQ(cache.Find(""), 3);
    EXPECT_EQ(cache.Find("1"), 4);
    EXPECT_EQ(cache.Html(4), "one");
    // Enough more that the index grows several times, each id twice.
    for (int i = 0; i < 6000; ++i) cache.Add("n" + std::to_string(i % 3000), {}, "");
    // Five entries came before the loop, so "n0" is entry 5 and "n2999" is entry 3004. The second
    // 3000 additions repeat the ids and must not displace the first ones.
    EXPECT_EQ(cache.Find("10"), 0);
    EXPECT_EQ(cache.Find("n0"), 5);
    EXPECT_EQ(cache.Find("n2999"), 5 + 2999);
    EXPECT_EQ(cache.Find("n3000"), -1);
}

// The text mode as a plain scan of the cache, the way it is defined.
std::vector<TSearchInfo> ScanSearch(const TSearchCache& cache, const TWordsFilter& filter) {
    std::vector<TSearchInfo> found;
    for (std::uint32_t e = 0; e < cache.Count(); ++e) {
        const auto words = cache.Words(e);
        const int exact = filter.Match(words);
        if (exact >= 0) found.push_back({e, exact, static_cast<std::int32_t>(words.size())});
    }
    // CompareSearchInfo is negative when its first argument ranks higher. The stable sort leaves
    // ties in cache order.
    std::stable_sort(found.begin(), found.end(),
                     [](const TSearchInfo& a, const TSearchInfo& b) { return CompareSearchInfo(a, b) < 0; });
    return found;
}

TEST(SearchCacheTest, IndexAnswersExactlyAsTheScan) {
    // The fixed seed makes every run build the same caches and filters, so a failure can be
    // repeated.
    std::mt19937 rng(2026);
    // Many names share beginnings, such as "Сад" and "Садовая", so that cut filters match several
    // words, some whole and some as prefixes.
    const auto streets = Cp({"Ленина", "Ленская", "Лесная", "Садовая", "Сад", "Мира", "Мирная", "1-я Лесная",
                             "Гагарина", "Строителей", "Школьная", "Ш"});
    auto randomText = [&]() {
        std::string text;
        const int words = static_cast<int>(rng() % 5);
        for (int w = 0; w < words; ++w) {
            switch (rng() % 4) {
                case 0:
                    text += std::to_string(rng() % 60);
                    break;
                case 1:
                    text += std::to_string(rng() % 9) + "\xE0";
                    break;  // 5а
                default:
                    text += streets[rng() % streets.size()];
                    break;
            }
            text += rng() % 3 ? ", " : " ";
        }
        return text;
    };
    for (int round = 0; round < 30; ++round) {
        TSearchCache cache;
        const int entries = 1 + static_cast<int>(rng() % 400);
        for (int e = 0; e < entries; ++e) cache.Add(std::to_string(e), SplitWords(randomText()), "h");
        // Entries without words match only a filter that has no words, which a cut at length 0
        // produces.
        for (int e = 0; e < 3; ++e) cache.Add("added" + std::to_string(e), {}, "layer");  // on demand
        for (int f = 0; f < 40; ++f) {
            std::string filter;
            // The + 1 lets the whole text through and keeps the modulus above zero when the text
            // is empty. One byte is one letter in CP1251, so no cut splits a letter.
            const std::string full = randomText();
            // People type prefixes: cut the text anywhere.
            filter = full.substr(0, rng() % (full.size() + 1));
            if (rng() % 5 == 0) filter += " " + filter;  // repeated words
            const TWordsFilter wordsFilter(filter);
            const auto expected = ScanSearch(cache, wordsFilter);
            TRankedResults got = cache.SearchText(wordsFilter);
            // The sizes must agree before the loops below index both lists by the same positions.
            ASSERT_EQ(got.Count(), expected.size()) << filter;
            std::vector<TSearchInfo> gotAll;
            for (std::size_t i = 0; i < got.Count(); ++i) gotAll.push_back(got.At(i));
            // Ranks must agree position by position; entries within a tie may differ.
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(gotAll[i].ExactCount, expected[i].ExactCount) << filter << " at " << i;
                ASSERT_EQ(gotAll[i].WordCount, expected[i].WordCount) << filter << " at " << i;
            }
            // Entry numbers are unique, so sorting both lists by them gives one order whatever the
            // ties did, and shows that the same entries were found.
            auto byEntry = [](const TSearchInfo& a, const TSearchInfo& b) { return a.Entry < b.Entry; };
            auto sortedExpected = expected;
            std::sort(sortedExpected.begin(), sortedExpected.end(), byEntry);
            std::sort(gotAll.begin(), gotAll.end(), byEntry);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(gotAll[i].Entry, sortedExpected[i].Entry) << filter;
                ASSERT_EQ(gotAll[i].ExactCount, sortedExpected[i].ExactCount) << filter;
            }
        }
    }
}

}  // namespace
}  // namespace orvex
