// SPDX-License-Identifier: MIT
// The interposer behind fault_inject.h.
//
// This file includes no header that declares the functions it defines: on
// a 32-bit target built with 64-bit time, the C library's headers rename
// clock_gettime to __clock_gettime64 (and setsockopt to __setsockopt64), so
// a definition written against them would define the wrong name. Each
// definition here carries its symbol name explicitly and takes the
// arguments as they are passed, opaque pointers included; what a name's
// arguments mean is the C library's business, not this file's, but for the
// seconds that lead a wall clock reading (a time_t or, for the 64-bit time
// names, 64 bits), which a WallClockShift moves.
#include "support/fault/fault_inject.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

// <unistd.h> would declare write, which this file defines.
extern "C" int usleep(unsigned int usec);

namespace kztest::fault {
namespace {

constexpr int kSlots = 4;

struct Rule {
  bool armed;
  Call call;
  int nth;
  int times;
  int error;
  int seen;
  int failed;           // or, for a rule with a hook, the hook's runs
  void (*hook)(void*);  // runs at the calls the rule takes, which it fails none of
  void* arg;
};

// Per thread, so that other threads' calls never count. Plain data with
// constant initialisation: no TLS constructor runs, whenever a thread
// first calls malloc.
thread_local Rule t_rules[kSlots];
thread_local bool t_counting;
thread_local long t_mallocs;
thread_local long t_frees;
thread_local long t_wall_shift;
thread_local int t_wall_readings;
thread_local long t_monotonic_shift;

// Rules and counters alive in the whole process: while none is, every
// call passes straight on without touching thread-local data.
int g_active;

bool Active() { return __atomic_load_n(&g_active, __ATOMIC_RELAXED) != 0; }

// Whether this call fails, and with which error; the hook of a rule that
// takes it (a BeforeCall's, a pause's) runs first.
bool ShouldFail(Call call, int* error) {
  if (!Active()) return false;
  bool fail = false;
  for (Rule& rule : t_rules) {
    if (!rule.armed || rule.call != call) continue;
    ++rule.seen;
    if (rule.seen < rule.nth || (rule.times != kEvery && rule.failed >= rule.times)) continue;
    if (rule.hook != nullptr) {
      ++rule.failed;
      rule.hook(rule.arg);
    } else if (!fail) {
      ++rule.failed;
      *error = rule.error;
      fail = true;
    }
  }
  return fail;
}

// The clocks that read the wall clock: CLOCK_REALTIME, _COARSE, _ALARM and
// CLOCK_TAI (the same numbers on every Linux target).
bool IsWallClock(int clock) { return clock == 0 || clock == 5 || clock == 8 || clock == 11; }

// CLOCK_MONOTONIC and CLOCK_MONOTONIC_COARSE.
bool IsMonotonicClock(int clock) { return clock == 1 || clock == 6; }

// Moves the seconds at the start of a timespec or timeval that a wall clock
// reading filled, whose first field is Seconds wide (the C library's time_t
// for the plain names, 64 bits for the 64-bit time variants of a 32-bit
// target).
template <typename Seconds>
void ShiftWall(void* record) {
  if (!Active() || t_wall_shift == 0 || record == nullptr) return;
  *static_cast<Seconds*>(record) += static_cast<Seconds>(t_wall_shift);
  ++t_wall_readings;
}

// Moves the seconds of a monotonic clock reading on by the thread's
// MonotonicShift.
template <typename Seconds>
void ShiftMonotonic(void* record) {
  if (!Active() || t_monotonic_shift == 0 || record == nullptr) return;
  *static_cast<Seconds*>(record) += static_cast<Seconds>(t_monotonic_shift);
}

// Moves a clock_gettime reading as the thread's shifts say.
template <typename Seconds>
void ShiftReading(int clock, void* ts) {
  if (IsWallClock(clock)) ShiftWall<Seconds>(ts);
  if (IsMonotonicClock(clock)) ShiftMonotonic<Seconds>(ts);
}

// The next definition of name after the executable's (the C library's, or
// a sanitizer's interceptor), looked up once.
void* Next(const char* name, void** cache) {
  void* fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

template <typename Fn>
Fn NextAs(const char* name, void** cache) {
  return reinterpret_cast<Fn>(Next(name, cache));
}

// dlsym may itself allocate and free before the C library's malloc and
// free are known: while they are looked up, blocks come from here and are
// never given back, and a free of any other block is skipped (a small
// leak, once, at start-up).
alignas(16) char g_arena[16 * 1024];
size_t g_arena_used;

void* ArenaAlloc(size_t size) {
  const size_t rounded = (size + 15) & ~size_t{15};
  const size_t offset = __atomic_fetch_add(&g_arena_used, rounded, __ATOMIC_RELAXED);
  if (offset + rounded > sizeof g_arena) return nullptr;
  return g_arena + offset;
}

bool InArena(const void* block) {
  const char* p = static_cast<const char*>(block);
  return p >= g_arena && p < g_arena + sizeof g_arena;
}

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
void* g_malloc;
void* g_free;
int g_resolving_heap;

// The next malloc and free, looked up together; false while the lookup
// is under way (on this thread or another).
bool NextHeap(MallocFn* next_malloc, FreeFn* next_free) {
  void* m = __atomic_load_n(&g_malloc, __ATOMIC_ACQUIRE);
  if (m == nullptr) {
    if (__atomic_exchange_n(&g_resolving_heap, 1, __ATOMIC_ACQ_REL) != 0) return false;
    void* f = dlsym(RTLD_NEXT, "free");
    m = dlsym(RTLD_NEXT, "malloc");
    __atomic_store_n(&g_free, f, __ATOMIC_RELEASE);
    __atomic_store_n(&g_malloc, m, __ATOMIC_RELEASE);
    __atomic_store_n(&g_resolving_heap, 0, __ATOMIC_RELEASE);
    if (m == nullptr || f == nullptr) return false;
  }
  *next_malloc = reinterpret_cast<MallocFn>(m);
  *next_free = reinterpret_cast<FreeFn>(__atomic_load_n(&g_free, __ATOMIC_ACQUIRE));
  return true;
}

}  // namespace
}  // namespace kztest::fault

using kztest::fault::Call;
using kztest::fault::NextAs;
using kztest::fault::ShouldFail;

// The definitions, by their C names.
extern "C" {
void* kzfault_malloc(size_t size) __asm__("malloc");
void kzfault_free(void* block) __asm__("free");
int kzfault_clock_gettime(int clock, void* ts) __asm__("clock_gettime");
int kzfault_sigaction(int signal, const void* action, void* old) __asm__("sigaction");
int kzfault_pthread_sigmask(int how, const void* set, void* old) __asm__("pthread_sigmask");
int kzfault_semop(int id, void* ops, size_t count) __asm__("semop");
int kzfault_poll(void* fds, unsigned long count, int timeout) __asm__("poll");
int kzfault_poll_chk(void* fds, unsigned long count, int timeout,
                     size_t fds_len) __asm__("__poll_chk");
int kzfault_setsockopt(int fd, int level, int name, const void* value,
                       unsigned length) __asm__("setsockopt");
ssize_t kzfault_recvfrom(int fd, void* buf, size_t size, int flags, void* from,
                         unsigned* from_len) __asm__("recvfrom");
ssize_t kzfault_recvfrom_chk(int fd, void* buf, size_t size, size_t buf_len, int flags, void* from,
                             unsigned* from_len) __asm__("__recvfrom_chk");
// clone, under the C library's own name, which the library calls; it takes
// its last three arguments only with some flags, passed on as they came.
int kzfault_clone(int (*fn)(void*), void* stack, int flags, void* arg, void* parent_tid, void* tls,
                  void* child_tid) __asm__("__clone");
int kzfault_system(const char* line) __asm__("system");
ssize_t kzfault_write(int fd, const void* buf, size_t size) __asm__("write");
int kzfault_socket(int domain, int type, int protocol) __asm__("socket");
ssize_t kzfault_sendmsg(int fd, const void* message, int flags) __asm__("sendmsg");
ssize_t kzfault_recvmsg(int fd, void* message, int flags) __asm__("recvmsg");
ssize_t kzfault_read(int fd, void* buf, size_t size) __asm__("read");
ssize_t kzfault_read_chk(int fd, void* buf, size_t size, size_t buf_len) __asm__("__read_chk");
int kzfault_gettimeofday(void* tv, void* tz) __asm__("gettimeofday");
long kzfault_time(long* t) __asm__("time");
#if __SIZEOF_POINTER__ == 4
// A 32-bit target compiled with 64-bit time calls these names instead.
int kzfault_clock_gettime64(int clock, void* ts) __asm__("__clock_gettime64");
int kzfault_gettimeofday64(void* tv, void* tz) __asm__("__gettimeofday64");
long long kzfault_time64(long long* t) __asm__("__time64");
int kzfault_setsockopt64(int fd, int level, int name, const void* value,
                         unsigned length) __asm__("__setsockopt64");
ssize_t kzfault_sendmsg64(int fd, const void* message, int flags) __asm__("__sendmsg64");
ssize_t kzfault_recvmsg64(int fd, void* message, int flags) __asm__("__recvmsg64");
#endif
}

namespace {

// One call of a function that reports failure as -1 with errno.
template <typename Fn, typename... Args>
auto PassOrFail(Call call, const char* name, void** cache, Args... args) {
  int error = 0;
  if (ShouldFail(call, &error)) {
    errno = error;
    return static_cast<decltype(NextAs<Fn>(name, cache)(args...))>(-1);
  }
  const Fn next = NextAs<Fn>(name, cache);
  if (next == nullptr) {
    errno = ENOSYS;
    return static_cast<decltype(next(args...))>(-1);
  }
  return next(args...);
}

// One call of a function that returns its error number.
template <typename Fn, typename... Args>
int PassOrReturnError(Call call, const char* name, void** cache, Args... args) {
  int error = 0;
  if (ShouldFail(call, &error)) return error;
  const Fn next = NextAs<Fn>(name, cache);
  if (next == nullptr) return ENOSYS;
  return next(args...);
}

void* g_clock_gettime;
void* g_sigaction;
void* g_pthread_sigmask;
void* g_semop;
void* g_poll;
void* g_poll_chk;
void* g_setsockopt;
void* g_recvfrom;
void* g_recvfrom_chk;
void* g_clone;
void* g_system;
void* g_write;
void* g_socket;
void* g_sendmsg;
void* g_recvmsg;
void* g_read;
void* g_read_chk;
void* g_gettimeofday;
void* g_time;
#if __SIZEOF_POINTER__ == 4
void* g_clock_gettime64;
void* g_setsockopt64;
void* g_sendmsg64;
void* g_recvmsg64;
void* g_gettimeofday64;
void* g_time64;
#endif

}  // namespace

void* kzfault_malloc(size_t size) {
  using namespace kztest::fault;
  MallocFn next_malloc;
  FreeFn next_free;
  if (!NextHeap(&next_malloc, &next_free)) return ArenaAlloc(size);
  if (!Active()) return next_malloc(size);
  int error = 0;
  if (ShouldFail(Call::kMalloc, &error)) {
    errno = error;
    return nullptr;
  }
  void* block = next_malloc(size);
  if (block != nullptr && t_counting) ++t_mallocs;
  return block;
}

void kzfault_free(void* block) {
  using namespace kztest::fault;
  if (block == nullptr || InArena(block)) return;
  MallocFn next_malloc;
  FreeFn next_free;
  if (!NextHeap(&next_malloc, &next_free)) return;
  if (Active() && t_counting) ++t_frees;
  next_free(block);
}

int kzfault_clock_gettime(int clock, void* ts) {
  const int result = PassOrFail<int (*)(int, void*)>(Call::kClockGettime, "clock_gettime",
                                                     &g_clock_gettime, clock, ts);
  if (result == 0) kztest::fault::ShiftReading<long>(clock, ts);
  return result;
}

int kzfault_gettimeofday(void* tv, void* tz) {
  using Fn = int (*)(void*, void*);
  const Fn next = NextAs<Fn>("gettimeofday", &g_gettimeofday);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next(tv, tz);
  if (result == 0) kztest::fault::ShiftWall<long>(tv);
  return result;
}

long kzfault_time(long* t) {
  using Fn = long (*)(long*);
  const Fn next = NextAs<Fn>("time", &g_time);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  long now = next(nullptr);
  if (now != -1) kztest::fault::ShiftWall<long>(&now);
  if (t != nullptr) *t = now;
  return now;
}

int kzfault_sigaction(int signal, const void* action, void* old) {
  return PassOrFail<int (*)(int, const void*, void*)>(Call::kSigaction, "sigaction", &g_sigaction,
                                                      signal, action, old);
}

int kzfault_pthread_sigmask(int how, const void* set, void* old) {
  return PassOrReturnError<int (*)(int, const void*, void*)>(
      Call::kPthreadSigmask, "pthread_sigmask", &g_pthread_sigmask, how, set, old);
}

int kzfault_semop(int id, void* ops, size_t count) {
  return PassOrFail<int (*)(int, void*, size_t)>(Call::kSemop, "semop", &g_semop, id, ops, count);
}

int kzfault_poll(void* fds, unsigned long count, int timeout) {
  return PassOrFail<int (*)(void*, unsigned long, int)>(Call::kPoll, "poll", &g_poll, fds, count,
                                                        timeout);
}

int kzfault_poll_chk(void* fds, unsigned long count, int timeout, size_t fds_len) {
  return PassOrFail<int (*)(void*, unsigned long, int, size_t)>(
      Call::kPoll, "__poll_chk", &g_poll_chk, fds, count, timeout, fds_len);
}

int kzfault_setsockopt(int fd, int level, int name, const void* value, unsigned length) {
  return PassOrFail<int (*)(int, int, int, const void*, unsigned)>(
      Call::kSetsockopt, "setsockopt", &g_setsockopt, fd, level, name, value, length);
}

ssize_t kzfault_recvfrom(int fd, void* buf, size_t size, int flags, void* from,
                         unsigned* from_len) {
  return PassOrFail<ssize_t (*)(int, void*, size_t, int, void*, unsigned*)>(
      Call::kRecvfrom, "recvfrom", &g_recvfrom, fd, buf, size, flags, from, from_len);
}

ssize_t kzfault_recvfrom_chk(int fd, void* buf, size_t size, size_t buf_len, int flags, void* from,
                             unsigned* from_len) {
  return PassOrFail<ssize_t (*)(int, void*, size_t, size_t, int, void*, unsigned*)>(
      Call::kRecvfrom, "__recvfrom_chk", &g_recvfrom_chk, fd, buf, size, buf_len, flags, from,
      from_len);
}

int kzfault_clone(int (*fn)(void*), void* stack, int flags, void* arg, void* parent_tid, void* tls,
                  void* child_tid) {
  return PassOrFail<int (*)(int (*)(void*), void*, int, void*, void*, void*, void*)>(
      Call::kClone, "__clone", &g_clone, fn, stack, flags, arg, parent_tid, tls, child_tid);
}

int kzfault_system(const char* line) {
  return PassOrFail<int (*)(const char*)>(Call::kSystem, "system", &g_system, line);
}

ssize_t kzfault_write(int fd, const void* buf, size_t size) {
  return PassOrFail<ssize_t (*)(int, const void*, size_t)>(Call::kWrite, "write", &g_write, fd, buf,
                                                           size);
}

int kzfault_socket(int domain, int type, int protocol) {
  return PassOrFail<int (*)(int, int, int)>(Call::kSocket, "socket", &g_socket, domain, type,
                                            protocol);
}

ssize_t kzfault_sendmsg(int fd, const void* message, int flags) {
  return PassOrFail<ssize_t (*)(int, const void*, int)>(Call::kSendmsg, "sendmsg", &g_sendmsg, fd,
                                                        message, flags);
}

ssize_t kzfault_recvmsg(int fd, void* message, int flags) {
  return PassOrFail<ssize_t (*)(int, void*, int)>(Call::kRecvmsg, "recvmsg", &g_recvmsg, fd,
                                                  message, flags);
}

ssize_t kzfault_read(int fd, void* buf, size_t size) {
  return PassOrFail<ssize_t (*)(int, void*, size_t)>(Call::kRead, "read", &g_read, fd, buf, size);
}

ssize_t kzfault_read_chk(int fd, void* buf, size_t size, size_t buf_len) {
  return PassOrFail<ssize_t (*)(int, void*, size_t, size_t)>(Call::kRead, "__read_chk",
                                                             &g_read_chk, fd, buf, size, buf_len);
}

#if __SIZEOF_POINTER__ == 4
ssize_t kzfault_sendmsg64(int fd, const void* message, int flags) {
  return PassOrFail<ssize_t (*)(int, const void*, int)>(Call::kSendmsg, "__sendmsg64", &g_sendmsg64,
                                                        fd, message, flags);
}

ssize_t kzfault_recvmsg64(int fd, void* message, int flags) {
  return PassOrFail<ssize_t (*)(int, void*, int)>(Call::kRecvmsg, "__recvmsg64", &g_recvmsg64, fd,
                                                  message, flags);
}

int kzfault_clock_gettime64(int clock, void* ts) {
  const int result = PassOrFail<int (*)(int, void*)>(Call::kClockGettime, "__clock_gettime64",
                                                     &g_clock_gettime64, clock, ts);
  if (result == 0) kztest::fault::ShiftReading<long long>(clock, ts);
  return result;
}

int kzfault_gettimeofday64(void* tv, void* tz) {
  using Fn = int (*)(void*, void*);
  const Fn next = NextAs<Fn>("__gettimeofday64", &g_gettimeofday64);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next(tv, tz);
  if (result == 0) kztest::fault::ShiftWall<long long>(tv);
  return result;
}

long long kzfault_time64(long long* t) {
  using Fn = long long (*)(long long*);
  const Fn next = NextAs<Fn>("__time64", &g_time64);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  long long now = next(nullptr);
  if (now != -1) kztest::fault::ShiftWall<long long>(&now);
  if (t != nullptr) *t = now;
  return now;
}

int kzfault_setsockopt64(int fd, int level, int name, const void* value, unsigned length) {
  return PassOrFail<int (*)(int, int, int, const void*, unsigned)>(
      Call::kSetsockopt, "__setsockopt64", &g_setsockopt64, fd, level, name, value, length);
}
#endif

namespace kztest::fault {

const char* Name(Call call) {
  switch (call) {
    case Call::kMalloc:
      return "malloc";
    case Call::kClockGettime:
      return "clock_gettime";
    case Call::kSigaction:
      return "sigaction";
    case Call::kPthreadSigmask:
      return "pthread_sigmask";
    case Call::kSemop:
      return "semop";
    case Call::kPoll:
      return "poll";
    case Call::kSetsockopt:
      return "setsockopt";
    case Call::kRecvfrom:
      return "recvfrom";
    case Call::kClone:
      return "clone";
    case Call::kSystem:
      return "system";
    case Call::kWrite:
      return "write";
    case Call::kSocket:
      return "socket";
    case Call::kSendmsg:
      return "sendmsg";
    case Call::kRecvmsg:
      return "recvmsg";
    case Call::kRead:
      return "read";
    case Call::kCount:
      break;
  }
  return "?";
}

namespace {

// Says what is wrong with the test, past this thread's rules for write,
// and stops.
[[noreturn]] void Misuse(const char* message, size_t size) {
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  if (const WriteFn next = NextAs<WriteFn>("write", &g_write)) {
    if (next(2, message, size) < 0) {
    }
  }
  __builtin_trap();
}

// Arms a free slot of this thread's rules; a test that needs more rules at
// once is wrong.
int Arm(const Rule& rule) {
  for (int i = 0; i < kSlots; ++i) {
    if (t_rules[i].armed) continue;
    t_rules[i] = rule;
    __atomic_add_fetch(&g_active, 1, __ATOMIC_RELAXED);
    return i;
  }
  static const char kTooMany[] = "fault_inject: more than four rules at once on one thread\n";
  Misuse(kTooMany, sizeof kTooMany - 1);
}

void Disarm(int slot) {
  if (slot < 0) return;
  t_rules[slot].armed = false;
  __atomic_sub_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

void HoldPause(void* pause) { static_cast<Pause*>(pause)->Hold(); }

}  // namespace

Fault::Fault(Call call, int nth, int error, int times)
    : slot_(Arm(Rule{true, call, nth, times, error, 0, 0, nullptr, nullptr})) {}

Fault::~Fault() { Disarm(slot_); }

BeforeCall::BeforeCall(Call call, int nth, void (*hook)(void*), void* arg)
    : slot_(Arm(Rule{true, call, nth, 1, 0, 0, 0, hook, arg})) {}

BeforeCall::~BeforeCall() { Disarm(slot_); }

bool BeforeCall::ran() const { return t_rules[slot_].failed > 0; }

int Fault::calls() const { return slot_ < 0 ? 0 : t_rules[slot_].seen; }
int Fault::failed() const { return slot_ < 0 ? 0 : t_rules[slot_].failed; }

namespace {

// The monotonic clock in milliseconds, read past this file's own
// clock_gettime so that a pause is neither counted nor failed by a rule for
// it. The plain symbol takes the platform's original timespec: two longs.
long long MonotonicMs() {
  struct {
    long sec;
    long nsec;
  } now = {0, 0};
  static void* next;
  const auto read = NextAs<int (*)(int, void*)>("clock_gettime", &next);
  constexpr int kMonotonic = 1;  // CLOCK_MONOTONIC
  if (read == nullptr || read(kMonotonic, &now) != 0) return 0;
  return static_cast<long long>(now.sec) * 1000 + now.nsec / 1000000;
}

}  // namespace

Pause::Pause(Call call, int nth, int limit_ms, int times)
    : slot_(-1), limit_ms_(limit_ms), reached_(0), released_(0) {
  if (call == Call::kMalloc) {
    static const char kNoMalloc[] = "fault_inject: no pause for malloc\n";
    Misuse(kNoMalloc, sizeof kNoMalloc - 1);
  }
  slot_ = Arm(Rule{true, call, nth, times, 0, 0, 0, &HoldPause, this});
}

Pause::~Pause() { Disarm(slot_); }

int Pause::reached() const { return __atomic_load_n(&reached_, __ATOMIC_ACQUIRE); }

bool Pause::AwaitReached(int count, int limit_ms) const {
  const long long end = MonotonicMs() + limit_ms;
  while (reached() < count) {
    if (MonotonicMs() >= end) return false;
    usleep(1000);
  }
  return true;
}

void Pause::Release() { __atomic_store_n(&released_, 1, __ATOMIC_RELEASE); }

int Pause::calls() const { return slot_ < 0 ? 0 : t_rules[slot_].seen; }

void Pause::Hold() {
  __atomic_add_fetch(&reached_, 1, __ATOMIC_ACQ_REL);
  const long long end = MonotonicMs() + limit_ms_;
  while (__atomic_load_n(&released_, __ATOMIC_ACQUIRE) == 0 && MonotonicMs() < end) usleep(1000);
}

AllocationCount::AllocationCount() {
  t_mallocs = 0;
  t_frees = 0;
  t_counting = true;
  __atomic_add_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

AllocationCount::~AllocationCount() {
  t_counting = false;
  __atomic_sub_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

WallClockShift::WallClockShift(long seconds) {
  t_wall_shift = seconds;
  t_wall_readings = 0;
  __atomic_add_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

WallClockShift::~WallClockShift() {
  t_wall_shift = 0;
  __atomic_sub_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

int WallClockShift::readings() const { return t_wall_readings; }

MonotonicShift::MonotonicShift(long seconds) {
  t_monotonic_shift = seconds;
  __atomic_add_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

MonotonicShift::~MonotonicShift() {
  t_monotonic_shift = 0;
  __atomic_sub_fetch(&g_active, 1, __ATOMIC_RELAXED);
}

long AllocationCount::mallocs() const { return t_mallocs; }
long AllocationCount::frees() const { return t_frees; }

const char* Unavailable() {
  // The executable's definitions must be the ones every caller reaches.
  if (dlsym(RTLD_DEFAULT, "semop") != reinterpret_cast<void*>(&kzfault_semop)) {
    return "the fault interposer is not the first definition of the C library's functions here";
  }
  return nullptr;
}

const char* MallocUnavailable() {
  if (const char* why = Unavailable()) return why;
  if (dlsym(RTLD_DEFAULT, "malloc") != reinterpret_cast<void*>(&kzfault_malloc)) {
    return "the fault interposer's malloc is not the one in use here";
  }
  return nullptr;
}

}  // namespace kztest::fault
