// SPDX-License-Identifier: MIT
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kzlib.h"

namespace {

// ---------------------------------------------------------------------------
// Threads

int g_token = 0;

void* ReturnArg(void* arg) { return arg; }

// Ends the thread from inside the call, so no return statement follows.
void* ExitWithArg(void* arg) {
  kz_pthread_exit(arg);
}

// Returning and exiting must look the same to the joiner. The address of g_token is a value that
// cannot be confused with the initial null.
TEST(ThreadConcurrency, JoinStoresWhatTheThreadReturnedOrExitedWith) {
  for (auto start : {&ReturnArg, &ExitWithArg}) {
    pthread_t thread;
    ASSERT_EQ(kz_pthread_create(&thread, start, &g_token), 0);
    void* result = nullptr;
    EXPECT_EQ(kz_pthread_join(thread, &result), 0);
    EXPECT_EQ(result, &g_token);
  }
  pthread_t thread;
  ASSERT_EQ(kz_pthread_create(&thread, &ReturnArg, nullptr), 0);
  // A null result pointer is allowed and discards the thread's value.
  EXPECT_EQ(kz_pthread_join(thread, nullptr), 0);
}

// A thread that joins itself would wait forever, so the platform answers EDEADLK. The code comes
// back as the return value, not through errno.
TEST(ThreadConcurrency, JoinPassesThePlatformErrorOn) {
  EXPECT_EQ(kz_pthread_join(kz_pthread_self(), nullptr), EDEADLK);
}

// What a started thread finds out about itself. self and tid are plain fields, so they may be read
// only after a join or once ran is seen as true.
struct Seen {
  std::atomic<bool> ran{false};
  std::atomic<int> detach_state{-1};
  pthread_t self{};
  int tid = 0;
};

void* Observe(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  seen->self = kz_pthread_self();
  seen->tid = kz_thread_gettid();
  pthread_attr_t attr;
  // Reads the attributes of the running thread, which show how it was really started. On success
  // attr has to be destroyed again.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    int state = -1;
    pthread_attr_getdetachstate(&attr, &state);
    seen->detach_state = state;
    pthread_attr_destroy(&attr);
  }
  // Stored last: a test that cannot join takes it as the sign that the thread no longer uses the
  // record, which lives on the test's stack.
  seen->ran = true;
  return nullptr;
}

// Without a place for the identifier nobody can join the thread, so it runs
// detached and gives its resources back when it ends.
TEST(ThreadConcurrency, NullIdentifierStartsADetachedThread) {
  Seen seen;
  ASSERT_EQ(kz_pthread_create(nullptr, &Observe, &seen), 0);
  // Polls for up to about 5 seconds, since a detached thread cannot be joined.
  for (int i = 0; i < 5000 && !seen.ran; ++i) usleep(1000);
  ASSERT_TRUE(seen.ran);
  EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_DETACHED);
}

TEST(ThreadConcurrency, IdentifiersOfTheCallingThread) {
  Seen seen;
  pthread_t thread;
  ASSERT_EQ(kz_pthread_create(&thread, &Observe, &seen), 0);
  ASSERT_EQ(kz_pthread_join(thread, nullptr), 0);
  EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_JOINABLE);
  EXPECT_TRUE(pthread_equal(seen.self, thread));
  EXPECT_TRUE(pthread_equal(kz_pthread_self(), pthread_self()));
  // On Linux only the first thread of a process has a thread id equal to the process id.
  EXPECT_NE(seen.tid, kz_getpid());
  EXPECT_GT(seen.tid, 0);
  // The tests run on the process's first thread.
  EXPECT_EQ(kz_thread_gettid(), kz_getpid());
  EXPECT_EQ(kz_thread_gettid(), static_cast<int>(syscall(SYS_gettid)));
  EXPECT_EQ(kz_getpid(), getpid());
}

// ---------------------------------------------------------------------------
// Process services

void OnAlarm(int) {}

// A timer fires after 50 ms of a 5-second sleep. About 4.95 seconds remain, and as the result is
// in whole seconds both 4 and 5 are accepted.
TEST(Sleep, ReturnsTheSecondsLeftWhenASignalEndsItEarly) {
  EXPECT_EQ(kz_sleep(0), 0u);
  struct sigaction action{};
  // A handler is needed even though it does nothing: by default SIGALRM ends the process, and an
  // ignored signal would not interrupt the sleep.
  action.sa_handler = &OnAlarm;
  sigemptyset(&action.sa_mask);
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  struct itimerval timer{};
  // The interval stays zero, so the timer fires once.
  timer.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const unsigned int left = kz_sleep(5);
  // Signal actions belong to the whole process, so the old one is put back for the tests that
  // follow.
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(left, 4u);
  EXPECT_LE(left, 5u);
}

TEST(Rand, SameSeedGivesTheSameSequence) {
  int first[8];
  kz_srand(12345);
  for (int& value : first) {
    value = kz_rand();
    EXPECT_GE(value, 0);
  }
  // Seeding again restarts the sequence, so the second pass must repeat all eight values.
  kz_srand(12345);
  for (int value : first) EXPECT_EQ(kz_rand(), value);
}

// Host order in, network order (most significant byte first) in memory,
// on every machine: a swap on the little-endian device, no change on a
// big-endian one.
TEST(ByteOrder, NetworkOrderIsMostSignificantByteFirstInMemory) {
  // wire holds the expected bytes in memory order. For 0x1234 they are 12 34, which a
  // little-endian machine reads back as the number 0x3412.
  struct Case16 {
    uint16_t host;
    uint8_t wire[2];
  };
  for (const Case16& c :
       {Case16{0x1234, {0x12, 0x34}}, Case16{0x00FF, {0x00, 0xFF}}, Case16{0xFF00, {0xFF, 0x00}},
        Case16{0, {0, 0}}, Case16{0xFFFF, {0xFF, 0xFF}}}) {
    SCOPED_TRACE(c.host);
    uint8_t out[2];
    const uint16_t net = kz_htons(c.host);
    // Copying the bytes shows the memory layout itself; comparing numbers would depend on the
    // machine's own order.
    std::memcpy(out, &net, sizeof out);
    EXPECT_EQ(out[0], c.wire[0]);
    EXPECT_EQ(out[1], c.wire[1]);
    uint16_t in;
    std::memcpy(&in, c.wire, sizeof in);
    EXPECT_EQ(kz_ntohs(in), c.host);
  }
  struct Case32 {
    uint32_t host;
    uint8_t wire[4];
  };
  for (const Case32& c :
       {Case32{0x12345678u, {0x12, 0x34, 0x56, 0x78}}, Case32{0x000000FFu, {0, 0, 0, 0xFF}},
        Case32{0x80000001u, {0x80, 0, 0, 0x01}}, Case32{0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    SCOPED_TRACE(c.host);
    uint8_t out[4];
    const uint32_t net = kz_htonl(c.host);
    std::memcpy(out, &net, sizeof out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.wire[i]) << "byte " << i;
    uint32_t in;
    std::memcpy(&in, c.wire, sizeof in);
    EXPECT_EQ(kz_ntohl(in), c.host);
  }
}

// Both calls return the same record and the same name buffer, so all callers share one result.
TEST(Hostname, FillsTheOneRecordWithTheNodeName) {
  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  kz_hostname_t* first = kz_gethostname();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->name, nullptr);
  EXPECT_STREQ(first->name, uts.nodename);
  EXPECT_EQ(first->length, std::strlen(first->name));
  // The length leaves out the terminator, so it must stay below the buffer size to leave room for
  // it.
  EXPECT_LT(first->length, static_cast<uint32_t>(KZ_HOSTNAME_SIZE));
  const char* buffer = first->name;
  kz_hostname_t* second = kz_gethostname();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->name, buffer);
}

}  // namespace
