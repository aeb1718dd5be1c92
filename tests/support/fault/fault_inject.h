// SPDX-License-Identifier: MIT
// Fault injection for the tests: a test makes the Nth call of a chosen C
// library function fail with a chosen error or wait before it goes on,
// counts the allocations of a stretch of code, or moves the wall clock or
// the monotonic clock that a thread reads.
//
// The interposer is linked into the test executable (fault_inject.cc): its
// definitions of the functions below come before the C library's, so the
// library under test (linked statically into the same executable), the test
// itself and any shared object resolving these names reach them. Each
// definition passes the call on to the next definition (the C library's, or
// a sanitizer's interceptor) unless a rule says it fails.
//
// Rules and counts belong to the thread that sets them: calls made on other
// threads (a signal storm's, the test framework's) are neither counted nor
// failed. A rule counts from the moment it is made.
#pragma once

// The skip macros at the end need <gtest/gtest.h> where they are used; this
// header includes nothing, so that the interposer itself sees no
// declaration of the functions it defines.

namespace kztest::fault {

// The functions the interposer can fail. Where the C library gives a
// function a second name (the 64-bit time variant of a 32-bit target, or
// the checking variant of a fortified build), both names count as one.
enum class Call {
  kMalloc,          // malloc (fails with a null result and errno)
  kClockGettime,    // clock_gettime, __clock_gettime64
  kSigaction,       // sigaction
  kPthreadSigmask,  // pthread_sigmask (returns the error number)
  kSemop,           // semop
  kPoll,            // poll, __poll_chk
  kSetsockopt,      // setsockopt, __setsockopt64
  kRecvfrom,        // recvfrom, __recvfrom_chk
  kClone,           // __clone (fails with -1 and errno; no child is made)
  kSystem,          // system (fails with -1 and errno)
  kWrite,           // write
  kSocket,          // socket
  kSendmsg,         // sendmsg, __sendmsg64
  kRecvmsg,         // recvmsg, __recvmsg64
  kRead,            // read, __read_chk
  kCount
};

const char* Name(Call call);

// Fail every call from the nth on.
inline constexpr int kEvery = -1;

// While it lives, the nth call of `call` on this thread (1 for the next
// one) and the times - 1 calls after it (kEvery: all after it) fail with
// error. Up to four rules may live at once on a thread.
class Fault {
 public:
  Fault(Call call, int nth, int error, int times = 1);
  ~Fault();
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;

  // Calls of the function on this thread since the rule was made, and how
  // many of them were failed.
  int calls() const;
  int failed() const;

 private:
  int slot_;
};

// While it lives, hook(arg) runs on this thread just before the nth call of
// `call` (1 for the next one) goes on to the C library: a way to act at a
// given point inside the code under test. Nothing fails. It takes one of
// the four places of the rules.
class BeforeCall {
 public:
  BeforeCall(Call call, int nth, void (*hook)(void*), void* arg);
  ~BeforeCall();
  BeforeCall(const BeforeCall&) = delete;
  BeforeCall& operator=(const BeforeCall&) = delete;

  bool ran() const;

 private:
  int slot_;
};

// While it lives, the nth call of `call` on this thread (1 for the next
// one) and the times - 1 calls after it (kEvery: all after it) each wait
// before they pass on, as a thread preempted there would: until Release()
// is called, or for limit_ms milliseconds at most. They never fail. A
// pause takes one of the thread's four rules; not for malloc.
//
// reached(), AwaitReached() and Release() may be called from any thread
// while the object lives, so that a test can let other threads act while
// this one is held, and then let it go on.
class Pause {
 public:
  Pause(Call call, int nth, int limit_ms, int times = 1);
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

  // Calls that have begun their wait.
  int reached() const;
  // Waits until reached() is at least count, for limit_ms at most; whether
  // it got there.
  bool AwaitReached(int count, int limit_ms) const;
  // Ends the wait of the call held now and of every later one.
  void Release();
  // Calls of the function on this thread since the rule was made.
  int calls() const;

  // Used by the interposer.
  void Hold();

 private:
  int slot_;
  int limit_ms_;
  int reached_;
  int released_;
};

// While it lives, counts this thread's successful mallocs and its frees of
// non-null blocks.
class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  long mallocs() const;
  long frees() const;
};

// While it lives, this thread reads the wall clock moved by seconds, as if
// it had been stepped by that much just before: clock_gettime of
// CLOCK_REALTIME (and its coarse, alarm and TAI relatives), gettimeofday and
// time. The kernel's own idea of the wall clock is unchanged, so that code
// which turns such a reading into a deadline for the kernel waits for
// seconds more (or less) than it meant: what a step of the wall clock
// during its wait would have done.
class WallClockShift {
 public:
  explicit WallClockShift(long seconds);
  ~WallClockShift();
  WallClockShift(const WallClockShift&) = delete;
  WallClockShift& operator=(const WallClockShift&) = delete;

  // Readings of the wall clock on this thread that were moved.
  int readings() const;
};

// While it lives, this thread reads the monotonic clock (clock_gettime of
// CLOCK_MONOTONIC and CLOCK_MONOTONIC_COARSE) moved on by seconds, as if
// that much more time had passed: how a long run looks to the code under
// test without its taking that long. The kernel's own clock, which its
// relative waits follow, is unchanged.
class MonotonicShift {
 public:
  explicit MonotonicShift(long seconds);
  ~MonotonicShift();
  MonotonicShift(const MonotonicShift&) = delete;
  MonotonicShift& operator=(const MonotonicShift&) = delete;
};

// Null when the interposer works in this build, else why it does not (the
// reason for a skip).
const char* Unavailable();
// Null when malloc can be failed in this build, else why not: under the
// sanitizers their allocator owns malloc.
const char* MallocUnavailable();

}  // namespace kztest::fault

// In a TEST body: skips, with the reason, where the interposer cannot work.
#define KZ_REQUIRE_FAULTS()                                                    \
  do {                                                                         \
    if (const char* why = ::kztest::fault::Unavailable()) GTEST_SKIP() << why; \
  } while (0)
#define KZ_REQUIRE_MALLOC_FAULTS()                                                   \
  do {                                                                               \
    if (const char* why = ::kztest::fault::MallocUnavailable()) GTEST_SKIP() << why; \
  } while (0)
