// SPDX-License-Identifier: MIT
// Helpers shared by the shell runner's tests: whether the kernel has
// process descriptors, and the calling thread's SIGINT and SIGQUIT
// dispositions and signal mask, compared before and after a run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "process/process_internal.h"

namespace kztest {

// Whether this kernel gives process descriptors (Linux 5.3 and later).
inline bool KernelHasPidfd() {
  const int fd = kz::detail::SystemPidfdOpen(getpid());
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct SignalState {
  struct sigaction intr;
  struct sigaction quit;
  sigset_t mask;
};

inline SignalState CurrentSignalState() {
  SignalState state;
  sigaction(SIGINT, nullptr, &state.intr);
  sigaction(SIGQUIT, nullptr, &state.quit);
  pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
  return state;
}

// Handlers, flags and every signal of the mask are as they were.
inline void ExpectSameSignalState(const SignalState& before, const SignalState& after) {
  EXPECT_EQ(before.intr.sa_handler, after.intr.sa_handler);
  EXPECT_EQ(before.intr.sa_flags, after.intr.sa_flags);
  EXPECT_EQ(before.quit.sa_handler, after.quit.sa_handler);
  EXPECT_EQ(before.quit.sa_flags, after.quit.sa_flags);
  for (int s = 1; s < NSIG; ++s) {
    EXPECT_EQ(sigismember(&before.mask, s), sigismember(&after.mask, s)) << "signal " << s;
  }
}

}  // namespace kztest
