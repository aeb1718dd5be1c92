// SPDX-License-Identifier: MIT
// The queue against a minimal ring of the same behaviour: one buffer of
// slot_count elements, indexes modulo the slot count, one pthread_mutex_t
// beside the indexes, copying the same bytes. Its operations are kept out of
// line, as an application's own queue module would be: the library's are
// calls too, so both sides pay one call per operation.
//
// The contended runs have 1, 2, 4 and 8 producer/consumer pairs on one
// queue, each repetition at least 0.2 s since the scheduler's share is
// large; scripts/bench_table.sh pins the program to a set of cores
// (taskset) for them.
//
// The waiting calls (kz_cqueue_insert_wait, kz_cqueue_pop_wait) against the
// same ring with two condition variables (room, element) and waiter counts,
// which waits and wakes as such a ring does, and against GLib's
// GAsyncQueue as a reference (unbounded, and it carries a pointer, not a
// copy; skipped with a message when GLib is missing): the hand-over
// latency (ping-pong between two threads on two cores: one iteration is
// one element there and one back) and the throughput of 1, 2, 4 and 8
// producer/consumer pairs, each thread on a core of its own, with 16-byte
// elements in a queue of 64, 4,096 and 524,288 slots (a roomy queue is
// where a consumer finds it empty and a producer finds room: nobody sleeps
// for long there, so what the waits cost beside the sleeping shows).
//
// Goals: at most 1.05x the ring on one thread, at most 1.1x contended, and
// the waiting calls at most 1.1x the ring with condition variables.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef KZ_BENCH_HAVE_GLIB
#include <glib.h>
#endif

#include "kzlib.h"

namespace {

constexpr uint32_t kCapacity = 64;

class BaselineQueue {
 public:
  BaselineQueue(uint32_t count, uint32_t size) : slot_count_(count + 1), size_(size) {
    data_ = static_cast<char*>(std::malloc(static_cast<size_t>(slot_count_) * size));
    pthread_mutex_init(&mutex_, nullptr);
  }
  ~BaselineQueue() {
    std::free(data_);
    pthread_mutex_destroy(&mutex_);
  }
  __attribute__((noinline)) int Insert(const void* element) {
    pthread_mutex_lock(&mutex_);
    if ((tail_ + 1) % slot_count_ == head_) {
      pthread_mutex_unlock(&mutex_);
      return -1;
    }
    std::memcpy(data_ + static_cast<size_t>(tail_) * size_, element, size_);
    tail_ = (tail_ + 1) % slot_count_;
    pthread_mutex_unlock(&mutex_);
    return 0;
  }
  __attribute__((noinline)) int Pop(void* element) {
    pthread_mutex_lock(&mutex_);
    if (head_ == tail_) {
      pthread_mutex_unlock(&mutex_);
      return -1;
    }
    std::memcpy(element, data_ + static_cast<size_t>(head_) * size_, size_);
    head_ = (head_ + 1) % slot_count_;
    pthread_mutex_unlock(&mutex_);
    return 0;
  }

 private:
  pthread_mutex_t mutex_;
  uint32_t head_ = 0, tail_ = 0, slot_count_, size_;
  char* data_;
};

struct Lib {
  kz_cqueue_t* q;
  explicit Lib(uint32_t size) : q(kz_cqueue_create_fixed_size(kCapacity, size)) {}
  ~Lib() { kz_cqueue_destroy(q); }
  int Insert(const void* e) { return kz_cqueue_element_insert_clone(q, e); }
  int Pop(void* e) { return kz_cqueue_head_and_del(q, e); }
};

struct Base {
  BaselineQueue q;
  explicit Base(uint32_t size) : q(kCapacity, size) {}
  int Insert(const void* e) { return q.Insert(e); }
  int Pop(void* e) { return q.Pop(e); }
};

template <typename Q>
void RoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Q q(size);
  char in[1024] = {1}, out[1024];
  for (auto _ : state) {
    q.Insert(in);
    q.Pop(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Half the threads produce and half consume, on one shared queue; the
// queue never blocks, so a full or empty queue is retried after a yield.
template <typename Q>
struct SharedQueue {
  static inline Q* q = nullptr;
};

// Each thread of a run on a core of its own among those the program may use
// (the i-th of them, round the set again when there are more threads), so
// that the scheduler does not decide between runs whether the two sides of
// a pair share a core. The thread's own set is given back afterwards.
class PinnedToOneCore {
 public:
  explicit PinnedToOneCore(int index) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    const int allowed = CPU_COUNT(&saved_);
    if (allowed <= 0) return;
    int wanted = index % allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_) || wanted-- != 0) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
      break;
    }
  }
  ~PinnedToOneCore() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

template <typename Q>
void Contended(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Q* q = SharedQueue<Q>::q;
  char buf[1024] = {1};
  // Producers and consumers alternate over the cores: a pair's two sides
  // are on neighbouring cores.
  const bool producer = state.thread_index() % 2 == 0;
  PinnedToOneCore pin(state.thread_index());
  for (auto _ : state) {
    if (producer) {
      while (q->Insert(buf) != 0) sched_yield();
    } else {
      while (q->Pop(buf) != 0) sched_yield();
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

template <typename Q>
void DoSetup(const benchmark::State& state) {
  SharedQueue<Q>::q = new Q(static_cast<uint32_t>(state.range(0)));
}

template <typename Q>
void DoTeardown(const benchmark::State&) {
  delete SharedQueue<Q>::q;
  SharedQueue<Q>::q = nullptr;
}

// --- waiting hand-over ------------------------------------------------------

// A ring under one mutex with two condition variables, copying elements in
// and out; a thread that finds it full (empty) waits for room (an
// element), and a call that makes one signals a waiter when one is
// counted, under the lock.
class CondRing {
 public:
  CondRing(uint32_t count, uint32_t size) : slot_count_(count + 1), size_(size) {
    data_ = static_cast<char*>(std::malloc(static_cast<size_t>(slot_count_) * size));
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&room_, nullptr);
    pthread_cond_init(&element_, nullptr);
  }
  ~CondRing() {
    pthread_cond_destroy(&element_);
    pthread_cond_destroy(&room_);
    pthread_mutex_destroy(&mutex_);
    std::free(data_);
  }
  __attribute__((noinline)) void Insert(const void* element) {
    pthread_mutex_lock(&mutex_);
    while ((tail_ + 1) % slot_count_ == head_) {
      ++room_waiters_;
      pthread_cond_wait(&room_, &mutex_);
      --room_waiters_;
    }
    std::memcpy(data_ + static_cast<size_t>(tail_) * size_, element, size_);
    tail_ = (tail_ + 1) % slot_count_;
    if (element_waiters_ != 0) pthread_cond_signal(&element_);
    pthread_mutex_unlock(&mutex_);
  }
  __attribute__((noinline)) void Pop(void* element) {
    pthread_mutex_lock(&mutex_);
    while (head_ == tail_) {
      ++element_waiters_;
      pthread_cond_wait(&element_, &mutex_);
      --element_waiters_;
    }
    std::memcpy(element, data_ + static_cast<size_t>(head_) * size_, size_);
    head_ = (head_ + 1) % slot_count_;
    if (room_waiters_ != 0) pthread_cond_signal(&room_);
    pthread_mutex_unlock(&mutex_);
  }

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t room_;
  pthread_cond_t element_;
  uint32_t head_ = 0, tail_ = 0, slot_count_, size_;
  uint32_t room_waiters_ = 0, element_waiters_ = 0;
  char* data_;
};

// The waiting rows: a queue of `slots` slots (a capacity of one less).
struct LibWait {
  kz_cqueue_t* q;
  explicit LibWait(uint32_t size, uint32_t slots = kCapacity + 1)
      : q(kz_cqueue_create_fixed_size(slots - 1, size)) {}
  ~LibWait() { kz_cqueue_destroy(q); }
  void Insert(const void* e) { kz_cqueue_insert_wait(q, e, -1); }
  void Pop(void* e) { kz_cqueue_pop_wait(q, e, -1); }
  static const char* Missing() { return nullptr; }
};

struct CondWait {
  CondRing q;
  explicit CondWait(uint32_t size, uint32_t slots = kCapacity + 1) : q(slots - 1, size) {}
  void Insert(const void* e) { q.Insert(e); }
  void Pop(void* e) { q.Pop(e); }
  static const char* Missing() { return nullptr; }
};

#ifdef KZ_BENCH_HAVE_GLIB
// GAsyncQueue carries the element's address (never null), not a copy.
struct GlibWait {
  GAsyncQueue* q;
  explicit GlibWait(uint32_t, uint32_t = 0) : q(g_async_queue_new()) {}
  ~GlibWait() { g_async_queue_unref(q); }
  void Insert(const void* e) { g_async_queue_push(q, const_cast<void*>(e)); }
  void Pop(void* e) { *static_cast<void**>(e) = g_async_queue_pop(q); }
  static const char* Missing() { return nullptr; }
};
#else
struct GlibWait {
  explicit GlibWait(uint32_t, uint32_t = 0) {}
  void Insert(const void*) {}
  void Pop(void*) {}
  static const char* Missing() { return "GLib missing: apt-get install libglib2.0-dev"; }
};
#endif

// One iteration: an element to the echo thread through one queue and back
// through another, each thread on a core of its own.
template <typename Q>
void PingPong(benchmark::State& state) {
  if (const char* why = Q::Missing()) {
    state.SkipWithError(why);
    return;
  }
  const auto size = static_cast<uint32_t>(state.range(0));
  Q there(size), back(size);
  const auto rounds = static_cast<int64_t>(state.max_iterations);
  std::thread echo([&] {
    PinnedToOneCore pin(1);
    char buf[1024];
    for (int64_t i = 0; i < rounds; ++i) {
      there.Pop(buf);
      back.Insert(buf);
    }
  });
  PinnedToOneCore pin(0);
  char in[1024] = {1}, out[1024];
  for (auto _ : state) {
    there.Insert(in);
    back.Pop(out);
    benchmark::DoNotOptimize(out);
  }
  echo.join();
}

// The waiting rows' element size; their argument is the queue's slots.
constexpr uint32_t kWaitElement = 16;

template <typename Q>
void DoWaitSetup(const benchmark::State& state) {
  SharedQueue<Q>::q = new Q(kWaitElement, static_cast<uint32_t>(state.range(0)));
}

template <typename Q>
void WaitingContended(benchmark::State& state) {
  if (const char* why = Q::Missing()) {
    state.SkipWithError(why);
    return;
  }
  const uint32_t size = kWaitElement;
  Q* q = SharedQueue<Q>::q;
  char buf[1024] = {1};
  const bool producer = state.thread_index() % 2 == 0;
  PinnedToOneCore pin(state.thread_index());
  // Producers and consumers run as many iterations each: none is left
  // waiting at the end.
  for (auto _ : state) {
    if (producer) {
      q->Insert(buf);
    } else {
      q->Pop(buf);
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The waiting rows run for at least 0.2 s each (the contended ones), or,
// with KZ_CQUEUE_ITERATIONS set, for exactly that many iterations in each
// thread: a fixed number of elements, for counting the system calls of a
// run (bench/cqueue_futex.sh).
void Length(benchmark::internal::Benchmark* b, double min_time) {
  const char* fixed = std::getenv("KZ_CQUEUE_ITERATIONS");
  if (fixed != nullptr && *fixed != '\0') {
    b->Iterations(std::atoll(fixed));
  } else if (min_time > 0) {
    b->MinTime(min_time);
  }
}
void PingPongLength(benchmark::internal::Benchmark* b) { Length(b, 0); }
void ContendedLength(benchmark::internal::Benchmark* b) { Length(b, 0.2); }

}  // namespace

// clang-format off
BENCHMARK(RoundTrip<Lib>)->Name("Cqueue_RoundTrip")->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(RoundTrip<Base>)->Name("Baseline_Cqueue_RoundTrip")->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(Contended<Lib>)
    ->Name("Cqueue_Contended")
    ->Arg(8)->Arg(64)
    ->ThreadRange(2, 16)->UseRealTime()->MinTime(0.2)
    ->Setup(DoSetup<Lib>)->Teardown(DoTeardown<Lib>);
BENCHMARK(Contended<Base>)
    ->Name("Baseline_Cqueue_Contended")
    ->Arg(8)->Arg(64)
    ->ThreadRange(2, 16)->UseRealTime()->MinTime(0.2)
    ->Setup(DoSetup<Base>)->Teardown(DoTeardown<Base>);

BENCHMARK(PingPong<LibWait>)
    ->Name("CqueueWait_PingPong")
    ->Arg(8)->Arg(64)->UseRealTime()->Apply(PingPongLength);
BENCHMARK(PingPong<CondWait>)
    ->Name("CqueueWait_PingPong_Baseline_CondRing")
    ->Arg(8)->Arg(64)->UseRealTime()->Apply(PingPongLength);
BENCHMARK(PingPong<GlibWait>)
    ->Name("CqueueWait_PingPong_Baseline_GAsyncQueue")
    ->Arg(8)->Arg(64)->UseRealTime()->Apply(PingPongLength);
BENCHMARK(WaitingContended<LibWait>)
    ->Name("CqueueWait_Contended")
    ->Arg(64)->Arg(4096)->Arg(524288)
    ->ThreadRange(2, 16)->UseRealTime()->Apply(ContendedLength)
    ->Setup(DoWaitSetup<LibWait>)->Teardown(DoTeardown<LibWait>);
BENCHMARK(WaitingContended<CondWait>)
    ->Name("CqueueWait_Contended_Baseline_CondRing")
    ->Arg(64)->Arg(4096)->Arg(524288)
    ->ThreadRange(2, 16)->UseRealTime()->Apply(ContendedLength)
    ->Setup(DoWaitSetup<CondWait>)->Teardown(DoTeardown<CondWait>);
BENCHMARK(WaitingContended<GlibWait>)
    ->Name("CqueueWait_Contended_Baseline_GAsyncQueue")
    ->Arg(64)->Arg(4096)->Arg(524288)
    ->ThreadRange(2, 16)->UseRealTime()->Apply(ContendedLength)
    ->Setup(DoWaitSetup<GlibWait>)->Teardown(DoTeardown<GlibWait>);
// clang-format on

BENCHMARK_MAIN();
