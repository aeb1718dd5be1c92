// SPDX-License-Identifier: MIT
// The mutex handle's cell, shared with the containers that lock it on their
// hot paths without a call through the handle functions; the guard that
// holds off cancellation for a call that holds something of the caller's;
// and the check of the records that begin with their own size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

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

// A caller's record that begins with the size it was compiled with
// (a uint32_t), read as one of ours of `ours` bytes: 0, with that size in
// *size, when the record is there, has room for its size, and is zero past
// ours (a newer header's tail this library does not know); else EINVAL
// (none, or shorter than its size) or E2BIG (a byte past ours not zero).
int ReadRecordSize(const void* record, size_t ours, uint32_t* size) noexcept;

}  // namespace kz::detail
