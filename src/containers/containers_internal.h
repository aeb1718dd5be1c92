// SPDX-License-Identifier: MIT
// Internals of the containers area that the tests reach directly.
#pragma once

#include <cstdint>

namespace kz::detail {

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
