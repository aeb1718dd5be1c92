// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "process/process_internal.h"
#include "process/process_test_util.h"
#include "support/log_capture.h"

namespace {

using kztest::Err;
using kztest::Warn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

double ProcessCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

using kztest::AwaitFile;
using kztest::AwaitFileHere;
using kztest::Exists;
using kztest::Has;
using kztest::Lines;
using kztest::MonotonicSeconds;
using kztest::ReadFile;
using kztest::StatusMask;
using kztest::Touch;

// The platform's descriptor opener with calls counted, and fakes that fail.
std::atomic<int> g_opener_calls{0};
int FailingOpener(pid_t) {
  ++g_opener_calls;
  errno = ENOSYS;
  return -1;
}
int ExhaustedOpener(pid_t) {
  ++g_opener_calls;
  errno = EMFILE;
  return -1;
}

// Gives each test a scratch folder and puts the real descriptor opener back.
class ShellTest : public kztest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    dir_ = kztest::MakeScratchDir("kzshell");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    g_opener_calls = 0;
  }
  void TearDown() override {
    kz::detail::SetPidfdOpenForTest(nullptr);
    kz::detail::SetShellForTest(nullptr);
    kz::detail::SetClockForTest(nullptr);
    if (!dir_.empty()) {
      const std::string command = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// Results

using ShellNull = ShellTest;

TEST_F(ShellNull, AllFourRefuseAndOnlyOnceExLogs) {
  EXPECT_EQ(kz_system_ex(nullptr, 5, 1), -1);
  EXPECT_EQ(kz_system_100ms_ex(nullptr, 5, 1), -1);
  EXPECT_EQ(kz_system_100ms_once_ex(nullptr, 5, 1), -1);
  EXPECT_THAT(Logs(), IsEmpty());
  EXPECT_EQ(kz_system_once_ex(nullptr), -1);
  EXPECT_THAT(Logs(), ElementsAre(Err("kzlib-kz_system_once_ex-349:command is null\n")));
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

using SystemEx = ShellTest;

TEST_F(SystemEx, ReturnsTheExitCodeOfTheLastCommand) {
  struct Case {
    const char* command;
    int timeout;
    int retry;
    int expected;
  };
  const Case cases[] = {
      {"exit 3", 0, 0, 3},
      {"exit 3", 5, 0, 3},
      {"exit 3", -7, 2, 3},
      {"true", 5, 3, 0},
      {"exit 255", 5, 0, 255},
      {"exit 7; exit 9", 5, 0, 7},
      {"false; exit 4", 0, 0, 4},  // separators are not filtered here
      {"true && false || exit 6", 5, 0, 6},
      {"exit 6 | true", 5, 0, 0},
      {"exit $(echo 5)", 0, 0, 5},  // nor command substitution
      {"exit `echo 8`", 5, 0, 8},
      {"exit 127", 5, 0, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " timeout " << c.timeout);
    EXPECT_EQ(kz_system_ex(c.command, c.timeout, c.retry), c.expected);
    EXPECT_EQ(kz_system_100ms_ex(c.command, c.timeout, c.retry), c.expected);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(SystemEx, ShellKilledBySignalIsMinusOneAndNotRetried) {
  const std::string runs = Path("runs");
  const std::string command = "echo run >> " + runs + "; kill -TERM $$";
  for (int timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    std::remove(runs.c_str());
    EXPECT_EQ(kz_system_ex(command.c_str(), timeout, 3), -1);
    EXPECT_EQ(Lines(ReadFile(runs)).size(), 1u);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(SystemEx, ShellThatCannotBeExecutedGives127) {
  // A single argument above the kernel's 128 KiB limit makes the execution
  // of the shell itself fail.
  const std::string huge(200 * 1024, 'x');
  const std::string command = "true " + huge;
  EXPECT_EQ(kz_system_ex(command.c_str(), 0, 0), 127);
  EXPECT_EQ(kz_system_100ms_ex(command.c_str(), 5, 3), 127);
  EXPECT_EQ(kz_system_once_ex(command.c_str()), 127 << 8);  // as system() gives it
  const std::string missing = Path("no-such-shell");
  kz::detail::SetShellForTest(missing.c_str());
  EXPECT_EQ(kz_system_ex("true", 0, 0), 127);
  EXPECT_EQ(kz_system_100ms_ex("true", 5, 3), 127);
  EXPECT_EQ(kz_system_once_ex("true"), 127 << 8);
  EXPECT_THAT(Logs(), IsEmpty());
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

// With SIGCHLD ignored the system reaps the child itself, so waiting for it
// fails: no further run, no warning.
TEST_F(SystemEx, FailedWaitEndsTheRunsWithMinusOne) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  const std::string runs = Path("runs");
  const std::string command = "echo run >> " + runs + "; sleep 0.1; exit 3";
  for (int timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    std::remove(runs.c_str());
    errno = 0;
    EXPECT_EQ(kz_system_100ms_ex(command.c_str(), timeout, 2), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(Lines(ReadFile(runs)).size(), 1u);
  }
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_THAT(Logs(), IsEmpty());
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

// Every -1 says why in errno.
TEST_F(SystemEx, EveryMinusOneSaysWhyInErrno) {
  struct Case {
    const char* what;
    int (*run)();
    int error;
  };
  const Case cases[] = {
      {"time-out", [] { return kz_system_100ms_ex("sleep 5", 1, 1); }, ETIMEDOUT},
      {"time-out, once-run", [] { return kz_system_100ms_once_ex("sleep 5", 1, 0); }, ETIMEDOUT},
      {"signal, limited", [] { return kz_system_ex("kill -TERM $$", 5, 3); }, ECANCELED},
      {"signal, unlimited", [] { return kz_system_100ms_ex("kill -KILL $$", 0, 0); }, ECANCELED},
      {"signal, once-run", [] { return kz_system_100ms_once_ex("kill -TERM $$", 5, 0); },
       ECANCELED},
      {"NULL", [] { return kz_system_ex(nullptr, 5, 0); }, EINVAL},
      {"NULL, 100 ms", [] { return kz_system_100ms_ex(nullptr, 0, 0); }, EINVAL},
      {"NULL, once-run", [] { return kz_system_once_ex(nullptr); }, EINVAL},
      {"NULL, timed once-run", [] { return kz_system_100ms_once_ex(nullptr, 5, 0); }, EINVAL},
      {"refused", [] { return kz_system_once_ex("true; true"); }, EINVAL},
      {"refused, timed", [] { return kz_system_100ms_once_ex("true | true", 5, 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(SystemEx, NoLimitBelowOneWaitsForTheCommand) {
  for (int timeout : {0, -3}) {
    SCOPED_TRACE(timeout);
    const double start = MonotonicSeconds();
    EXPECT_EQ(kz_system_100ms_ex("sleep 0.5; exit 4", timeout, 2), 4);
    EXPECT_GE(MonotonicSeconds() - start, 0.5);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Time-outs and retries

using SystemExTimeout = ShellTest;

TEST_F(SystemExTimeout, RunsRetryPlusOneTimesWithOneWarningEach) {
  struct Case {
    int retry;
    std::vector<kztest::LogLine> warnings;
  };
  const std::string runs = Path("runs");
  const std::string command = "echo run >> " + runs + "; sleep 5";
  const std::string warning = "kz_system_100ms_ex:" + command + " retry ";
  const Case cases[] = {
      {0, {Warn(warning + "-1 times...")}},
      {-5, {Warn(warning + "-1 times...")}},
      {1, {Warn(warning + "-1 times..."), Warn(warning + "0 times...")}},
      {2,
       {Warn(warning + "-1 times..."), Warn(warning + "0 times..."), Warn(warning + "1 times...")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    kztest::ClearLogs();
    std::remove(runs.c_str());
    const double start = MonotonicSeconds();
    EXPECT_EQ(kz_system_100ms_ex(command.c_str(), 2, c.retry), -1);
    // Each run is given its whole limit of two intervals.
    EXPECT_GE(MonotonicSeconds() - start, 0.2 * static_cast<double>(c.warnings.size()));
    EXPECT_EQ(Logs(), c.warnings);
    EXPECT_EQ(Lines(ReadFile(runs)).size(), c.warnings.size());
  }
}

TEST_F(SystemExTimeout, OneSecondVariantNamesItselfAndWaitsItsInterval) {
  const double start = MonotonicSeconds();
  EXPECT_EQ(kz_system_ex("sleep 5", 1, 0), -1);
  EXPECT_GE(MonotonicSeconds() - start, 1.0);
  EXPECT_THAT(Logs(), ElementsAre(Warn("kz_system_ex:sleep 5 retry -1 times...")));
}

// Clocks for the limit, exactly. The first read (the deadline is set from
// it) gives kClockStart, every later one kClockStart + g_clock_later.
constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kHundredMsNs = 100000000;
constexpr int64_t kClockStart = 1000 * kSecondNs;
// The run reads its clock on the caller's thread: plain values do (a 64-bit
// atomic would need a library routine on ARM soft-float targets).
int g_clock_reads = 0;
int64_t g_clock_later = 0;

bool FixedClock(int64_t* ns) {
  *ns = kClockStart + (g_clock_reads++ == 0 ? 0 : g_clock_later);
  return true;
}

// As FixedClock, but a later read first lets the command end (it waits for
// g_go_file) and waits until it has ended, still unreaped: the command
// ends after the run's first look found it running, and before the clock
// says how late it is.
std::string g_go_file;

bool ClockThatLetsTheCommandEnd(int64_t* ns) {
  const bool first = g_clock_reads++ == 0;
  if (!first) {
    Touch(g_go_file);
    for (int i = 0; i < 10000; ++i) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
      usleep(1000);
    }
  }
  *ns = kClockStart + (first ? 0 : g_clock_later);
  return true;
}

// The limit is exactly timeout intervals after the start, however the
// caller waits: with the clock one nanosecond short of it the command ends
// by itself; with the clock at it the run is timed out at the first look.
TEST_F(SystemExTimeout, LimitIsExactlyTimeoutIntervals) {
  struct Case {
    int (*run)(const char*, int, int);
    int timeout;
    int64_t later_ns;
    const char* command;
    int result;
  };
  const Case cases[] = {
      {&kz_system_100ms_ex, 3, 3 * kHundredMsNs - 1, "sleep 0.2; exit 7", 7},
      {&kz_system_100ms_ex, 3, 3 * kHundredMsNs, "sleep 2", -1},
      {&kz_system_ex, 2, 2 * kSecondNs - 1, "sleep 0.2; exit 7", 7},
      {&kz_system_ex, 2, 2 * kSecondNs, "sleep 2", -1},
      {&kz_system_ex, INT_MAX, INT_MAX * kSecondNs - 1, "sleep 0.2; exit 7", 7},
      {&kz_system_ex, INT_MAX, INT_MAX * kSecondNs, "sleep 2", -1},
  };
  const kz::detail::PidfdOpenFn openers[] = {&kz::detail::SystemPidfdOpen, &FailingOpener};
  for (kz::detail::PidfdOpenFn opener : openers) {
    if (opener == &kz::detail::SystemPidfdOpen && !kztest::KernelHasPidfd()) continue;
    kz::detail::SetPidfdOpenForTest(opener);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (opener == &FailingOpener ? "pauses, " : "descriptor, ") << c.command
                   << ", timeout " << c.timeout << ", clock at +" << c.later_ns << " ns");
      kztest::ClearLogs();
      g_clock_reads = 0;
      g_clock_later = c.later_ns;
      kz::detail::SetClockForTest(&FixedClock);
      EXPECT_EQ(c.run(c.command, c.timeout, 0), c.result);
      EXPECT_EQ(Logs().size(), c.result == -1 ? 1u : 0u);
    }
  }
}

// A command that has ended when the limit is up ended in time: the run
// looks once more, without waiting, before it counts a time-out.
TEST_F(SystemExTimeout, CommandThatEndedJustBeforeTheLimitEndedInTime) {
  const kz::detail::PidfdOpenFn openers[] = {&kz::detail::SystemPidfdOpen, &FailingOpener};
  for (kz::detail::PidfdOpenFn opener : openers) {
    if (opener == &kz::detail::SystemPidfdOpen && !kztest::KernelHasPidfd()) continue;
    SCOPED_TRACE(opener == &FailingOpener ? "pauses" : "descriptor");
    kz::detail::SetPidfdOpenForTest(opener);
    g_go_file = Path(opener == &FailingOpener ? "go_pauses" : "go_descriptor");
    g_clock_reads = 0;
    g_clock_later = 2 * kHundredMsNs;
    kz::detail::SetClockForTest(&ClockThatLetsTheCommandEnd);
    EXPECT_EQ(kz_system_100ms_ex((AwaitFile(g_go_file) + "; exit 3").c_str(), 2, 0), 3);
    EXPECT_GE(g_clock_reads, 2) << "the clock never said the limit was up";
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(SystemExTimeout, RetryStopsAtTheFirstRunThatEnds) {
  // The first run outlives its limit, the second finds the marker and exits.
  const std::string marker = Path("marker");
  const std::string command =
      "if [ -e " + marker + " ]; then exit 5; fi; touch " + marker + "; sleep 5";
  EXPECT_EQ(kz_system_100ms_ex(command.c_str(), 3, 4), 5);
  EXPECT_THAT(Logs(), ElementsAre(Warn("kz_system_100ms_ex:" + command + " retry -1 times...")));
}

// The whole process group of a timed-out command is killed: nothing it
// started runs on, and a retry does not run beside an earlier copy. Each run
// writes the id of its own child; the orphans come to this process, which
// reaps them and so sees how they ended. Returns what went wrong, or "".
std::string CheckGroupKill(const std::string& pids) {
  const std::string command = "sleep 30 & echo $! >> " + pids + "; wait";
  kztest::ClearLogs();
  if (kz_system_ex(command.c_str(), 1, 1) != -1) return "the runs did not time out";
  if (kztest::CapturedLogs().size() != 2) return "not one warning per run";
  const std::vector<std::string> started = Lines(ReadFile(pids));
  if (started.size() != 2) return "not one child id per run";
  for (const std::string& text : started) {
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    if (pid <= 0) return "bad child id " + text;
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 500 && reaped == 0; ++i) {
      reaped = waitpid(pid, &status, WNOHANG);
      if (reaped == 0) usleep(10000);
    }
    if (reaped != pid) return "sleep " + text + " is still running";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      return "sleep " + text + " was not killed";
  }
  return "";
}

TEST_F(SystemExTimeout, KillsEverythingTheCommandStarted) {
  const std::string pids = Path("pids");
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    EXPECT_EQ(CheckGroupKill(pids), "");
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    return;
  }
  // Where that prctl is missing (the emulator), the check runs in the first
  // process of a PID namespace of its own, which inherits the orphans; an
  // intermediate process makes the namespace so that this one keeps its own.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t outer = fork();
  ASSERT_GE(outer, 0) << std::strerror(errno);
  if (outer == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWPID) != 0) {
      const std::string failure =
          std::string("neither a child subreaper nor a PID namespace: ") + std::strerror(errno);
      if (write(report[1], failure.data(), failure.size()) < 0) _exit(2);
      _exit(1);
    }
    const pid_t checker = fork();
    if (checker == 0) {
      const std::string failure = CheckGroupKill(pids);
      if (write(report[1], failure.data(), failure.size()) < 0) _exit(2);
      _exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    if (checker < 0 || waitpid(checker, &status, 0) != checker) _exit(3);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  close(report[1]);
  std::string failure;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    failure.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(outer, &status, 0), outer);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Field 5 of /proc/<pid>/stat: the process group.
pid_t GroupOf(const std::string& stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  char state = 0;
  int ppid = 0;
  int pgrp = -1;
  std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp);
  return pgrp;
}

TEST_F(SystemEx, OnlyATimeLimitedRunGetsAProcessGroupOfItsOwn) {
  const std::string out = Path("stat");
  const std::string command = "cat /proc/$$/stat > " + out + "; echo $$ > " + out + ".pid";
  ASSERT_EQ(kz_system_ex(command.c_str(), 0, 0), 0);
  EXPECT_EQ(GroupOf(ReadFile(out)), getpgrp());
  ASSERT_EQ(kz_system_ex(command.c_str(), 5, 0), 0);
  EXPECT_EQ(GroupOf(ReadFile(out)), std::atoi(ReadFile(out + ".pid").c_str()));
  // A once-run keeps the caller's group, as system() does.
  ASSERT_EQ(kz_system_once_ex(("cat /proc/$$/stat > " + out).c_str()), 0);
  EXPECT_EQ(GroupOf(ReadFile(out)), getpgrp());
}

// ---------------------------------------------------------------------------
// Waiting: the end of a child is noticed at once, without spinning.

using SystemExWait = ShellTest;

// With the child's process descriptor, or without one (old kernels), where
// the caller looks in pauses far shorter than the interval.
TEST_F(SystemExWait, FastCommandReturnsWellWithinOneInterval) {
  const kz::detail::PidfdOpenFn openers[] = {&kz::detail::SystemPidfdOpen, &FailingOpener};
  for (kz::detail::PidfdOpenFn opener : openers) {
    if (opener == &kz::detail::SystemPidfdOpen && !kztest::KernelHasPidfd()) continue;
    SCOPED_TRACE(opener == &FailingOpener ? "without process descriptors" : "process descriptor");
    kz::detail::SetPidfdOpenForTest(opener);
    const double start = MonotonicSeconds();
    EXPECT_EQ(kz_system_ex("exit 2", 10, 0), 2);
    EXPECT_EQ(kz_system_ex("sleep 0.1", 10, 0), 0);
    // Waiting for the next poll would take one second per call.
    EXPECT_LT(MonotonicSeconds() - start, 0.9);
  }
  EXPECT_EQ(g_opener_calls, 2) << "the fallback must have been taken";
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(SystemExWait, CallerDoesNotSpinWhileTheCommandRuns) {
  struct Case {
    int timeout;
    bool descriptor;
  };
  for (const Case& c : {Case{0, true}, Case{10, true}, Case{10, false}}) {
    SCOPED_TRACE(::testing::Message() << c.timeout << (c.descriptor ? "" : " without descriptors"));
    kz::detail::SetPidfdOpenForTest(c.descriptor ? nullptr : &FailingOpener);
    const double cpu = ProcessCpuSeconds();
    EXPECT_EQ(kz_system_ex("sleep 1", c.timeout, 0), 0);
    // Polling in a loop for the whole second would cost about a second.
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.3);
  }
}

// Nor while it waits for the limit: each wait lasts what is left of it, a
// fraction of a second included (a 64-bit timespec read as two 32-bit
// fields made that no wait at all on 32-bit targets).
TEST_F(SystemExWait, CallerDoesNotSpinUntilTheLimit) {
  for (bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "process descriptor" : "without descriptors");
    kz::detail::SetPidfdOpenForTest(descriptor ? nullptr : &FailingOpener);
    const double cpu = ProcessCpuSeconds();
    EXPECT_EQ(kz_system_100ms_ex("sleep 5", 8, 0), -1);
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.3);
  }
}

// Without process descriptors (or when none can be opened) a run with a time
// limit pauses in intervals and gives the same results.
using SystemExFallback = ShellTest;

TEST_F(SystemExFallback, GivesTheSameResultsWithoutProcessDescriptors) {
  for (auto opener : {&FailingOpener, &ExhaustedOpener}) {
    kz::detail::SetPidfdOpenForTest(opener);
    kztest::ClearLogs();
    g_opener_calls = 0;
    EXPECT_EQ(kz_system_100ms_ex("exit 3", 5, 0), 3);
    EXPECT_EQ(kz_system_100ms_ex("sleep 0.2; exit 4", 5, 2), 4);
    EXPECT_THAT(Logs(), IsEmpty());
    EXPECT_EQ(kz_system_100ms_ex("sleep 5", 2, 1), -1);
    EXPECT_THAT(Logs(), ElementsAre(Warn("kz_system_100ms_ex:sleep 5 retry -1 times..."),
                                    Warn("kz_system_100ms_ex:sleep 5 retry 0 times...")));
    EXPECT_EQ(g_opener_calls, 4);
  }
}

TEST_F(SystemExFallback, RunWithoutLimitNeedsNoDescriptor) {
  kz::detail::SetPidfdOpenForTest(&FailingOpener);
  EXPECT_EQ(kz_system_100ms_ex("exit 6", 0, 0), 6);
  EXPECT_EQ(g_opener_calls, 0);
}

// A child that has ended when its limit is up was in time, whichever way the
// caller waited: with a limit of one 100 ms interval, the pause in intervals
// only asks again after the whole interval.
TEST_F(SystemExFallback, ChildThatEndedInTimeIsNotTimedOut) {
  const kz::detail::PidfdOpenFn openers[] = {&FailingOpener, &kz::detail::SystemPidfdOpen};
  for (kz::detail::PidfdOpenFn opener : openers) {
    kz::detail::SetPidfdOpenForTest(opener);
    EXPECT_EQ(kz_system_100ms_ex("exit 2", 1, 0), 2);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Signal dispositions and masks

void Handler(int) {}

void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Puts the test's own dispositions and mask back whatever happens.
class ShellSignalTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    saved_ = kztest::CurrentSignalState();
  }
  void TearDown() override {
    sigaction(SIGINT, &saved_.intr, nullptr);
    sigaction(SIGQUIT, &saved_.quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_.mask, nullptr);
    ShellTest::TearDown();
  }
  kztest::SignalState saved_;
};

using SystemExSignals = ShellSignalTest;

// The child's own /proc status shows what it got; its parent's (this
// process, whose only run is on the main thread) shows the caller during the
// run. The device's shell clears its signal mask when it starts, so the
// shell here is one that keeps what it was given.
TEST_F(SystemExSignals, RestoredAfterTheRunAndSeenByTheChild) {
  if (access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "needs /bin/bash, a shell that keeps its mask";
  kz::detail::SetShellForTest("/bin/bash");
  struct Case {
    void (*intr)(int);
    void (*quit)(int);
    int blocked;  // blocked by the caller, or 0
  };
  const Case cases[] = {
      {&Handler, SIG_DFL, SIGUSR1},
      {SIG_IGN, &Handler, 0},
      {SIG_DFL, SIG_IGN, SIGUSR2},
      {SIG_IGN, SIG_IGN, SIGCHLD},
  };
  const std::string child = Path("child");
  const std::string parent = Path("parent");
  const std::string command =
      "cat /proc/self/status > " + child + "; cat /proc/$PPID/status > " + parent;
  for (const Case& c : cases) {
    for (int timeout : {0, 5}) {
      SCOPED_TRACE(::testing::Message() << "blocked " << c.blocked << " timeout " << timeout);
      Install(SIGINT, c.intr);
      Install(SIGQUIT, c.quit);
      sigset_t mask;
      sigemptyset(&mask);
      if (c.blocked != 0) sigaddset(&mask, c.blocked);
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
      const kztest::SignalState before = kztest::CurrentSignalState();

      ASSERT_EQ(kz_system_ex(command.c_str(), timeout, 0), 0);

      kztest::ExpectSameSignalState(before, kztest::CurrentSignalState());
      const std::string seen = ReadFile(child);
      const uint64_t ignored = StatusMask(seen, "SigIgn");
      const uint64_t blocked = StatusMask(seen, "SigBlk");
      EXPECT_EQ(Has(ignored, SIGINT), c.intr == SIG_IGN);
      EXPECT_EQ(Has(ignored, SIGQUIT), c.quit == SIG_IGN);
      for (int s : {SIGUSR1, SIGUSR2}) EXPECT_EQ(Has(blocked, s), s == c.blocked) << s;
      // The run's own block of SIGCHLD stays out of the child (this shell
      // unblocks SIGCHLD for itself, so a caller's block cannot be seen).
      if (c.blocked != SIGCHLD) {
        EXPECT_FALSE(Has(blocked, SIGCHLD));
      }

      const std::string during = ReadFile(parent);
      EXPECT_TRUE(Has(StatusMask(during, "SigIgn"), SIGINT));
      EXPECT_TRUE(Has(StatusMask(during, "SigIgn"), SIGQUIT));
      EXPECT_TRUE(Has(StatusMask(during, "SigBlk"), SIGCHLD));
    }
  }
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

// The command starts with the caller's own mask and dispositions, never
// with the run's block of SIGCHLD or its ignore, from each of the four
// runners. The stand-in shell is python3: it runs "sh -c CODE" as the shell
// runs "sh -c LINE", and it keeps the mask and the ignored signals it was
// given, so what it reports of itself is what the run started it with.
TEST_F(SystemExSignals, CommandStartsWithTheCallersOwnMask) {
  const char* const kPython = "/usr/bin/python3";
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "needs " << kPython << " as a stand-in shell";
  kz::detail::SetShellForTest(kPython);
  enum class Runner { kOnce, kOnceTimed, kTimed, kUnlimited };
  struct Case {
    void (*intr)(int);
    void (*quit)(int);
    std::vector<int> blocked;
  };
  const Case cases[] = {
      {&Handler, SIG_DFL, {}},
      {SIG_IGN, &Handler, {SIGUSR1}},
      {SIG_DFL, SIG_IGN, {SIGUSR2, SIGTERM}},
      {SIG_IGN, SIG_IGN, {SIGCHLD, SIGUSR1}},
  };
  const std::string seen = Path("seen");
  // No separator: the once-runs take it too.
  const std::string code = "open('" + seen + "', 'w').write(open('/proc/self/status').read())";
  for (const Case& c : cases) {
    for (Runner runner : {Runner::kOnce, Runner::kOnceTimed, Runner::kTimed, Runner::kUnlimited}) {
      SCOPED_TRACE(::testing::Message()
                   << "case " << (&c - cases) << ", runner " << static_cast<int>(runner));
      Install(SIGINT, c.intr);
      Install(SIGQUIT, c.quit);
      sigset_t mask;
      sigemptyset(&mask);
      for (int s : c.blocked) sigaddset(&mask, s);
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
      std::remove(seen.c_str());
      int result = -2;
      switch (runner) {
        case Runner::kOnce:
          result = kz_system_once_ex(code.c_str());
          break;
        case Runner::kOnceTimed:
          result = kz_system_100ms_once_ex(code.c_str(), 50, 0);
          break;
        case Runner::kTimed:
          result = kz_system_100ms_ex(code.c_str(), 50, 0);
          break;
        case Runner::kUnlimited:
          result = kz_system_ex(code.c_str(), 0, 0);
          break;
      }
      ASSERT_EQ(result, 0);
      const std::string status = ReadFile(seen);
      const uint64_t blocked = StatusMask(status, "SigBlk");
      for (int s = 1; s < 32; ++s) {
        const bool caller_blocks = sigismember(&mask, s) == 1;
        EXPECT_EQ(Has(blocked, s), caller_blocks) << "signal " << s;
      }
      const uint64_t ignored = StatusMask(status, "SigIgn");
      EXPECT_EQ(Has(ignored, SIGINT), c.intr == SIG_IGN);
      EXPECT_EQ(Has(ignored, SIGQUIT), c.quit == SIG_IGN);
    }
  }
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

// A caller's SIGINT or SIGQUIT ignored through an action with SA_SIGINFO
// (its handler SIG_IGN) is ignored: the command keeps it ignored, from
// each of the four runners.
TEST_F(SystemExSignals, SigInfoActionWithSigIgnCountsAsIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;  // the same field as sa_sigaction
  ignore.sa_flags = SA_SIGINFO;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, nullptr), 0);
  ASSERT_EQ(sigaction(SIGQUIT, &ignore, nullptr), 0);
  const std::string seen = Path("seen");
  const std::string command = "cat /proc/self/status > " + seen;
  int (*const runs[])(const std::string&) = {
      [](const std::string& c) { return kz_system_once_ex(c.c_str()); },
      [](const std::string& c) { return kz_system_100ms_once_ex(c.c_str(), 50, 0); },
      [](const std::string& c) { return kz_system_100ms_ex(c.c_str(), 50, 0); },
      [](const std::string& c) { return kz_system_ex(c.c_str(), 0, 0); },
  };
  for (auto run : runs) {
    SCOPED_TRACE(&run - runs);
    std::remove(seen.c_str());
    ASSERT_EQ(run(command), 0);
    const uint64_t ignored = StatusMask(ReadFile(seen), "SigIgn");
    EXPECT_TRUE(Has(ignored, SIGINT));
    EXPECT_TRUE(Has(ignored, SIGQUIT));
  }
}

// Ctrl-C stands for SIGINT sent to the caller's process group; the runs
// here are made in a child process that leads a group of its own.
using ShellCtrlC = ShellSignalTest;

void CountSignal(int) {}

// A time-limited command is in a group of its own from its start: SIGINT
// to the caller's group at any moment of the start (a thread sends it
// without pause) never reaches it. The caller catches SIGINT, so that the
// command starts with SIGINT at its default, where one would kill it.
TEST_F(ShellCtrlC, StormToTheCallersGroupKillsNoTimeLimitedCommand) {
  if (kztest::UnderEmulator())
    GTEST_SKIP() << "qemu-user crashes on a signal to the group during a vfork";
  constexpr int kRuns = 300;
  const int killed = kztest::InOwnGroup([] {
    Install(SIGINT, &CountSignal);
    std::atomic<bool> stop{false};
    std::thread storm([&stop] {
      while (!stop.load()) kill(0, SIGINT);
    });
    int killed_runs = 0;
    for (int i = 0; i < kRuns; ++i) {
      if (kz_system_100ms_ex("exit 0", 50, 0) != 0) ++killed_runs;
    }
    stop = true;
    storm.join();
    return killed_runs;
  });
  EXPECT_EQ(killed, 0) << "of " << kRuns << " commands";
}

// A once-run's command is in the caller's group, as system()'s is: Ctrl-C
// ends it, and the caller, which ignores SIGINT while it waits, lives on.
TEST_F(ShellCtrlC, OnceRunCommandGetsIt) {
  if (kztest::UnderEmulator())
    GTEST_SKIP() << "qemu-user crashes on a signal to the group during a vfork";
  const std::string started = Path("started");
  const std::string script = Path("script.sh");
  std::ofstream(script) << "touch " << started << "\nsleep 5\n";
  const int result = kztest::InOwnGroup([&] {
    Install(SIGINT, SIG_DFL);
    std::thread ctrl_c([&] {
      if (AwaitFileHere(started)) kill(0, SIGINT);
    });
    const double start = MonotonicSeconds();
    const int status = kz_system_once_ex(("sh " + script).c_str());
    const double took = MonotonicSeconds() - start;
    ctrl_c.join();
    const bool interrupted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
                             (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT);
    return interrupted && took < 4.0 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// Runs on two threads that overlap so that the first to start ends first:
// each saving and restoring on its own would leave the ignore in place.
using SystemExConcurrency = ShellSignalTest;

TEST_F(SystemExConcurrency, TwoThreadsLeaveTheCallersDispositions) {
  Install(SIGINT, &Handler);
  Install(SIGQUIT, &Handler);
  const kztest::SignalState before = kztest::CurrentSignalState();
  const std::string first_started = Path("first_started");
  const std::string first_done = Path("first_done");
  const std::string second = Path("second");

  int second_result = -2;
  std::thread later([&] {
    if (!AwaitFileHere(first_started)) return;
    const std::string command = AwaitFile(first_done) + "; cat /proc/self/status > " + second +
                                "; [ -e " + first_done + " ]";
    second_result = kz_system_ex(command.c_str(), 0, 0);
  });
  const std::string command = "touch " + first_started + "; " + AwaitFile(second + ".go");
  // The later run must be under way before the first one ends.
  std::thread go([&] {
    for (int i = 0; i < 1000 && kz::detail::ShellRunsUnderWay() < 2; ++i) usleep(10000);
    Touch(second + ".go");
  });
  EXPECT_EQ(kz_system_ex(command.c_str(), 5, 0), 0);
  go.join();
  Touch(first_done);
  later.join();

  EXPECT_EQ(second_result, 0) << "the later run must end after the first";
  kztest::ExpectSameSignalState(before, kztest::CurrentSignalState());
  // The later child got the caller's handlers (default after exec), not the
  // ignore that the first run had put in place.
  const uint64_t ignored = StatusMask(ReadFile(second), "SigIgn");
  EXPECT_FALSE(Has(ignored, SIGINT));
  EXPECT_FALSE(Has(ignored, SIGQUIT));
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

// A timed run that starts while a once-run is in system() and ends after it.
TEST_F(SystemExConcurrency, TimedRunInsideAOnceRunRestores) {
  Install(SIGINT, &Handler);
  Install(SIGQUIT, SIG_DFL);
  const kztest::SignalState before = kztest::CurrentSignalState();
  const std::string once_started = Path("once_started");
  const std::string once_go = Path("once_go");
  const std::string once_done = Path("once_done");
  const std::string timed = Path("timed");
  const std::string timed_parent = Path("timed_parent");
  // The once-run's command may hold no separator: it runs a script.
  const std::string script = Path("once.sh");
  {
    std::ofstream out(script);
    out << "touch " << once_started << "\n" << AwaitFile(once_go) << "\n";
  }

  int once_result = -2;
  std::thread once([&] { once_result = kz_system_once_ex(("sh " + script).c_str()); });
  ASSERT_TRUE(AwaitFileHere(once_started));
  int timed_result = -2;
  std::thread timed_run([&] {
    const std::string command = AwaitFile(once_done) + "; cat /proc/self/status > " + timed +
                                "; cat /proc/$PPID/status > " + timed_parent + "; [ -e " +
                                once_done + " ]";
    timed_result = kz_system_ex(command.c_str(), 20, 0);
  });
  for (int i = 0; i < 1000 && kz::detail::ShellRunsUnderWay() < 2; ++i) usleep(10000);
  Touch(once_go);
  once.join();
  Touch(once_done);
  timed_run.join();

  EXPECT_EQ(once_result, 0);
  EXPECT_EQ(timed_result, 0);
  kztest::ExpectSameSignalState(before, kztest::CurrentSignalState());
  const uint64_t ignored = StatusMask(ReadFile(timed), "SigIgn");
  EXPECT_FALSE(Has(ignored, SIGINT));
  EXPECT_FALSE(Has(ignored, SIGQUIT));
  // After the once-run ended, the timed run still kept the caller ignoring.
  const uint64_t caller_ignored = StatusMask(ReadFile(timed_parent), "SigIgn");
  EXPECT_TRUE(Has(caller_ignored, SIGINT));
  EXPECT_TRUE(Has(caller_ignored, SIGQUIT));
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

// ---------------------------------------------------------------------------
// The separator filter

using SystemOnce = ShellTest;

TEST_F(SystemOnce, RefusesSeparatorsWithoutStartingAnything) {
  const std::string ran = Path("ran");
  const std::string touch = "touch " + ran;
  const std::string refused[] = {
      touch + "; true",
      touch + " && true",
      touch + " &",
      touch + " | cat",
      touch + "\ntrue",
      touch + "\n\n",
      "echo ';' > /dev/null " + touch,
      "echo \"a|b\" " + touch,
      "\n" + touch,
      // Command substitution runs a further command, quoted or not, as
      // does an arithmetic expansion's "$((": refused anywhere in the line.
      "echo `" + touch + "`",
      "echo \"`" + touch + "`\"",
      "echo '`' " + touch,
      "echo $(" + touch + ")",
      "echo \"$(" + touch + ")\"",
      "echo \\$(" + touch + ")",
      "echo $((1)) " + touch,
      touch + " $(",
  };
  for (const std::string& command : refused) {
    SCOPED_TRACE(command);
    kztest::ClearLogs();
    EXPECT_EQ(kz_system_once_ex(command.c_str()), -1);
    EXPECT_THAT(Logs(), ElementsAre(Err("kzlib-kz_system_once_ex-366:illegal character\n")));
    kztest::ClearLogs();
    EXPECT_EQ(kz_system_100ms_once_ex(command.c_str(), 5, 0), -1);
    EXPECT_THAT(Logs(), ElementsAre(Err("kzlib-kz_system_100ms_once_ex-390:illegal character\n")));
  }
  EXPECT_FALSE(Exists(ran));
  EXPECT_EQ(kz_system_100ms_once_ex(nullptr, 5, 0), -1);
}

TEST_F(SystemOnce, RunsOtherLinesAndPassesTheirResultOn) {
  struct Case {
    const char* command;
    int once;   // raw wait status from system()
    int timed;  // exit code from kz_system_100ms_ex
  };
  const Case cases[] = {
      {"exit 3", 768, 3},
      {"exit 3\n", 768, 3},  // a line read with fgets
      {"true", 0, 0},
      {"\n", 0, 0},
      // A dollar sign or a parenthesis alone substitutes no command.
      {"test '$' = '$'", 0, 0},
      {"test '$ (' = \"$ (\"", 0, 0},
      {"test '(x)' = '(x)'", 0, 0},
      {"test \"${0+set}\" = set", 0, 0},
      {"kill -KILL $$", SIGKILL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(kz_system_once_ex(c.command), c.once);
    EXPECT_EQ(kz_system_100ms_once_ex(c.command, 5, 0), c.timed);
  }
  EXPECT_THAT(Logs(), IsEmpty());
  EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
}

TEST_F(SystemOnce, TimedFilterPassesTheLimitAndRetriesOn) {
  EXPECT_EQ(kz_system_100ms_once_ex("sleep 5", 1, 1), -1);
  EXPECT_THAT(Logs(), ElementsAre(Warn("kz_system_100ms_ex:sleep 5 retry -1 times..."),
                                  Warn("kz_system_100ms_ex:sleep 5 retry 0 times...")));
}

}  // namespace
