// SPDX-License-Identifier: MIT
// The waiting queue calls against the clocks: a step of the wall clock
// (as the interposer shows it to the waiting thread) changes nothing, and
// a failed reading of the monotonic clock leaves the queue as it was.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "containers/containers_internal.h"
#include "kzlib.h"
#include "support/fault/fault_inject.h"

namespace {

using kztest::fault::Call;
using kztest::fault::Fault;
using kztest::fault::WallClockShift;

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A wait measured against the wall clock would end at once when that clock
// seemed an hour ahead and last an hour more when it seemed an hour behind.
TEST(CqueueWaitClock, WallClockStepNeitherShortensNorStretchesAWait) {
  KZ_REQUIRE_FAULTS();
  constexpr int kTimeoutMs = 200;
  for (long step : {3600L, -3600L}) {
    SCOPED_TRACE(step);
    kz_cqueue_t* q = kz_cqueue_create_fixed_size(2, sizeof(int));
    ASSERT_NE(q, nullptr);
    const time_t before = time(nullptr);
    int64_t elapsed;
    int result;
    int error;
    {
      WallClockShift shift(step);
      // The thread does see the stepped clock, by each way of reading it.
      timespec ts;
      timeval tv;
      ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
      ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
      EXPECT_LT(std::labs(static_cast<long>(ts.tv_sec - before) - step), 10);
      EXPECT_LT(std::labs(static_cast<long>(tv.tv_sec - before) - step), 10);
      EXPECT_LT(std::labs(static_cast<long>(time(nullptr) - before) - step), 10);

      int value = 9;
      const int64_t start = MonotonicMs();
      errno = 0;
      result = kz_cqueue_pop_wait(q, &value, kTimeoutMs);
      error = errno;
      elapsed = MonotonicMs() - start;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(elapsed, kTimeoutMs);
    EXPECT_LT(elapsed, kTimeoutMs + 5000);
    kz_cqueue_destroy(q);
  }
}

// The clock is read only for a limited wait that has to wait; when it
// cannot be read the call fails with its error and changes nothing.
TEST(CqueueWaitClock, FailedClockReadingChangesNothing) {
  KZ_REQUIRE_FAULTS();
  kz_cqueue_t* q = kz_cqueue_create_fixed_size(1, sizeof(int));
  ASSERT_NE(q, nullptr);
  int value = 9;
  {
    Fault fault(Call::kClockGettime, 1, EPERM, kztest::fault::kEvery);
    errno = 0;
    EXPECT_EQ(kz_cqueue_pop_wait(q, &value, 50), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(value, 9);
    // No waiting needed, or none wanted: no clock.
    EXPECT_EQ(kz_cqueue_insert_wait(q, &value, 50), 0);
    errno = 0;
    EXPECT_EQ(kz_cqueue_insert_wait(q, &value, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    EXPECT_EQ(kz_cqueue_insert_wait(q, &value, 50), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fault.failed(), 2);
  }
  EXPECT_EQ(kz_cqueue_count(q), 1u);
  EXPECT_EQ(kz::detail::CqueueWaiters(q, false), 0u);
  EXPECT_EQ(kz::detail::CqueueWaiters(q, true), 0u);
  value = 0;
  EXPECT_EQ(kz_cqueue_pop_wait(q, &value, 50), 0);
  EXPECT_EQ(value, 9);
  kz_cqueue_destroy(q);
}

#ifdef SYS_futex_time64
// A 32-bit kernel older than 5.1 lacks the futex call with 64-bit times:
// the waits fall back to the old call, and, having learnt that, ask the new
// one no more. A timed wait then still times out on the monotonic clock,
// and a wait is still woken by an insert.
TEST(CqueueWaitFutex, KernelWithoutTheTime64CallServesWaitsThroughTheOldOne) {
  KZ_REQUIRE_FAULTS();
  kz_cqueue_t* q = kz_cqueue_create_fixed_size(1, sizeof(int));
  ASSERT_NE(q, nullptr);
  Fault fault(Call::kFutexTime64, 1, ENOSYS, kztest::fault::kEvery);
  int value = 9;
  const int64_t start = MonotonicMs();
  errno = 0;
  EXPECT_EQ(kz_cqueue_pop_wait(q, &value, 50), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(MonotonicMs() - start, 50);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(fault.calls(), 1);

  pthread_t producer;
  ASSERT_EQ(pthread_create(
                &producer, nullptr,
                [](void* queue) -> void* {
                  usleep(20000);
                  const int seven = 7;
                  kz_cqueue_element_insert_clone(static_cast<kz_cqueue_t*>(queue), &seven);
                  return nullptr;
                },
                q),
            0);
  EXPECT_EQ(kz_cqueue_pop_wait(q, &value, 5000), 0);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(pthread_join(producer, nullptr), 0);
  EXPECT_EQ(fault.calls(), 1);
  kz_cqueue_destroy(q);
}
#endif

}  // namespace
