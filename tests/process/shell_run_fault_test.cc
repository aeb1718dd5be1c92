// SPDX-License-Identifier: MIT
// The shell runner when the C library fails it (clock reads, saving and
// setting up the signals, starting the shell) and under a storm of signals.
// Every case checks the result, the log and that nothing is left behind:
// no child, no descriptor, the caller's dispositions and mask as they were.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "process/process_test_util.h"
#include "process/process_internal.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"
#include "support/signal_storm.h"

namespace {

using kztest::Exists;
using kztest::Warn;
using kztest::fault::Call;
using kztest::fault::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

double MonotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

// No child of this process is left, running or unreaped.
bool NoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

int NoDescriptor(pid_t) {
  errno = ENOSYS;
  return -1;
}

enum class Wait { kDescriptor, kPauses };

const char* Name(Wait wait) { return wait == Wait::kDescriptor ? "descriptor" : "pauses"; }

void Handler(int) {}

// Each test runs with a handler for SIGINT, SIGQUIT at its default and
// SIGUSR1 blocked, in a scratch folder; all of it is put back afterwards,
// and the test checks that nothing of the runner's is left.
class ShellFault : public kztest::LogCapture {
 protected:
  void SetUp() override {
    KZ_REQUIRE_FAULTS();
    LogCapture::SetUp();
    std::string pattern = ::testing::TempDir() + "kzshellfaultXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name.data();
    saved_ = kztest::CurrentSignalState();
    struct sigaction action {};
    action.sa_handler = &Handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = SIG_DFL;
    sigaction(SIGQUIT, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    before_ = kztest::CurrentSignalState();
    fd_before_ = LowestFreeFd();
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped
    kztest::ExpectSameSignalState(before_, kztest::CurrentSignalState());
    EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
    EXPECT_TRUE(NoChildren());
    EXPECT_EQ(LowestFreeFd(), fd_before_);
    kz::detail::SetPidfdOpenForTest(nullptr);
    sigaction(SIGINT, &saved_.intr, nullptr);
    sigaction(SIGQUIT, &saved_.quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_.mask, nullptr);
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void UseWait(Wait wait) {
    kz::detail::SetPidfdOpenForTest(wait == Wait::kPauses ? &NoDescriptor : nullptr);
  }

  std::string dir_;
  kztest::SignalState saved_;
  kztest::SignalState before_;
  int fd_before_ = -1;
};

// ---------------------------------------------------------------------------
// Clock reads

using ShellClockFault = ShellFault;

// A limited run measures its limit on the monotonic clock. A read that fails
// fails the run: its command (the whole process group) is killed and
// reaped, the result is -1, and it is neither a time-out nor run again.
TEST_F(ShellClockFault, FailedReadKillsTheCommandAndFailsTheRun) {
  struct Case {
    Wait wait;
    int nth;  // the clock read that fails: 1 sets the deadline
  };
  const Case cases[] = {
      {Wait::kDescriptor, 1}, {Wait::kDescriptor, 2}, {Wait::kPauses, 1},
      {Wait::kPauses, 2},     {Wait::kPauses, 6},
  };
  std::vector<std::string> markers;
  for (const Case& c : cases) {
    if (c.wait == Wait::kDescriptor && !kztest::KernelHasPidfd()) continue;
    SCOPED_TRACE(::testing::Message() << Name(c.wait) << ", read " << c.nth << " fails");
    kztest::ClearLogs();
    UseWait(c.wait);
    const std::string marker = Path("ran" + std::to_string(markers.size()));
    markers.push_back(marker);
    const std::string command = "sleep 0.3; touch " + marker;
    int result;
    int failed;
    {
      Fault clock(Call::kClockGettime, c.nth, EINVAL);
      result = kz_system_100ms_ex(command.c_str(), 20, 2);
      failed = clock.failed();
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(result, -1);
    EXPECT_THAT(Logs(), IsEmpty());
    EXPECT_TRUE(NoChildren());
  }
  // Had any command lived on, its marker would be there by now.
  usleep(500 * 1000);
  for (const std::string& marker : markers) EXPECT_FALSE(Exists(marker)) << marker;
}

// ---------------------------------------------------------------------------
// Saving the caller's signals and setting up

using ShellSignalFault = ShellFault;

enum class Runner { kOnce, kTimed, kUnlimited };

const char* Name(Runner runner) {
  switch (runner) {
    case Runner::kOnce:
      return "kz_system_once_ex";
    case Runner::kTimed:
      return "kz_system_100ms_ex, limited";
    case Runner::kUnlimited:
      return "kz_system_100ms_ex, unlimited";
  }
  return "?";
}

// A run that cannot save the caller's dispositions, ignore SIGINT and
// SIGQUIT or block SIGCHLD starts nothing, returns -1 and leaves the
// caller's dispositions and mask exactly as they were (checked by the
// fixture), so the next run saves the caller's own again.
TEST_F(ShellSignalFault, FailedSaveOrSetUpChangesNothing) {
  struct Case {
    Runner runner;
    Call call;
    int nth;
  };
  const Case cases[] = {
      {Runner::kOnce, Call::kSigaction, 1},        // saving SIGINT
      {Runner::kOnce, Call::kSigaction, 2},        // saving SIGQUIT
      {Runner::kTimed, Call::kSigaction, 1},       // ignoring SIGINT
      {Runner::kTimed, Call::kSigaction, 2},       // ignoring SIGQUIT
      {Runner::kTimed, Call::kPthreadSigmask, 1},  // blocking SIGCHLD
      {Runner::kUnlimited, Call::kSigaction, 2},  {Runner::kUnlimited, Call::kPthreadSigmask, 1},
  };
  const std::string marker = Path("ran");
  const std::string command = "touch " + marker;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Name(c.runner) << ", " << kztest::fault::Name(c.call)
                                      << " call " << c.nth << " fails");
    int result;
    int failed;
    {
      Fault fault(c.call, c.nth, EINVAL);
      switch (c.runner) {
        case Runner::kOnce:
          result = kz_system_once_ex(command.c_str());
          break;
        case Runner::kTimed:
          result = kz_system_100ms_ex(command.c_str(), 50, 0);
          break;
        case Runner::kUnlimited:
          result = kz_system_100ms_ex(command.c_str(), 0, 0);
          break;
      }
      failed = fault.failed();
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(Exists(marker));
    kztest::ExpectSameSignalState(before_, kztest::CurrentSignalState());
    EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
    std::remove(marker.c_str());
  }
  // The next runs save and restore the caller's own.
  EXPECT_EQ(kz_system_once_ex(command.c_str()), 0);
  EXPECT_EQ(kz_system_100ms_ex(command.c_str(), 50, 0), 0);
  EXPECT_THAT(Logs(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Starting the shell

using ShellSpawnFault = ShellFault;

// No process (EAGAIN, ENOMEM) is a failed start: -1 and no further run.
// Any other error is the shell's execution failing, reported as exit code
// 127 as a forked child would.
TEST_F(ShellSpawnFault, FailedStartIsMinusOneWithoutRetry) {
  struct Case {
    int error;
    int timeout;
    int result;
  };
  const Case cases[] = {
      {EAGAIN, 5, -1}, {ENOMEM, 0, -1}, {EAGAIN, 0, -1}, {ENOENT, 5, 127}, {EACCES, 0, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "error " << c.error << ", timeout " << c.timeout);
    int result;
    int calls;
    {
      Fault spawn(Call::kPosixSpawn, 1, c.error, kztest::fault::kEvery);
      result = kz_system_100ms_ex("true", c.timeout, 3);
      calls = spawn.calls();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

// ---------------------------------------------------------------------------
// A storm of signals: a handler without SA_RESTART runs every 200 us on the
// calling thread, so every wait of the runner is interrupted again and again.

using ShellSignalStorm = ShellFault;

TEST_F(ShellSignalStorm, RunsEndAsTheyWouldWithoutSignals) {
  struct Case {
    const char* command;
    int timeout;  // in 100 ms intervals
    int result;
    bool timed_out;
  };
  const Case cases[] = {
      {"exit 3", 50, 3, false},
      {"sleep 0.2; exit 4", 50, 4, false},
      {"sleep 0.2; exit 5", 0, 5, false},
      {"sleep 5", 2, -1, true},
  };
  for (Wait wait : {Wait::kDescriptor, Wait::kPauses}) {
    if (wait == Wait::kDescriptor && !kztest::KernelHasPidfd()) continue;
    UseWait(wait);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << Name(wait) << ": " << c.command);
      kztest::ClearLogs();
      int result;
      double took;
      long sent;
      {
        kztest::SignalStorm storm(pthread_self());
        const double start = MonotonicSeconds();
        result = kz_system_100ms_ex(c.command, c.timeout, 0);
        took = MonotonicSeconds() - start;
        sent = storm.sent();
      }
      EXPECT_GT(sent, 0);
      EXPECT_EQ(result, c.result);
      if (c.timed_out) {
        EXPECT_THAT(Logs(), ElementsAre(Warn(std::string("kz_system_100ms_ex:") + c.command +
                                             " retry -1 times...")));
        // The limit is the whole of its two intervals, however often the
        // wait was interrupted.
        EXPECT_GE(took, 0.2);
      } else {
        EXPECT_THAT(Logs(), IsEmpty());
      }
    }
  }
}

}  // namespace
