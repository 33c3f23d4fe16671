// A growing array of texts with split and join.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class TStrArray {
public:
    // Empties the array and sets the capacity.
    void Init(std::size_t capacity);
    // Appends and returns the new text's index; doubles the capacity when full.
    std::size_t Add(std::string text);
    // Replaces the content by the pieces of text between separators. Nothing
    // is trimmed: "a,,b," gives a, "", b, ""; empty text gives no piece; an
    // empty separator is never found.
    void Split(std::string_view text, std::string_view separator);
    std::size_t Count() const { return count_; }
    std::size_t Capacity() const { return items_.size(); }
    const std::string& Get(std::size_t index) const { return items_.at(index); }
    // Joins all texts, each filled into format ("t.[%s]") when it is not empty.
    std::string Join(std::string_view separator, std::string_view format = {}) const;
    std::string JoinRange(std::ptrdiff_t start, std::ptrdiff_t number, std::string_view separator,
                          std::string_view format = {}) const;

private:
    std::vector<std::string> items_;  // its size is the capacity
    std::size_t count_ = 0;           // texts in use, from the front of items_
};

}  // namespace orvex
