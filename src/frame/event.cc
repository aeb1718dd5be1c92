// SPDX-License-Identifier: MIT
#include <pthread.h>

#include "kzlib.h"

// The handle is a heap record of two pointers to separately allocated
// platform objects; the event keeps no state beyond the condition.
struct kz_event_record {
  pthread_cond_t* cond;
  pthread_mutex_t* mutex;
};

// A failed allocation frees what was allocated before it, so the caller gets either a whole event
// or null.
kz_event_t kz_event_create(void) noexcept {
  auto* event = static_cast<kz_event_record*>(kz_malloc(sizeof(kz_event_record)));
  if (event == nullptr) return nullptr;
  event->cond = static_cast<pthread_cond_t*>(kz_malloc(sizeof(pthread_cond_t)));
  if (event->cond == nullptr) {
    kz_free(event);
    return nullptr;
  }
  event->mutex = static_cast<pthread_mutex_t*>(kz_malloc(sizeof(pthread_mutex_t)));
  if (event->mutex == nullptr) {
    kz_free(event->cond);
    kz_free(event);
    return nullptr;
  }
  pthread_mutex_init(event->mutex, nullptr);
  pthread_cond_init(event->cond, nullptr);
  return event;
}

// The platform objects are destroyed before their memory is freed, and the record goes last
// because it holds both pointers. No thread may still be waiting on the event.
int kz_event_destory(kz_event_t event) noexcept {
  if (event == nullptr) return -1;
  pthread_mutex_destroy(event->mutex);
  pthread_cond_destroy(event->cond);
  kz_free(event->mutex);
  kz_free(event->cond);
  kz_free(event);
  return 0;
}

int kz_event_set(kz_event_t event) noexcept {
  if (event == nullptr) return -1;
  pthread_mutex_lock(event->mutex);
  // Wakes at least one waiter, not all of them; with nobody waiting the signal leaves no trace, so
  // a later wait still blocks.
  pthread_cond_signal(event->cond);
  pthread_mutex_unlock(event->mutex);
  return 0;
}

int kz_event_reset(kz_event_t event) noexcept {
  if (event == nullptr) return -1;
  pthread_mutex_lock(event->mutex);
  pthread_cond_init(event->cond, nullptr);
  pthread_mutex_unlock(event->mutex);
  return 0;
}

namespace {

void UnlockEvent(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

}  // namespace

// pthread_cond_wait is a cancellation point, and a thread cancelled in it
// holds the mutex again. The handler gives it back: without unwind tables
// nothing else in the library's frame would (built without exceptions,
// pthread_cleanup_push is the C library's setjmp form, which needs none).
int kz_event_wait(kz_event_t event) noexcept {
  if (event == nullptr) return -1;
  pthread_mutex_lock(event->mutex);
  pthread_cleanup_push(UnlockEvent, event->mutex);
  pthread_cond_wait(event->cond, event->mutex);
  pthread_cleanup_pop(1);
  return 0;
}
