// SPDX-License-Identifier: MIT
#include <pthread.h>

#include "frame/frame_internal.h"
#include "kzlib.h"

// The handle points at a heap cell that holds the address of a separately
// allocated platform mutex.

kz_mutex_t kz_mutex_create(void) noexcept {
  auto* cell = static_cast<kz_mutex_cell*>(kz_malloc(sizeof(kz_mutex_cell)));
  if (cell == nullptr) return nullptr;
  cell->mutex = static_cast<pthread_mutex_t*>(kz_malloc(sizeof(pthread_mutex_t)));
  if (cell->mutex == nullptr) {
    kz_free(cell);
    return nullptr;
  }
  pthread_mutex_init(cell->mutex, nullptr);
  return cell;
}

int kz_mutex_destory(kz_mutex_t mutex) noexcept {
  if (mutex == nullptr) return -1;
  pthread_mutex_destroy(mutex->mutex);
  kz_free(mutex->mutex);
  kz_free(mutex);
  return 0;
}

int kz_mutex_lock(kz_mutex_t mutex) noexcept {
  if (mutex == nullptr) return -1;
  pthread_mutex_lock(mutex->mutex);
  return 0;
}

int kz_mutex_unlock(kz_mutex_t mutex) noexcept {
  if (mutex == nullptr) return -1;
  pthread_mutex_unlock(mutex->mutex);
  return 0;
}
