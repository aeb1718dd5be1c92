// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstring>

#include "frame/frame_internal.h"
#include "kzlib.h"

namespace {

// Holds the queue's mutex for the lifetime of the guard (the handle's
// platform mutex, locked directly as kz_mutex_lock would).
class QueueLock {
 public:
  explicit QueueLock(kz_cqueue_t* queue) : mutex_(queue->mutex->mutex) {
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

uint32_t Count(const kz_cqueue_t* queue) {
  return (queue->tail - queue->head + queue->slot_count) % queue->slot_count;
}

// Gives back the buffers from slot 0 up to the first empty slot.
void FreeBuffers(void** slots, uint32_t slot_count) {
  for (uint32_t i = 0; i < slot_count && slots[i] != nullptr; ++i) kz_free(slots[i]);
}

}  // namespace

kz_cqueue_t* kz_cqueue_create_fixed_size(uint32_t count, uint32_t element_size) noexcept {
  if (count == UINT32_MAX) return nullptr;  // count + 1 slots do not fit in 32 bits
  auto* queue = static_cast<kz_cqueue_t*>(kz_malloc(sizeof(kz_cqueue_t)));
  if (queue == nullptr) return nullptr;
  queue->head = 0;
  queue->tail = 0;
  queue->slots = nullptr;
  queue->element_size = element_size;
  queue->slot_count = count + 1;
  queue->mutex = kz_mutex_create();
  if (queue->mutex == nullptr) {
    kz_free(queue);
    return nullptr;
  }
  auto** slots = static_cast<void**>(kz_calloc(queue->slot_count, sizeof(void*)));
  if (slots == nullptr) {
    kz_mutex_destory(queue->mutex);
    kz_free(queue);
    return nullptr;
  }
  for (uint32_t i = 0; i < queue->slot_count; ++i) {
    slots[i] = kz_malloc(element_size);
    if (slots[i] == nullptr) {
      FreeBuffers(slots, queue->slot_count);
      kz_mutex_destory(queue->mutex);
      kz_free(queue);
      kz_free(slots);
      return nullptr;
    }
  }
  queue->slots = slots;
  return queue;
}

void kz_cqueue_destroy(kz_cqueue_t* queue) noexcept {
  if (queue == nullptr) return;
  for (uint32_t i = 0; i < queue->slot_count; ++i) {
    if (queue->slots[i] != nullptr) {
      kz_free(queue->slots[i]);
      queue->slots[i] = nullptr;
    }
  }
  queue->head = 0;
  queue->tail = 0;
  kz_mutex_destory(queue->mutex);
  kz_free(queue->slots);
  queue->slots = nullptr;
  kz_free(queue);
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
