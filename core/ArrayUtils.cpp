/*
 * Keeps texts in a vector whose size serves as the capacity, with count_ marking how many slots
 * from the front are in use. Split fills the array through Add, and Join is JoinRange over the
 * whole count.
 */
#include "core/ArrayUtils.h"

#include <algorithm>

#include "core/StrUtils.h"
#include "core/XStrUtils.h"

namespace orvex {

void TStrArray::Init(std::size_t capacity) {
    items_.assign(capacity, std::string());
    count_ = 0;
}

std::size_t TStrArray::Add(std::string text) {
    // Starting from no capacity, the array grows to 2, 4, then 8 slots; those past count_ are
    // spare.
    if (count_ == items_.size()) items_.resize(items_.empty() ? 2 : items_.size() * 2);
    items_[count_] = std::move(text);
    return count_++;
}

void TStrArray::Split(std::string_view text, std::string_view separator) {
    Init(0);
    if (text.empty()) return;
    while (true) {
        const std::size_t at = separator.empty() ? std::string_view::npos : text.find(separator);
        // After a trailing separator the remaining text is empty, so it ends here as an empty last
        // piece.
        if (at == std::string_view::npos) {
            Add(std::string(text));
            return;
        }
        Add(std::string(text.substr(0, at)));
        text.remove_prefix(at + separator.size());
    }
}

std::string TStrArray::Join(std::string_view separator, std::string_view format) const {
    return JoinRange(0, static_cast<std::ptrdiff_t>(count_), separator, format);
}

std::string TStrArray::JoinRange(std::ptrdiff_t start, std::ptrdiff_t number, std::string_view separator,
                                 std::string_view format) const {
    // A negative start moves to 0 without shortening number: start -2 with number 3 joins items 0
    // to 2.
    start = std::max<std::ptrdiff_t>(start, 0);
    const auto count = static_cast<std::ptrdiff_t>(count_);
    if (number <= 0 || start >= count) return {};
    const std::ptrdiff_t stop = std::min(count, start + number);
    TStringBuilder builder;
    for (std::ptrdiff_t i = start; i < stop; ++i) {
        if (i > start) builder.Append(separator);
        const std::string& item = items_[static_cast<std::size_t>(i)];
        builder.Append(format.empty() ? item : Format(format, item));
    }
    return builder.ToText();
}

}  // namespace orvex
