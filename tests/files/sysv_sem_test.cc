// SPDX-License-Identifier: MIT
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "files_test_util.h"
#include "kzlib.h"

namespace {

// GETNCNT counts the parties blocked until the value rises, which is how a blocked locker shows. A
// missing set gives -1, so it never matches the positive counts the tests wait for.
int Waiters(int32_t key) {
  const int id = semget(key, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns.
void SleepMs(long ms) {
  const timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// Polls (briefly, up to a generous bound) until n parties wait on the set.
bool AwaitWaiters(int32_t key, int n) {
  // At 1 ms a turn the bound is about ten seconds or more; a test on a quick machine leaves after
  // the first few turns.
  for (int i = 0; i < 10000; ++i) {
    if (Waiters(key) == n) return true;
    SleepMs(1);
  }
  return false;
}

// As values of the semaphore: no set at all, 1, and 0.
enum class Start { kMissing, kFree, kTaken };
enum class Op { kCreate, kLock, kTrylock, kUnlock };

const char* Name(Op op) {
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kLock: return "lock";
    case Op::kTrylock: return "trylock";
    case Op::kUnlock: return "unlock";
  }
  return "?";
}

// -99 is none of the results the tests expect from a lock call, so an unhandled Op cannot pass for
// one.
int RunOp(Op op, int32_t key) {
  switch (op) {
    case Op::kCreate: return kz_sem_create(key);
    case Op::kLock: return kz_sem_lock(key);
    case Op::kTrylock: return kz_sem_trylock(key);
    case Op::kUnlock: return kz_sem_unlock(key);
  }
  return -99;
}

}  // namespace

class KzSem : public kzfiles::IpcKeys {};

TEST_F(KzSem, FollowsTheStateTable) {
  // Locking from kTaken is absent because that call would block with nobody to release it;
  // LockWaitsUntilReleased covers it with a second thread. Creating on a taken lock gives 1 but
  // leaves the value at 0, so a late creator does not free a lock in use.
  struct Case {
    Start start;
    Op op;
    int result;
    int value_after;
  } const cases[] = {
      {Start::kMissing, Op::kCreate, 1, 1},       {Start::kFree, Op::kCreate, 1, 1},
      {Start::kTaken, Op::kCreate, 1, 0},         {Start::kMissing, Op::kLock, 0, 0},
      {Start::kFree, Op::kLock, 0, 0},            {Start::kMissing, Op::kTrylock, 0, 0},
      {Start::kFree, Op::kTrylock, 0, 0},         {Start::kTaken, Op::kTrylock, -1, 0},
      {Start::kMissing, Op::kUnlock, -1, kzfiles::kSemMissing}, {Start::kFree, Op::kUnlock, 0, 1},
      {Start::kTaken, Op::kUnlock, 0, 1},
  };
  int n = 1;
  for (const Case& c : cases) {
    // A key per case keeps the state left by one row out of the next.
    const int32_t key = Key(n++);
    SCOPED_TRACE(std::string(Name(c.op)) + " from state " + std::to_string(static_cast<int>(c.start)));
    if (c.start != Start::kMissing) {
      ASSERT_EQ(kz_sem_create(key), 1);
    }
    // Taken is reached through free: the set is created at 1 and trylock brings it to 0.
    if (c.start == Start::kTaken) {
      ASSERT_EQ(kz_sem_trylock(key), 0);
    }
    EXPECT_EQ(RunOp(c.op, key), c.result);
    EXPECT_EQ(kzfiles::SemValue(key), c.value_after);
  }
}

TEST_F(KzSem, LockTrylockUnlockCycle) {
  const int32_t key = Key(1);
  EXPECT_EQ(kz_sem_lock(key), 0);
  EXPECT_EQ(kz_sem_trylock(key), -1);
  EXPECT_EQ(kz_sem_unlock(key), 0);
  EXPECT_EQ(kz_sem_unlock(key), 0);  // a second unlock does not count up
  EXPECT_EQ(kzfiles::SemValue(key), 1);
  EXPECT_EQ(kz_sem_trylock(key), 0);
  EXPECT_EQ(kz_sem_trylock(key), -1);
  EXPECT_EQ(kz_sem_unlock(key), 0);
  EXPECT_EQ(kz_sem_lock(key), 0);
  EXPECT_EQ(kzfiles::SemValue(key), 0);
}

// Results are 0 when a set was removed and 1 when there was none to remove. Removal does not ask
// whether the lock is held: here it is taken, and still goes.
TEST_F(KzSem, DestoryRemovesAndReportsAMissingKey) {
  const int32_t key = Key(1);
  EXPECT_EQ(kz_sem_destory(key), 1);
  ASSERT_EQ(kz_sem_create(key), 1);
  ASSERT_EQ(kz_sem_trylock(key), 0);
  EXPECT_EQ(kz_sem_destory(key), 0);
  EXPECT_FALSE(kzfiles::SemExists(key));
  EXPECT_EQ(kz_sem_destory(key), 1);
  // A new lock under the key starts free.
  EXPECT_EQ(kz_sem_trylock(key), 0);
}

TEST_F(KzSem, PrivateKeyNamesNoLock) {
  // IPC_PRIVATE would make a new set on every call.
  EXPECT_EQ(kz_sem_create(IPC_PRIVATE), -1);
  EXPECT_EQ(kz_sem_trylock(IPC_PRIVATE), -1);
  EXPECT_EQ(kz_sem_lock(IPC_PRIVATE), -1);
  EXPECT_EQ(kz_sem_unlock(IPC_PRIVATE), -1);
  // Reported as a missing key, not as an error.
  EXPECT_EQ(kz_sem_destory(IPC_PRIVATE), 1);
}

// The value found is taken as it stands. At 2, unlock sees a lock that is already free and adds
// nothing, while lock takes one and leaves 1. At 0, trylock is refused and create does not raise
// it.
TEST_F(KzSem, ForeignSetKeepsItsValue) {
  struct Case {
    int value;
    Op op;
    int result;
    int value_after;
  } const cases[] = {
      {1, Op::kTrylock, 0, 0}, {0, Op::kTrylock, -1, 0}, {0, Op::kCreate, 1, 0},
      {2, Op::kUnlock, 0, 2},  {2, Op::kLock, 0, 1},     {0, Op::kUnlock, 0, 1},
  };
  int n = 1;
  for (const Case& c : cases) {
    const int32_t key = Key(n++);
    SCOPED_TRACE(std::string(Name(c.op)) + " on a foreign set at " + std::to_string(c.value));
    ASSERT_TRUE(kzfiles::MakeForeignSet(key, c.value));
    EXPECT_EQ(RunOp(c.op, key), c.result);
    EXPECT_EQ(kzfiles::SemValue(key), c.value_after);
  }
}

namespace {

struct LateStamp {
  int id;
  long delay_ms;
};

// The raise goes through semop because that also sets the set's last-operation time, sem_otime.
// SETVAL would change the value but leave that time at zero, so the set would still look
// unfinished.
void* StampLater(void* p) {
  auto* s = static_cast<LateStamp*>(p);
  SleepMs(s->delay_ms);
  struct sembuf op = {0, +1, 0};
  semop(s->id, &op, 1);
  return nullptr;
}

}  // namespace

// A new set starts at 0 on Linux, the same value as a taken lock. Had trylock judged by the value
// alone, it would return -1 at once; a result of 0 shows that it waited for the raise to 1 and
// then took the lock back to 0.
TEST_F(KzSem, WaitsForTheCreatorToMakeANewSetFree) {
  const int32_t key = Key(1);
  // A set just created by another party, which raises it a moment later.
  LateStamp stamp{semget(key, 1, IPC_CREAT | IPC_EXCL | 0666), 20};
  ASSERT_GE(stamp.id, 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, StampLater, &stamp), 0);
  const int result = kz_sem_trylock(key);
  pthread_join(t, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kzfiles::SemValue(key), 0);
}

namespace {

// The result is atomic because the main thread reads it while the locking thread may be writing
// it. -99 means that the lock call has not returned yet.
struct Waiter {
  int32_t key;
  std::atomic<int> result{-99};
};

void* LockAndRecord(void* p) {
  auto* w = static_cast<Waiter*>(p);
  w->result.store(kz_sem_lock(w->key));
  return nullptr;
}

// A real handler is needed: a signal set to SIG_IGN would not interrupt the wait.
void IgnoreSignal(int) {}

}  // namespace

TEST_F(KzSem, LockWaitsUntilReleased) {
  Waiter w;
  w.key = Key(1);
  ASSERT_EQ(kz_sem_lock(w.key), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, LockAndRecord, &w), 0);
  // The outcome is stored and asserted only after the join. An ASSERT here would return from the
  // test while the thread still uses w, which lives on this stack.
  const bool waiting = AwaitWaiters(w.key, 1);
  EXPECT_EQ(w.result.load(), -99);
  EXPECT_EQ(kz_sem_unlock(w.key), 0);
  pthread_join(t, nullptr);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(w.result.load(), 0);
  // The value is 0 again because the waiter took the lock that the unlock had freed.
  EXPECT_EQ(kzfiles::SemValue(w.key), 0);
}

// Removing the set wakes whoever waits on it, and the waiter must get -1 rather than make a new
// set under the key and lock that.
TEST_F(KzSem, LockFailsWhenTheSetIsRemovedWhileWaiting) {
  Waiter w;
  w.key = Key(1);
  ASSERT_EQ(kz_sem_lock(w.key), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, LockAndRecord, &w), 0);
  const bool waiting = AwaitWaiters(w.key, 1);
  EXPECT_EQ(kz_sem_destory(w.key), 0);
  pthread_join(t, nullptr);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(w.result.load(), -1);
  EXPECT_FALSE(kzfiles::SemExists(w.key));
}

TEST_F(KzSem, LockInterruptedBySignalFails) {
  const int32_t key = Key(1);
  ASSERT_EQ(kz_sem_lock(key), 0);
  struct sigaction sa = {}, old = {};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // semop is not restarted all the same
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  // Repeating, in case the first signal comes before the lock waits.
  itimerval every = {};
  every.it_value.tv_usec = 20 * 1000;
  every.it_interval.tv_usec = 20 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  const int result = kz_sem_lock(key);
  // The timer is stopped before the old action is restored; otherwise a late SIGALRM could meet
  // the default action, which ends the process.
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(result, -1);
  // The interrupted call took nothing and released nothing, so the first lock still stands.
  EXPECT_EQ(kzfiles::SemValue(key), 0);
}

namespace {

// Runs fn in a child process and returns its exit code (or -1).
template <typename Fn>
pid_t Spawn(Fn fn) {
  // _exit ends the child on the spot. It neither runs on into the rest of the test nor flushes
  // output buffers copied from the parent. The parent sees only the low eight bits of what fn
  // returns, so the children answer 0 or 1.
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// Remembers its children so that a failed assertion does not leave one behind. This destructor
// runs before that of IpcKeys, which gives the order needed: first the processes, then the keys.
class KzSemProcess : public kzfiles::IpcKeys {
 protected:
  ~KzSemProcess() override {
    // A child still waiting on a lock is ended before the keys are removed.
    for (pid_t pid : children_) {
      // Zero means the child is still running. One already collected by ExitCode gives -1 and is
      // left alone.
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  template <typename Fn>
  pid_t Child(Fn fn) {
    const pid_t pid = Spawn(fn);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

 private:
  std::vector<pid_t> children_;
};

TEST_F(KzSemProcess, LockIsHeldAcrossProcesses) {
  const int32_t key = Key(1);
  ASSERT_EQ(kz_sem_lock(key), 0);
  const pid_t blocked = Child([key] { return kz_sem_trylock(key) == -1 ? 0 : 1; });
  ASSERT_GT(blocked, 0);
  // The child has to finish before the parent unlocks, or its trylock might find the lock free.
  EXPECT_EQ(ExitCode(blocked), 0);

  ASSERT_EQ(kz_sem_unlock(key), 0);
  const pid_t taker = Child([key] { return kz_sem_trylock(key) == 0 ? 0 : 1; });
  ASSERT_GT(taker, 0);
  EXPECT_EQ(ExitCode(taker), 0);
  EXPECT_EQ(kz_sem_trylock(key), -1);  // the child's take is still in force
}

// The lock is not tied to the life of its holder. Had it been taken with SEM_UNDO, the kernel
// would raise the value back to 1 on exit and the trylock below would succeed.
TEST_F(KzSemProcess, HolderThatExitsLeavesItTaken) {
  const int32_t key = Key(1);
  const pid_t holder = Child([key] { return kz_sem_lock(key) == 0 ? 0 : 1; });
  ASSERT_GT(holder, 0);
  ASSERT_EQ(ExitCode(holder), 0);
  EXPECT_EQ(kz_sem_trylock(key), -1);
  EXPECT_EQ(kzfiles::SemValue(key), 0);

  // The next locker waits until somebody unlocks.
  const pid_t next = Child([key] { return kz_sem_lock(key) == 0 ? 0 : 1; });
  ASSERT_GT(next, 0);
  ASSERT_TRUE(AwaitWaiters(key, 1));
  // Still running, so it is really blocked. A WNOHANG call that returns 0 does not collect the
  // child, which leaves its exit code for ExitCode below.
  EXPECT_EQ(waitpid(next, nullptr, WNOHANG), 0);
  EXPECT_EQ(kz_sem_unlock(key), 0);
  EXPECT_EQ(ExitCode(next), 0);
  EXPECT_EQ(kzfiles::SemValue(key), 0);
}

namespace {

struct Crowd {
  pthread_barrier_t barrier;
  int32_t key;
  Op op;
  std::atomic<int> successes{0};
};

// The barrier holds each thread until all have arrived, so that their calls overlap as far as
// possible. Only a result of 0 counts as success, which suits trylock and unlock but not create,
// whose success is 1.
void* RunAfterBarrier(void* p) {
  auto* crowd = static_cast<Crowd*>(p);
  pthread_barrier_wait(&crowd->barrier);
  if (RunOp(crowd->op, crowd->key) == 0) crowd->successes.fetch_add(1);
  return nullptr;
}

// Runs op on key from n threads released at once; returns how many got 0.
int Stampede(int32_t key, Op op, int n) {
  Crowd crowd;
  crowd.key = key;
  crowd.op = op;
  pthread_barrier_init(&crowd.barrier, nullptr, n);
  // Room for 16 threads, so n must not be larger. The joins come before the barrier is destroyed
  // and crowd goes out of scope, as the threads use both.
  pthread_t threads[16];
  for (int i = 0; i < n; ++i) pthread_create(&threads[i], nullptr, RunAfterBarrier, &crowd);
  for (int i = 0; i < n; ++i) pthread_join(threads[i], nullptr);
  pthread_barrier_destroy(&crowd.barrier);
  return crowd.successes.load();
}

// The counters are pointers because all threads share them.
struct Contender {
  int32_t key;
  int rounds;
  std::atomic<int>* inside;
  std::atomic<int>* overlaps;
  std::atomic<int>* failures;
};

void* LockLoop(void* p) {
  auto* c = static_cast<Contender*>(p);
  for (int i = 0; i < c->rounds; ++i) {
    if (kz_sem_lock(c->key) != 0) {
      c->failures->fetch_add(1);
      // After a failed lock the round is skipped whole: unlocking here could release a lock that
      // another thread holds.
      continue;
    }
    // fetch_add returns the count before the addition. It is 0 for a thread that is alone inside;
    // a 1 means that another had entered and not yet left, which is an overlap.
    if (c->inside->fetch_add(1) != 0) c->overlaps->fetch_add(1);
    // Giving up the processor while holding the lock lets the others run into it, so a lock that
    // failed to exclude them would be more likely to show.
    sched_yield();
    c->inside->fetch_sub(1);
    if (kz_sem_unlock(c->key) != 0) c->failures->fetch_add(1);
  }
  return nullptr;
}

}  // namespace

class KzSemConcurrency : public kzfiles::IpcKeys {};

TEST_F(KzSemConcurrency, FirstCreationLetsExactlyOneTakerIn) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new key every round, 10 to 29, because only the first call under a key creates the set.
    // One thread makes it while the others may find it still at 0.
    const int32_t key = Key(10 + round);
    EXPECT_EQ(Stampede(key, Op::kTrylock, kThreads), 1);
    EXPECT_EQ(kzfiles::SemValue(key), 0);
  }
}

TEST_F(KzSemConcurrency, OverlappingUnlocksNeverCountAboveOne) {
  constexpr int kThreads = 8;
  const int32_t key = Key(1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kz_sem_trylock(key), 0);
    // All eight unlocks report success, yet the value ends at 1 and not 8. A higher count would
    // let several lockers in at once.
    EXPECT_EQ(Stampede(key, Op::kUnlock, kThreads), kThreads);
    EXPECT_EQ(kzfiles::SemValue(key), 1);
  }
}

TEST_F(KzSemConcurrency, LockExcludesOtherThreads) {
  constexpr int kThreads = 4;
  const int32_t key = Key(1);
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  // One Contender serves all four threads, since they only read it. Together they make 4 x 200 =
  // 800 rounds, and every lock is matched by an unlock, so the value ends at 1.
  Contender c{key, 200, &inside, &overlaps, &failures};
  pthread_t threads[kThreads];
  for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, LockLoop, &c), 0);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kzfiles::SemValue(key), 1);
}
