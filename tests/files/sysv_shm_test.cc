// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "files_test_util.h"
#include "kzlib.h"

namespace {

// These tests run kz_shm_get and kz_shm_delete against real System V segments, using keys from the
// kzfiles::IpcKeys fixture. A get finds or creates the segment for a key, attaches it and can
// report through an optional pointer whether it was created; a delete only detaches, so the
// segment and its content stay. Failure has two forms: null when there is no segment to attach,
// and this all-ones address, the one shmat itself returns, when attaching fails. That is why the
// tests compare a result with both before they use it.
void* const kAttachFailed = reinterpret_cast<void*>(-1);

// Size 0 without IPC_CREAT makes shmget a pure lookup that matches a segment of any size. A
// missing segment gives 0, which no existing segment can have.
size_t SegmentSize(int32_t key) {
  const int id = shmget(key, 0, 0);
  struct shmid_ds ds = {};
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
  return ds.shm_segsz;
}

}  // namespace

class KzShmGet : public kzfiles::IpcKeys {};

TEST_F(KzShmGet, MissingSegmentWithoutCreateIsNull) {
  const int32_t key = Key(1);
  // 7 is neither of the two answers, so a later 0 proves that the call wrote the variable.
  int32_t created = 7;
  EXPECT_EQ(kz_shm_get(key, 64, 0, &created), nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(kz_shm_get(key, 64, 0, nullptr), nullptr);
  EXPECT_FALSE(kzfiles::ShmExists(key));
}

TEST_F(KzShmGet, CreatesOnceThenAttachesTheSameSegmentWhateverTheSize) {
  const int32_t key = Key(2);
  int32_t created = 7;
  auto* first = static_cast<char*>(kz_shm_get(key, 4096, 1, &created));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, kAttachFailed);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(SegmentSize(key), 4096u);
  std::strcpy(first, "shared");

  // The segment keeps its 4096 bytes whatever is asked for here. Plain shmget refuses a size above
  // that of an existing segment, so the 1 << 20 round shows that such a request still attaches.
  for (uint32_t size : {4096u, 16u, 1u << 20, 0u}) {
    SCOPED_TRACE(size);
    created = 7;
    auto* again = static_cast<char*>(kz_shm_get(key, size, 1, &created));
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, kAttachFailed);
    EXPECT_EQ(created, 0);
    EXPECT_STREQ(again, "shared");
    again[0] = 'S';
    EXPECT_EQ(first[0], 'S');  // one segment seen through two attachments
    // Puts the text back, because the next round compares it with "shared" again.
    first[0] = 's';
    // Ends only this attachment; first stays mapped and is used in the next round.
    EXPECT_EQ(kz_shm_delete(again), 0);
  }
  EXPECT_EQ(SegmentSize(key), 4096u);
  EXPECT_EQ(kz_shm_delete(first), 0);
}

TEST_F(KzShmGet, NullCreatedPointerIsNotWritten) {
  const int32_t key = Key(3);
  void* a = kz_shm_get(key, 128, 1, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, kAttachFailed);
  // With the create flag at 0 the call still attaches, since the segment exists by now.
  void* b = kz_shm_get(key, 128, 0, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b, kAttachFailed);
  EXPECT_EQ(kz_shm_delete(a), 0);
  EXPECT_EQ(kz_shm_delete(b), 0);
}

// Size 0 fails only when a segment has to be made; the test above passes 0 for an existing one and
// gets it.
TEST_F(KzShmGet, FailedCreateIsNull) {
  const int32_t key = Key(4);
  int32_t created = 7;
  // Size 0 is below the platform's minimum segment size.
  EXPECT_EQ(kz_shm_get(key, 0, 1, &created), nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_FALSE(kzfiles::ShmExists(key));
}

TEST_F(KzShmGet, FailedAttachPassesThePlatformFailureAddress) {
  const int32_t key = Key(5);
  // A segment of other software that only its owner may attach.
  ASSERT_GE(shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600), 0);
  // The change of user cannot be undone, so it happens in a child and the parent keeps its rights.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may attach anything: become somebody else first.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
    int32_t created = 7;
    void* addr = kz_shm_get(key, 4096, 1, &created);
    // The exit status carries the verdict, as a failed expectation in the child would not reach
    // the parent. _exit also keeps the child from running the exit handlers it inherited from the
    // test program.
    _exit(addr == kAttachFailed && created == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot drop privileges; 1: attach did not fail";
}

TEST_F(KzShmGet, ContentOutlivesEveryDetach) {
  const int32_t key = Key(6);
  auto* a = static_cast<char*>(kz_shm_get(key, 64, 1, nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, kAttachFailed);
  std::strcpy(a, "kept");
  // This was the only attachment. A System V segment lives on at zero attachments until it is
  // explicitly removed.
  EXPECT_EQ(kz_shm_delete(a), 0);
  EXPECT_TRUE(kzfiles::ShmExists(key));

  // Another process finds it too.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int32_t created = 7;
    auto* c = static_cast<char*>(kz_shm_get(key, 64, 0, &created));
    // Both failure values are ruled out before strcmp reads through the pointer.
    const bool ok = c != nullptr && c != kAttachFailed && created == 0 && std::strcmp(c, "kept") == 0;
    // The parent later expects "Kept", which proves that the child wrote to the same memory and
    // not to a copy.
    if (ok) c[0] = 'K';
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  int32_t created = 7;
  auto* b = static_cast<char*>(kz_shm_get(key, 64, 1, &created));
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b, kAttachFailed);
  EXPECT_EQ(created, 0);
  EXPECT_STREQ(b, "Kept");
  EXPECT_EQ(kz_shm_delete(b), 0);
}

// One address is valid memory that is not a segment, the other is null; both are refused in the
// same way.
TEST(KzShmDelete, AddressNotAttachedIsMinusOne) {
  int local = 0;
  EXPECT_EQ(kz_shm_delete(&local), -1);
  EXPECT_EQ(kz_shm_delete(nullptr), -1);
}

namespace {

// Shared by all threads of one round. The counters are atomic because the threads raise them at
// the same time.
struct ShmRace {
  pthread_barrier_t barrier;
  int32_t key;
  std::atomic<int> creators{0};
  std::atomic<int> failures{0};
};

// The barrier holds each thread until all have arrived, so that the calls collide on a key with no
// segment yet.
void* GetAfterBarrier(void* p) {
  auto* race = static_cast<ShmRace*>(p);
  pthread_barrier_wait(&race->barrier);
  int32_t created = 7;
  void* addr = kz_shm_get(race->key, 256, 1, &created);
  if (addr == nullptr || addr == kAttachFailed) {
    race->failures.fetch_add(1);
    return nullptr;
  }
  if (created == 1) race->creators.fetch_add(1);
  kz_shm_delete(addr);
  return nullptr;
}

}  // namespace

class KzShmConcurrency : public kzfiles::IpcKeys {};

TEST_F(KzShmConcurrency, OnlyOneOfSimultaneousCallersIsTheCreator) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ShmRace race;
    // A fresh key for each round, 100 to 119, so that every round starts without a segment.
    race.key = Key(100 + round);
    pthread_barrier_init(&race.barrier, nullptr, kThreads);
    pthread_t threads[kThreads];
    for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, GetAfterBarrier, &race), 0);
    // All threads must have ended before the barrier is destroyed and race goes out of scope.
    for (pthread_t t : threads) pthread_join(t, nullptr);
    pthread_barrier_destroy(&race.barrier);
    EXPECT_EQ(race.failures.load(), 0);
    EXPECT_EQ(race.creators.load(), 1);
    // The detaches in the threads leave the segment behind, so it is removed by key.
    kzfiles::RemoveShm(race.key);
  }
}
