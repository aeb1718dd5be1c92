// SPDX-License-Identifier: MIT
// A storm of signals for the tests of interrupted waits: while it lives, a
// thread of its own sends SIGUSR2 to the target thread every 200 us, and a
// handler without SA_RESTART catches it there, so that every blocking call
// of the target is interrupted again and again. It stops by itself after
// limit_sec seconds. The constructor returns once the first signal has
// been sent, so that even a call that ends at once has seen one.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace kztest {

class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target, int limit_sec = 3600) : target_(target) {
    struct sigaction action {};
    action.sa_handler = &Ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(kSignal, &action, &saved_);
    thread_ = std::thread([this, limit_sec] {
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      const timespec pause = {0, 200 * 1000};
      for (timespec now = start; !stop_.load() && now.tv_sec - start.tv_sec < limit_sec;
           clock_gettime(CLOCK_MONOTONIC, &now)) {
        pthread_kill(target_, kSignal);
        ++sent_;
        nanosleep(&pause, nullptr);
      }
      on_ = false;
    });
    while (sent_.load() == 0) sched_yield();
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    sigaction(kSignal, &saved_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Still sending (its time limit not reached).
  bool on() const { return on_.load(); }
  long sent() const { return sent_.load(); }

  static constexpr int kSignal = SIGUSR2;

 private:
  static void Ignore(int) {}

  pthread_t target_;
  struct sigaction saved_ {};
  std::atomic<bool> stop_{false};
  std::atomic<bool> on_{true};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

}  // namespace kztest
