// A growing text buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// Grows ahead of need: to N + 4 for N up to 8, N + 16 up to 64, then N + N/4,
// so long runs of appends do not reallocate on every call.
class TStringBuilder {
public:
    void Clear();
    void Append(std::string_view text) { Insert(length_ + 1, text); }
    // Positions count from 1 and are clamped to 1 .. Length + 1.
    void Insert(std::ptrdiff_t position, std::string_view text);
    std::string ToText() const { return buffer_.substr(0, length_); }

    std::size_t Length() const { return length_; }
    std::size_t Capacity() const { return buffer_.size(); }

private:
    std::string buffer_;      // its size is the capacity, never below length_
    std::size_t length_ = 0;  // bytes in use from the start of buffer_
};

}  // namespace orvex
