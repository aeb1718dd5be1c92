// SPDX-License-Identifier: MIT
// The mutex handle's cell, shared with the containers that lock it on their
// hot paths without a call through the handle functions; and the guard that
// holds off cancellation for a call that holds something of the caller's.
#pragma once

#include <pthread.h>

struct kz_mutex_cell {
  pthread_mutex_t* mutex;
};

namespace kz::detail {

// Holds off cancellation of the calling thread while it lives: a request
// that comes meanwhile is acted on at the caller's next cancellation point,
// after the call has given back what it took (a descriptor, say). The
// library has no unwind tables, so a request acted on inside it would end
// the thread with that still taken.
class CancelHold {
 public:
  CancelHold() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancelHold() { pthread_setcancelstate(state_, nullptr); }
  CancelHold(const CancelHold&) = delete;
  CancelHold& operator=(const CancelHold&) = delete;

 private:
  int state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace kz::detail
