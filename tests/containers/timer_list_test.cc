// SPDX-License-Identifier: MIT
// The list is process-wide state. Every test runs in a process of its own
// (one CTest test each), so each starts with the list as the library was
// loaded: head links null and identifiers counting from 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "containers/containers_internal.h"
#include "kzlib.h"

namespace {

// Clocks that the tests set, counting how often each is read.
struct FakeClocks {
  int64_t wall = 0;
  int uptime = 0;
  int wall_step = 0;  // added to wall after each reading
  int wall_reads = 0;
  int uptime_reads = 0;
};
FakeClocks fake;

int64_t FakeWall() {
  ++fake.wall_reads;
  const int64_t now = fake.wall;
  fake.wall += fake.wall_step;
  return now;
}

int FakeUptime() {
  ++fake.uptime_reads;
  return fake.uptime;
}

// Identifiers of the timers from the front to the back.
std::vector<int> WalkIds() {
  std::vector<int> ids;
  for (kz_timer_t* t = peek_next_timer(nullptr); t != nullptr; t = peek_next_timer(t)) {
    ids.push_back(t->id);
    if (ids.size() > 100) break;  // a broken circle
  }
  return ids;
}

// The list set up, with fake clocks; whatever is left is destroyed at the end.
class TimerList : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kz::detail::timer_clocks;
    kz::detail::timer_clocks = {&FakeWall, &FakeUptime};
    fake = FakeClocks{};
    timer_init();
  }
  void TearDown() override {
    timer_list_destroy();
    kz::detail::timer_clocks = saved_;
  }
  // Registers a new timer and returns it.
  static kz_timer_t* Add(uint32_t timeout = 0, int32_t clock_kind = KZ_TIMER_CLOCK_WALL) {
    kz_timer_t* t = create_timer();
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return nullptr;
    t->timeout = timeout;
    t->clock_kind = clock_kind;
    EXPECT_GE(set_timer(t), 0);
    return t;
  }

  kz::detail::TimerClocks saved_{};
};

// ---------------------------------------------------------------- before timer_init

TEST(TimerListBeforeInit, EveryFunctionActsAsOnAnEmptyList) {
  kz_timer_link_t* head = get_timer_list();
  ASSERT_NE(head, nullptr);
  ASSERT_EQ(head->next, nullptr) << "needs a process of its own, where timer_init never ran";
  ASSERT_EQ(head->prev, nullptr);

  kz_timer_t* t = create_timer();
  ASSERT_NE(t, nullptr);
  t->id = 77;
  t->link = {&t->link, &t->link};
  t->clock_kind = 2;  // would be due at once

  EXPECT_EQ(is_timer_list_empty(), 1);
  EXPECT_EQ(set_timer(nullptr), -1);
  EXPECT_EQ(set_timer(t), -1);
  EXPECT_EQ(t->id, 77);
  EXPECT_EQ(t->link.next, &t->link);
  EXPECT_EQ(peek_next_timer(nullptr), nullptr);
  EXPECT_EQ(peek_next_timer(t), nullptr);
  EXPECT_EQ(get_next_timer(nullptr), nullptr);
  EXPECT_EQ(get_next_timer(t), nullptr);
  EXPECT_EQ(get_next_timeout_timer(nullptr), nullptr);
  EXPECT_EQ(get_next_timeout_timer(t), nullptr);
  EXPECT_EQ(get_timer(77), nullptr);
  EXPECT_EQ(is_timer_in_list(77), 0);
  kill_timer(77);
  timer_list_destroy();
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(head->prev, nullptr);

  // The refused calls used no identifier.
  timer_init();
  EXPECT_EQ(set_timer(t), 0);
  timer_list_destroy();
}

TEST(TimerListBeforeInit, IdentifiersCountFromZeroSinceLoading) {
  ASSERT_EQ(get_timer_list()->next, nullptr) << "needs a process of its own";
  timer_init();
  for (int want = 0; want < 3; ++want) {
    kz_timer_t* t = create_timer();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(set_timer(t), want);
    EXPECT_EQ(t->id, want);
  }
  timer_list_destroy();
}

// ---------------------------------------------------------------- set-up and records

TEST_F(TimerList, InitSetsUpAnEmptyCircle) {
  kz_timer_link_t* head = get_timer_list();
  EXPECT_EQ(head->next, head);
  EXPECT_EQ(head->prev, head);
  EXPECT_EQ(is_timer_list_empty(), 1);
  EXPECT_EQ(peek_next_timer(nullptr), nullptr);
  EXPECT_EQ(get_timer_list(), head);
}

TEST_F(TimerList, SecondInitKeepsTheRegisteredTimers) {
  kz_timer_t* a = Add();
  kz_timer_t* b = Add();
  timer_init();
  EXPECT_EQ(WalkIds(), (std::vector<int>{b->id, a->id}));
  EXPECT_EQ(is_timer_list_empty(), 0);
}

TEST_F(TimerList, CreateTimerGivesAWallClockRecord) {
  kz_timer_t* t = create_timer();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->clock_kind, KZ_TIMER_CLOCK_WALL);
  free_timer(t);
  free_timer(nullptr);
}

// ---------------------------------------------------------------- registering

TEST_F(TimerList, SetTimerLinksTheNewestAtTheFront) {
  kz_timer_link_t* head = get_timer_list();
  kz_timer_t* a = Add();
  kz_timer_t* b = Add();
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(head->next, &b->link);
  EXPECT_EQ(head->prev, &a->link);
  EXPECT_EQ(b->link.prev, head);
  EXPECT_EQ(b->link.next, &a->link);
  EXPECT_EQ(a->link.prev, &b->link);
  EXPECT_EQ(a->link.next, head);
}

TEST_F(TimerList, SetTimerOfNullIsRefusedAndUsesNoIdentifier) {
  kz_timer_t* a = Add();
  EXPECT_EQ(set_timer(nullptr), -1);
  kz_timer_t* b = Add();
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(WalkIds(), (std::vector<int>{b->id, a->id}));
}

TEST_F(TimerList, IdentifiersAreNeverReused) {
  const int first = Add()->id;
  kill_timer(first);
  EXPECT_EQ(Add()->id, first + 1);
  timer_list_destroy();
  EXPECT_EQ(Add()->id, first + 2);
  timer_list_destroy();
  timer_init();
  EXPECT_EQ(Add()->id, first + 3);
}

TEST_F(TimerList, TimerTakenOutCanBeRegisteredAgainUnderAFreshIdentifier) {
  kz_timer_t* a = Add();
  const int old_id = a->id;
  ASSERT_EQ(get_timer(old_id), a);
  EXPECT_EQ(set_timer(a), old_id + 1);
  EXPECT_EQ(is_timer_in_list(old_id), 0);
  EXPECT_EQ(is_timer_in_list(old_id + 1), 1);
}

// ---------------------------------------------------------------- walking

TEST_F(TimerList, WalkGoesFromTheNewestToTheOldest) {
  kz_timer_t* t0 = Add();
  kz_timer_t* t1 = Add();
  kz_timer_t* t2 = Add();
  EXPECT_EQ(peek_next_timer(nullptr), t2);
  EXPECT_EQ(peek_next_timer(t2), t1);
  EXPECT_EQ(peek_next_timer(t1), t0);
  EXPECT_EQ(peek_next_timer(t0), nullptr);
  // Peeking took nothing out; the caller's own walk from the head agrees.
  std::vector<kz_timer_t*> walked;
  kz_timer_link_t* head = get_timer_list();
  for (kz_timer_link_t* l = head->next; l != head && walked.size() < 10; l = l->next) {
    walked.push_back(reinterpret_cast<kz_timer_t*>(reinterpret_cast<char*>(l) -
                                                   offsetof(kz_timer_t, link)));
  }
  EXPECT_EQ(walked, (std::vector<kz_timer_t*>{t2, t1, t0}));
}

TEST_F(TimerList, GetNextTimerTakesOutAndItsTimerStillNamesItsSuccessor) {
  kz_timer_t* t0 = Add();
  kz_timer_t* t1 = Add();
  kz_timer_t* t2 = Add();
  kz_timer_t* first = get_next_timer(nullptr);
  ASSERT_EQ(first, t2);
  EXPECT_EQ(WalkIds(), (std::vector<int>{t1->id, t0->id}));
  EXPECT_EQ(first->link.next, &t1->link);  // unchanged by the take-out
  EXPECT_EQ(peek_next_timer(first), t1);
  kz_timer_t* second = get_next_timer(first);
  ASSERT_EQ(second, t1);
  EXPECT_EQ(WalkIds(), (std::vector<int>{t0->id}));
  EXPECT_EQ(get_next_timer(t0), nullptr);  // the last one has no successor
  EXPECT_EQ(WalkIds(), (std::vector<int>{t0->id}));
  free_timer(first);
  free_timer(second);
}

TEST_F(TimerList, EmptyListYieldsNothingEvenForAStaleTimer) {
  kz_timer_t* a = Add();
  ASSERT_EQ(get_timer(a->id), a);
  ASSERT_EQ(is_timer_list_empty(), 1);
  // a still names the head as both neighbours; nothing is found after it.
  EXPECT_EQ(peek_next_timer(a), nullptr);
  EXPECT_EQ(get_next_timer(a), nullptr);
  EXPECT_EQ(get_next_timer(nullptr), nullptr);
  EXPECT_EQ(get_next_timeout_timer(a), nullptr);
  free_timer(a);
}

// ---------------------------------------------------------------- by identifier

TEST_F(TimerList, GetTimerTakesOutTheOneWithTheIdentifier) {
  kz_timer_t* t0 = Add();
  kz_timer_t* t1 = Add();
  kz_timer_t* t2 = Add();
  EXPECT_EQ(is_timer_in_list(t1->id), 1);
  ASSERT_EQ(get_timer(t1->id), t1);
  EXPECT_EQ(WalkIds(), (std::vector<int>{t2->id, t0->id}));
  EXPECT_EQ(get_timer(t1->id), nullptr);
  EXPECT_EQ(is_timer_in_list(t1->id), 0);
  EXPECT_EQ(is_timer_in_list(t0->id), 1);
  EXPECT_EQ(is_timer_in_list(t2->id), 1);
  EXPECT_EQ(get_timer(t2->id + 1000), nullptr);
  free_timer(t1);
}

TEST_F(TimerList, SharedIdentifierKillsAllAndGetsTheNearestTheFront) {
  kz_timer_t* t0 = Add();
  kz_timer_t* t1 = Add();
  kz_timer_t* t2 = Add();
  kz_timer_t* t3 = Add();
  t1->id = 500;  // the application wrote the identifiers itself
  t3->id = 500;
  ASSERT_EQ(get_timer(500), t3);
  EXPECT_EQ(WalkIds(), (std::vector<int>{t2->id, 500, t0->id}));
  ASSERT_EQ(set_timer(t3), t2->id + 2);  // t3's first identifier stays used
  t3->id = 500;
  kill_timer(500);  // frees t1 and t3: the sanitizer build sees a leak or a double free
  EXPECT_EQ(WalkIds(), (std::vector<int>{t2->id, t0->id}));
  EXPECT_EQ(is_timer_in_list(500), 0);
}

TEST_F(TimerList, KillTimerOfAnUnknownIdentifierChangesNothing) {
  kz_timer_t* t0 = Add();
  kz_timer_t* t1 = Add();
  kill_timer(t1->id + 1);
  kill_timer(-1);
  EXPECT_EQ(WalkIds(), (std::vector<int>{t1->id, t0->id}));
  const int id = t0->id;
  timer_list_destroy();
  kill_timer(id);  // empty list
  EXPECT_EQ(is_timer_list_empty(), 1);
}

TEST_F(TimerList, KillTimerOfTheOnlyTimerEmptiesTheList) {
  kz_timer_t* t = Add();
  kill_timer(t->id);
  EXPECT_EQ(is_timer_list_empty(), 1);
  kz_timer_link_t* head = get_timer_list();
  EXPECT_EQ(head->next, head);
  EXPECT_EQ(head->prev, head);
}

// ---------------------------------------------------------------- due timers

TEST_F(TimerList, DueOnTheClockTheTimerNames) {
  struct Case {
    const char* what;
    int32_t clock_kind;
    uint32_t timeout;
    int64_t wall;
    int uptime;
    bool due;
    int wall_reads;
    int uptime_reads;
  };
  const Case cases[] = {
      {"wall, timeout equals now", KZ_TIMER_CLOCK_WALL, 1000, 1000, 5, true, 1, 0},
      {"wall, one second later", KZ_TIMER_CLOCK_WALL, 1001, 1000, 5000, false, 1, 0},
      {"wall, in the past", KZ_TIMER_CLOCK_WALL, 0, 1000, 0, true, 1, 0},
      {"uptime, timeout equals now", KZ_TIMER_CLOCK_UPTIME, 50, 0, 50, true, 0, 1},
      {"uptime, one second later", KZ_TIMER_CLOCK_UPTIME, 51, 5000, 50, false, 0, 1},
      {"uptime unreadable (-1) is the largest value", KZ_TIMER_CLOCK_UPTIME, UINT32_MAX, 0, -1,
       true, 0, 1},
      {"wall reading above 2^31 (2046)", KZ_TIMER_CLOCK_WALL, 0x80000000u, 0x90000000, 0, true,
       1, 0},
      {"largest timeout at the last second of 2106", KZ_TIMER_CLOCK_WALL, UINT32_MAX,
       int64_t{UINT32_MAX}, 0, true, 1, 0},
      // The clock in full: cut to 32 bits it would read 5, before the timeout.
      {"wall reading past 2106", KZ_TIMER_CLOCK_WALL, 10, (int64_t{1} << 32) + 5, 0, true, 1, 0},
      {"wall reading before 1970", KZ_TIMER_CLOCK_WALL, 0, -1, 0, false, 1, 0},
      {"unsigned: timeout above 2^31", KZ_TIMER_CLOCK_WALL, 0xA0000000u, 1000, 0, false, 1, 0},
      {"unsigned: uptime reading above 2^31", KZ_TIMER_CLOCK_UPTIME, 0x7FFFFFFFu, 0,
       static_cast<int>(0x80000000u), true, 0, 1},
      {"other clock: due at once", 2, UINT32_MAX, 0, 0, true, 0, 0},
      {"negative clock: due at once", -1, UINT32_MAX, 0, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kz_timer_t* t = Add(c.timeout, c.clock_kind);
    fake = FakeClocks{};
    fake.wall = c.wall;
    fake.uptime = c.uptime;
    kz_timer_t* got = get_next_timeout_timer(nullptr);
    EXPECT_EQ(got, c.due ? t : nullptr);
    EXPECT_EQ(is_timer_in_list(t->id), c.due ? 0 : 1);
    EXPECT_EQ(fake.wall_reads, c.wall_reads);
    EXPECT_EQ(fake.uptime_reads, c.uptime_reads);
    if (got != nullptr) {
      free_timer(got);
    } else {
      kill_timer(t->id);
    }
  }
}

TEST_F(TimerList, SearchGoesOnFromTheFormerSuccessorOfATakenOutTimer) {
  fake.wall = 1000;
  kz_timer_t* t0 = Add(900);   // due
  kz_timer_t* t1 = Add(1000);  // due
  kz_timer_t* t2 = Add(1001);  // not due; walk order t2, t1, t0
  kz_timer_t* first = get_next_timeout_timer(nullptr);
  ASSERT_EQ(first, t1);
  EXPECT_EQ(fake.wall_reads, 2);
  kz_timer_t* second = get_next_timeout_timer(first);  // first still names t0
  ASSERT_EQ(second, t0);
  EXPECT_EQ(fake.wall_reads, 3);
  fake.wall_reads = 0;
  EXPECT_EQ(get_next_timeout_timer(second), nullptr);  // t0 was the last
  EXPECT_EQ(fake.wall_reads, 0);
  EXPECT_EQ(WalkIds(), (std::vector<int>{t2->id}));
  free_timer(first);
  free_timer(second);
}

TEST_F(TimerList, TheClockIsReadAfreshForEachTimerExamined) {
  kz_timer_t* t0 = Add(1002);
  Add(1002);
  Add(1002);
  fake.wall = 1000;
  fake.wall_step = 1;  // the clock moves on while the walk goes
  // t2 is examined at 1000, t1 at 1001, t0 at 1002: t0 is due.
  ASSERT_EQ(get_next_timeout_timer(nullptr), t0);
  EXPECT_EQ(fake.wall_reads, 3);
  free_timer(t0);
}

TEST_F(TimerList, NothingDueLeavesTheListAsItWas) {
  fake.wall = 10;
  fake.uptime = 10;
  kz_timer_t* t0 = Add(11, KZ_TIMER_CLOCK_WALL);
  kz_timer_t* t1 = Add(11, KZ_TIMER_CLOCK_UPTIME);
  EXPECT_EQ(get_next_timeout_timer(nullptr), nullptr);
  EXPECT_EQ(fake.wall_reads, 1);
  EXPECT_EQ(fake.uptime_reads, 1);
  EXPECT_EQ(get_next_timeout_timer(t1), nullptr);  // the walk does not wrap to the front
  EXPECT_EQ(WalkIds(), (std::vector<int>{t1->id, t0->id}));
}

TEST_F(TimerList, RealClocksDecideWithAWideMargin) {
  kz::detail::timer_clocks = saved_;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const int up = kz_get_uptime_seconds();
  ASSERT_GE(up, 0) << "/proc/uptime cannot be read here";
  kz_timer_t* wall_later = Add(now + 3600, KZ_TIMER_CLOCK_WALL);
  kz_timer_t* up_later = Add(static_cast<uint32_t>(up) + 3600, KZ_TIMER_CLOCK_UPTIME);
  EXPECT_EQ(get_next_timeout_timer(nullptr), nullptr);
  // The clocks only move on: a timeout of the reading just taken is due.
  kz_timer_t* up_now = Add(static_cast<uint32_t>(up), KZ_TIMER_CLOCK_UPTIME);
  EXPECT_EQ(get_next_timeout_timer(nullptr), up_now);
  kz_timer_t* wall_now = Add(now, KZ_TIMER_CLOCK_WALL);
  EXPECT_EQ(get_next_timeout_timer(nullptr), wall_now);
  EXPECT_EQ(WalkIds(), (std::vector<int>{up_later->id, wall_later->id}));
  free_timer(up_now);
  free_timer(wall_now);
}

// ---------------------------------------------------------------- destroying

TEST_F(TimerList, DestroyFreesAllAndTheListStaysUsable) {
  Add();
  Add();
  const int last = Add()->id;
  timer_list_destroy();  // the sanitizer build reports any timer not freed
  EXPECT_EQ(is_timer_list_empty(), 1);
  kz_timer_link_t* head = get_timer_list();
  EXPECT_EQ(head->next, head);
  EXPECT_EQ(head->prev, head);
  // Registering works at once, without another timer_init.
  kz_timer_t* t = Add();
  EXPECT_EQ(t->id, last + 1);
  EXPECT_EQ(peek_next_timer(nullptr), t);
  timer_list_destroy();
  timer_list_destroy();  // an empty list: nothing to do
  EXPECT_EQ(is_timer_list_empty(), 1);
}

TEST_F(TimerList, InitAfterDestroyKeepsTimersRegisteredSince) {
  Add();
  timer_list_destroy();
  kz_timer_t* a = Add();
  kz_timer_t* b = Add();
  timer_init();
  EXPECT_EQ(WalkIds(), (std::vector<int>{b->id, a->id}));
  EXPECT_EQ(is_timer_in_list(a->id), 1);
}

}  // namespace
