#include <gtest/gtest.h>

#include <cstdint>

#include "core/PodArray.h"

namespace orvex {
namespace {

// The array changes where it keeps its values as it crosses a megabyte:
// every way across must keep them.
TEST(PodArrayTest, ValuesSurviveEveryChangeOfStorage) {
    TPodArray<std::uint32_t> a;
    constexpr std::uint32_t kLarge = 3'000'000;  // 12 MB: a mapping, grown by remapping
    for (std::uint32_t i = 0; i < kLarge; ++i) a.push_back(i * 2654435761u);
    ASSERT_EQ(a.size(), kLarge);
    for (std::uint32_t i = 0; i < kLarge; i += 997) ASSERT_EQ(a[i], i * 2654435761u);
    ASSERT_EQ(a[kLarge - 1], (kLarge - 1) * 2654435761u);

    a.resize(1000);     // smaller, in the same mapping
    a.shrink_to_fit();  // back onto the heap
    EXPECT_EQ(a.capacity(), 1000u);
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(a[i], i * 2654435761u);

    a.resize(400'000);  // onto a mapping again, new values zero
    EXPECT_EQ(a[999], 999u * 2654435761u);
    EXPECT_EQ(a[1000], 0u);
    EXPECT_EQ(a[399'999], 0u);

    TPodArray<std::uint32_t> moved = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(moved.size(), 400'000u);
    EXPECT_EQ(moved[999], 999u * 2654435761u);
    moved.clear();
    moved.shrink_to_fit();
    EXPECT_EQ(moved.capacity(), 0u);
    const std::uint32_t more[] = {7, 8};
    moved.Append(more, 2);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1], 8u);
}

}  // namespace
}  // namespace orvex
