// SPDX-License-Identifier: MIT
// Seams of the shell runner for the white-box tests.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kz::detail {

// Opens a process descriptor for pid: the descriptor, or -1 with errno set.
using PidfdOpenFn = int (*)(pid_t pid);

// The platform's pidfd_open, made through syscall() so that no newer C
// library symbol is needed.
int SystemPidfdOpen(pid_t pid) noexcept;

// Replaces the opener used by runs with a time limit (nullptr puts the
// platform's back). An opener that fails with ENOSYS forces the fallback of
// pausing in intervals, as on a kernel without process descriptors.
void SetPidfdOpenForTest(PidfdOpenFn open) noexcept;

// Replaces the shell that runs the command lines of all four runners
// (nullptr puts "/bin/sh" back). It is started as "sh -c <command>".
void SetShellForTest(const char* path) noexcept;

// The monotonic clock in nanoseconds; false when it cannot be read.
using MonotonicClockFn = bool (*)(int64_t* ns);

// Replaces the clock on which the limit of a timed run is measured
// (nullptr puts the platform's back). It is read once when the run's
// command has started, to set the deadline, and then before each wait.
void SetClockForTest(MonotonicClockFn clock) noexcept;

// Number of runs under way (once-runs and timed runs) that keep SIGINT and
// SIGQUIT ignored.
int ShellRunsUnderWay() noexcept;

}  // namespace kz::detail
