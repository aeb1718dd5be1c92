// SPDX-License-Identifier: MIT
// Internals of the containers area that the tests reach directly.
#pragma once

#include <ctime>

namespace kz::detail {

// The two clocks that get_next_timeout_timer compares due times with,
// read once for each timer examined: the platform's time() and
// kz_get_uptime_seconds(). Tests put counting clocks of their own here.
struct TimerClocks {
  time_t (*wall)(time_t*);
  int (*uptime)();
};
extern TimerClocks timer_clocks;

}  // namespace kz::detail
