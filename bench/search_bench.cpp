// The text mode over a cache of 1,000,000 address-like objects: our word
// index against a plain scan of the cache and against SQLite FTS5 prefix
// queries over the same texts. Prints the cache's build time and memory.
//
//   search_bench [objects]      (default 1000000)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "InMemoryGis.h"
#include "core/Cp1251.h"
#include "server/search/Search.h"
#include "server/search/SemData.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

// Keeps the fraction of a millisecond, because a single search can finish in less than one.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A deterministic town: a few thousand street names made of roots and
// endings, house numbers with an occasional letter.
bench::Table MakeTown(std::size_t objects, std::vector<std::string>& streets) {
    // The 60 roots and 50 endings are written in UTF-8 and give 3,000 names. An ending may bring
    // words of its own, so some streets have several words to search by.
    const char* roots[] = {
        "Ленин",     "Садов",      "Лесн",    "Мир",     "Гагарин",   "Строител",   "Школьн",      "Советск",  "Пушкин",
        "Киров",     "Горьк",      "Чехов",   "Толст",   "Набережн",  "Заводск",    "Молодёжн",    "Полев",    "Северн",
        "Южн",       "Восточн",    "Западн",  "Зелён",   "Солнечн",   "Берёзов",    "Соснов",      "Кедров",   "Речн",
        "Озёрн",     "Нагорн",     "Луг",     "Парков",  "Октябрьск", "Первомайск", "Комсомольск", "Пионерск", "Почтов",
        "Вокзальн",  "Промышленн", "Торгов",  "Рабоч",   "Колхозн",   "Трудов",     "Весёл",       "Тих",      "Светл",
        "Ясн",       "Дружб",      "Победн",  "Калинин", "Фрунзе",    "Чапаев",     "Жуков",       "Маяковск", "Есенин",
        "Ломоносов", "Менделеев",  "Суворов", "Кутузов", "Нахимов",   "Ушаков"};
    const char* endings[] = {"ая",       "ого",      "ина",      "ова",       "ский",       "ская",       "ной",
                             "ный",      "ая 2-я",   "ая 3-я",   "ский пер.", "ская наб.",  "ое ш.",      "ый пр.",
                             "ий туп.",  "ая линия", "ого пл.",  "ая аллея",  "ая просека", "ой бульвар", "ка",
                             "ки",       "ко",       "ная",      "ов",        "ев",         "инская",     "овская",
                             "ёвская",   "ецкая",    "овый",     "ёнок",      "енко",       "ища",        "ово",
                             "ино",      "ская 1-я", "ская 4-я", "ская 5-я",  "ская мал.",  "ская бол.",  "ая верх.",
                             "ая нижн.", "ая ст.",   "ая нов.",  "ой пр.",    "ий пр.",     "ая дор.",    "ый спуск",
                             "ый въезд"};
    // Names are appended to the caller's vector, so it has to arrive empty for its size to be the
    // number of names. In CP1251 each letter is one byte, and MakeFilters relies on that when it
    // cuts prefixes.
    for (const char* root : roots)
        for (const char* ending : endings) streets.push_back(Utf8ToCp1251(std::string(root) + ending));
    bench::Table table;
    table.columns = {"ID", "STREET", "HOUSE"};
    table.rows.reserve(objects);
    // The seed is fixed and the draws are reduced with %, not with a library distribution, so each
    // run with the same object count builds the same town.
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < objects; ++i) {
        // Houses run from 1 to 200, and about one in six gets a letter. The order of the draws is
        // part of the result: adding or moving one changes all the rows after it.
        std::string house = std::to_string(1 + rng() % 200);
        if (rng() % 6 == 0) house += Utf8ToCp1251(rng() % 2 ? "а" : "б");
        table.rows.push_back({std::to_string(i + 1), streets[rng() % streets.size()], house});
    }
    return table;
}

// Filters typed as a person would: one to three words of an address, each
// cut to a prefix of one to eight letters.
std::vector<std::string> MakeFilters(const bench::Table& table, std::size_t count) {
    std::mt19937 rng(2);
    std::vector<std::string> filters;
    for (std::size_t f = 0; f < count; ++f) {
        // Needs a table with at least one row, since the row is picked modulo the table's size.
        const auto& row = table.rows[rng() % table.rows.size()];
        std::vector<std::string> words = SplitWords(row[1]);
        // The house goes last, which the word choice below depends on. It also keeps the list from
        // being empty, so the modulo for the number of words is at least 1.
        words.push_back(row[2]);
        const std::size_t take = 1 + rng() % std::min<std::size_t>(3, words.size());
        std::string filter;
        for (std::size_t w = 0; w < take; ++w) {
            // A filter of several words ends with the house, and the words before it come from the
            // start of the street. With words a, b, c, 12 and take 3 the filter uses a, b and 12;
            // with take 1 it uses only a.
            const std::string& word = words[(w == take - 1 && take > 1) ? words.size() - 1 : w];
            // A cut longer than the word leaves the word whole, so short words and house numbers
            // often appear complete.
            filter += (filter.empty() ? "" : " ") + word.substr(0, 1 + rng() % 8);
        }
        filters.push_back(filter);
    }
    return filters;
}

struct Stats {
    double median, p99, mean;
};
// Takes its own copy to sort and needs at least one sample. With 1,000 samples the median is the
// one at index 500 and the p99 the one at index 990.
Stats Measure(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], sum / samples.size()};
}

// The cache as the definition reads: every object with its own list of words.
struct PlainObject {
    std::string id, html;
    std::vector<std::string> words;
};

// Tests every object, then sorts all the matches, so its time covers ordering as well as matching.
// Only the number of matches is returned, to be checked against the index.
std::size_t ScanSearch(const std::vector<PlainObject>& objects, const TWordsFilter& filter) {
    std::vector<TSearchInfo> found;
    for (std::size_t e = 0; e < objects.size(); ++e) {
        // A negative result means no match; zero is still a match and is kept.
        const int exact = filter.Match(objects[e].words);
        if (exact >= 0)
            found.push_back({static_cast<std::uint32_t>(e), exact, static_cast<std::int32_t>(objects[e].words.size())});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return CompareSearchInfo(a, b) < 0; });
    return found.size();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t objects = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    std::vector<std::string> streets;
    const bench::Table town = MakeTown(objects, streets);
    const auto filters = MakeFilters(town, 1000);
    std::printf("objects: %zu, street names: %zu, filters: %zu\n", objects, streets.size(), filters.size());

    // The cache, loaded through the automation interface.
    bench::MemDatabase db(&town);
    TSearchCache cache;
    auto start = Clock::now();
    LoadLayerObjects(cache, db, "L", Utf8ToCp1251("ул. {=addr.STREET}, {=addr.HOUSE}"),
                     Utf8ToCp1251("<b>ул. {=addr.STREET}, {=addr.HOUSE}</b>"), nullptr);
    // Compacting is counted in the load time.
    cache.Compact();
    const double loadMs = Ms(Clock::now() - start);
    start = Clock::now();
    // Both calls come before the timed filters, or the first sample would carry the cost of
    // building.
    cache.SearchText(TWordsFilter("x"));  // builds the word index
    cache.Find("1");                      // and the identifier order
    const double indexMs = Ms(Clock::now() - start);
    // Counts only the characters of the texts, without any bookkeeping, as the base for the memory
    // ratio.
    std::size_t rawBytes = 0;
    for (std::uint32_t e = 0; e < cache.Count(); ++e) {
        rawBytes += cache.Id(e).size() + cache.Html(e).size();
        for (auto w : cache.Words(e)) rawBytes += w.size();
    }
    std::printf("cache build: %.0f ms load + %.0f ms word index and identifier order\n", loadMs, indexMs);
    std::printf("cache memory: %.1f bytes/object, raw ids+words+html %.1f bytes/object, ratio %.2fx (aim: <= 1.5)\n",
                double(cache.MemoryBytes()) / objects, double(rawBytes) / objects,
                double(cache.MemoryBytes()) / rawBytes);

    std::vector<PlainObject> plain(cache.Count());
    for (std::uint32_t e = 0; e < cache.Count(); ++e) {
        plain[e].id = cache.Id(e);
        plain[e].html = cache.Html(e);
        // Each word becomes a string of its own, so the scan reads nothing from the cache.
        for (auto w : cache.Words(e)) plain[e].words.emplace_back(w);
    }

    std::vector<double> ours, scan, fts;
    std::size_t mismatches = 0;
    for (const auto& f : filters) {
        // Parsed once, outside both timings, and shared by the index and the scan.
        const TWordsFilter filter(f);
        auto t0 = Clock::now();
        TRankedResults results = cache.SearchText(filter);
        // Reading up to the first 100 results puts the cost of fetching them into the index's
        // time.
        for (std::size_t i = 0; i < std::min<std::size_t>(100, results.Count()); ++i) (void)results.At(i);
        ours.push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        const std::size_t plainCount = ScanSearch(plain, filter);
        scan.push_back(Ms(Clock::now() - t0));
        // Adds 1 when the counts differ. Which objects were found, and in what order, is not
        // compared.
        mismatches += plainCount != results.Count();
    }

    // SQLite FTS5 over the same texts (UTF-8), prefix queries per word.
    sqlite3* sql = nullptr;
    sqlite3_open(":memory:", &sql);
    sqlite3_exec(sql, "CREATE VIRTUAL TABLE t USING fts5(text, tokenize='unicode61')", nullptr, nullptr, nullptr);
    // One transaction around all the inserts spares a commit for each row.
    sqlite3_exec(sql, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(sql, "INSERT INTO t(rowid, text) VALUES(?, ?)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < town.rows.size(); ++i) {
        const std::string text = Cp1251ToUtf8("ул. " + town.rows[i][1] + ", " + town.rows[i][2]);
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
        // SQLite must take a copy, because the text is destroyed at the end of each turn.
        sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(sql, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(sql, "SELECT rowid FROM t WHERE t MATCH ?", -1, &query, nullptr);
    for (const auto& f : filters) {
        std::string match;
        // Builds a query such as "ab"* "12"* from the filter ab 12. Words side by side must all
        // match, the star makes each a prefix, and the quotes keep punctuation from being read as
        // query syntax.
        for (const auto& w : SplitWords(f)) match += (match.empty() ? "" : " ") + ("\"" + Cp1251ToUtf8(w) + "\"*");
        const auto t0 = Clock::now();
        sqlite3_bind_text(query, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        // Rows are stepped through and counted without any ranking, and this count is not compared
        // with the other two.
        std::size_t rows = 0;
        while (sqlite3_step(query) == SQLITE_ROW) ++rows;
        sqlite3_reset(query);
        fts.push_back(Ms(Clock::now() - t0));
    }
    // The statement has to be finalized before the close, which otherwise fails as busy.
    sqlite3_finalize(query);
    sqlite3_close(sql);

    const Stats o = Measure(ours), s = Measure(scan), q = Measure(fts);
    std::printf("\n%-22s %10s %10s %10s\n", "text mode (ms)", "median", "p99", "mean");
    std::printf("%-22s %10.3f %10.3f %10.3f\n", "orvex word index", o.median, o.p99, o.mean);
    std::printf("%-22s %10.3f %10.3f %10.3f\n", "plain scan", s.median, s.p99, s.mean);
    std::printf("%-22s %10.3f %10.3f %10.3f\n", "sqlite fts5 prefix", q.median, q.p99, q.mean);
    std::printf("\nmedian ratio index/scan %.3f (aim: <= 0.1), index/fts5 %.3f (aim: < 1); p99 %.2f ms (aim: < 5)\n",
                o.median / s.median, o.median / q.median, o.p99);
    std::printf("result counts that differ from the scan: %zu\n", mismatches);
    // Only differing counts make the run fail; a missed aim is just printed.
    return mismatches == 0 ? 0 : 1;
}
