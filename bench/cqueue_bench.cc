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
// Goals: at most 1.05x the ring on one thread, at most 1.1x contended.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

}  // namespace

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

BENCHMARK_MAIN();
