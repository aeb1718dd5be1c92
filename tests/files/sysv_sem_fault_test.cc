// SPDX-License-Identifier: MIT
// The semaphore lock when the C library fails it: the creator's raise and
// the clock read of the wait for another creator.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "files_test_util.h"
#include "kzlib.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"

namespace {

using kztest::fault::Call;
using kztest::fault::Fault;
using ::testing::IsEmpty;

// Whether an operation has been made on the set (its creator raised it).
bool Stamped(int32_t key) {
  const int id = semget(key, 1, 0);
  struct semid_ds ds = {};
  kzfiles::SemArg arg;
  arg.buf = &ds;
  return id >= 0 && semctl(id, 0, IPC_STAT, arg) == 0 && ds.sem_otime != 0;
}

enum class Op { kCreate, kLock, kTrylock, kUnlock };

const char* Name(Op op) {
  switch (op) {
    case Op::kCreate:
      return "create";
    case Op::kLock:
      return "lock";
    case Op::kTrylock:
      return "trylock";
    case Op::kUnlock:
      return "unlock";
  }
  return "?";
}

int RunOp(Op op, int32_t key) {
  switch (op) {
    case Op::kCreate:
      return kz_sem_create(key);
    case Op::kLock:
      return kz_sem_lock(key);
    case Op::kTrylock:
      return kz_sem_trylock(key);
    case Op::kUnlock:
      return kz_sem_unlock(key);
  }
  return -99;
}

// Runs fn in a forked child, since a wait on an unset clock value may never
// end, and returns its result (-1, 0 or 1); kNoResult when the child did not
// end within limit_ms, crashed or failed a check.
constexpr int kNoResult = -99;
int InChild(const std::function<int()>& fn, int limit_ms) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return kNoResult;
  if (pid == 0) _exit(fn() + 100);
  int status = 0;
  for (int waited = 0; waited <= limit_ms; ++waited) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status)) return kNoResult;
      return WEXITSTATUS(status) - 100;
    }
    const timespec ms = {0, 1000 * 1000};
    nanosleep(&ms, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the call did not end within " << limit_ms << " ms";
  return kNoResult;
}

class SemFault : public kzfiles::IpcKeys {
 protected:
  void SetUp() override { kztest::ClearLogs(); }
  void TearDown() override { EXPECT_THAT(kztest::CapturedLogs(), IsEmpty()); }
};

// The creator makes the set at 0 and raises it to 1 with a semaphore
// operation. An interrupted raise is made again; a raise that fails for
// another reason removes the set, so that nobody is left facing a lock that
// nobody holds, and the next call starts afresh.
TEST_F(SemFault, CreatorRetriesAnInterruptedRaiseAndRemovesAFailedOne) {
  KZ_REQUIRE_FAULTS();
  struct Case {
    Op op;
    int error;
    int times;  // consecutive failed raises
    int result;
    int value;  // afterwards, or kzfiles::kSemMissing
  };
  const Case cases[] = {
      {Op::kCreate, EINTR, 1, 1, 1},
      {Op::kCreate, EINTR, 3, 1, 1},
      {Op::kLock, EINTR, 1, 0, 0},
      {Op::kTrylock, EINTR, 2, 0, 0},
      {Op::kCreate, ERANGE, 1, -1, kzfiles::kSemMissing},
      {Op::kLock, ENOMEM, 1, -1, kzfiles::kSemMissing},
      {Op::kTrylock, EINVAL, 1, -1, kzfiles::kSemMissing},
  };
  int n = 1;
  for (const Case& c : cases) {
    const int32_t key = Key(n++);
    SCOPED_TRACE(std::string(Name(c.op)) + ", raise fails with " + std::to_string(c.error) + " x" +
                 std::to_string(c.times));
    int result;
    int failed;
    {
      Fault raise(Call::kSemop, 1, c.error, c.times);
      result = RunOp(c.op, key);
      failed = raise.failed();
    }
    EXPECT_EQ(failed, c.times);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(kzfiles::SemValue(key), c.value);
    if (c.value != kzfiles::kSemMissing) {
      EXPECT_TRUE(Stamped(key));
    }
    // The next caller finds a working lock, or makes a new one.
    EXPECT_EQ(kz_sem_trylock(key), c.value == 0 ? -1 : 0);
    EXPECT_EQ(kz_sem_unlock(key), 0);
    EXPECT_EQ(kzfiles::SemValue(key), 1);
  }
}

// A set that another party made and has not stamped is waited for on the
// monotonic clock. When the clock cannot be read the call fails at once,
// and leaves the set as it was.
TEST_F(SemFault, FailedClockReadFailsTheCall) {
  KZ_REQUIRE_FAULTS();
  struct Case {
    Op op;
    int value;  // of the foreign set, before and after
  };
  const Case cases[] = {
      {Op::kCreate, 1},
      {Op::kLock, 1},
      {Op::kTrylock, 1},
      {Op::kUnlock, 0},
  };
  int n = 1;
  for (const Case& c : cases) {
    const int32_t key = Key(n++);
    SCOPED_TRACE(Name(c.op));
    ASSERT_TRUE(kzfiles::MakeForeignSet(key, c.value));
    const int result = InChild(
        [&] {
          Fault clock(Call::kClockGettime, 1, EINVAL, kztest::fault::kEvery);
          const int r = RunOp(c.op, key);
          return clock.failed() > 0 ? r : kNoResult;
        },
        2000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(kzfiles::SemValue(key), c.value);
    EXPECT_FALSE(Stamped(key));
  }
}

}  // namespace
