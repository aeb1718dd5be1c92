// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "kzlib.h"

namespace {

constexpr int kPermissions = 0666;
// A segment that keeps appearing and vanishing between our lookup and our
// exclusive create is given up on after this many rounds.
constexpr int kAttempts = 4;

}  // namespace

void* kz_shm_get(int32_t key, uint32_t size, int32_t create, int32_t* created) noexcept {
  if (created != nullptr) *created = 0;
  int id = -1;
  bool made = false;
  for (int attempt = 0; attempt < kAttempts && id < 0; ++attempt) {
    id = shmget(key, 0, 0);
    if (id >= 0 || create == 0) break;
    // Exclusive, so that of two processes creating the key at once only one
    // is told it created the segment (and goes on to initialise it).
    id = shmget(key, size, IPC_CREAT | IPC_EXCL | kPermissions);
    if (id >= 0) {
      made = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (id < 0) return nullptr;
  if (created != nullptr) *created = made ? 1 : 0;
  return shmat(id, nullptr, 0);
}

int kz_shm_delete(const void* addr) noexcept { return shmdt(addr); }
