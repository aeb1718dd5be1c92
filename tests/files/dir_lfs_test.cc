// SPDX-License-Identifier: MIT
// kz_readdir as a program built with large files sees it: struct dirent has
// 64-bit d_ino and d_off, and on a 32-bit target the header routes the call
// to the library's large-file entry point (kz_readdir64). The macro comes
// before any header, as a -D option would.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "files_test_util.h"
#include "kzlib.h"

namespace {

static_assert(sizeof(static_cast<struct dirent*>(nullptr)->d_off) == 8,
              "this program is built with the 64-bit struct dirent");

struct Seen {
  unsigned char type;
  ino_t ino;
};

// Lists a directory on the file system of the test's temporary folder:
// with 64-bit offsets this works on any file system, also where the 32-bit
// struct dirent cannot carry them (qemu-user on a 64-bit host's ext4).
TEST(KzReaddirLfs, ListsWithTheWideEntryOnAnyFileSystem) {
  kzfiles::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(kzfiles::WriteFile(tmp / "hello.txt", "hello"));
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);

  DIR* dir = kz_opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  std::map<std::string, Seen> seen;
  errno = 0;
  while (struct dirent* e = kz_readdir(dir)) seen[e->d_name] = Seen{e->d_type, e->d_ino};
  const int err = errno;
  EXPECT_EQ(kz_closedir(dir), 0);
  EXPECT_EQ(err, 0) << strerror(err);

  ASSERT_EQ(seen.size(), 4u);
  for (const char* name : {".", "..", "hello.txt", "sub"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(seen.count(name), 1u);
    struct stat st;
    ASSERT_EQ(lstat((tmp / name).c_str(), &st), 0);
    EXPECT_EQ(seen[name].ino, st.st_ino);
  }
  // Some file systems leave d_type unknown; where it is given it is right.
  if (seen["hello.txt"].type != DT_UNKNOWN) {
    EXPECT_EQ(seen["hello.txt"].type, DT_REG);
  }
  if (seen["sub"].type != DT_UNKNOWN) {
    EXPECT_EQ(seen["sub"].type, DT_DIR);
  }
}

}  // namespace
