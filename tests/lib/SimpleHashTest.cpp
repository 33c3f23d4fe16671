/*
 * Checks the hash table on its own, through a small integer table that opens up adding and
 * finding, and through TStringDictionary. The integer table refuses a key it already has, while
 * the dictionary's Put replaces the value. The tests of growth and of shared chains rest on exact
 * bucket counts and hash values, so a change to the sizing or to HashKey shows up here.
 */
#include <gtest/gtest.h>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/SimpleHash.h"

namespace orvex {
namespace {

// Text to integer, of any size and load: the table's own behaviour, apart
// from what the dictionaries add.
class IntTable : public THashTable<std::int32_t> {
public:
    IntTable(std::size_t capacity, std::size_t loadPercent) : THashTable(capacity, loadPercent) {}
    void Add(std::string_view key, std::int32_t value) { AddItem(key, value); }
    // Gives null for a key that is not in the table.
    const std::int32_t* Find(std::string_view key) const { return FindItem(key); }
};

TEST(SimpleHashTest, BucketCountsAndGrowthPoints) {
    // The pairs fit one rule: the capacity plus one, rounded down to a power of two, and at least
    // 2. So 1000 gives 512, but 1023 gives 1024.
    const std::pair<std::size_t, std::size_t> capacities[] = {{1024, 1024}, {1000, 512}, {1, 2}, {0, 2}, {1023, 1024}};
    for (const auto& [capacity, buckets] : capacities) {
        IntTable table(capacity, 75);
        EXPECT_EQ(table.BucketCount(), buckets) << capacity;
        // Whole-number division: 2 buckets give 150 / 100 = 1, and 512 give 384.
        EXPECT_EQ(table.GrowAt(), buckets * 75 / 100) << capacity;
    }
    auto dict = MakeRef<TStringDictionary>();
    EXPECT_EQ(dict->BucketCount(), 1024u);
    EXPECT_EQ(dict->GrowAt(), 768u);
    // Fills the table exactly to its growth point. The 769th key then doubles the buckets, and the
    // loop after it checks that every key is still found.
    for (int i = 0; i < 768; ++i) dict->Put("key" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(dict->BucketCount(), 1024u);
    dict->Put("key768", "768");
    EXPECT_EQ(dict->BucketCount(), 2048u);
    EXPECT_EQ(dict->GrowAt(), 1536u);
    for (int i = 0; i <= 768; ++i) {
        std::string value;
        ASSERT_TRUE(dict->TryGet("key" + std::to_string(i), value)) << i;
        EXPECT_EQ(value, std::to_string(i));
    }
}

TEST(SimpleHashTest, PutReplacesAndTryGetLeavesTheOutputAlone) {
    auto dict = MakeRef<TStringDictionary>();
    // An empty key is a key like others, though its hash is 0.
    dict->Put("", "empty key");
    dict->Put("5", "Brick");
    dict->Put("5", "Кирпичный");
    EXPECT_EQ(dict->Count(), 2u);
    std::string value = "5";
    EXPECT_TRUE(dict->TryGet("5", value));
    EXPECT_EQ(value, "Кирпичный");
    value = "untouched";
    EXPECT_FALSE(dict->TryGet("6", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(dict->TryGet("", value));
    EXPECT_EQ(HashKey(""), 0u);
}

TEST(SimpleHashTest, DuplicateKeysFailAndChainsTellKeysApart) {
    IntTable dict(4, 75);  // 4 buckets: hashes taken modulo 3
    // "a" (97) and "d" (100) differ by 3 and share a chain.
    dict.Add("a", 1);
    dict.Add("d", 2);
    EXPECT_EQ(*dict.Find("a"), 1);
    EXPECT_EQ(*dict.Find("d"), 2);
    // "g" (103) falls in the same chain too, as 97, 100 and 103 all leave 1 modulo 3, so only
    // comparing the keys can rule it out.
    EXPECT_EQ(dict.Find("g"), nullptr);
    try {
        dict.Add("a", 3);
        FAIL();
    } catch (const ECustom& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "\n\r[ECustom]" +
                std::string(Ru<"Ошибка добавления элемента в хэш-таблицу: заданный ключ уже содержится в таблице.">()));
    }
    // The refused add must leave both the count and the old value as they were.
    EXPECT_EQ(dict.Count(), 2u);
    EXPECT_EQ(*dict.Find("a"), 1);
}

TEST(SimpleHashTest, HashIsTimes33PlusByte) {
    EXPECT_EQ(HashKey("a"), 97u);
    EXPECT_EQ(HashKey("ab"), 97u * 33 + 98);
    // The byte 0xFF must count as 255, not as -1, and ten of them overflow 32 bits, so the hash
    // has to wrap as unsigned arithmetic does.
    EXPECT_EQ(HashKey(std::string(10, '\xFF')), [] {
        std::uint32_t h = 0;
        for (int i = 0; i < 10; ++i) h = h * 33 + 255;
        return h;
    }());
}

}  // namespace
}  // namespace orvex
