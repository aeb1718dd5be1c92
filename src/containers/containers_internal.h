// SPDX-License-Identifier: MIT
// Internals of the containers area that the tests reach directly.
#pragma once

#include <cstdint>

#include "kzlib.h"

namespace kz::detail {

// Threads counted as waiting in kz_cqueue_pop_wait (for_room false) or in
// kz_cqueue_insert_wait (true) on a queue: from a try that found no element
// (no room) until the sleep after it ends. For tests that wake a waiter.
uint32_t CqueueWaiters(const kz_cqueue_t* queue, bool for_room);

// Called, when set, by a waiting call on the queue it waits on, after its
// last try found nothing and just before it sleeps: a test puts an insert
// or a removal here to make the moment a wake-up could be lost happen at
// will. Null outside tests.
using CqueueHook = void (*)(kz_cqueue_t* queue);
extern CqueueHook cqueue_before_sleep;

// The two clocks that get_next_timeout_timer compares due times with,
// read once for each timer examined: the platform's time(), whole seconds
// in 64 bits whatever the width of time_t, and kz_get_uptime_seconds().
// Tests put counting clocks of their own here.
struct TimerClocks {
  int64_t (*wall)();
  int (*uptime)();
};
int64_t PlatformWallSeconds();
extern TimerClocks timer_clocks;

}  // namespace kz::detail
