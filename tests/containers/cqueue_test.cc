// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzlib.h"

namespace {

// A queue of ints, destroyed at the end of the test.
class IntQueue {
 public:
  explicit IntQueue(uint32_t count) : q_(kz_cqueue_create_fixed_size(count, sizeof(int))) {}
  ~IntQueue() { kz_cqueue_destroy(q_); }
  kz_cqueue_t* get() const { return q_; }
  int Insert(int v) const { return kz_cqueue_element_insert_clone(q_, &v); }
  // The value read and removed, or -999 when the queue answered -1.
  int Pop() const {
    int v = -999;
    return kz_cqueue_head_and_del(q_, &v) == 0 ? v : -999;
  }

 private:
  kz_cqueue_t* q_;
};

TEST(CqueueCreate, RecordStartsEmptyWithOneSlotMoreThanTheCapacity) {
  IntQueue q(3);
  ASSERT_NE(q.get(), nullptr);
  EXPECT_EQ(q.get()->head, 0u);
  EXPECT_EQ(q.get()->tail, 0u);
  EXPECT_EQ(q.get()->slot_count, 4u);
  EXPECT_EQ(q.get()->element_size, sizeof(int));
  ASSERT_NE(q.get()->slots, nullptr);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_NE(q.get()->slots[i], nullptr);
  EXPECT_NE(q.get()->mutex, nullptr);
}

TEST(CqueueCreate, RefusesACapacityWhoseSlotCountOverflows) {
  EXPECT_EQ(kz_cqueue_create_fixed_size(UINT32_MAX, 1), nullptr);
}

TEST(CqueueCreate, CapacityZeroIsBothEmptyAndFull) {
  IntQueue q(0);
  ASSERT_NE(q.get(), nullptr);
  EXPECT_EQ(kz_cqueue_is_empty(q.get()), 1);
  EXPECT_EQ(kz_cqueue_is_full(q.get()), 1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  EXPECT_EQ(q.Insert(1), -1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
}

TEST(CqueueInsert, FullQueueRefusesAndKeepsItsElements) {
  IntQueue q(3);
  EXPECT_EQ(q.Insert(1), 0);
  EXPECT_EQ(q.Insert(2), 0);
  EXPECT_EQ(kz_cqueue_is_full(q.get()), 0);
  EXPECT_EQ(q.Insert(3), 0);
  EXPECT_EQ(kz_cqueue_is_full(q.get()), 1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 3u);
  EXPECT_EQ(q.Insert(4), -1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 3u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
}

TEST(CqueueInsert, QueueKeepsItsOwnCopyOfTheElement) {
  kz_cqueue_t* q = kz_cqueue_create_fixed_size(2, 16);
  ASSERT_NE(q, nullptr);
  char* element = static_cast<char*>(std::malloc(16));
  std::memcpy(element, "0123456789abcdef", 16);
  ASSERT_EQ(kz_cqueue_element_insert_clone(q, element), 0);
  std::memset(element, 'x', 16);
  std::free(element);
  char out[16];
  ASSERT_EQ(kz_cqueue_head(q, out), 0);
  EXPECT_EQ(std::memcmp(out, "0123456789abcdef", 16), 0);
  kz_cqueue_destroy(q);
}

TEST(CqueueRead, ElementsComeOutInInsertionOrder) {
  IntQueue q(3);
  for (int v : {1, 2, 3}) ASSERT_EQ(q.Insert(v), 0);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  int untouched = 42;
  EXPECT_EQ(kz_cqueue_head_and_del(q.get(), &untouched), -1);
  EXPECT_EQ(untouched, 42);
}

TEST(CqueueRead, WrapAroundKeepsTheOrder) {
  IntQueue q(3);
  for (int v : {1, 2, 3}) ASSERT_EQ(q.Insert(v), 0);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Insert(4), 0);
  EXPECT_EQ(q.Insert(5), 0);
  EXPECT_EQ(kz_cqueue_count(q.get()), 3u);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(kz_cqueue_is_empty(q.get()), 1);
}

TEST(CqueueRead, HeadReadsWithoutRemoving) {
  IntQueue q(2);
  ASSERT_EQ(q.Insert(7), 0);
  ASSERT_EQ(q.Insert(8), 0);
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    EXPECT_EQ(kz_cqueue_head(q.get(), &v), 0);
    EXPECT_EQ(v, 7);
  }
  EXPECT_EQ(kz_cqueue_count(q.get()), 2u);
}

TEST(CqueueRead, EmptyQueueLeavesTheBufferAlone) {
  IntQueue q(2);
  int v = 42;
  EXPECT_EQ(kz_cqueue_head(q.get(), &v), -1);
  EXPECT_EQ(v, 42);
}

TEST(CqueueDelete, RemovesTheOldestAndIgnoresAnEmptyQueue) {
  IntQueue q(2);
  kz_cqueue_element_delete(q.get());
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  EXPECT_EQ(q.get()->head, 0u);
  ASSERT_EQ(q.Insert(1), 0);
  ASSERT_EQ(q.Insert(2), 0);
  kz_cqueue_element_delete(q.get());
  EXPECT_EQ(kz_cqueue_count(q.get()), 1u);
  EXPECT_EQ(q.Pop(), 2);
}

TEST(CqueueReset, EmptiesTheQueueWhichThenTakesItsFullCapacity) {
  IntQueue q(3);
  for (int v : {1, 2}) ASSERT_EQ(q.Insert(v), 0);
  EXPECT_EQ(q.Pop(), 1);
  kz_cqueue_reset(q.get());
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  EXPECT_EQ(q.get()->head, 0u);
  EXPECT_EQ(q.get()->tail, 0u);
  for (int v : {4, 5, 6}) EXPECT_EQ(q.Insert(v), 0);
  EXPECT_EQ(q.Insert(7), -1);
  EXPECT_EQ(q.Pop(), 4);
}

TEST(CqueueNullHandling, NullQueueAndNullBuffersAreAnsweredWithoutEffect) {
  int v = 5;
  EXPECT_EQ(kz_cqueue_element_insert_clone(nullptr, &v), -1);
  EXPECT_EQ(kz_cqueue_head(nullptr, &v), -1);
  EXPECT_EQ(kz_cqueue_head_and_del(nullptr, &v), -1);
  EXPECT_EQ(kz_cqueue_count(nullptr), 0u);
  EXPECT_EQ(kz_cqueue_is_empty(nullptr), 1);
  EXPECT_EQ(kz_cqueue_is_full(nullptr), 0);
  kz_cqueue_element_delete(nullptr);
  kz_cqueue_reset(nullptr);
  kz_cqueue_destroy(nullptr);

  IntQueue q(2);
  ASSERT_EQ(q.Insert(1), 0);
  EXPECT_EQ(kz_cqueue_element_insert_clone(q.get(), nullptr), -1);
  EXPECT_EQ(kz_cqueue_head(q.get(), nullptr), -1);
  EXPECT_EQ(kz_cqueue_head_and_del(q.get(), nullptr), -1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 1u);
}

TEST(CqueueCount, FollowsTheIndexesAcrossManyWraps) {
  IntQueue q(4);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    while (q.Insert(next_in) == 0) ++next_in;
    EXPECT_EQ(kz_cqueue_count(q.get()), 4u);
    for (int i = 0; i < 1 + round % 4; ++i) EXPECT_EQ(q.Pop(), next_out++);
    EXPECT_EQ(kz_cqueue_count(q.get()), static_cast<uint32_t>(next_in - next_out));
  }
}

// --- several threads at once ---------------------------------------------

constexpr int kProducers = 4;
constexpr int kConsumers = 4;
constexpr uint32_t kPerProducer = 5000;

struct Item {
  uint32_t producer;
  uint32_t seq;
};

struct Shared {
  kz_cqueue_t* queue;
  int producer_id;
  // Per consumer: what it took, in the order it took it.
  std::vector<Item>* taken;
  std::atomic<int>* producers_left;
};

void* Produce(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  for (uint32_t seq = 0; seq < kPerProducer;) {
    Item item{static_cast<uint32_t>(s->producer_id), seq};
    if (kz_cqueue_element_insert_clone(s->queue, &item) == 0) {
      ++seq;
    } else {
      sched_yield();  // the queue never blocks: a full one is retried
    }
  }
  s->producers_left->fetch_sub(1);
  return nullptr;
}

void* Consume(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  for (;;) {
    Item item;
    if (kz_cqueue_head_and_del(s->queue, &item) == 0) {
      s->taken->push_back(item);
      continue;
    }
    const bool done = s->producers_left->load() == 0;
    if (done && kz_cqueue_is_empty(s->queue)) return nullptr;
    sched_yield();
  }
}

TEST(CqueueConcurrency, ManyProducersAndConsumersLoseDuplicateAndReorderNothing) {
  kz_cqueue_t* queue = kz_cqueue_create_fixed_size(16, sizeof(Item));
  ASSERT_NE(queue, nullptr);
  std::atomic<int> producers_left{kProducers};
  std::array<std::vector<Item>, kConsumers> taken;
  std::array<Shared, kProducers + kConsumers> shared{};
  std::array<pthread_t, kProducers + kConsumers> threads{};
  for (int i = 0; i < kProducers + kConsumers; ++i) {
    shared[i] = Shared{queue, i, i >= kProducers ? &taken[i - kProducers] : nullptr,
                       &producers_left};
    ASSERT_EQ(pthread_create(&threads[i], nullptr, i < kProducers ? Produce : Consume,
                             &shared[i]),
              0);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);

  // Each consumer sees every producer's items in increasing order, and
  // together they saw each item exactly once.
  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
  for (const auto& list : taken) {
    std::array<int64_t, kProducers> last;
    last.fill(-1);
    for (const Item& item : list) {
      ASSERT_LT(item.producer, static_cast<uint32_t>(kProducers));
      ASSERT_LT(item.seq, kPerProducer);
      EXPECT_GT(static_cast<int64_t>(item.seq), last[item.producer]) << "reordered";
      last[item.producer] = item.seq;
      ++seen[item.producer][item.seq];
    }
  }
  for (int p = 0; p < kProducers; ++p) {
    for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
      ASSERT_EQ(seen[p][seq], 1) << "producer " << p << " item " << seq;
    }
  }
  EXPECT_EQ(kz_cqueue_count(queue), 0u);
  kz_cqueue_destroy(queue);
}

}  // namespace
