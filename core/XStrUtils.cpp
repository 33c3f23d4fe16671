/*
 * Inserts text into a string whose size serves as capacity, while length_ marks where the text
 * ends.
 */
#include "core/XStrUtils.h"

#include <algorithm>
#include <cstring>

namespace orvex {

void TStringBuilder::Clear() {
    buffer_.clear();
    length_ = 0;
}

void TStringBuilder::Insert(std::ptrdiff_t position, std::string_view text) {
    if (text.empty()) return;
    const std::size_t n = length_ + text.size();
    // For n = 70 the new size is 70 + 17 = 87.
    if (buffer_.size() < n) buffer_.resize(n <= 8 ? n + 4 : n <= 64 ? n + 16 : n + n / 4);
    // Position 0 clamps to 1, which is offset 0.
    const auto at =
        static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(position, 1, static_cast<std::ptrdiff_t>(length_) + 1)) - 1;
    if (at < length_) std::memmove(&buffer_[at + text.size()], &buffer_[at], length_ - at);
    std::memcpy(&buffer_[at], text.data(), text.size());
    length_ = n;
}

}  // namespace orvex
