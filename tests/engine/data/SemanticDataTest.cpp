// Semantic tables: the forms SelectData accepts and the values it gives,
// and whole tables read ahead on a thread of their own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "core/Cp1251.h"
#include "engine/data/ReadAhead.h"
#include "engine/data/SqlSource.h"

namespace orvex {
namespace {

using automation::Ptr;
using testing::Backend;
using testing::Cp;
using testing::EngineBackendTest;
using testing::EngineTest;

TEST_P(EngineBackendTest, SelectDataFormsAndValues) {
    auto table = Db()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable();
    EXPECT_EQ(Rows(table->SelectData("t.[ID],t.[name],t.[area],t.[code]", "")),
              (std::vector<std::string>{"10|Парк|0.1|5", "11|Острова \"Два\"; DROP TABLE area_info; --|1e+20|7",
                                        "12||2.5|", "10|Парк (второе имя)|3|5"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", Cp("t.[name] = \"Парк\""))), (std::vector<std::string>{"10"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "t.[code] = \"5\"")), (std::vector<std::string>{"10", "10"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "t.[area] = \"3\"")), (std::vector<std::string>{"10"}));
    auto cursor = table->SelectData("t.[ID],t.[kind]", "");
    EXPECT_EQ(cursor->ObjectID(), "10");
    EXPECT_EQ(cursor->Fields()->ItemByName("kind")->DisplayValue(), "park");

    cursor.reset();  // a PostgreSQL connection streams one query at a time

    // Rows at once, from the row where the cursor stands: the values that its fields give.
    auto rest = table->SelectData("t.[ID],t.[name],t.[area],t.[code]", "");
    rest->MoveNext();
    std::vector<std::string> rows;
    rest->ReadRows([&rows](std::span<const std::string_view> values) {
        std::string row;
        for (std::size_t i = 0; i < values.size(); ++i) row += (i ? "|" : "") + Cp1251ToUtf8(values[i]);
        rows.push_back(row);
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"11|Острова \"Два\"; DROP TABLE area_info; --|1e+20|7", "12||2.5|",
                                              "10|Парк (второе имя)|3|5"}));
    EXPECT_TRUE(rest->Eof());
}

TEST_P(EngineBackendTest, SelectDataRefusesOtherFormsAndKeepsValuesOutOfSql) {
    auto table = Db()->LayerFromID("A")->SemTables()->Item(0)->SemDbTable();
    const std::pair<const char*, const char*> bad[] = {
        {"*", "SelectData does not understand the column list \"*\" at \"*\""},
        {"t.[ID], t.[name]", "SelectData does not understand the column list \"t.[ID], t.[name]\" at \" t.[name]\""},
        {"t.[ID];DROP TABLE area_info",
         "SelectData does not understand the column list \"t.[ID];DROP TABLE area_info\" "
         "at \";DROP TABLE area_info\""},
        {"t.[]", "SelectData does not understand the column list \"t.[]\" at \"t.[]\""},
        {"t.[nope]", "No column \"nope\" in table \"area_info\""},
        {"t.[ID]\"", "SelectData does not understand the column list \"t.[ID]\"\" at \"\"\""},
    };
    for (const auto& [columns, message] : bad) EXPECT_EQ(Failure([&] { table->SelectData(columns, ""); }), message);
    const std::pair<const char*, const char*> badConditions[] = {
        {"t.[name] = 'x'", "SelectData does not understand the condition \"t.[name] = 'x'\" at \" = 'x'\""},
        {"t.[name] = \"x\" OR 1=1",
         "SelectData does not understand the condition \"t.[name] = \"x\" OR 1=1\" at \" OR 1=1\""},
        {"t.[name] = \"x", "SelectData does not understand the condition \"t.[name] = \"x\" at \"\""},
        {"1=1", "SelectData does not understand the condition \"1=1\" at \"1=1\""},
        {"t.[secret] = \"x\"", "No column \"secret\" in table \"area_info\""},
    };
    for (const auto& [condition, message] : badConditions)
        EXPECT_EQ(Failure([&] { table->SelectData("t.[ID]", condition); }), message);
    // Quotes, semicolons and SQL in a value are only text to compare with.
    const std::string hostile = Cp("t.[name] = \"Острова \"\"Два\"\"; DROP TABLE area_info; --\"");
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", hostile)), (std::vector<std::string>{"11"}));
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "t.[name] = \"x\"\" OR \"\"1\"\"=\"\"1\"")), std::vector<std::string>{});
    EXPECT_EQ(Rows(table->SelectData("t.[ID]", "")).size(), 4u) << "the data is intact";
}

// A whole table is read on a thread of its own, a bounded way ahead of its
// reader: every row arrives in order, a reader that stops early is not kept
// waiting, and a failure arrives after the rows before it.
TEST_F(EngineTest, WholeTablesAreReadAheadInOrder) {
    constexpr int kRows = 50000;  // several times what is read ahead
    const std::string path = dir_->File("long.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t (id INTEGER, name TEXT, x REAL, note TEXT);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                               "INSERT INTO t SELECT i, 'Дом ' || i, i / 4.0, CASE WHEN i % 3 THEN 'да' END FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto source = engine::OpenSqlite(path);
    auto rows = source->SelectAll("t", {"id", "name", "x", "note"});
    std::string id, name, x, note;
    int count = 0;
    while (rows->Next()) {
        ++count;
        ASSERT_EQ(rows->ColumnCount(), 4u);
        rows->WindowsText(0, id);
        rows->WindowsText(1, name);
        rows->WindowsText(2, x);
        rows->WindowsText(3, note);
        ASSERT_EQ(id, std::to_string(count));
        ASSERT_EQ(name, Cp("Дом ") + id);
        ASSERT_EQ(note, count % 3 ? Cp("да") : "") << count;
        if (count == 2 || count == 4) {
            EXPECT_EQ(x, count == 2 ? "0.5" : "1");
        }
    }
    EXPECT_EQ(count, kRows);

    // Readers that stop after a row, while the thread waits with a full lead.
    for (int i = 0; i < 3; ++i) {
        auto early = source->SelectAll("t", {"id"});
        ASSERT_TRUE(early->Next());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A source that fails to open, and one that fails after some rows.
    auto unopened = engine::ReadAhead([]() -> std::unique_ptr<engine::SqlRows> { throw std::runtime_error("gone"); });
    EXPECT_EQ(Failure([&] { unopened->Next(); }), "gone");
    class Failing : public engine::SqlRows {
    public:
        bool Next() override {
            if (++n_ > kRows) throw std::runtime_error("disk I/O error");
            return true;
        }
        std::size_t ColumnCount() const override { return 1; }
        engine::SqlValue Value(std::size_t) const override { return {std::to_string(n_)}; }

    private:
        int n_ = 0;
    };
    auto failing = engine::ReadAhead([] { return std::make_unique<Failing>(); });
    int read = 0;
    EXPECT_EQ(Failure([&] {
                  while (failing->Next()) {
                      failing->WindowsText(0, id);
                      ASSERT_EQ(id, std::to_string(++read));
                  }
              }),
              "disk I/O error");
    EXPECT_EQ(read, kRows);
}

}  // namespace
}  // namespace orvex
