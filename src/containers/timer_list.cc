// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "containers/containers_internal.h"
#include "kzlib.h"

namespace kz::detail {

int64_t PlatformWallSeconds() { return time(nullptr); }

constinit TimerClocks timer_clocks = {&PlatformWallSeconds, &kz_get_uptime_seconds};

}  // namespace kz::detail

namespace {

// The process-wide list. The head's links stay null until the first
// timer_init; from then on they always name a valid circle, and that, not
// an initialised flag, is what every function goes by.
constinit kz_timer_link_t head = {nullptr, nullptr};
constinit uint32_t next_id = 0;  // never reset; wraps

bool SetUp() { return head.next != nullptr; }

bool IsEmpty() { return head.next == nullptr || head.next == &head; }

// The link is a member of a timer: the address is that timer's, aligned as
// a timer is (-Wcast-align sees only the char arithmetic).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
kz_timer_t* TimerOf(kz_timer_link_t* link) {
  return reinterpret_cast<kz_timer_t*>(reinterpret_cast<char*>(link) - offsetof(kz_timer_t, link));
}
#pragma GCC diagnostic pop

// Joins the neighbours; the timer's own links keep naming them.
void TakeOut(kz_timer_t* timer) {
  timer->link.next->prev = timer->link.prev;
  timer->link.prev->next = timer->link.next;
}

// The first link to look at: the front for NULL, else timer's successor.
// NULL when there is nothing to look at.
kz_timer_link_t* StartAfter(kz_timer_t* timer) {
  if (IsEmpty()) return nullptr;
  kz_timer_link_t* link = timer == nullptr ? head.next : timer->link.next;
  return link == &head ? nullptr : link;
}

kz_timer_t* FindById(int id) {
  if (IsEmpty()) return nullptr;
  for (kz_timer_link_t* link = head.next; link != &head; link = link->next) {
    kz_timer_t* timer = TimerOf(link);
    if (timer->id == id) return timer;
  }
  return nullptr;
}

bool IsDue(const kz_timer_t* timer) {
  switch (timer->clock_kind) {
    case KZ_TIMER_CLOCK_WALL:
      // The full reading: cut to 32 bits, a clock past 2106 would start
      // again below every timeout.
      return int64_t{timer->timeout} <= kz::detail::timer_clocks.wall();
    case KZ_TIMER_CLOCK_UPTIME:
      // An unreadable uptime (-1) is the largest value: the timer is due.
      return timer->timeout <= static_cast<uint32_t>(kz::detail::timer_clocks.uptime());
    default:
      return true;
  }
}

}  // namespace

void timer_init(void) noexcept {
  // Once set up, the head is kept, also after timer_list_destroy:
  // relinking it would drop the timers registered since.
  if (SetUp()) return;
  head.next = &head;
  head.prev = &head;
}

kz_timer_t* create_timer(void) noexcept {
  auto* timer = static_cast<kz_timer_t*>(kz_malloc(sizeof(kz_timer_t)));
  if (timer != nullptr) timer->clock_kind = KZ_TIMER_CLOCK_WALL;
  return timer;
}

int set_timer(kz_timer_t* timer) noexcept {
  if (timer == nullptr || !SetUp()) return -1;
  timer->id = static_cast<int32_t>(next_id++);
  timer->link.next = head.next;
  timer->link.prev = &head;
  head.next->prev = &timer->link;
  head.next = &timer->link;
  return timer->id;
}

void free_timer(kz_timer_t* timer) noexcept { kz_free(timer); }

void kill_timer(int id) noexcept {
  if (IsEmpty()) return;
  for (kz_timer_link_t* link = head.next; link != &head;) {
    kz_timer_t* timer = TimerOf(link);
    link = link->next;  // before the timer may be freed
    if (timer->id == id) {
      TakeOut(timer);
      kz_free(timer);
    }
  }
}

kz_timer_t* get_timer(int id) noexcept {
  kz_timer_t* timer = FindById(id);
  if (timer != nullptr) TakeOut(timer);
  return timer;
}

kz_timer_t* peek_next_timer(kz_timer_t* timer) noexcept {
  kz_timer_link_t* link = StartAfter(timer);
  return link == nullptr ? nullptr : TimerOf(link);
}

kz_timer_t* get_next_timer(kz_timer_t* timer) noexcept {
  kz_timer_t* next = peek_next_timer(timer);
  if (next != nullptr) TakeOut(next);
  return next;
}

kz_timer_t* get_next_timeout_timer(kz_timer_t* timer) noexcept {
  for (kz_timer_link_t* link = StartAfter(timer); link != nullptr && link != &head;
       link = link->next) {
    kz_timer_t* candidate = TimerOf(link);
    if (IsDue(candidate)) {
      TakeOut(candidate);
      return candidate;
    }
  }
  return nullptr;
}

int is_timer_in_list(int id) noexcept { return FindById(id) != nullptr ? 1 : 0; }

kz_timer_link_t* get_timer_list(void) noexcept { return &head; }

int is_timer_list_empty(void) noexcept { return IsEmpty() ? 1 : 0; }

void timer_list_destroy(void) noexcept {
  if (IsEmpty()) return;
  for (kz_timer_link_t* link = head.next; link != &head;) {
    kz_timer_t* timer = TimerOf(link);
    link = link->next;
    TakeOut(timer);
    kz_free(timer);
  }
}
