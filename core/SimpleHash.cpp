/*
 * Stores values under text keys in chained buckets. The items sit in a deque, whose elements stay
 * put as it grows at the end, so the chains can link them by address and doubling relinks them
 * without moving any. Put searches before it adds, so a present key never reaches AddItem as a
 * duplicate.
 */
#include "core/SimpleHash.h"

#include <bit>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"

namespace orvex {

std::uint32_t HashKey(std::string_view key) {
    std::uint32_t h = 0;
    // The cast keeps bytes above 127 positive whatever the sign of char; "ab" gives 97 * 33 + 98 =
    // 3299.
    for (char c : key) h = h * 33 + static_cast<unsigned char>(c);
    return h;
}

template <typename Value>
THashTable<Value>::THashTable(std::size_t capacity, std::size_t loadPercent) : loadPercent_(loadPercent) {
    // With one bucket the index would be taken modulo zero: two at least.
    const std::size_t buckets = std::max<std::size_t>(std::bit_floor(capacity + 1), 2);
    buckets_.resize(buckets);
    // Capacity 1024 with load 75 gives 1024 buckets and 768 here, so the 769th addition doubles
    // the table.
    growAt_ = buckets * loadPercent_ / 100;
}

template <typename Value>
void THashTable<Value>::AddItem(std::string_view key, Value value) {
    if (count_ == growAt_) Grow();  // before the look-up: a failing addition may still grow
    // After the walk, link addresses the null that ends the chain, in a bucket or in the last
    // item; Grow replaces the buckets, so it must run before this.
    Item** link = &buckets_[BucketOf(key, buckets_.size())];
    for (; *link; link = &(*link)->next)
        if ((*link)->key == key)
            RaiseCustomError(Ru<"Ошибка добавления элемента в хэш-таблицу: заданный ключ уже содержится в таблице.">());
    *link = &items_.emplace_back(Item{nullptr, std::string(key), std::move(value)});
    ++count_;
}

template <typename Value>
Value* THashTable<Value>::FindItem(std::string_view key) {
    // Cleanup leaves no buckets, and there would be no chain head to read.
    if (buckets_.empty()) return nullptr;
    for (Item* item = buckets_[BucketOf(key, buckets_.size())]; item; item = item->next)
        if (item->key == key) return &item->value;
    return nullptr;
}

template <typename Value>
void THashTable<Value>::Grow() {
    // Items move to the heads of their new chains, taken bucket by bucket.
    std::vector<Item*> grown(buckets_.size() * 2, nullptr);
    for (Item* head : buckets_) {
        while (head) {
            Item* item = head;
            head = item->next;
            Item*& target = grown[BucketOf(item->key, grown.size())];
            item->next = target;
            target = item;
        }
    }
    buckets_ = std::move(grown);
    growAt_ = buckets_.size() * loadPercent_ / 100;
}

template <typename Value>
void THashTable<Value>::Cleanup() {
    buckets_.clear();
    items_.clear();
    count_ = 0;
}

// The member bodies are in this source, so a table of another value type needs its own line here.
template class THashTable<std::int32_t>;
template class THashTable<std::string>;

void TStringDictionary::Put(std::string_view key, std::string value) {
    if (std::string* stored = FindItem(key))
        *stored = std::move(value);
    else
        AddItem(key, std::move(value));
}

bool TStringDictionary::TryGet(std::string_view key, std::string& value) const {
    const std::string* stored = FindItem(key);
    if (stored == nullptr) return false;
    value = *stored;
    return true;
}

}  // namespace orvex
