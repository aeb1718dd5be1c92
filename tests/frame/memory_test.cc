// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kzlib.h"

// Checks that the kz_ allocation calls keep the contract of the C allocator: zeroed calloc blocks,
// contents kept on growth, blocks interchangeable with malloc and free, and null on failure.
TEST(KzMemory, CallocGivesZeroedBlocks) {
  auto* p = static_cast<unsigned char*>(kz_calloc(3, 4));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(p[i], 0);
  kz_free(p);
}

TEST(KzMemory, ReallocOfNullAllocatesAndGrowingKeepsTheContents) {
  auto* p = static_cast<char*>(kz_realloc(nullptr, 4));
  ASSERT_NE(p, nullptr);
  // Four bytes include the terminator, which the string comparison after the move needs.
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(kz_realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  kz_free(p);
}

TEST(KzMemory, BlocksMixWithThePlatformAllocator) {
  void* a = kz_malloc(32);
  ASSERT_NE(a, nullptr);
  std::free(a);
  void* b = std::malloc(32);
  ASSERT_NE(b, nullptr);
  kz_free(b);
  kz_free(nullptr);
}

TEST(KzMemory, ImpossibleSizesFailWithNull) {
  EXPECT_EQ(kz_malloc(SIZE_MAX), nullptr);
  // The product does not fit in size_t, so it must be refused, not wrapped.
  EXPECT_EQ(kz_calloc(SIZE_MAX / 2, 4), nullptr);
  void* p = kz_malloc(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kz_realloc(p, SIZE_MAX), nullptr);
  kz_free(p);  // still valid after the failed resize
}
