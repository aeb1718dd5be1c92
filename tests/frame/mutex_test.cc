// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <pthread.h>

#include "kzlib.h"

// These tests check the return codes of the kz_mutex calls on one thread, then mutual exclusion
// between threads. The concurrent tests pass a struct holding the mutex and the data it guards to
// each thread, and join the threads before they read the result.
TEST(KzMutex, LocksAndUnlocksRepeatedlyReturningZero) {
  kz_mutex_t m = kz_mutex_create();
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(kz_mutex_lock(m), 0);
    EXPECT_EQ(kz_mutex_unlock(m), 0);
  }
  EXPECT_EQ(kz_mutex_destory(m), 0);
}

TEST(KzMutex, NullHandleIsRefusedWithMinusOne) {
  EXPECT_EQ(kz_mutex_lock(nullptr), -1);
  EXPECT_EQ(kz_mutex_unlock(nullptr), -1);
  EXPECT_EQ(kz_mutex_destory(nullptr), -1);
}

namespace {

struct Counter {
  kz_mutex_t mutex;
  long value;
};

// The read and the write are separate steps, so without exclusion two threads could both read 5
// and both store 6. Any lost step leaves the total below 80000.
void* AddMany(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 20000; ++i) {
    kz_mutex_lock(c->mutex);
    c->value = c->value + 1;
    kz_mutex_unlock(c->mutex);
  }
  return nullptr;
}

// seen_when_locked starts at -1, which tells a thread that never stored anything from one that got
// in too early and saw 0.
struct Handoff {
  kz_mutex_t mutex;
  volatile int released;  // written by the holder just before it unlocks
  int seen_when_locked;
};

void* LockAfterHolder(void* arg) {
  auto* h = static_cast<Handoff*>(arg);
  kz_mutex_lock(h->mutex);
  h->seen_when_locked = h->released;
  kz_mutex_unlock(h->mutex);
  return nullptr;
}

}  // namespace

TEST(KzMutexConcurrency, ExcludesOtherThreads) {
  Counter c{kz_mutex_create(), 0};
  ASSERT_NE(c.mutex, nullptr);
  pthread_t threads[4];
  for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, AddMany, &c), 0);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(c.value, 4 * 20000);
  kz_mutex_destory(c.mutex);
}

TEST(KzMutexConcurrency, LockWaitsUntilTheHolderUnlocks) {
  Handoff h{kz_mutex_create(), 0, -1};
  ASSERT_NE(h.mutex, nullptr);
  kz_mutex_lock(h.mutex);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, LockAfterHolder, &h), 0);
  // The yields only make blocking likely. If the thread starts late it still finds 1, so slow
  // scheduling cannot fail the test.
  for (int i = 0; i < 1000; ++i) sched_yield();  // let the other thread block
  // Set while the mutex is still held, so whoever locks it next must see 1.
  h.released = 1;
  kz_mutex_unlock(h.mutex);
  pthread_join(t, nullptr);
  EXPECT_EQ(h.seen_when_locked, 1);
  kz_mutex_destory(h.mutex);
}
