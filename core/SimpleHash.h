// Chained hash tables keyed by text: THashTable, and TStringDictionary (text
// to text) on it.
//
// The bucket count is a power of two; a key lives in bucket hash % (count - 1),
// so the last bucket never holds an item. The table doubles when an addition
// finds Count at GrowAt (LoadPercent percent of the buckets). New items go to
// the end of their chain; growing moves each item to the head of its new
// chain. Keys are compared byte for byte. A table is used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/RefObjects.h"

namespace orvex {

// The hash of a key: h = h * 33 + byte over its bytes, in 32-bit arithmetic.
std::uint32_t HashKey(std::string_view key);

template <typename Value>
class THashTable : public TRefObject {
public:
    // Buckets: the largest power of two not above capacity + 1 (at least 2).
    THashTable(std::size_t capacity, std::size_t loadPercent);
    ~THashTable() override { Cleanup(); }

    // Adds an item; fails with the duplicate-key error when the key is present.
    void AddItem(std::string_view key, Value value);
    // The stored value of the key, or null.
    Value* FindItem(std::string_view key);
    const Value* FindItem(std::string_view key) const { return const_cast<THashTable*>(this)->FindItem(key); }
    // Frees every item and the buckets; the table is not used afterwards.
    void Cleanup() override;

    std::size_t Count() const { return count_; }
    std::size_t BucketCount() const { return buckets_.size(); }
    std::size_t GrowAt() const { return growAt_; }

private:
    struct Item {
        Item* next;  // the rest of the chain
        std::string key;
        Value value;
    };
    std::size_t BucketOf(std::string_view key, std::size_t bucketCount) const {
        return HashKey(key) % (bucketCount - 1);
    }
    void Grow();

    std::vector<Item*> buckets_;  // chain heads; the size is a power of two
    std::deque<Item> items_;      // the items, at fixed addresses, allocated a block at a time
    std::size_t count_ = 0;
    std::size_t growAt_ = 0;  // the count at which the next addition doubles the buckets
    std::size_t loadPercent_;
};

// Text to text, with capacity 1024 and load 75.
class TStringDictionary : public THashTable<std::string> {
public:
    TStringDictionary() : THashTable(1024, 75) {}
    // Replaces the value of a present key in place, or adds the key.
    void Put(std::string_view key, std::string value);
    // Sets value and answers true when the key is present; otherwise leaves
    // value as it was and answers false.
    bool TryGet(std::string_view key, std::string& value) const;
};

}  // namespace orvex
