// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/frame_internal.h"
#include "kzlib.h"

namespace {

// A queue is one heap block, aligned to a cache line:
//
//   platform mutex | kz_cqueue_t | mutex cell | slot array | element buffers
//
// The lock and the fields that every operation reads (head, tail,
// slot_count, element_size, slots) share the block's first cache line where
// the platform's mutex leaves room (32-bit ARM: 24 + 20 bytes; x86-64:
// 40 + 24; not 64-bit ARM, whose mutex has 48), so a thread that takes the
// lock finds the indexes on the line it has just fetched; and the lock is
// found from the record's address without a load.
// The slot array points into one run of element buffers laid end to end.
constexpr size_t kLine = 64;

struct QueueHead {
  pthread_mutex_t mutex;
  kz_cqueue_t record;
  kz_mutex_cell cell;  // what record.mutex points at
  void* block;         // the address kz_malloc gave, for kz_free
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

}  // namespace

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
  QueueLock lock(queue);
  if (IsFull(queue)) return -1;
  std::memcpy(queue->slots[queue->tail], element, queue->element_size);
  queue->tail = Next(queue, queue->tail);
  return 0;
}

int kz_cqueue_head(kz_cqueue_t* queue, void* element) noexcept {
  if (queue == nullptr || element == nullptr) return -1;
  QueueLock lock(queue);
  if (queue->head == queue->tail) return -1;
  std::memcpy(element, queue->slots[queue->head], queue->element_size);
  return 0;
}

int kz_cqueue_head_and_del(kz_cqueue_t* queue, void* element) noexcept {
  if (queue == nullptr || element == nullptr) return -1;
  QueueLock lock(queue);
  if (queue->head == queue->tail) return -1;
  std::memcpy(element, queue->slots[queue->head], queue->element_size);
  queue->head = Next(queue, queue->head);
  return 0;
}

void kz_cqueue_element_delete(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return;
  QueueLock lock(queue);
  if (queue->head != queue->tail) queue->head = Next(queue, queue->head);
}

void kz_cqueue_reset(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return;
  QueueLock lock(queue);
  queue->tail = 0;
  queue->head = 0;
}

uint32_t kz_cqueue_count(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return 0;
  QueueLock lock(queue);
  return Count(queue);
}

int kz_cqueue_is_empty(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return 1;
  QueueLock lock(queue);
  return queue->head == queue->tail ? 1 : 0;
}

int kz_cqueue_is_full(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return 0;
  QueueLock lock(queue);
  return IsFull(queue) ? 1 : 0;
}
