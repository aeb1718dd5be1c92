// SPDX-License-Identifier: MIT
// The records whose layout follows the program's time_t and off_t, as a
// program built with 64-bit time and large files sees them. The macros come
// before any header, as -D options would.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "kzlib.h"

TEST(RecordLayoutTime64, TimeAndOffsetsAre64Bits) {
  EXPECT_EQ(sizeof(time_t), 8u);
  EXPECT_EQ(sizeof(off_t), 8u);
  EXPECT_EQ(offsetof(kz_timestamp_t, sec), 0u);
  EXPECT_EQ(offsetof(kz_timestamp_t, msec), sizeof(time_t));
  EXPECT_EQ(sizeof(kz_parsed_time_t), 32u);  // fixed-width fields: no flavour
  EXPECT_EQ(sizeof(kz_url_parts_t), 8 + 16 * sizeof(size_t));  // no flavour either
}

#if defined(__arm__)
TEST(RecordLayoutTime64, TimestampIs16BytesOnTheDevice) {
  EXPECT_EQ(sizeof(kz_timestamp_t), 16u);
  EXPECT_EQ(alignof(kz_timestamp_t), 8u);
  EXPECT_EQ(offsetof(kz_timestamp_t, msec), 8u);
}

// What kz_readdir (kz_readdir64) hands a program built with large files.
TEST(RecordLayoutTime64, DirectoryEntryIsThe64BitOneOnTheDevice) {
  EXPECT_EQ(sizeof(struct dirent), 280u);
  EXPECT_EQ(offsetof(struct dirent, d_ino), 0u);
  EXPECT_EQ(sizeof(static_cast<struct dirent*>(nullptr)->d_ino), 8u);
  EXPECT_EQ(offsetof(struct dirent, d_off), 8u);
  EXPECT_EQ(sizeof(static_cast<struct dirent*>(nullptr)->d_off), 8u);
  EXPECT_EQ(offsetof(struct dirent, d_reclen), 16u);
  EXPECT_EQ(offsetof(struct dirent, d_type), 18u);
  EXPECT_EQ(offsetof(struct dirent, d_name), 19u);
}
#endif
