// SPDX-License-Identifier: MIT
// A call made on a thread of its own that is asked to end (pthread_cancel)
// just before the call's first read, a cancellation point: the calls that
// open a file for their own use give its descriptor back and return before
// the request is acted on, at the thread's next cancellation point.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <cstring>

#include "support/fault/fault_inject.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kztest {

// The descriptors open in this process (those of /proc/self/fd, less the
// one that reads it).
inline int CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count - 1;
}

struct CancelledInRead {
  bool joined = false;     // the thread ended within five seconds
  bool cancelled = false;  // and it ended cancelled
  bool returned = false;   // the call returned before that
  bool requested = false;  // the request was made just before the read
  int result = 0;          // what the call returned
  int descriptors_before = 0;
  int descriptors_after = 0;
};

inline CancelledInRead CallCancelledInRead(int (*call)(const char*), const char* path) {
  struct Context {
    int (*call)(const char*);
    const char* path;
    CancelledInRead outcome;
  } context{call, path, {}};
  auto body = [](void* arg) -> void* {
    auto* c = static_cast<Context*>(arg);
    {
      kztest::fault::BeforeCall request(
          kztest::fault::Call::kRead, 1,
          [](void*) {
#if defined(__SANITIZE_ADDRESS__)
            // The first cancellation of a process loads the unwinder, whose
            // link map the C library keeps (and LeakSanitizer counts).
            __lsan::ScopedDisabler not_ours;
#endif
            pthread_cancel(pthread_self());
          },
          nullptr);
      c->outcome.result = c->call(c->path);
      c->outcome.requested = request.ran();
    }
    c->outcome.returned = true;
    pthread_testcancel();
    return nullptr;
  };
  context.outcome.descriptors_before = CountOpenDescriptors();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, &context) != 0) return context.outcome;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  void* result = nullptr;
  context.outcome.joined = pthread_timedjoin_np(thread, &result, &deadline) == 0;
  context.outcome.cancelled = result == PTHREAD_CANCELED;
  context.outcome.descriptors_after = CountOpenDescriptors();
  return context.outcome;
}

}  // namespace kztest
