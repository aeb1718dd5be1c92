// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "files_test_util.h"
#include "kzlib.h"
#include "support/cancel_in_read.h"
#include "support/log_capture.h"

using kzfiles::TempDir;
using kzfiles::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A sparse file of the given size (no data blocks are written).
bool MakeSparse(const std::string& path, int64_t size) {
  // O_LARGEFILE matters where off_t has 32 bits: without it, reopening a path that already holds
  // more than 2^31 - 1 bytes fails with EOVERFLOW, and KzFileSize reuses one path for all its
  // sizes.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate64(fd, size) == 0;
  // close comes first in the condition so that the descriptor is released even when ftruncate64
  // failed.
  return close(fd) == 0 && ok;
}

}  // namespace

TEST(KzFileExists, FollowsStatOnEveryKindOfPath) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(WriteFile(tmp / "file", "x"));
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  // A symlink may name a path that does not exist. The expected 0 for "dangling" holds because the
  // check follows the link, as stat does; lstat would find the link itself.
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    int expected;
  } const cases[] = {
      {tmp / "file", 1},    {tmp / "dir", 1},      {tmp / "link", 1},
      {tmp / "missing", 0}, {tmp / "dangling", 0}, {tmp / "file/below", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kz_file_exists(c.path.c_str()), c.expected);
  }
  EXPECT_EQ(kz_file_exists(nullptr), 0);
}

TEST(KzFileSize, ReportsSizesThatFitIn31Bits) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  struct Case {
    int64_t size;
    int32_t expected;
  } const cases[] = {
      {0, 0},
      {5, 5},
      {INT32_MAX, INT32_MAX},
      {int64_t{INT32_MAX} + 1, -1},  // no silent cut to a negative or smaller size
      {int64_t{3} << 30, -1},
      {(int64_t{1} << 32) + 7, -1},  // would cut to 7
  };
  // The limit is the int32_t result: 2147483647 is returned as it is, while 2147483648 gives -1.
  // Cut to 32 bits, 3 << 30 (3221225472) would come out as -1073741824.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = tmp / "sparse";
    ASSERT_TRUE(MakeSparse(path, c.size));
    EXPECT_EQ(kz_file_size(path.c_str()), c.expected);
    // A file too large to size still exists, also with a 32-bit off_t.
    EXPECT_EQ(kz_file_exists(path.c_str()), 1);
  }
}

TEST(KzFileSize, MissingOrNullIsMinusOne) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // A failure is -1 and not 0, since 0 is the size of an existing empty file.
  EXPECT_EQ(kz_file_size((tmp / "missing").c_str()), -1);
  EXPECT_EQ(kz_file_size(nullptr), -1);
}

TEST(KzFileDelete, ReturnsZeroOrThePlatformErrorNumber) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(WriteFile(tmp / "file", "x"));
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(WriteFile(tmp / "target", "t"));

  EXPECT_EQ(kz_file_delete((tmp / "file").c_str()), 0);
  EXPECT_FALSE(kzfiles::Exists(tmp / "file"));
  // The link goes, its target stays.
  EXPECT_EQ(kz_file_delete((tmp / "link").c_str()), 0);
  EXPECT_FALSE(kzfiles::Exists(tmp / "link"));
  EXPECT_TRUE(kzfiles::Exists(tmp / "target"));

  // The first delete above already took this path away. The error number is the return value
  // itself, so errno is not consulted here.
  EXPECT_EQ(kz_file_delete((tmp / "file").c_str()), ENOENT);
  // EISDIR is what Linux unlink reports for a directory. A call that also removes empty
  // directories, such as remove(), would return 0 and fail the next check too.
  EXPECT_EQ(kz_file_delete((tmp / "dir").c_str()), EISDIR);
  EXPECT_TRUE(kzfiles::IsDir(tmp / "dir"));
  EXPECT_EQ(kz_file_delete((tmp / "target/below").c_str()), ENOTDIR);
  // Null gives -1, which no platform error number equals, so a caller can tell it from a failed
  // delete.
  EXPECT_EQ(kz_file_delete(nullptr), -1);
}

// Gives the tests below their own suite name, with Logs() inherited from the capture fixture.
class KzReadFromFileInt : public kztest::LogCapture {};

TEST_F(KzReadFromFileInt, ParsesTheFirstEightBytes) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  struct Case {
    const char* content;
    int expected;
  } const cases[] = {
      {"42\n", 42},
      {"123456789", 12345678},  // the ninth byte is not read
      {"-1234567890", -1234567},
      {"", 0},
      {"abc", 0},
      {"  -17x", -17},
      {"\t+8", 8},
      {"-1", -1},
      {"0000000099", 0},  // eight zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(WriteFile(tmp / "n", c.content));
    // Counted anew for each case, after the file is written, so a leaked descriptor is reported
    // under the content that caused it.
    const int descriptors = kzfiles::OpenDescriptors();
    ASSERT_GE(descriptors, 0);
    EXPECT_EQ(kz_read_from_file_int((tmp / "n").c_str()), c.expected);
    EXPECT_EQ(kzfiles::OpenDescriptors(), descriptors);  // the file is closed
  }
  // Text without a number is no error: "abc" and the empty file read as 0 and log nothing.
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(KzReadFromFileInt, UnreadableFileReadsAsZero) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // A directory opens but cannot be read: the buffer stays empty, and the
  // descriptor is closed all the same.
  const int descriptors = kzfiles::OpenDescriptors();
  ASSERT_GE(descriptors, 0);
  // Only a failed open gives -1; a failed read gives 0, the same as a file that holds zero.
  EXPECT_EQ(kz_read_from_file_int(tmp.path().c_str()), 0);
  EXPECT_EQ(kzfiles::OpenDescriptors(), descriptors);
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(KzReadFromFileInt, FailedOpenIsMinusOneAndLogged) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string missing = tmp / "missing";
  EXPECT_EQ(kz_read_from_file_int(missing.c_str()), -1);
  EXPECT_EQ(kz_read_from_file_int(nullptr), -1);
  // ElementsAre wants exactly these two entries in call order, with the text matched in full, so
  // rewording the library's message breaks this test.
  EXPECT_THAT(Logs(),
              ElementsAre(kztest::Err("kzlib-kz_read_from_file_int-624:open :" + missing + " fail"),
                          kztest::Err("kzlib-kz_read_from_file_int-624:open :(null) fail")));
}

// Asked to end (pthread_cancel) in its read, the call still closes the
// file and returns its number; the thread ends at its next cancellation
// point.
TEST(KzReadFromFileIntCancel, ClosesTheFileAndReturnsBeforeTheThreadEnds) {
  KZ_REQUIRE_FAULTS();
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp / "n";
  ASSERT_TRUE(WriteFile(path, "42"));
  const kztest::CancelledInRead run =
      kztest::CallCancelledInRead(kz_read_from_file_int, path.c_str());
  ASSERT_TRUE(run.joined);
  EXPECT_TRUE(run.requested);
  EXPECT_TRUE(run.cancelled);
  // The thread must end as cancelled and yet have returned from the call; the 42 below shows that
  // the bytes read were still parsed.
  EXPECT_TRUE(run.returned) << "the thread ended inside the call";
  EXPECT_EQ(run.result, 42);
  EXPECT_EQ(run.descriptors_after, run.descriptors_before) << "the file was left open";
}

TEST(KzOpen, CreatesWithMode0666LessTheUmask) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const mode_t old_mask = umask(027);
  const std::string path = tmp / "new";
  const int fd = kz_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  umask(old_mask);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kz_close(fd), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0666 & ~027 is 0640: the group loses write and others lose everything.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(KzOpen, PassesThePlatformResults) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(kz_open((tmp / "missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(WriteFile(tmp / "file", "x"));
  errno = 0;
  EXPECT_EQ(kz_open((tmp / "file").c_str(), O_WRONLY | O_CREAT | O_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(kz_close(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KzReadWriteLseek, MoveBytesAndOffsetsLikeThePlatform) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const int fd = kz_open((tmp / "data").c_str(), O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kz_write(fd, "hello world", 11), 11);
  EXPECT_EQ(kz_lseek(fd, 0, SEEK_CUR), 11);
  EXPECT_EQ(kz_lseek(fd, 6, SEEK_SET), 6);
  char buf[16] = {};
  EXPECT_EQ(kz_read(fd, buf, sizeof buf), 5);
  // Only five bytes were read; the terminator comes from the zero-filled buffer.
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(kz_read(fd, buf, sizeof buf), 0);
  // Counted from the end: 11 - 5 = 6.
  EXPECT_EQ(kz_lseek(fd, -5, SEEK_END), 6);
  errno = 0;
  EXPECT_EQ(kz_lseek(fd, -100, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kz_close(fd), 0);
  errno = 0;
  // Nothing was opened since the close, so the number still names no file and both calls must
  // fail.
  EXPECT_EQ(kz_read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kz_write(fd, "x", 1), -1);
}

TEST(KzLseek, OffsetBeyond31BitsIsOverflowNotACutValue) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const int fd = kz_open((tmp / "data").c_str(), O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  // Seeking past the end of an empty file is allowed and does not make it grow, so no disk space
  // is needed.
  EXPECT_EQ(kz_lseek(fd, INT32_MAX, SEEK_SET), INT32_MAX);
  errno = 0;
  // One step further is 2147483648, the first offset that the result cannot hold.
  EXPECT_EQ(kz_lseek(fd, 1, SEEK_CUR), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(kz_close(fd), 0);
}

TEST(KzAccess, PassesThePlatformResult) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(WriteFile(tmp / "file", "x"));
  EXPECT_EQ(kz_access((tmp / "file").c_str(), F_OK), 0);
  // The combined mask succeeds only if reading and writing are both permitted.
  EXPECT_EQ(kz_access((tmp / "file").c_str(), R_OK | W_OK), 0);
  errno = 0;
  EXPECT_EQ(kz_access((tmp / "missing").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
}
