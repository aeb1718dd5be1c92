// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "files/dir_internal.h"
#include "kzlib.h"

namespace {

constexpr size_t kPathBufSize = 256;

// mkdir that also accepts a directory that is already there, whoever made
// it and whenever: a path that another process creates at the same moment
// must not make either caller fail.
bool MakeOneDir(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  struct stat64 st;
  return stat64(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int kz_file_format_exists(const char* directory, const char* extension) noexcept {
  if (directory == nullptr || extension == nullptr) return 0;
  // Callers rely on the working directory staying here after the call.
  // A directory that cannot be entered is one that cannot be searched; and
  // once inside, "." is that directory whether the path was relative or not.
  if (chdir(directory) != 0) return 0;
  DIR* dir = opendir(".");
  if (dir == nullptr) return 0;
  // Entries are looked up through the stream's own descriptor, so another
  // thread's chdir cannot redirect them. The 64-bit forms keep large files
  // and 64-bit directory offsets readable on a 32-bit off_t build.
  const int dir_fd = dirfd(dir);
  int found = 0;
  while (const struct dirent64* entry = readdir64(dir)) {
    struct stat64 st;
    if (fstatat64(dir_fd, entry->d_name, &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const char* dot = kz_strrchr(entry->d_name, '.');
    if (dot == nullptr) continue;
    if (kz_strcasecmp(dot, extension) == 0) {
      found = 1;
      break;
    }
  }
  closedir(dir);
  return found;
}

int kz_createdir(const char* path) noexcept {
  if (path == nullptr || path[0] != '/') return -1;
  // A cut path would name a directory nobody asked for.
  if (strnlen(path, kPathBufSize) >= kPathBufSize) return -1;
  char work[kPathBufSize];
  if (kz_strcpy_s(work, sizeof work, path) != 0) return -1;
  const size_t len = std::strlen(work);
  for (size_t i = 1; i < len; ++i) {
    if (work[i] != '/') continue;
    work[i] = '\0';
    const bool made = MakeOneDir(work);
    work[i] = '/';
    if (!made) return -1;
  }
  // With a trailing '/', the walk has already made the last component.
  if (work[len - 1] != '/' && !MakeOneDir(work)) return -1;
  return 0;
}

DIR* kz_opendir(const char* path) noexcept { return opendir(path); }

int kz_closedir(DIR* dir) noexcept { return closedir(dir); }

// On a 32-bit target this is the large-file entry point (the header names
// it so), and readdir is the C library's readdir64.
struct dirent* kz_readdir(DIR* dir) noexcept {
  return readdir(dir);
}

#if defined(KZ_HAVE_DIRENT32_ENTRY)

// The C library's readdir for the 32-bit struct dirent, which this file's
// own large-file build renames to readdir64. It ends the listing with
// EOVERFLOW at an entry whose inode number or offset does not fit.
extern "C" kz::detail::Dirent32* kz_platform_readdir32(DIR* dir) noexcept __asm__("readdir");

kz::detail::Dirent32* kz_readdir_dirent32(DIR* dir) noexcept { return kz_platform_readdir32(dir); }

#endif
