// SPDX-License-Identifier: MIT
// The public header as a C++11 program sees it.
#include "kzlib.h"
#include "kzlog.h"

#include <cstdio>
#include <cstring>

static_assert(noexcept(kz_strlen("")), "C functions are noexcept in C++");

int main() {
  kz_mutex_t mutex = kz_mutex_create();
  if (mutex == nullptr) return 1;
  if (kz_mutex_lock(mutex) != 0 || kz_mutex_unlock(mutex) != 0) return 2;
  kz_mutex_destory(mutex);
  char buf[8] = "ab";
  if (kz_strcat_s(buf, sizeof buf, "cd") != 0 || std::strcmp(buf, "abcd") != 0) return 3;
  std::puts("C++11 consumer ran");
  return 0;
}
