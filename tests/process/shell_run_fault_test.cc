// SPDX-License-Identifier: MIT
// The shell runner when the C library fails it (clock reads, saving,
// setting up and restoring the signals, starting the shell), under a storm
// of signals, and beside runs on other threads that are held at chosen
// calls. Every case checks the result, the log and that nothing is left
// behind: no child, no descriptor, the caller's dispositions and mask as
// they were.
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "process/process_internal.h"
#include "process/process_test_util.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"
#include "support/signal_storm.h"

namespace {

using kztest::AwaitFile;
using kztest::AwaitFileHere;
using kztest::Exists;
using kztest::Has;
using kztest::MonotonicSeconds;
using kztest::NoChildren;
using kztest::NoDescriptor;
using kztest::ReadFile;
using kztest::StatusMask;
using kztest::Touch;
using kztest::Warn;
using kztest::fault::Call;
using kztest::fault::Fault;
using kztest::fault::Pause;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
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
    dir_ = kztest::MakeScratchDir("kzshellfault");
    ASSERT_FALSE(dir_.empty());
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

int RunWith(Runner runner, const std::string& command) {
  switch (runner) {
    case Runner::kOnce:
      return kz_system_once_ex(command.c_str());
    case Runner::kTimed:
      return kz_system_100ms_ex(command.c_str(), 50, 0);
    case Runner::kUnlimited:
      return kz_system_100ms_ex(command.c_str(), 0, 0);
  }
  return -2;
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
      {Runner::kOnce, Call::kPthreadSigmask, 1},   // blocking SIGCHLD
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
      result = RunWith(c.runner, command);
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

// A restore step that fails does not keep the others from being carried
// out: the run returns -1, the part that could not be put back stays as the
// run had it (ignored, or SIGCHLD blocked), and all the rest is the
// caller's again. The count of runs is back at 0 all the same.
TEST_F(ShellSignalFault, FailedRestoreStillRestoresTheRest) {
  enum class Part { kInt, kQuit, kMask };
  struct Step {
    Part stays;
    Call call;
    int nth;  // the set-up made sigaction calls 1 and 2, pthread_sigmask call 1
  };
  const Step steps[] = {
      {Part::kInt, Call::kSigaction, 3},
      {Part::kQuit, Call::kSigaction, 4},
      {Part::kMask, Call::kPthreadSigmask, 2},
  };
  const std::string marker = Path("ran");
  const std::string command = "touch " + marker;
  for (Runner runner : {Runner::kOnce, Runner::kTimed, Runner::kUnlimited}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::Message() << Name(runner) << ", " << kztest::fault::Name(step.call)
                                        << " call " << step.nth << " fails");
      std::remove(marker.c_str());
      int result;
      int failed;
      {
        Fault fault(step.call, step.nth, EINVAL);
        result = RunWith(runner, command);
        failed = fault.failed();
      }
      EXPECT_EQ(failed, 1);
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(Exists(marker));
      const kztest::SignalState after = kztest::CurrentSignalState();
      EXPECT_EQ(after.intr.sa_handler, step.stays == Part::kInt ? SIG_IGN : &Handler);
      EXPECT_EQ(after.quit.sa_handler, step.stays == Part::kQuit ? SIG_IGN : SIG_DFL);
      EXPECT_EQ(sigismember(&after.mask, SIGCHLD), step.stays == Part::kMask ? 1 : 0);
      EXPECT_EQ(sigismember(&after.mask, SIGUSR1), 1);
      EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
      // Put the caller's back for the next case and for the fixture.
      sigaction(SIGINT, &before_.intr, nullptr);
      sigaction(SIGQUIT, &before_.quit, nullptr);
      pthread_sigmask(SIG_SETMASK, &before_.mask, nullptr);
    }
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Starting the shell

using ShellSpawnFault = ShellFault;

// No process (EAGAIN, ENOMEM) is a failed start: -1, errno saying why, and
// no further run. (A shell that cannot be executed gives 127:
// SystemEx.ShellThatCannotBeExecutedGives127.)
TEST_F(ShellSpawnFault, FailedStartIsMinusOneWithoutRetry) {
  struct Case {
    int error;
    int timeout;  // kOnce: kz_system_once_ex
  };
  constexpr int kOnce = -1;
  const Case cases[] = {{EAGAIN, 5}, {ENOMEM, 0}, {EAGAIN, 0}, {ENOMEM, 5}, {EAGAIN, kOnce}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "error " << c.error << ", timeout " << c.timeout);
    int result;
    int calls;
    int error;
    {
      Fault spawn(Call::kClone, 1, c.error, kztest::fault::kEvery);
      errno = 0;
      result =
          c.timeout == kOnce ? kz_system_once_ex("true") : kz_system_100ms_ex("true", c.timeout, 3);
      error = errno;
      calls = spawn.calls();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, c.error);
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
    int timeout;  // in 100 ms intervals; kOnce: kz_system_once_ex
    int result;
    bool timed_out;
  };
  constexpr int kOnce = -1;
  const Case cases[] = {
      {"exit 3", 50, 3, false},           {"sleep 0.2; exit 4", 50, 4, false},
      {"sleep 0.2; exit 5", 0, 5, false}, {"sleep 5", 2, -1, true},
      {"sleep 0.2", kOnce, 0, false},  // a raw wait status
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
        result = c.timeout == kOnce ? kz_system_once_ex(c.command)
                                    : kz_system_100ms_ex(c.command, c.timeout, 0);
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

// ---------------------------------------------------------------------------
// Runs beside each other on several threads. A pause of the interposer
// stands for a thread preempted at that call.

using ShellRunConcurrency = ShellFault;

// A script for the runs: writes started, then waits (within a bound) for go.
// A once-run's command may hold no separator, so every run here runs a
// script.
std::string WaitingScript(const std::string& path, const std::string& started,
                          const std::string& go) {
  std::ofstream(path) << "touch " << started << "\n" << AwaitFile(go) << "\n";
  return "sh " + path;
}

// A run that ends while a timed run is under way leaves SIGINT and SIGQUIT
// ignored for it. Every sigaction and pthread_sigmask call of the ending
// run is held for 20 ms, so that a moment in which it had put anything else
// in place would last long enough to be seen here.
TEST_F(ShellRunConcurrency, SignalsStayIgnoredWhileATimedRunIsUnderWay) {
  for (Runner first : {Runner::kOnce, Runner::kTimed}) {
    SCOPED_TRACE(::testing::Message() << "ending run: " << Name(first));
    const std::string tag = first == Runner::kOnce ? "once" : "timed";
    const std::string first_started = Path(tag + "_first_started");
    const std::string first_go = Path(tag + "_first_go");
    const std::string timed_started = Path(tag + "_timed_started");
    const std::string timed_go = Path(tag + "_timed_go");
    const std::string first_command =
        WaitingScript(Path(tag + "_first.sh"), first_started, first_go);
    const std::string timed_command =
        WaitingScript(Path(tag + "_timed.sh"), timed_started, timed_go);

    std::atomic<bool> first_done{false};
    int first_result = -2;
    std::thread first_run([&] {
      Pause sigaction_calls(Call::kSigaction, 1, 20, kztest::fault::kEvery);
      Pause mask_calls(Call::kPthreadSigmask, 1, 20, kztest::fault::kEvery);
      first_result = RunWith(first, first_command);
      first_done = true;
    });
    EXPECT_TRUE(AwaitFileHere(first_started));
    int timed_result = -2;
    std::thread timed_run([&] { timed_result = kz_system_100ms_ex(timed_command.c_str(), 50, 0); });
    EXPECT_TRUE(AwaitFileHere(timed_started));

    // The first run ends; until it has returned, look at the dispositions.
    Touch(first_go);
    long looks = 0;
    long not_ignored = 0;
    while (!first_done) {
      struct sigaction intr {};
      struct sigaction quit {};
      sigaction(SIGINT, nullptr, &intr);
      sigaction(SIGQUIT, nullptr, &quit);
      ++looks;
      if (intr.sa_handler != SIG_IGN || quit.sa_handler != SIG_IGN) ++not_ignored;
    }
    first_run.join();
    Touch(timed_go);
    timed_run.join();

    EXPECT_EQ(not_ignored, 0) << "of " << looks << " looks during the timed run";
    EXPECT_EQ(first_result, 0);
    EXPECT_EQ(timed_result, 0);
  }
}

// A command that starts while another run ends gets the caller's own
// dispositions, whatever the ending run put back or ignored again: the
// second run is held just before its command starts until the first run
// has returned.
TEST_F(ShellRunConcurrency, CommandStartingAsAnotherRunEndsGetsTheCallersDispositions) {
  struct Case {
    Runner first;
    Runner second;
  };
  const Case cases[] = {
      {Runner::kOnce, Runner::kOnce},
      {Runner::kTimed, Runner::kOnce},
      {Runner::kOnce, Runner::kTimed},
      {Runner::kTimed, Runner::kTimed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << Name(c.first) << " ends as " << Name(c.second) << " starts");
    const std::string tag = std::to_string(n++);
    const std::string first_started = Path(tag + "_started");
    const std::string first_go = Path(tag + "_go");
    const std::string first_command = WaitingScript(Path(tag + ".sh"), first_started, first_go);
    const std::string seen = Path(tag + "_seen");

    int first_result = -2;
    std::thread first_run([&] { first_result = RunWith(c.first, first_command); });
    EXPECT_TRUE(AwaitFileHere(first_started));

    std::atomic<Pause*> at_spawn{nullptr};
    std::atomic<bool> may_leave{false};
    int second_result = -2;
    std::thread second_run([&] {
      Pause spawn(Call::kClone, 1, 10000);
      at_spawn = &spawn;
      second_result = RunWith(c.second, "cat /proc/self/status > " + seen);
      // The pauses live until the main thread no longer looks at them.
      while (!may_leave) usleep(1000);
    });
    bool held = false;
    for (int i = 0; i < 10000 && !held; ++i) {
      Pause* spawn = at_spawn.load();
      held = spawn != nullptr && spawn->reached() > 0;
      if (!held) usleep(1000);
    }
    EXPECT_TRUE(held) << "the second run was not held before its command started";

    Touch(first_go);
    first_run.join();
    if (Pause* spawn = at_spawn.load()) spawn->Release();
    may_leave = true;
    second_run.join();

    EXPECT_EQ(first_result, 0);
    EXPECT_EQ(second_result, 0);
    const uint64_t ignored = StatusMask(ReadFile(seen), "SigIgn");
    EXPECT_FALSE(Has(ignored, SIGINT));
    EXPECT_FALSE(Has(ignored, SIGQUIT));
  }
}

}  // namespace
