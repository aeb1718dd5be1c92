// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include "kzlib.h"
#include "time/time_internal.h"

// The lock is semaphore 0 of a one-semaphore set: 1 free, 0 taken. No
// operation sets SEM_UNDO, so a holder that dies leaves the lock taken.
//
// A set is created at 0 and only its creator raises it to 1, by a
// semaphore operation; that operation also stamps the set's last-operation
// time, which tells every other party that the set is ready. Nobody ever
// sets the value directly, so a take made by another party is never undone.

namespace {

using kz::detail::MonotonicNs;

constexpr int kPermissions = 0666;
// How long a party that finds a set not yet stamped waits for its creator.
constexpr int64_t kInitWaitNs = 100 * 1000 * 1000;
constexpr long kInitPollNs = 1 * 1000 * 1000;
// Rounds of "not there / already there" between lookup and exclusive create
// before giving up (the key is being created and removed in a tight loop).
constexpr int kCreateAttempts = 4;

// The caller defines the semctl argument on Linux.
union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// IPC_PRIVATE never names an existing set: every lookup would make a new
// one, so it cannot serve as a lock's key.
bool UsableKey(int32_t key) { return key != IPC_PRIVATE; }

bool Stamped(int id) {
  struct semid_ds ds = {};
  SemArg arg;
  arg.buf = &ds;
  // A set we cannot inspect is left to the operation that follows.
  if (semctl(id, 0, IPC_STAT, arg) != 0) return true;
  return ds.sem_otime != 0;
}

// Waits, for a short bound, until the creator of the set has stamped it.
// After the bound the set is used as it is: it may have been made by other
// software that gave it its value with SETVAL, which stamps nothing.
// Returns false only when the clock cannot be read: the call then fails
// rather than wait on a time it does not know.
bool AwaitStamp(int id) {
  if (Stamped(id)) return true;
  int64_t start;
  if (!MonotonicNs(&start)) return false;
  const timespec poll = {0, kInitPollNs};
  for (;;) {
    int64_t now;
    if (!MonotonicNs(&now)) return false;
    if (now - start >= kInitWaitNs) return true;
    nanosleep(&poll, nullptr);
    if (Stamped(id)) return true;
  }
}

// The id of the set under key, or -1 when there is none (errno set).
int Find(int32_t key) { return semget(key, 1, 0); }

// Raises the set from 0 to 1, unless another party has already brought it
// to 1 or above; returns false only on a real failure. An interrupted raise
// is made again: the operation never waits, so it ends.
bool RaiseFromZero(int id) {
  struct sembuf ops[2] = {
      {0, 0, IPC_NOWAIT},
      {0, +1, 0},
  };
  for (;;) {
    if (semop(id, ops, 2) == 0) return true;
    if (errno != EINTR) return errno == EAGAIN;
  }
}

// The id of the ready set under key, creating it free when missing; -1 on
// failure.
int FindOrCreate(int32_t key) {
  if (!UsableKey(key)) return -1;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int id = Find(key);
    if (id >= 0) return AwaitStamp(id) ? id : -1;
    if (errno != ENOENT) return -1;
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | kPermissions);
    if (id >= 0) {
      if (RaiseFromZero(id)) return id;
      // Nobody can hold a lock on a set that was never raised: remove it,
      // so that the next call makes a new one instead of finding a lock
      // taken for good.
      const int error = errno;
      semctl(id, 0, IPC_RMID);
      errno = error;
      return -1;
    }
    if (errno != EEXIST) return -1;
    // Another party created it between our lookup and our create.
  }
  return -1;
}

bool Take(int id, short flags) {
  struct sembuf op = {0, -1, flags};
  return semop(id, &op, 1) == 0;
}

}  // namespace

int kz_sem_create(int32_t key) noexcept { return FindOrCreate(key) >= 0 ? 1 : -1; }

int kz_sem_destory(int32_t key) noexcept {
  if (!UsableKey(key)) return 1;
  const int id = Find(key);
  if (id < 0) return errno == ENOENT ? 1 : -1;
  return semctl(id, 0, IPC_RMID) == 0 ? 0 : -1;
}

int kz_sem_lock(int32_t key) noexcept {
  const int id = FindOrCreate(key);
  if (id < 0) return -1;
  return Take(id, 0) ? 0 : -1;
}

int kz_sem_trylock(int32_t key) noexcept {
  const int id = FindOrCreate(key);
  if (id < 0) return -1;
  return Take(id, IPC_NOWAIT) ? 0 : -1;
}

int kz_sem_unlock(int32_t key) noexcept {
  if (!UsableKey(key)) return -1;
  const int id = Find(key);
  if (id < 0 || !AwaitStamp(id)) return -1;
  // One atomic call: wait-for-zero without waiting, then +1. A taken lock
  // (0) becomes 1; a free one (1, or more if another party set it so) makes
  // the call fail with EAGAIN and stays as it is, so overlapping unlocks
  // never count above 1.
  return RaiseFromZero(id) ? 0 : -1;
}
