// SPDX-License-Identifier: MIT
// Files over 2 GiB through the descriptor wrappers, as a program built with
// the platform's default off_t uses them. The library opens with large-file
// support on every target, so on a 32-bit target such a file opens, reads
// and grows instead of failing with EOVERFLOW (open) or EFBIG and SIGXFSZ
// (a write past 2 GiB).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "files_test_util.h"
#include "kzlib.h"
#include "support/log_capture.h"

using kzfiles::TempDir;

namespace {

// A sparse file of size bytes that starts with text.
bool MakeBig(const std::string& path, const char* text, int64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  const bool ok = write(fd, text, n) == static_cast<ssize_t>(n) && ftruncate64(fd, size) == 0;
  return close(fd) == 0 && ok;
}

int64_t SizeOf(const std::string& path) {
  struct stat64 st;
  return stat64(path.c_str(), &st) == 0 ? st.st_size : -1;
}

constexpr int64_t kThreeGiB = int64_t{3} << 30;

class KzLargeFile : public kztest::LogCapture {
 protected:
  void SetUp() override {
    kztest::LogCapture::SetUp();
    ASSERT_TRUE(tmp_.ok());
  }
  TempDir tmp_;
};

TEST_F(KzLargeFile, OpensAndReadsAFileOver2GiB) {
  const std::string path = tmp_ / "big";
  ASSERT_TRUE(MakeBig(path, "42\n", kThreeGiB));
  const int fd = kz_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char buf[4] = {};
  EXPECT_EQ(kz_read(fd, buf, 3), 3);
  EXPECT_STREQ(buf, "42\n");
  EXPECT_EQ(kz_close(fd), 0);
  // Opened inside the library too, without a line logged.
  EXPECT_EQ(kz_read_from_file_int(path.c_str()), 42);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(KzLargeFile, WriteGrowsAFilePast2GiB) {
  const std::string path = tmp_ / "growing";
  const int64_t start = (int64_t{1} << 31) - 2;
  ASSERT_TRUE(MakeBig(path, "x", start));
  const int fd = kz_open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(kz_write(fd, "tail", 4), 4) << strerror(errno);
  EXPECT_EQ(kz_close(fd), 0);
  EXPECT_EQ(SizeOf(path), start + 4);
}

}  // namespace
