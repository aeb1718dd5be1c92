// SPDX-License-Identifier: MIT
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "containers/containers_internal.h"
#include "kzlib.h"
#include "support/signal_storm.h"

namespace {

// A queue of ints, destroyed at the end of the test.
class IntQueue {
 public:
  // The count is the capacity in elements, not in slots. A refused creation leaves q_ null, which
  // the calls and the destructor accept, so tests that read the record check get() first.
  explicit IntQueue(uint32_t count) : q_(kz_cqueue_create_fixed_size(count, sizeof(int))) {}
  ~IntQueue() { kz_cqueue_destroy(q_); }
  kz_cqueue_t* get() const { return q_; }
  int Insert(int v) const { return kz_cqueue_element_insert_clone(q_, &v); }
  // The value read and removed, or -999 when the queue answered -1.
  int Pop() const {
    // The tests insert only values from 0 up, so -999 cannot be mistaken for an element.
    int v = -999;
    return kz_cqueue_head_and_del(q_, &v) == 0 ? v : -999;
  }

 private:
  kz_cqueue_t* q_;
};

// The spare slot tells empty from full: head == tail means empty, and a full queue of 3 has its
// tail one step behind its head in a ring of 4.
TEST(CqueueCreate, RecordStartsEmptyWithOneSlotMoreThanTheCapacity) {
  IntQueue q(3);
  ASSERT_NE(q.get(), nullptr);
  EXPECT_EQ(q.get()->head, 0u);
  EXPECT_EQ(q.get()->tail, 0u);
  EXPECT_EQ(q.get()->slot_count, 4u);
  EXPECT_EQ(q.get()->element_size, sizeof(int));
  ASSERT_NE(q.get()->slots, nullptr);
  // Storage for the elements exists before the first insert. The spare slot is checked too,
  // because each slot takes its turn as the spare while the indexes go round.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_NE(q.get()->slots[i], nullptr);
  EXPECT_NE(q.get()->mutex, nullptr);
}

// UINT32_MAX elements would need UINT32_MAX + 1 slots, which wraps to 0 in 32 bits, so creation
// has to fail rather than return a queue with no slots.
TEST(CqueueCreate, RefusesACapacityWhoseSlotCountOverflows) {
  EXPECT_EQ(kz_cqueue_create_fixed_size(UINT32_MAX, 1), nullptr);
}

// Capacity 0 gives a single slot, so both indexes can only be 0. Equal indexes read as empty, and
// the next tail position is again the head, which reads as full.
TEST(CqueueCreate, CapacityZeroIsBothEmptyAndFull) {
  IntQueue q(0);
  ASSERT_NE(q.get(), nullptr);
  EXPECT_EQ(kz_cqueue_is_empty(q.get()), 1);
  EXPECT_EQ(kz_cqueue_is_full(q.get()), 1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  EXPECT_EQ(q.Insert(1), -1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
}

// Fullness is checked on both sides of the limit, after two and after three elements. The pops at
// the end show that the refused 4 did not overwrite the oldest element.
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

// The caller's buffer is overwritten and freed before the read, so a queue that had kept only the
// pointer could not return the digits. The 16 bytes have no terminator, hence memcmp.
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

// In the ring of 4, the values 1, 2, 3 fill slots 0 to 2 and two pops move head to 2. Then 4 goes
// into slot 3 and 5 into slot 0, leaving tail at 1, and the count is (1 - 2 + 4) % 4 = 3.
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

// The second element would show up in a later round if reading moved the head.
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

// Deleting from an empty queue must not move head. In this ring of 3, a head at 1 with tail at 0
// would count as two elements that were never inserted.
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

// The pop before the reset leaves head at 1 and tail at 2, so the zero indexes checked below come
// from the reset and not from the creation.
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

  // A live queue with a null buffer is a case of its own: a pop that cannot deliver its element
  // must not remove it either, so the count stays 1.
  IntQueue q(2);
  ASSERT_EQ(q.Insert(1), 0);
  EXPECT_EQ(kz_cqueue_element_insert_clone(q.get(), nullptr), -1);
  EXPECT_EQ(kz_cqueue_head(q.get(), nullptr), -1);
  EXPECT_EQ(kz_cqueue_head_and_del(q.get(), nullptr), -1);
  EXPECT_EQ(kz_cqueue_count(q.get()), 1u);
}

// Each round fills the queue and then takes 1, 2, 3 or 4 elements in turn, so the indexes meet the
// end of the 5 slots at varying distances. The 50 rounds remove 123 elements, which takes head
// round the ring 24 times.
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

// The pair identifies an element uniquely, which lets the checks tell a lost element from a
// duplicated or a reordered one.
struct Item {
  uint32_t producer;
  uint32_t seq;
};

// Each thread gets a record of its own. The queue and the counter behind it are shared, while the
// taken list belongs to one consumer until it is joined and so needs no lock; it is null for
// producers.
struct Shared {
  kz_cqueue_t* queue;
  int producer_id;
  // Per consumer: what it took, in the order it took it.
  std::vector<Item>* taken;
  // Producers that have not yet finished inserting. Once it reads 0, no further element can enter
  // the queue.
  std::atomic<int>* producers_left;
};

void* Produce(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  // The sequence number moves on only after a successful insert. A refused item is offered again
  // before its successor, which keeps each producer's order.
  for (uint32_t seq = 0; seq < kPerProducer;) {
    Item item{static_cast<uint32_t>(s->producer_id), seq};
    if (kz_cqueue_element_insert_clone(s->queue, &item) == 0) {
      ++seq;
    } else {
      sched_yield();  // the queue never blocks: a full one is retried
    }
  }
  // This follows the last successful insert, because consumers take a count of 0 as proof that
  // nothing more will come.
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
    // The counter must be read before the emptiness check. In the other order, a producer could
    // insert its last item and finish between the two reads, and the consumer would leave with
    // that item still queued.
    const bool done = s->producers_left->load() == 0;
    if (done && kz_cqueue_is_empty(s->queue)) return nullptr;
    sched_yield();
  }
}

// The 20000 items pass through 16 places, so the threads keep competing for both ends of the ring.
// Joining all threads before the checks makes the lists readable without a lock and keeps the
// records alive as long as they are used.
TEST(CqueueConcurrency, ManyProducersAndConsumersLoseDuplicateAndReorderNothing) {
  kz_cqueue_t* queue = kz_cqueue_create_fixed_size(16, sizeof(Item));
  ASSERT_NE(queue, nullptr);
  std::atomic<int> producers_left{kProducers};
  std::array<std::vector<Item>, kConsumers> taken;
  std::array<Shared, kProducers + kConsumers> shared{};
  std::array<pthread_t, kProducers + kConsumers> threads{};
  for (int i = 0; i < kProducers + kConsumers; ++i) {
    // Indexes 0 to 3 are producers and 4 to 7 consumers, so thread 5, for example, fills taken[1].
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
    // Starting at -1 lets sequence number 0 pass the strict comparison, and the signed 64-bit type
    // holds -1 next to every 32-bit number. The comparison is made within one consumer's list,
    // since the lists say nothing about the order between consumers.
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
      // A count of 0 is a lost item and 2 or more a duplicate, including one delivered to two
      // different consumers.
      ASSERT_EQ(seen[p][seq], 1) << "producer " << p << " item " << seq;
    }
  }
  EXPECT_EQ(kz_cqueue_count(queue), 0u);
  kz_cqueue_destroy(queue);
}

// --- waiting for room and for an element ---------------------------------

using kz::detail::CqueueWaiters;

// Both readings are cut down to whole milliseconds, which cannot make a full wait look short: if
// the end is at least 200 ms after the start, the cut values also differ by at least 200.
int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Counts only the processor time of the calling thread, so time spent asleep adds nothing.
int64_t ThreadCpuUs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The split is needed because tv_nsec must stay below one second: 1500 ms becomes 1 s and
// 500000000 ns. A signal may cut the pause short, as it is not resumed.
void SleepMs(int ms) {
  const timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// The elements of a queue of ints, oldest first, read without changing it.
std::vector<int> Contents(kz_cqueue_t* q) {
  std::vector<int> out;
  // Reads the record directly without taking the lock, so no other thread may be using the queue
  // at that time. With head 2, tail 1 and 4 slots it visits slots 2, 3 and 0.
  for (uint32_t i = q->head; i != q->tail; i = (i + 1) % q->slot_count) {
    int v;
    std::memcpy(&v, q->slots[i], sizeof v);
    out.push_back(v);
  }
  return out;
}

// kz_cqueue_insert_wait (insert) or kz_cqueue_pop_wait, on value.
int WaitOn(kz_cqueue_t* q, bool insert, int* value, int timeout_ms) {
  return insert ? kz_cqueue_insert_wait(q, value, timeout_ms)
                : kz_cqueue_pop_wait(q, value, timeout_ms);
}

// A queue for 2 in which that side's waiting call has to wait: full ({1,
// 2}) for an insert, empty for a pop.
void MakeItWait(const IntQueue& q, bool insert) {
  if (!insert) return;
  ASSERT_EQ(q.Insert(1), 0);
  ASSERT_EQ(q.Insert(2), 0);
}

// One call of kz_cqueue_insert_wait or kz_cqueue_pop_wait on a thread of
// its own, started by the constructor.
class WaitingCall {
 public:
  WaitingCall(kz_cqueue_t* q, bool insert, int timeout_ms, int value = 0)
      : q_(q), insert_(insert), timeout_ms_(timeout_ms), value_(value) {
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      const int64_t start = MonotonicMs();
      result_ = WaitOn(q_, insert_, &value_, timeout_ms_);
      error_ = errno;
      elapsed_ms_ = MonotonicMs() - start;
      done_ = true;
    });
  }
  ~WaitingCall() {
    if (thread_.joinable()) thread_.join();
  }
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;

  // Returns once the call is counted as a waiter and its thread sleeps in
  // the kernel (or has ended); false after 10 s without.
  bool Asleep() const {
    for (int i = 0; i < 10000 && !done_; ++i) {
      // Both conditions are needed. The waiter count covers the whole queue and may come from
      // another call, while a sleeping thread may not have reached the queue yet.
      if (CqueueWaiters(q_, insert_) > 0 && Sleeping()) return true;
      SleepMs(1);
    }
    return done_;
  }
  void Join() { thread_.join(); }
  bool done() const { return done_; }
  int result() const { return result_; }
  int error() const { return error_; }
  int value() const { return value_; }
  int64_t elapsed_ms() const { return elapsed_ms_; }

 private:
  // The thread's state in /proc is S (sleeping).
  bool Sleeping() const {
    // Zero means that the thread has not yet stored its id, so there is no entry to look at.
    if (tid_ == 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid_.load()));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[512] = "";
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // A thread name may contain a closing parenthesis as well, so the last one in the line marks
    // its end. The state letter follows after one blank.
    const char* end = std::strrchr(line, ')');  // the name may hold blanks
    return read && end != nullptr && end[1] == ' ' && end[2] == 'S';
  }

  kz_cqueue_t* q_;
  bool insert_;
  int timeout_ms_;
  int value_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int result_ = 0;
  int error_ = 0;
  int64_t elapsed_ms_ = 0;
  std::thread thread_;
};

TEST(CqueueWait, ZeroTimeoutMovesAnElementOrAnswersEagainAtOnce) {
  struct Case {
    const char* name;
    bool insert;
    int prefill;  // elements 1, 2, ... in a queue for 2
    int result;
    int error;
    std::vector<int> after;
    int value_after;  // of the caller's buffer, which holds 9 before
  };
  const Case cases[] = {
      {"pop, empty", false, 0, -1, EAGAIN, {}, 9},
      {"pop, one element", false, 1, 0, 0, {}, 1},
      {"insert, full", true, 2, -1, EAGAIN, {1, 2}, 9},
      {"insert, room", true, 1, 0, 0, {1, 9}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntQueue q(2);
    for (int v = 1; v <= c.prefill; ++v) ASSERT_EQ(q.Insert(v), 0);
    int value = 9;
    errno = 0;
    const int result = c.insert ? kz_cqueue_insert_wait(q.get(), &value, 0)
                                : kz_cqueue_pop_wait(q.get(), &value, 0);
    EXPECT_EQ(result, c.result);
    // errno is compared only after a failure, as a successful call says nothing through it.
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(Contents(q.get()), c.after);
    EXPECT_EQ(value, c.value_after);
  }
}

TEST(CqueueWait, RefusesNullArgumentsAndAQueueMadeForNoElementAtOnce) {
  IntQueue q(2);
  IntQueue none(0);  // full and empty for good: a wait could never end
  int v = 1;
  // The three values stand for no wait, a limited one and an unlimited one. The arguments must be
  // refused in each, even where a valid call on the same queue state would answer EAGAIN or sleep.
  for (int timeout_ms : {0, 50, -1}) {
    SCOPED_TRACE(timeout_ms);
    struct Call {
      kz_cqueue_t* queue;
      int* element;
    };
    for (const Call& call : {Call{nullptr, &v}, Call{q.get(), nullptr}, Call{none.get(), &v}}) {
      errno = 0;
      EXPECT_EQ(kz_cqueue_insert_wait(call.queue, call.element, timeout_ms), -1);
      EXPECT_EQ(errno, EINVAL);
      errno = 0;
      EXPECT_EQ(kz_cqueue_pop_wait(call.queue, call.element, timeout_ms), -1);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  EXPECT_EQ(kz_cqueue_count(none.get()), 0u);
}

// The wait ends when its time has passed on the monotonic clock, not
// before, with nothing changed; the waiting thread sleeps meanwhile.
TEST(CqueueWait, TimesOutAfterItsTimeAsleepAndChangesNothing) {
  constexpr int kTimeoutMs = 200;
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert ? "insert into a full queue" : "pop from an empty queue");
    IntQueue q(2);
    MakeItWait(q, insert);
    int value = 9;
    const int64_t cpu = ThreadCpuUs();
    const int64_t start = MonotonicMs();
    errno = 0;
    const int result = WaitOn(q.get(), insert, &value, kTimeoutMs);
    const int error = errno;
    const int64_t elapsed = MonotonicMs() - start;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(elapsed, kTimeoutMs);
    EXPECT_LT(elapsed, kTimeoutMs + 5000);
    EXPECT_LT(ThreadCpuUs() - cpu, 1000) << "the waiting thread used the processor";
    EXPECT_EQ(value, 9);
    EXPECT_EQ(Contents(q.get()), insert ? std::vector<int>({1, 2}) : std::vector<int>{});
    EXPECT_EQ(CqueueWaiters(q.get(), insert), 0u);
  }
}

// Any negative timeout waits without limit, and the longest positive one
// does not overflow into an early end.
TEST(CqueueWaitConcurrency, NegativeAndLongestTimeoutsWaitUntilAnElementComes) {
  // INT_MAX milliseconds are almost 25 days, so a call that has ended after the 100 ms below has
  // miscalculated its deadline.
  for (int timeout_ms : {-1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(timeout_ms);
    IntQueue q(2);
    WaitingCall pop(q.get(), false, timeout_ms);
    ASSERT_TRUE(pop.Asleep());
    SleepMs(100);
    EXPECT_FALSE(pop.done());
    ASSERT_EQ(q.Insert(5), 0);
    pop.Join();
    EXPECT_EQ(pop.result(), 0);
    EXPECT_EQ(pop.value(), 5);
    EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  }
}

// Waits of 20 s that the call under test must end well before their time
// (the last look of one that timed out would find what was made).
constexpr int kLongWaitMs = 20000;
// Half of the long wait: a waiter that nobody woke would report at least 20000 ms, even if its
// last look then succeeded.
constexpr int kWokenWithinMs = 10000;

// Each call that makes an element wakes a waiting pop, each that makes
// room a waiting insert.
TEST(CqueueWaitConcurrency, EachCallThatMakesAnElementOrRoomWakesAWaiter) {
  struct Case {
    const char* name;
    bool insert_waits;       // an insert waits on a full queue {1, 2}, else
                             // a pop on an empty one
    void (*make)(kz_cqueue_t*);  // the call that makes room or an element
    std::vector<int> after;  // the queue once the waiter is done
  };
  // Where an insert waits, the queue starts as {1, 2}. Removing the oldest leaves {2} and the
  // woken insert makes it {2, 7}, whereas a reset drops both and leaves {7}. A waiting pop takes
  // the 5 and leaves nothing. The waiting calls use a timeout of 0 here so that they cannot block
  // the test.
  const Case cases[] = {
      {"kz_cqueue_element_insert_clone", false,
       [](kz_cqueue_t* q) {
         int v = 5;
         EXPECT_EQ(kz_cqueue_element_insert_clone(q, &v), 0);
       },
       {}},
      {"kz_cqueue_insert_wait", false,
       [](kz_cqueue_t* q) {
         int v = 5;
         EXPECT_EQ(kz_cqueue_insert_wait(q, &v, 0), 0);
       },
       {}},
      {"kz_cqueue_head_and_del", true,
       [](kz_cqueue_t* q) {
         int v;
         EXPECT_EQ(kz_cqueue_head_and_del(q, &v), 0);
       },
       {2, 7}},
      {"kz_cqueue_pop_wait", true,
       [](kz_cqueue_t* q) {
         int v;
         EXPECT_EQ(kz_cqueue_pop_wait(q, &v, 0), 0);
       },
       {2, 7}},
      {"kz_cqueue_element_delete", true, [](kz_cqueue_t* q) { kz_cqueue_element_delete(q); },
       {2, 7}},
      {"kz_cqueue_reset", true, [](kz_cqueue_t* q) { kz_cqueue_reset(q); }, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntQueue q(2);
    if (c.insert_waits) {
      ASSERT_EQ(q.Insert(1), 0);
      ASSERT_EQ(q.Insert(2), 0);
    }
    WaitingCall waiter(q.get(), c.insert_waits, kLongWaitMs, 7);
    // The waiter must be asleep before the call is made. Otherwise it could find the element or
    // the room at its first look, and the wake-up would go untested.
    ASSERT_TRUE(waiter.Asleep());
    c.make(q.get());
    waiter.Join();
    EXPECT_EQ(waiter.result(), 0);
    EXPECT_LT(waiter.elapsed_ms(), kWokenWithinMs);
    if (!c.insert_waits) {
      EXPECT_EQ(waiter.value(), 5);
    }
    EXPECT_EQ(Contents(q.get()), c.after);
    EXPECT_EQ(CqueueWaiters(q.get(), c.insert_waits), 0u);
  }
}

TEST(CqueueWaitConcurrency, ResetWakesEveryWaitingInsert) {
  IntQueue q(3);
  for (int v : {1, 2, 3}) ASSERT_EQ(q.Insert(v), 0);
  WaitingCall a(q.get(), true, kLongWaitMs, 7);
  WaitingCall b(q.get(), true, kLongWaitMs, 8);
  WaitingCall c(q.get(), true, kLongWaitMs, 9);
  ASSERT_TRUE(a.Asleep());
  ASSERT_TRUE(b.Asleep());
  ASSERT_TRUE(c.Asleep());
  // One call makes room for three at once, so waking a single waiter would leave the other two
  // asleep until their time ran out.
  kz_cqueue_reset(q.get());
  for (WaitingCall* w : {&a, &b, &c}) {
    w->Join();
    EXPECT_EQ(w->result(), 0);
    EXPECT_LT(w->elapsed_ms(), kWokenWithinMs);
  }
  std::vector<int> after = Contents(q.get());
  // The order in which the woken inserts get the lock is not fixed, so only the set of values is
  // compared.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, std::vector<int>({7, 8, 9}));
}

// One element wakes one of two waiting pops; the other waits on until the
// next element.
TEST(CqueueWaitConcurrency, EachElementWakesOneWaiter) {
  IntQueue q(4);
  WaitingCall first(q.get(), false, kLongWaitMs);
  WaitingCall second(q.get(), false, kLongWaitMs);
  ASSERT_TRUE(first.Asleep());
  ASSERT_TRUE(second.Asleep());
  ASSERT_EQ(q.Insert(1), 0);
  while (!first.done() && !second.done()) SleepMs(1);
  // One element can complete only one of the pops, so at this point exactly one is done and the
  // other is still waiting.
  WaitingCall& woken = first.done() ? first : second;
  WaitingCall& other = first.done() ? second : first;
  EXPECT_EQ(woken.result(), 0);
  EXPECT_EQ(woken.value(), 1);
  // Gives the other pop time to return if it had been woken wrongly and had given up.
  SleepMs(50);
  EXPECT_FALSE(other.done());
  EXPECT_EQ(CqueueWaiters(q.get(), false), 1u);
  ASSERT_EQ(q.Insert(2), 0);
  other.Join();
  EXPECT_EQ(other.result(), 0);
  EXPECT_EQ(other.value(), 2);
  EXPECT_LT(other.elapsed_ms(), kWokenWithinMs);
}

// A waiter woken for an element that a faster caller took keeps its
// deadline: it neither returns early nor starts its time again.
TEST(CqueueWaitConcurrency, WokenWaiterThatFindsNothingWaitsOnForTheRestOfItsTime) {
  constexpr int kTimeoutMs = 300;
  bool stolen = false;
  for (int attempt = 0; attempt < 20 && !stolen; ++attempt) {
    IntQueue q(2);
    const int64_t start = MonotonicMs();
    WaitingCall waiter(q.get(), false, kTimeoutMs);
    ASSERT_TRUE(waiter.Asleep());
    ASSERT_EQ(q.Insert(1), 0);  // wakes the waiter...
    // Pop() answers -999 when the waiter was faster, which leaves stolen false. The waiter has
    // then succeeded and shows nothing about its deadline, so the next attempt starts with a new
    // queue.
    stolen = q.Pop() == 1;      // ...which this thread usually beats to it
    waiter.Join();
    if (!stolen) continue;      // the waiter was faster: try again
    EXPECT_EQ(waiter.result(), -1);
    EXPECT_EQ(waiter.error(), ETIMEDOUT);
    EXPECT_GE(waiter.elapsed_ms(), kTimeoutMs);
    EXPECT_LT(MonotonicMs() - start, kTimeoutMs + 5000);
  }
  EXPECT_TRUE(stolen) << "the waiter took the element first every time";
}

// A storm of signals (a handler without SA_RESTART) neither ends a wait
// early nor starts its time again.
TEST(CqueueWaitSignals, SignalsDuringAWaitLeaveItsTime) {
  constexpr int kTimeoutMs = 200;
  {
    IntQueue q(2);
    int value = 9;
    const int64_t start = MonotonicMs();
    kztest::SignalStorm storm(pthread_self(), 3);
    errno = 0;
    EXPECT_EQ(kz_cqueue_pop_wait(q.get(), &value, kTimeoutMs), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const int64_t elapsed = MonotonicMs() - start;
    EXPECT_GE(elapsed, kTimeoutMs);
    EXPECT_LT(elapsed, 2000) << "the wait started again after signals";
    EXPECT_TRUE(storm.on());
    // Makes sure that signals really were sent in number during the test; without them the timing
    // checks would prove nothing.
    EXPECT_GT(storm.sent(), 10);
    EXPECT_EQ(value, 9);
  }
  {
    // Without limit: the element inserted after 100 ms of signals arrives.
    IntQueue q(2);
    int value = 0;
    kztest::SignalStorm storm(pthread_self(), 10);
    // The insert has to come from another thread, as this one is blocked in the pop and is also
    // the target of the signals.
    std::thread producer([&q] {
      SleepMs(100);
      EXPECT_EQ(q.Insert(5), 0);
    });
    EXPECT_EQ(kz_cqueue_pop_wait(q.get(), &value, -1), 0);
    EXPECT_EQ(value, 5);
    producer.join();
    EXPECT_GT(storm.sent(), 10);
  }
}

// The moment a wake-up could be lost, made at will: the element (or the
// room) comes after the waiter's last try and before it sleeps. The wait
// must end at once with it, not at its deadline.
kz_cqueue_t* hook_queue = nullptr;
bool hook_inserts = false;  // else it removes the oldest element
int hook_calls = 0;

void MakeWhatTheWaiterWaitsFor(kz_cqueue_t* q) {
  ++hook_calls;
  if (q != hook_queue || hook_calls != 1) return;
  int v = 5;
  if (hook_inserts) {
    EXPECT_EQ(kz_cqueue_element_insert_clone(q, &v), 0);
  } else {
    EXPECT_EQ(kz_cqueue_head_and_del(q, &v), 0);
  }
}

TEST(CqueueWait, WhatIsMadeJustBeforeTheSleepEndsTheWaitAtOnce) {
  constexpr int kTimeoutMs = 2000;
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert ? "insert into a full queue" : "pop from an empty queue");
    IntQueue q(2);
    MakeItWait(q, insert);
    hook_queue = q.get();
    hook_inserts = !insert;
    hook_calls = 0;
    kz::detail::cqueue_before_sleep = &MakeWhatTheWaiterWaitsFor;
    int value = 9;
    const int64_t start = MonotonicMs();
    const int result = WaitOn(q.get(), insert, &value, kTimeoutMs);
    const int64_t elapsed = MonotonicMs() - start;
    kz::detail::cqueue_before_sleep = nullptr;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(hook_calls, 1) << "the waiter slept again";
    EXPECT_LT(elapsed, kTimeoutMs / 2) << "the wait lasted until its deadline";
    EXPECT_EQ(Contents(q.get()), insert ? std::vector<int>({2, 9}) : std::vector<int>{});
    if (!insert) {
      EXPECT_EQ(value, 5);
    }
    EXPECT_EQ(CqueueWaiters(q.get(), insert), 0u);
  }
}

void UnlockMutex(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

// Neither waiting call is a cancellation point: a thread cancelled while it
// waits goes on waiting (the request is acted on at its next cancellation
// point), so it never ends inside the call with the queue's lock held or
// itself counted as a waiter. A thread waiting in pthread_cond_wait, a
// cancellation point, shows that the request reaches a sleeping thread at
// once.
TEST(CqueueWaitCancel, ACancelledWaiterFinishesItsWaitAndLeavesTheQueueWhole) {
  {
    struct Control {
      pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
      pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
      std::atomic<bool> waiting{false};
    } control;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                    auto* c = static_cast<Control*>(arg);
                    pthread_mutex_lock(&c->mutex);
                    pthread_cleanup_push(UnlockMutex, &c->mutex);
                    c->waiting = true;
                    for (;;) pthread_cond_wait(&c->cond, &c->mutex);
                    pthread_cleanup_pop(1);
                  },
                  &control),
              0);
    while (!control.waiting) SleepMs(1);
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, PTHREAD_CANCELED) << "the control was not cancelled";
  }
  struct Shared {
    kz_cqueue_t* q;
    bool insert;
    std::atomic<int> result{1};
    int value = 7;
  };
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert ? "insert into a full queue" : "pop from an empty queue");
    IntQueue q(2);
    MakeItWait(q, insert);
    Shared shared;
    shared.q = q.get();
    shared.insert = insert;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                    auto* s = static_cast<Shared*>(arg);
                    s->result = WaitOn(s->q, s->insert, &s->value, -1);
                    pthread_testcancel();
                    return nullptr;
                  },
                  &shared),
              0);
    while (CqueueWaiters(q.get(), insert) == 0) SleepMs(1);
    ASSERT_EQ(pthread_cancel(thread), 0);
    SleepMs(50);
    EXPECT_EQ(shared.result.load(), 1) << "the wait ended without what it waited for";
    // Make what it waits for; the thread then ends at its next
    // cancellation point.
    if (insert) {
      EXPECT_EQ(q.Pop(), 1);
    } else {
      ASSERT_EQ(q.Insert(6), 0);
    }
    void* exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, PTHREAD_CANCELED);
    EXPECT_EQ(shared.result.load(), 0);
    EXPECT_EQ(Contents(q.get()), insert ? std::vector<int>({2, 7}) : std::vector<int>{});
    if (!insert) {
      EXPECT_EQ(shared.value, 6);
    }
    EXPECT_EQ(CqueueWaiters(q.get(), false) + CqueueWaiters(q.get(), true), 0u);
    // The queue goes on working: plain calls (its lock is free), and another
    // waiter that is woken.
    kz_cqueue_reset(q.get());
    WaitingCall next(q.get(), false, kLongWaitMs);
    ASSERT_TRUE(next.Asleep());
    ASSERT_EQ(q.Insert(8), 0);
    next.Join();
    EXPECT_EQ(next.result(), 0);
    EXPECT_EQ(next.value(), 8);
    EXPECT_LT(next.elapsed_ms(), kWokenWithinMs);
    EXPECT_EQ(kz_cqueue_count(q.get()), 0u);
  }
}

// Hand-over between producers and consumers that wait: every element
// arrives once, each producer's in order. The consumers stop at an end
// element, one for each, inserted once the producers are done.
struct HandOverCase {
  // At most 8 in the cases below, so kEnd can never be the number of a real producer.
  int producers;
  int consumers;
  uint32_t capacity;
  int timeout_ms;       // of each wait; a timed-out one is tried again
  bool plain_producers;  // kz_cqueue_element_insert_clone, retried after a yield
  bool plain_consumers;  // kz_cqueue_head_and_del, retried after a yield
};

constexpr uint32_t kEnd = UINT32_MAX;

TEST(CqueueWaitConcurrency, HandsEveryElementOverOnceInEachProducersOrder) {
  // Capacity 1 forces a hand-over for every single element, and the timeout of 1 ms lets time-outs
  // collide with wake-ups. The plain cases check that calls which never wait still wake those that
  // do.
  const HandOverCase cases[] = {
      {1, 1, 1, -1, false, false},  {1, 1, 16, -1, false, false}, {2, 2, 1, -1, false, false},
      {4, 4, 4, -1, false, false},  {8, 8, 2, -1, false, false},  {8, 1, 8, -1, false, false},
      {1, 8, 8, -1, false, false},  {4, 4, 3, 1, false, false},   {8, 8, 1, 1, false, false},
      {4, 4, 2, -1, true, false},   {4, 4, 2, -1, false, true},
  };
  constexpr uint32_t kItems = 8000;  // in all, shared among the producers
  for (const HandOverCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.producers << " producers, " << c.consumers
                                      << " consumers, capacity " << c.capacity << ", timeout "
                                      << c.timeout_ms << (c.plain_producers ? ", plain inserts" : "")
                                      << (c.plain_consumers ? ", plain pops" : ""));
    kz_cqueue_t* queue = kz_cqueue_create_fixed_size(c.capacity, sizeof(Item));
    ASSERT_NE(queue, nullptr);
    // The producer counts 1, 2, 4 and 8 divide 8000 evenly, giving 8000, 4000, 2000 or 1000 items
    // each.
    const uint32_t per_producer = kItems / static_cast<uint32_t>(c.producers);
    std::atomic<int> unexpected{0};  // failures other than a time-out
    // Returns only once the item is in the queue, so a retry after a time-out or a refusal cannot
    // let a later item of the same producer overtake it.
    auto insert = [&](const Item& item, bool plain) {
      for (;;) {
        if (plain) {
          if (kz_cqueue_element_insert_clone(queue, &item) == 0) return;
          sched_yield();
        } else {
          if (kz_cqueue_insert_wait(queue, &item, c.timeout_ms) == 0) return;
          // With a negative timeout even ETIMEDOUT counts as unexpected, since such a wait has no
          // limit to reach.
          if (errno != ETIMEDOUT || c.timeout_ms < 0) ++unexpected;
        }
      }
    };
    std::vector<std::vector<Item>> taken(c.consumers);
    std::vector<std::thread> consumers;
    for (int i = 0; i < c.consumers; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      // The rest is captured by reference and outlives the threads, which are joined in the same
      // round.
      consumers.emplace_back([&, i] {
        for (;;) {
          Item item;
          if (c.plain_consumers) {
            if (kz_cqueue_head_and_del(queue, &item) != 0) {
              sched_yield();
              continue;
            }
          } else if (kz_cqueue_pop_wait(queue, &item, c.timeout_ms) != 0) {
            if (errno != ETIMEDOUT || c.timeout_ms < 0) ++unexpected;
            continue;
          }
          // Each consumer takes exactly one end element and leaves it out of its list, so as many
          // are needed as there are consumers.
          if (item.producer == kEnd) return;
          taken[i].push_back(item);
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        for (uint32_t seq = 0; seq < per_producer; ++seq) {
          insert(Item{static_cast<uint32_t>(p), seq}, c.plain_producers);
        }
      });
    }
    // All producers must be finished before the first end element goes in. The queue keeps
    // insertion order, so every real item is then ahead of the end elements and no consumer can
    // stop while one is still queued.
    for (std::thread& t : producers) t.join();
    for (int i = 0; i < c.consumers; ++i) insert(Item{kEnd, 0}, false);
    for (std::thread& t : consumers) t.join();

    EXPECT_EQ(unexpected.load(), 0);
    std::vector<std::vector<int>> seen(c.producers, std::vector<int>(per_producer, 0));
    for (const auto& list : taken) {
      // The strict comparison finds reordering within one consumer's list; the seen counts, added
      // up over all lists, find what was lost or delivered twice.
      std::vector<int64_t> last(c.producers, -1);
      for (const Item& item : list) {
        ASSERT_LT(item.producer, static_cast<uint32_t>(c.producers));
        ASSERT_LT(item.seq, per_producer);
        EXPECT_GT(static_cast<int64_t>(item.seq), last[item.producer]) << "reordered";
        last[item.producer] = item.seq;
        ++seen[item.producer][item.seq];
      }
    }
    for (int p = 0; p < c.producers; ++p) {
      for (uint32_t seq = 0; seq < per_producer; ++seq) {
        ASSERT_EQ(seen[p][seq], 1) << "producer " << p << " item " << seq;
      }
    }
    EXPECT_EQ(kz_cqueue_count(queue), 0u);
    // Every call that waited must have taken itself off the waiter counts again, whether it was
    // woken or timed out.
    EXPECT_EQ(CqueueWaiters(queue, false) + CqueueWaiters(queue, true), 0u);
    kz_cqueue_destroy(queue);
  }
}

}  // namespace
