// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/frame_internal.h"
#include "frame/log_internal.h"
#include "kzlib.h"

// The 64-bit stat is used throughout, so that a file too large for the
// device's 32-bit off_t still exists (and sizes alike on every build).

int kz_file_exists(const char* path) noexcept {
  if (path == nullptr) return 0;
  struct stat64 st;
  return stat64(path, &st) == 0 ? 1 : 0;
}

int32_t kz_file_size(const char* path) noexcept {
  if (path == nullptr) return -1;
  struct stat64 st;
  if (stat64(path, &st) != 0) return -1;
  if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

int kz_file_delete(const char* path) noexcept {
  if (path == nullptr) return -1;
  if (unlink(path) == 0) return 0;
  return errno;
}

int kz_read_from_file_int(const char* path) noexcept {
  // The line number is part of the message as callers have always seen it.
  constexpr int kOpenFailLine = 624;
  // open, read and close are cancellation points: the descriptor is given
  // back before a cancellation request is acted on.
  const kz::detail::CancelHold hold;
  const int fd = path == nullptr ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kz_log_err("%s-%s-%d:open :%s fail", kz::detail::kSourcePath, "kz_read_from_file_int",
               kOpenFailLine, path == nullptr ? "(null)" : path);
    return -1;
  }
  char digits[8 + 1] = {};
  // A failed read leaves the buffer empty, which reads as 0.
  const ssize_t got = read(fd, digits, sizeof digits - 1);
  (void)got;
  close(fd);
  return kz_atoi(digits);
}

int kz_access(const char* path, int mode) noexcept { return access(path, mode); }

int kz_open(const char* path, int flags) noexcept { return open(path, flags, 0666); }

int kz_close(int fd) noexcept { return close(fd); }

// read and write never move more than INT_MAX bytes at once on Linux, so
// their results always fit.
int32_t kz_read(int fd, void* buf, uint32_t count) noexcept {
  return static_cast<int32_t>(read(fd, buf, count));
}

int32_t kz_write(int fd, const void* buf, uint32_t count) noexcept {
  return static_cast<int32_t>(write(fd, buf, count));
}

int32_t kz_lseek(int fd, int32_t offset, int whence) noexcept {
  // A 64-bit off_t can land beyond what the result can carry; report that
  // as a 32-bit off_t build does, rather than a cut offset.
  const int64_t at = lseek(fd, offset, whence);
  if (at > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(at);
}
