// SPDX-License-Identifier: MIT
// The queue against a minimal queue of the same layout: a slot array of
// pointers to preallocated element buffers, indexes modulo the slot count,
// one pthread_mutex_t, copying the same bytes. Its operations are kept out
// of line, as an application's own queue module would be: the library's are
// calls too, so both sides pay one call per operation.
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
    slots_ = static_cast<void**>(std::calloc(slot_count_, sizeof(void*)));
    for (uint32_t i = 0; i < slot_count_; ++i) slots_[i] = std::malloc(size);
    pthread_mutex_init(&mutex_, nullptr);
  }
  ~BaselineQueue() {
    for (uint32_t i = 0; i < slot_count_; ++i) std::free(slots_[i]);
    std::free(slots_);
    pthread_mutex_destroy(&mutex_);
  }
  __attribute__((noinline)) int Insert(const void* element) {
    pthread_mutex_lock(&mutex_);
    if ((tail_ + 1) % slot_count_ == head_) {
      pthread_mutex_unlock(&mutex_);
      return -1;
    }
    std::memcpy(slots_[tail_], element, size_);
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
    std::memcpy(element, slots_[head_], size_);
    head_ = (head_ + 1) % slot_count_;
    pthread_mutex_unlock(&mutex_);
    return 0;
  }

 private:
  uint32_t head_ = 0, tail_ = 0, slot_count_, size_;
  void** slots_;
  pthread_mutex_t mutex_;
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

// 4 producers and 4 consumers on one shared queue; the queue never blocks,
// so a full or empty queue is retried after a yield.
template <typename Q>
struct SharedQueue {
  static inline Q* q = nullptr;
};

template <typename Q>
void Contended(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Q* q = SharedQueue<Q>::q;
  char buf[1024] = {1};
  const bool producer = state.thread_index() < 4;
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
    ->Name("Cqueue_Contended4x4")
    ->Arg(8)->Arg(64)->Arg(1024)
    ->Threads(8)->UseRealTime()
    ->Setup(DoSetup<Lib>)->Teardown(DoTeardown<Lib>);
BENCHMARK(Contended<Base>)
    ->Name("Baseline_Cqueue_Contended4x4")
    ->Arg(8)->Arg(64)->Arg(1024)
    ->Threads(8)->UseRealTime()
    ->Setup(DoSetup<Base>)->Teardown(DoTeardown<Base>);

BENCHMARK_MAIN();
