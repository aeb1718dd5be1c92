// SPDX-License-Identifier: MIT
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "containers/containers_internal.h"
#include "frame/frame_internal.h"
#include "kzlib.h"
#include "time/time_internal.h"

namespace {

// A queue is one heap block, aligned to a cache line:
//
//   platform mutex | kz_cqueue_t | mutex cell | waiters | slot array | element buffers
//
// The lock and the fields that every operation reads (head, tail,
// slot_count, element_size, slots) share the block's first cache line where
// the platform's mutex leaves room (32-bit ARM: 24 + 20 bytes; x86-64:
// 40 + 24; not 64-bit ARM, whose mutex has 48), so a thread that takes the
// lock finds the indexes on the line it has just fetched; and the lock is
// found from the record's address without a load.
// The slot array points into one run of element buffers laid end to end.
constexpr size_t kLine = 64;

// What a waiting thread waits for: an element (kz_cqueue_pop_wait) or a
// free slot (kz_cqueue_insert_wait).
enum Kind { kElement = 0, kRoom = 1 };

struct QueueHead {
  pthread_mutex_t mutex;
  kz_cqueue_t record;
  kz_mutex_cell cell;  // what record.mutex points at
  void* block;         // the address kz_malloc gave, for kz_free
  // By Kind, the threads of kz_cqueue_pop_wait / kz_cqueue_insert_wait
  // that may sleep for an element / a slot, and the word they sleep on
  // (futex). See MoveWaiting for the protocol. On 32-bit ARM the counts end
  // the block's first cache line.
  uint32_t waiters[2];
  uint32_t made[2];
};

QueueHead* HeadOf(const kz_cqueue_t* queue) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the head that holds the record, by its offset.
  return reinterpret_cast<QueueHead*>(reinterpret_cast<uintptr_t>(queue) -
                                      offsetof(QueueHead, record));
}

// Holds the queue's mutex for the lifetime of the guard.
class QueueLock {
 public:
  explicit QueueLock(const kz_cqueue_t* queue) : mutex_(&HeadOf(queue)->mutex) {
    pthread_mutex_lock(mutex_);
  }
  ~QueueLock() { pthread_mutex_unlock(mutex_); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// The kernel's timespec for the futex call: two longs (the old 32-bit one
// on a 32-bit target, which a deadline on the monotonic clock fits for 68
// years of uptime).
struct FutexTime {
  long tv_sec;
  long tv_nsec;
};

// Sleeps while *word holds value, until woken, a signal comes, or the
// monotonic clock reaches *deadline (never for null). 0 or the error:
// EAGAIN (*word had changed), EINTR, ETIMEDOUT.
int FutexWait(uint32_t* word, uint32_t value, const FutexTime* deadline) {
  if (syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, value, deadline, nullptr,
              FUTEX_BITSET_MATCH_ANY) == 0) {
    return 0;
  }
  return errno;
}

// Unlocks the queue after count elements or slots of this kind were made
// (all of them by a reset), with a wake-up for as many sleepers when a
// thread that may sleep for one is counted (see MoveWaiting). The word is
// bumped and the sleepers woken under the lock, and the count loses those
// that the kernel woke: a thread that is woken but not yet running is no
// reason for the next maker to wake another. Nothing of the queue is
// touched after the unlocking, so a woken thread may destroy it as soon as
// it has the lock.
__attribute__((noinline)) void WakeAndUnlock(QueueHead* head, Kind kind, int count) {
  uint32_t* word = &head->made[kind];
  __atomic_store_n(word, *word + 1, __ATOMIC_RELAXED);
  const long woken = syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count);
  if (woken > 0) {
    __atomic_sub_fetch(&head->waiters[kind], static_cast<uint32_t>(woken), __ATOMIC_RELAXED);
  }
  pthread_mutex_unlock(&head->mutex);
}

// Unlocks the queue after an element or slot was made: the wake-up only
// when a thread may sleep for one.
inline void UnlockMade(QueueHead* head, Kind kind, int count = 1) {
  if (__atomic_load_n(&head->waiters[kind], __ATOMIC_RELAXED) == 0) {
    pthread_mutex_unlock(&head->mutex);
  } else {
    WakeAndUnlock(head, kind, count);
  }
}

// (index + 1) modulo slot_count, without a division: index < slot_count.
uint32_t Next(const kz_cqueue_t* queue, uint32_t index) {
  const uint32_t next = index + 1;
  return next == queue->slot_count ? 0 : next;
}

bool IsFull(const kz_cqueue_t* queue) { return Next(queue, queue->tail) == queue->head; }

// Both indexes lie below slot_count, so no division is needed (32-bit ARM
// has no divide instruction, and the library routine costs 600 bytes).
uint32_t Count(const kz_cqueue_t* queue) {
  if (queue->tail >= queue->head) return queue->tail - queue->head;
  return queue->slot_count - queue->head + queue->tail;
}

// Bytes of the block for slot_count slots of element_size bytes, the room
// for aligning it included; false when that does not fit in a size_t.
bool BlockSize(uint32_t slot_count, uint32_t element_size, size_t* size) {
  size_t slots = 0, elements = 0, total = 0;
  return !__builtin_mul_overflow(static_cast<size_t>(slot_count), sizeof(void*), &slots) &&
         !__builtin_mul_overflow(static_cast<size_t>(slot_count), element_size, &elements) &&
         !__builtin_add_overflow(sizeof(QueueHead) + (kLine - 1), slots, &total) &&
         !__builtin_add_overflow(total, elements, size);
}

// With the lock held: copies element in as the newest one; false when the
// queue is full.
inline bool InsertLocked(kz_cqueue_t* queue, const void* element) {
  if (IsFull(queue)) return false;
  std::memcpy(queue->slots[queue->tail], element, queue->element_size);
  queue->tail = Next(queue, queue->tail);
  return true;
}

// With the lock held: copies the oldest element out (not for a null
// element) and, with remove, removes it; false when the queue is empty.
inline bool ReadLocked(kz_cqueue_t* queue, void* element, bool remove) {
  if (queue->head == queue->tail) return false;
  if (element != nullptr) std::memcpy(element, queue->slots[queue->head], queue->element_size);
  if (remove) queue->head = Next(queue, queue->head);
  return true;
}

// kz_cqueue_head (remove false), kz_cqueue_head_and_del (true) and
// kz_cqueue_element_delete (true, no element: nothing copied).
__attribute__((noinline)) int ReadOldest(kz_cqueue_t* queue, void* element, bool remove) {
  if (queue == nullptr) return -1;
  QueueHead* head = HeadOf(queue);
  pthread_mutex_lock(&head->mutex);
  if (!ReadLocked(queue, element, remove)) {
    pthread_mutex_unlock(&head->mutex);
    return -1;
  }
  if (remove) {
    UnlockMade(head, kRoom);
  } else {
    pthread_mutex_unlock(&head->mutex);
  }
  return 0;
}

// One try of kz_cqueue_insert_wait (kind kRoom) or kz_cqueue_pop_wait
// (kElement), without waiting.
int Attempt(kz_cqueue_t* queue, void* element, Kind kind) {
  return kind == kRoom ? kz_cqueue_element_insert_clone(queue, element)
                       : kz_cqueue_head_and_del(queue, element);
}

// One try of a waiting call that may sleep next: true when the element
// went in or out; otherwise, in the same locked step, the caller is counted
// as a waiter of its kind and *seen is the word's value.
bool TryOrCount(kz_cqueue_t* queue, void* element, Kind kind, uint32_t* seen) {
  QueueHead* head = HeadOf(queue);
  pthread_mutex_lock(&head->mutex);
  // One body for both kinds: an insert moves tail and copies in, a pop
  // moves head and copies out.
  const bool in = kind == kRoom;
  uint32_t* index = in ? &queue->tail : &queue->head;
  if (in ? !IsFull(queue) : queue->head != queue->tail) {
    char* slot = static_cast<char*>(queue->slots[*index]);
    std::memcpy(in ? slot : element, in ? element : slot, queue->element_size);
    *index = Next(queue, *index);
    UnlockMade(head, in ? kElement : kRoom);
    return true;
  }
  *seen = head->made[kind];
  __atomic_add_fetch(&head->waiters[kind], 1, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&head->mutex);
  return false;
}

// Sets the deadline timeout_ms (> 0) milliseconds from now on the monotonic
// clock; false with errno when the clock cannot be read.
bool SetDeadline(int timeout_ms, FutexTime* deadline) {
  int64_t ns;
  if (!kz::detail::MonotonicNs(&ns)) return false;
  ns += timeout_ms * int64_t{1000000};
  deadline->tv_sec = static_cast<long>(ns / 1000000000);
  deadline->tv_nsec = static_cast<long>(ns % 1000000000);
  return true;
}

// kz_cqueue_insert_wait and kz_cqueue_pop_wait: tries, and waits between
// tries for at most timeout_ms milliseconds (none: 0; no limit: negative).
//
// The protocol, which loses no wake-up and costs the calls that make an
// element or a slot nothing but a load while nobody may sleep on that side:
//  - a waiter that finds no room (no element) counts itself in waiters and
//    reads the side's word (made) in the same locked step, then sleeps only
//    while the word still holds what it read;
//  - a maker changes the queue and reads the count under the queue's lock;
//    when a waiter is counted it bumps the word and wakes one sleeper (a
//    reset: all), still under the lock, and takes those that the kernel
//    woke off the count;
//  - a waiter that was not woken by a maker (its time ran out, a signal
//    came, or the word had changed before it slept) takes itself off; either
//    way it tries again.
// The lock orders a maker and a waiter: either the maker's change comes
// first, and the waiter's try finds it, or the try comes first, and then the
// maker sees the count and bumps the word after the waiter read it, so the
// sleep ends at once or the wake-up finds it asleep. The kernel decides each
// sleeper's end once, so a thread is taken off the count once: by the maker
// that woke it, or by itself. A count covers only a failed try and the sleep
// after it, and a woken thread leaves it at once: makers pay no wake-up for
// a thread that is awake.
//
// The deadline is absolute, on the monotonic clock, so that a wake-up for
// an element or a slot that a faster caller took, a signal or a spurious
// wake-up leaves the waiter the rest of its time; one whose time ran out
// tries once more before giving up.
__attribute__((noinline)) int MoveWaiting(kz_cqueue_t* queue, void* element, int timeout_ms,
                                          Kind kind) {
  // A queue made for 0 elements is full and empty for good: no wait ends.
  if (queue == nullptr || element == nullptr || queue->slot_count == 1) {
    errno = EINVAL;
    return -1;
  }
  if (timeout_ms == 0) {
    if (Attempt(queue, element, kind) == 0) return 0;
    errno = EAGAIN;
    return -1;
  }
  uint32_t seen = 0;
  if (TryOrCount(queue, element, kind, &seen)) return 0;
  uint32_t* word = &HeadOf(queue)->made[kind];
  uint32_t* waiters = &HeadOf(queue)->waiters[kind];
  FutexTime deadline;
  const FutexTime* until = nullptr;
  if (timeout_ms > 0) {
    if (!SetDeadline(timeout_ms, &deadline)) {
      __atomic_sub_fetch(waiters, 1, __ATOMIC_RELAXED);
      return -1;
    }
    until = &deadline;
  }
  for (;;) {
    if (kz::detail::cqueue_before_sleep != nullptr) kz::detail::cqueue_before_sleep(queue);
    const int error = FutexWait(word, seen, until);
    if (error != 0) __atomic_sub_fetch(waiters, 1, __ATOMIC_RELAXED);
    if (error != 0 && error != EAGAIN && error != EINTR) {
      // The time ran out (or the kernel refused the futex call): one last
      // look.
      if (Attempt(queue, element, kind) == 0) return 0;
      errno = error;
      return -1;
    }
    if (TryOrCount(queue, element, kind, &seen)) return 0;
  }
}

}  // namespace

constinit kz::detail::CqueueHook kz::detail::cqueue_before_sleep = nullptr;

uint32_t kz::detail::CqueueWaiters(const kz_cqueue_t* queue, bool for_room) {
  return __atomic_load_n(&HeadOf(queue)->waiters[for_room ? kRoom : kElement], __ATOMIC_RELAXED);
}

kz_cqueue_t* kz_cqueue_create_fixed_size(uint32_t count, uint32_t element_size) noexcept {
  if (count == UINT32_MAX) return nullptr;  // count + 1 slots do not fit in 32 bits
  const uint32_t slot_count = count + 1;
  size_t size = 0;
  if (!BlockSize(slot_count, element_size, &size)) return nullptr;
  void* block = kz_malloc(size);
  if (block == nullptr) return nullptr;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + (kLine - 1)) & ~(kLine - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the block's first cache-line boundary.
  auto* head = reinterpret_cast<QueueHead*>(aligned);
  if (pthread_mutex_init(&head->mutex, nullptr) != 0) {
    kz_free(block);
    return nullptr;
  }
  head->block = block;
  head->cell.mutex = &head->mutex;
  for (int kind = kElement; kind <= kRoom; ++kind) {
    head->waiters[kind] = 0;
    head->made[kind] = 0;
  }
  auto** slots = reinterpret_cast<void**>(head + 1);
  char* element = reinterpret_cast<char*>(slots + slot_count);
  for (uint32_t i = 0; i < slot_count; ++i, element += element_size) slots[i] = element;
  kz_cqueue_t* queue = &head->record;
  queue->head = 0;
  queue->tail = 0;
  queue->slot_count = slot_count;
  queue->element_size = element_size;
  queue->slots = slots;
  queue->mutex = &head->cell;
  return queue;
}

void kz_cqueue_destroy(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return;
  QueueHead* head = HeadOf(queue);
  pthread_mutex_destroy(&head->mutex);
  kz_free(head->block);
}

int kz_cqueue_element_insert_clone(kz_cqueue_t* queue, const void* element) noexcept {
  if (queue == nullptr || element == nullptr) return -1;
  QueueHead* head = HeadOf(queue);
  pthread_mutex_lock(&head->mutex);
  if (!InsertLocked(queue, element)) {
    pthread_mutex_unlock(&head->mutex);
    return -1;
  }
  UnlockMade(head, kElement);
  return 0;
}

int kz_cqueue_insert_wait(kz_cqueue_t* queue, const void* element, int timeout_ms) noexcept {
  return MoveWaiting(queue, const_cast<void*>(element), timeout_ms, kRoom);
}

int kz_cqueue_head(kz_cqueue_t* queue, void* element) noexcept {
  if (element == nullptr) return -1;
  return ReadOldest(queue, element, false);
}

int kz_cqueue_head_and_del(kz_cqueue_t* queue, void* element) noexcept {
  if (element == nullptr) return -1;
  return ReadOldest(queue, element, true);
}

int kz_cqueue_pop_wait(kz_cqueue_t* queue, void* element, int timeout_ms) noexcept {
  return MoveWaiting(queue, element, timeout_ms, kElement);
}

void kz_cqueue_element_delete(kz_cqueue_t* queue) noexcept { ReadOldest(queue, nullptr, true); }

void kz_cqueue_reset(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return;
  QueueHead* head = HeadOf(queue);
  pthread_mutex_lock(&head->mutex);
  queue->tail = 0;
  queue->head = 0;
  UnlockMade(head, kRoom, INT32_MAX);  // every waiting insert may find a slot
}

uint32_t kz_cqueue_count(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return 0;
  QueueLock lock(queue);
  return Count(queue);
}

// Empty and full by the count taken under the lock: 0, or the capacity
// (slot_count is fixed when the queue is made).
int kz_cqueue_is_empty(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return 1;
  return kz_cqueue_count(queue) == 0 ? 1 : 0;
}

int kz_cqueue_is_full(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return 0;
  return kz_cqueue_count(queue) == queue->slot_count - 1 ? 1 : 0;
}
