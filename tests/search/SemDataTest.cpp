/*
 * Checks how a layer's semantic data becomes search entries, against a scripted control instead of
 * a real database. Templates are parsed into literals and table fields, the fields decide which
 * columns are selected, and the rows read are gathered by object id in a TObjectDataList before
 * they fill a TSearchCache. The fixture's script is shared state: it supplies the tables, injects
 * failures and records the calls, so tests can change it after the database was obtained. Warnings
 * are collected in the fixture too and compared as UTF-8.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "TownScript.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "server/search/SemData.h"

namespace orvex {
namespace {

class SemDataTest : public ::testing::Test {
protected:
    // The members are initialized before this body runs, so script_ exists by now. It is filled
    // with the town before the control is made from it.
    SemDataTest() {
        testing::FillTown(*script_);
        db_ = testing::MakeScriptedControl(script_)->Orvex()->ActiveDb();
    }
    Ptr<automation::ILayer> Layer(const char* id) { return db_->LayerFromID(id); }
    // Only the project's own error type is turned into text, so another exception still fails the
    // test. The catch names orvex::Error in full because inside this class plain Error means this
    // method.
    std::string Error(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const orvex::Error& e) {
            return e.what();
        }
        return "<no failure>";
    }
    // Items as text: literals in quotes, references as table.field.
    std::vector<std::string> Items(const std::string& utf8Template) {
        // An item without a token is a literal. Quoting literals makes empty ones visible in the
        // expected lists.
        std::vector<TTemplateItem> items;
        ParseTemplate(Utf8ToCp1251(utf8Template), items, *Layer("L1"));
        std::vector<std::string> out;
        for (const auto& item : items)
            out.push_back(item.token ? Cp1251ToUtf8(item.token->SemTable->SemDbTableName() + "." +
                                                    item.token->SemField->FieldName())
                                     : "'" + Cp1251ToUtf8(item.text) + "'");
        return out;
    }

    // Held jointly with the control, so rows and failures that a test sets here reach the db_ made
    // in the constructor.
    std::shared_ptr<testing::Script> script_ = std::make_shared<testing::Script>();
    Ptr<automation::IDatabase> db_;
    std::vector<std::string> warnings_;
    TWarningSink warn_ = [this](const std::string& m) { warnings_.push_back(Cp1251ToUtf8(m)); };
};

TEST_F(SemDataTest, TemplatesParseIntoLiteralsAndReferences) {
    using V = std::vector<std::string>;
    // A template that ends with a reference gets no empty literal after it, though one that starts
    // with a reference gets an empty literal in front, as the next case shows.
    EXPECT_EQ(Items("ул. {=Адреса.Улица}, {=Адреса.Дом}"), (V{"'ул. '", "addr.STREET", "', '", "addr.HOUSE"}));
    EXPECT_EQ(Items("{=Адреса.Улица}"), (V{"''", "addr.STREET"}));
    EXPECT_EQ(Items("{=Адреса.Улица})"), (V{"''", "addr.STREET", "')'"}));
    EXPECT_EQ(Items("x"), (V{"'x'"}));
    // A closing brace that no "{=" opened is plain text. The reverse, an opened reference without
    // its brace, is an error, as the last case shows.
    EXPECT_EQ(Items("Улица}"), (V{"'Улица}'"}));
    EXPECT_EQ(Items(""), V{});
    // Only the first two parts name the table and the field. What follows a second dot is dropped.
    EXPECT_EQ(Items("{=addr.house.ignored}"), (V{"''", "addr.HOUSE"}));
    EXPECT_EQ(Error([&] { Items("{=Адреса.Улица"); }), "Expected }");
}

TEST_F(SemDataTest, FindSemFieldFoldsLatinLettersOnly) {
    const auto found = [&](const char* table, const char* field) {
        // Table and field can each be given by database name or by displayed name, so "ADDR" and
        // "Адреса" both reach T1.
        const TSemToken t = FindSemField(*Layer("L1"), Utf8ToCp1251(table), Utf8ToCp1251(field));
        return t.SemTable->Id() + "." + t.SemField->FieldName();
    };
    EXPECT_EQ(found("ADDR", "street"), "T1.STREET");
    EXPECT_EQ(found("Адреса", "Дом"), "T1.HOUSE");
    EXPECT_EQ(found("bld", "mat"), "T2.MAT");
    // The table is called "Адреса", and the Cyrillic "а" is not folded to "А", so this lookup
    // fails while "ADDR" succeeds. The message repeats the name as it was asked for.
    EXPECT_EQ(Cp1251ToUtf8(Error([&] { found("адреса", "Улица"); })),
              "SemTable \"адреса\" not found in layer \"Здания[L1]\"");
    EXPECT_EQ(Cp1251ToUtf8(Error([&] { found("addr", "дом"); })),
              "SemTableField \"addr.дом\" not found in layer \"Здания[L1]\"");
    EXPECT_EQ(Cp1251ToUtf8(Error([&] { found("addr", ""); })),
              "SemTableField \"addr.\" not found in layer \"Здания[L1]\"");
}

TEST_F(SemDataTest, ColumnList) {
    // Names go into brackets as they are, Cyrillic ones included, with commas only between
    // columns.
    EXPECT_EQ(ColumnList({"ID", Utf8ToCp1251("Улица")}), "t.[ID],t.[" + Utf8ToCp1251("Улица") + "]");
    EXPECT_EQ(ColumnList({}), "");
}

TEST_F(SemDataTest, LayerObjectsMergeRowsAndTranslateReferenceBooks) {
    TSearchCache cache;
    // The first template gives the words to search, the second the HTML shown. Both use the street
    // and the house, and these columns are still selected only once.
    LoadLayerObjects(cache, *db_, "L1", Utf8ToCp1251("{=Адреса.Улица} {=Адреса.Дом}"),
                     Utf8ToCp1251("{=addr.STREET}, {=Адреса.Дом} ({=Здания.Материал})"), warn_);
    // One query per table: addresses first (search text), then buildings.
    EXPECT_EQ(script_->CallsStartingWith("SelectData"),
              (std::vector<std::string>{"SelectData(addr:t.[ID],t.[STREET],t.[HOUSE]|)",
                                        "SelectData(refbook RB1:t.[NAME],t.[CODE]|)",
                                        "SelectData(bld:t.[ID],t.[MAT]|)"}));
    // One read for each select: the two tables and the reference book.
    EXPECT_EQ(script_->CallsStartingWith("ReadRows").size(), 3u);
    ASSERT_EQ(cache.Count(), 5u);
    std::vector<std::string> got;
    for (std::uint32_t e = 0; e < cache.Count(); ++e)
        got.push_back(std::string(cache.Id(e)) + "=" + Cp1251ToUtf8(cache.Html(e)));
    // Object 4's values are joined before they go into the template: its houses read "1, 2".
    // Object 9 has a material but no address, so the literals ", " and " (" meet and leave two
    // blanks. It comes last because the address table, read first, had not named it.
    EXPECT_EQ(got, (std::vector<std::string>{"1=Ленина, 5 (Кирпичный)", "2=Ленина, 51 ()", "3=улица Ленина, 5 (9)",
                                             "4=Садовая, Мира, 1, 2 ()", "9=,  (Кирпичный)"}));
    EXPECT_EQ(cache.Words(3).size(), 4u);  // САДОВАЯ, МИРА, 1, 2
    EXPECT_TRUE(warnings_.empty());
}

// A layer's objects are made in runs: every object keeps its place, words
// and HTML across the runs' edges.
TEST_F(SemDataTest, ManyObjectsKeepTheirOrderAcrossRuns) {
    // Two full runs and a short one of five, so the loop below crosses two edges and also checks a
    // run that is not full.
    const std::size_t count = 2 * kObjectRun + 5;
    // The first table of L1 is the address table. Its rows are replaced in the script after db_
    // was obtained, and the load below reads the new ones.
    auto& rows = script_->layers["L1"].semTables[0].rows;
    rows.clear();
    for (std::size_t i = 0; i < count; ++i)
        rows.push_back({{"ID", std::to_string(i + 1)},
                        {"STREET", "s" + std::string(1, static_cast<char>('a' + i % 7))},
                        {"HOUSE", std::to_string(i)}});
    TSearchCache cache;
    LoadLayerObjects(cache, *db_, "L1", Utf8ToCp1251("{=Адреса.Улица} {=Адреса.Дом}"), Utf8ToCp1251("{=Адреса.Дом}!"),
                     warn_);
    ASSERT_EQ(cache.Count(), count);
    // For e = 7 the id is "8", the street "sa" (7 % 7 = 0) and the house "7", so the HTML is "7!"
    // and the words are "SA" and "7".
    for (std::uint32_t e = 0; e < count; ++e) {
        const std::string house = std::to_string(e);
        ASSERT_EQ(cache.Id(e), std::to_string(e + 1));
        ASSERT_EQ(cache.Html(e), house + "!");
        // The views point into strings made within this expression, which live until the
        // comparison is done.
        ASSERT_EQ(cache.Words(e),
                  (std::vector<std::string_view>{"S" + std::string(1, static_cast<char>('A' + e % 7)), house}))
            << e;
    }
}

TEST_F(SemDataTest, ValuesJoinWithCommaAndBlank) {
    // Two values for each object. AppendValue takes the object's number, the value's index and the
    // text.
    TObjectDataList list(2);
    const std::uint32_t a = list.FindOrAdd("1");
    list.AppendValue(a, 0, "1");
    list.AppendValue(a, 0, "2");
    // The separator depends on what is already stored, not on what is added: an empty value
    // followed by "2" gives "2", while "1" followed by an empty one gives "1, " below.
    list.AppendValue(a, 1, "");
    list.AppendValue(a, 1, "2");
    EXPECT_EQ(list.Value(a, 0), "1, 2");
    EXPECT_EQ(list.Value(a, 1), "2");
    const std::uint32_t b = list.FindOrAdd("2");
    list.AppendValue(b, 0, "1");
    list.AppendValue(b, 0, "");
    EXPECT_EQ(list.Value(b, 0), "1, ");
    EXPECT_EQ(list.Value(a, 0), "1, 2");  // untouched by its neighbour
    EXPECT_EQ(list.FindOrAdd("1"), a);
}

TEST_F(SemDataTest, ObjectsKeepTheirNumbersAndValuesAsTheStoreGrows) {
    // Enough objects to grow the store and the id table many times over, with
    // ids that differ only at their ends.
    TObjectDataList list(1);
    constexpr std::uint32_t kObjects = 50'000;
    for (std::uint32_t i = 0; i < kObjects; ++i) {
        const std::string id = "object-" + std::to_string(i);
        // A new id gets the next number, so numbers run from 0 without gaps.
        ASSERT_EQ(list.FindOrAdd(id), i);
        list.AppendValue(i, 0, std::to_string(i * 7));
    }
    // Lengthens every third value once the store is full, when other objects' values were stored
    // after it. Object 3 becomes "21, x" while object 4 stays "28".
    for (std::uint32_t i = 0; i < kObjects; i += 3)
        list.AppendValue(list.FindOrAdd("object-" + std::to_string(i)), 0, "x");
    ASSERT_EQ(list.Count(), kObjects);
    for (std::uint32_t i = 0; i < kObjects; ++i) {
        ASSERT_EQ(list.Id(i), "object-" + std::to_string(i));
        ASSERT_EQ(list.Value(i, 0), std::to_string(i * 7) + (i % 3 == 0 ? ", x" : ""));
    }
}

// Ids in the orders that tables list them: numbers follow first appearance
// whether the ids come in their own order or not, and an id met again is
// found however far back it was.
TEST_F(SemDataTest, ObjectsAreNumberedByFirstAppearanceInAnyOrder) {
    auto decimal = [](int n) { return std::to_string(n); };
    std::vector<int> shuffled(3000);
    for (int i = 0; i < 3000; ++i) shuffled[static_cast<std::size_t>(i)] = i;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // The first four lists are filled below. In the last one "cb" comes twice, so the numbers are
    // 0, 1, 2, 3, 4, 3, 5.
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    } cases[] = {
        {"ascending numbers, each twice in a row", {}},
        {"descending numbers", {}},
        {"shuffled, then ascending again", {}},
        {"ascending, an early one again, then on", {}},
        {"same length, by bytes, with a shorter one late", {"b", "c", "ca", "cb", "a", "cb", "d"}},
    };
    for (int i = 0; i < 3000; ++i) cases[0].ids.insert(cases[0].ids.end(), 2, decimal(i));
    for (int i = 3000; i > 0; --i) cases[1].ids.push_back(decimal(i));
    for (const int i : shuffled) cases[2].ids.push_back(decimal(i));
    for (int i = 0; i < 3000; ++i) cases[2].ids.push_back(decimal(i));
    // 5 stands in place of 2000, so that position returns number 5, and 2001 then takes number
    // 2000.
    for (int i = 0; i < 3000; ++i) cases[3].ids.push_back(decimal(i == 2000 ? 5 : i));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TObjectDataList list(1);
        std::map<std::string, std::uint32_t> expected;
        for (const auto& id : c.ids) {
            // The map's size is read before the insertion, so a new id gets the next free number.
            // For a known id emplace inserts nothing and returns the number it already has.
            const auto number = expected.emplace(id, static_cast<std::uint32_t>(expected.size())).first->second;
            ASSERT_EQ(list.FindOrAdd(id), number) << id;
        }
        ASSERT_EQ(list.Count(), expected.size());
        for (const auto& [id, number] : expected) ASSERT_EQ(list.Id(number), id);
    }
}

TEST_F(SemDataTest, UnreadableDataIsPassedOverWithAWarning) {
    const std::string book = "Не удалось прочитать справочник \"RB1\": ";
    const std::string layer = "Не удалось прочитать семантические данные слоя \"Здания[L1]\": ";
    const std::string malformed = "database disk image is malformed";
    struct Case {
        std::string failing, message;
        std::size_t objects;
        std::vector<std::string> warnings;
    };
    // The three outcomes differ by what could not be read. Without the reference book the objects
    // stay, without the layer's table none are made, and when every read fails both are reported,
    // the book first.
    const Case cases[] = {
        // The field's raw values are shown instead of the book's.
        {"SelectData:refbook RB1", "no such table", 3, {book + "no such table"}},
        {"SelectData:bld", "disk I/O error", 0, {layer + "disk I/O error"}},
        // A failure while the rows are read passes them over the same way.
        {"ReadRows", malformed, 0, {book + malformed, layer + malformed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Replaces the whole set of failures, so the one from the previous case is gone.
        script_->failures = {{c.failing, c.message}};
        warnings_.clear();
        TSearchCache cache;
        LoadLayerObjects(cache, *db_, "L1", "", Utf8ToCp1251("{=Здания.Материал}"), warn_);
        ASSERT_EQ(cache.Count(), c.objects);
        // Entry 0 exists only where objects were loaded.
        if (c.objects != 0) {
            EXPECT_EQ(cache.Html(0), "5");
        }
        EXPECT_EQ(warnings_, c.warnings);
    }
}

TEST_F(SemDataTest, TemplatesWithoutReferencesAddNothing) {
    TSearchCache cache;
    LoadLayerObjects(cache, *db_, "L1", "plain", "text", warn_);
    EXPECT_EQ(cache.Count(), 0u);
    // The layer is looked up even though empty templates would add nothing, so an unknown id still
    // fails.
    EXPECT_EQ(Error([&] { LoadLayerObjects(cache, *db_, "L404", "", "", warn_); }), "Layer L404 not found");
}

}  // namespace
}  // namespace orvex
