// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kzlib.h"

namespace {

TEST(Event, NullHandleIsRefusedByEveryCall) {
  EXPECT_EQ(kz_event_destory(nullptr), -1);
  EXPECT_EQ(kz_event_set(nullptr), -1);
  EXPECT_EQ(kz_event_reset(nullptr), -1);
  EXPECT_EQ(kz_event_wait(nullptr), -1);
}

TEST(Event, IdleEventSetsResetsAndEnds) {
  kz_event_t event = kz_event_create();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(kz_event_set(event), 0);  // nobody waits: lost
  EXPECT_EQ(kz_event_reset(event), 0);
  EXPECT_EQ(kz_event_destory(event), 0);
}

// A thread that waits once on the event and counts its wake-up.
class Waiter {
 public:
  Waiter(kz_event_t event, std::atomic<int>* woken)
      : thread_([this, event, woken] {
          ready_ = true;
          result_ = kz_event_wait(event);
          ++*woken;
        }) {}
  ~Waiter() { thread_.join(); }
  bool ready() const { return ready_; }
  int result() const { return result_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<int> result_{-2};
  std::thread thread_;
};

void AwaitReady(const Waiter& waiter) {
  while (!waiter.ready()) usleep(1000);
}

// An event keeps nothing, so a set that comes before the waiter waits is
// lost: set again until the count of woken threads reaches want, waiting
// up to patience_ms after each set. Returns the largest rise seen after a
// single set, or -1 when the count never got there.
int SetUntil(kz_event_t event, const std::atomic<int>& woken, int want, int patience_ms) {
  int largest_rise = 0;
  for (int sets = 0; sets < 200 && woken < want; ++sets) {
    const int before = woken;
    EXPECT_EQ(kz_event_set(event), 0);
    for (int i = 0; i < patience_ms && woken == before; ++i) usleep(1000);
    // A waiter that was woken may still be on its way to the count.
    usleep(20000);
    largest_rise = std::max(largest_rise, woken - before);
  }
  return woken >= want ? largest_rise : -1;
}

TEST(EventConcurrency, SetWakesTheWaitingThread) {
  kz_event_t event = kz_event_create();
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  {
    Waiter waiter(event, &woken);
    AwaitReady(waiter);
    EXPECT_GE(SetUntil(event, woken, 1, 100), 1);
    EXPECT_EQ(woken, 1);
  }
  EXPECT_EQ(kz_event_destory(event), 0);
}

TEST(EventConcurrency, SetBeforeTheWaitIsLost) {
  kz_event_t event = kz_event_create();
  ASSERT_NE(event, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kz_event_set(event), 0);
  std::atomic<int> woken{0};
  {
    Waiter waiter(event, &woken);
    AwaitReady(waiter);
    usleep(100000);
    EXPECT_EQ(woken, 0) << "the earlier sets must not be remembered";
    EXPECT_GE(SetUntil(event, woken, 1, 100), 1);
    EXPECT_EQ(waiter.result(), 0);
  }
  EXPECT_EQ(kz_event_destory(event), 0);
}

TEST(EventConcurrency, EachSetWakesAtMostOneOfTwoWaiters) {
  kz_event_t event = kz_event_create();
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  {
    Waiter first(event, &woken);
    Waiter second(event, &woken);
    AwaitReady(first);
    AwaitReady(second);
    usleep(50000);  // both are most likely waiting by now; if not, sets repeat
    EXPECT_EQ(SetUntil(event, woken, 1, 500), 1);
    usleep(100000);
    EXPECT_EQ(woken, 1) << "one set woke both waiters";
    EXPECT_EQ(SetUntil(event, woken, 2, 500), 1);
  }
  EXPECT_EQ(kz_event_destory(event), 0);
}

TEST(EventConcurrency, ResetEventWorksAsBefore) {
  kz_event_t event = kz_event_create();
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(kz_event_reset(event), 0);
    Waiter waiter(event, &woken);
    AwaitReady(waiter);
    EXPECT_GE(SetUntil(event, woken, round, 100), 1);
  }
  EXPECT_EQ(kz_event_destory(event), 0);
}

// Joins thread within five seconds; false when it is still running then.
bool JoinWithin5s(pthread_t thread, void** result) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  return pthread_timedjoin_np(thread, result, &deadline) == 0;
}

// A thread cancelled in its wait (a cancellation point, as
// pthread_cond_wait is) gives the event's mutex back: a later set and a
// later waiter work.
TEST(EventConcurrency, CancelledWaiterLeavesTheEventUsable) {
  kz_event_t event = kz_event_create();
  ASSERT_NE(event, nullptr);
  pthread_t waiter;
  ASSERT_EQ(pthread_create(
                &waiter, nullptr,
                [](void* e) -> void* {
                  kz_event_wait(static_cast<kz_event_t>(e));
                  return nullptr;
                },
                event),
            0);
  usleep(50000);  // most likely waiting by now; cancelled at its wait's start otherwise
  ASSERT_EQ(pthread_cancel(waiter), 0);
  void* result = nullptr;
  ASSERT_TRUE(JoinWithin5s(waiter, &result));
  EXPECT_EQ(result, PTHREAD_CANCELED);

  pthread_t setter;
  ASSERT_EQ(pthread_create(
                &setter, nullptr,
                [](void* e) -> void* {
                  kz_event_set(static_cast<kz_event_t>(e));
                  return nullptr;
                },
                event),
            0);
  ASSERT_TRUE(JoinWithin5s(setter, nullptr)) << "the cancelled waiter kept the event's mutex";
  std::atomic<int> woken{0};
  {
    Waiter next(event, &woken);
    AwaitReady(next);
    EXPECT_GE(SetUntil(event, woken, 1, 100), 1);
  }
  EXPECT_EQ(kz_event_destory(event), 0);
}

}  // namespace
