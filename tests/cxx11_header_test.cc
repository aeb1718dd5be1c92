// SPDX-License-Identifier: MIT
// The public header as a C++11 program sees it, built once for each way a
// program may be built (plain, large files, 64-bit time).
#include "kzlib.h"
#include "kzlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

static_assert(noexcept(kz_strlen("")), "C functions are noexcept in C++");
static_assert(noexcept(kz_gettimeofday(nullptr)), "routed names are noexcept too");

int main() {
  kz_mutex_t mutex = kz_mutex_create();
  if (mutex == nullptr) return 1;
  if (kz_mutex_lock(mutex) != 0 || kz_mutex_unlock(mutex) != 0) return 2;
  kz_mutex_destory(mutex);
  char buf[8] = "ab";
  if (kz_strcat_s(buf, sizeof buf, "cd") != 0 || std::strcmp(buf, "abcd") != 0) return 3;
  kz_timestamp_t ts;
  const std::time_t now = std::time(nullptr);
  if (kz_gettimeofday(&ts) != 0 || ts.sec < now - 60 || ts.sec > now + 60) return 4;
  DIR* dir = kz_opendir(".");
  if (dir == nullptr) return 5;
  errno = 0;
  const struct dirent* entry = kz_readdir(dir);
  const bool overflow = entry == nullptr && errno == EOVERFLOW && sizeof(off_t) < 8;
  if (!overflow && (entry == nullptr || entry->d_name[0] == '\0')) return 6;
  kz_closedir(dir);
  std::puts("C++11 consumer ran");
  return 0;
}
