// SPDX-License-Identifier: MIT
// kz_run: arguments without a shell, the three streams, the limit, errors
// reported from the child, and nothing left behind after any return.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzlib.h"
#include "process/process_internal.h"
#include "process/process_test_util.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"

namespace {

using kztest::MonotonicSeconds;
using kztest::NoChildren;
using kztest::NoDescriptor;
using kztest::OpenDescriptors;
using kztest::ReadFile;

// One call's options, as a test gives them.
struct Command {
  Command(std::vector<std::string> words) : argv(std::move(words)) {}  // NOLINT: a call's words
  std::vector<std::string> argv;
  int32_t timeout_ms = 0;
  uint32_t stdin_mode = KZ_RUN_NULL;
  uint32_t stdout_mode = KZ_RUN_PIPE;
  uint32_t stderr_mode = KZ_RUN_PIPE;
  std::string input;
  uint32_t out_size = 4096;
  uint32_t err_size = 4096;
  const char* cwd = nullptr;
  std::vector<std::string> env;  // empty: the caller's
};

struct Ran {
  int rc;
  int error;  // errno after the call
  kz_run_result_t result;
  std::string out;  // the kept bytes
  std::string err;
  bool out_terminated;  // a NUL right after the kept bytes
};

Ran RunCommand(const Command& command) {
  std::vector<const char*> argv;
  for (const std::string& arg : command.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> env;
  for (const std::string& var : command.env) env.push_back(var.c_str());
  env.push_back(nullptr);
  std::vector<char> out(command.out_size + 1, 'x');
  std::vector<char> err(command.err_size + 1, 'x');
  kz_run_opts_t opts{};
  opts.size = sizeof opts;
  opts.argv = argv.data();
  opts.envp = command.env.empty() ? nullptr : env.data();
  opts.cwd = command.cwd;
  opts.timeout_ms = command.timeout_ms;
  opts.stdin_mode = command.stdin_mode;
  opts.stdout_mode = command.stdout_mode;
  opts.stderr_mode = command.stderr_mode;
  opts.input = command.input.data();
  opts.input_len = static_cast<uint32_t>(command.input.size());
  opts.out = out.data();
  opts.out_size = command.out_size;
  opts.err = err.data();
  opts.err_size = command.err_size;
  Ran ran{};
  ran.result.size = sizeof ran.result;
  errno = 0;
  ran.rc = kz_run(&opts, &ran.result);
  ran.error = errno;
  ran.out.assign(out.data(), ran.result.out_len);
  ran.err.assign(err.data(), ran.result.err_len);
  ran.out_terminated = out[ran.result.out_len] == '\0';
  // Not a byte at or past the buffer's size was written.
  EXPECT_EQ(out[command.out_size], 'x');
  EXPECT_EQ(err[command.err_size], 'x');
  return ran;
}

class KzRun : public kztest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    dir_ = kztest::MakeScratchDir("kzrun");
    ASSERT_FALSE(dir_.empty());
    fds_before_ = OpenDescriptors();
  }
  void TearDown() override {
    kz::detail::SetPidfdOpenForTest(nullptr);
    kz::detail::SetCloseRangeForTest(true);
    // Nothing of a call is left: no child, no descriptor, no log line.
    EXPECT_TRUE(NoChildren());
    EXPECT_EQ(OpenDescriptors(), fds_before_);
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  int fds_before_ = 0;
};

// ---------------------------------------------------------------------------
// Arguments and results

TEST_F(KzRun, PassesArgumentsVerbatimWithoutAShell) {
  const Ran ran = RunCommand({{"printf", "[%s]", "a b", ";", "$(id)", "'q'", "\"", "", "*", "x\ny"}});
  EXPECT_EQ(ran.rc, 0);
  EXPECT_EQ(ran.result.exit_status, 0);
  EXPECT_EQ(ran.out, "[a b][;][$(id)]['q'][\"][][*][x\ny]");
  EXPECT_TRUE(ran.out_terminated);
}

TEST_F(KzRun, ReportsHowTheCommandEnded) {
  struct Case {
    const char* script;
    int exit_status;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  const kz::detail::PidfdOpenFn openers[] = {&kz::detail::SystemPidfdOpen, &NoDescriptor};
  for (kz::detail::PidfdOpenFn opener : openers) {
    kz::detail::SetPidfdOpenForTest(opener);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.script << (opener == &NoDescriptor ? ", pauses" : ""));
      const Ran ran = RunCommand({{"sh", "-c", c.script}});
      EXPECT_EQ(ran.rc, 0);
      EXPECT_EQ(ran.result.error, 0);
      EXPECT_EQ(ran.result.exit_status, c.exit_status);
      EXPECT_EQ(ran.result.signal, c.signal);
      EXPECT_EQ(ran.result.timed_out, 0u);
    }
  }
}

// The exec's error comes from the child, never as an exit status of 127; a
// file the kernel refuses (no "#!") is not handed to /bin/sh.
TEST_F(KzRun, ReportsWhyTheProgramCouldNotRun) {
  const std::string marker = Path("ran");
  const std::string plain = Path("plain");  // not executable
  std::ofstream(plain) << "touch " << marker << "\n";
  const std::string script = Path("script");  // executable, but no "#!"
  std::ofstream(script) << "touch " << marker << "\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> argv;
    const char* cwd;
    std::vector<std::string> env;
    int error;
  };
  const Case cases[] = {
      {{"kz-no-such-program"}, nullptr, {}, ENOENT},
      {{"/nonexistent/true"}, nullptr, {}, ENOENT},
      {{""}, nullptr, {}, ENOENT},
      {{plain}, nullptr, {}, EACCES},
      {{script}, nullptr, {}, ENOEXEC},
      {{"script"}, nullptr, {"PATH=" + dir_}, ENOEXEC},
      {{"plain"}, nullptr, {"PATH=/nonexistent:" + dir_}, EACCES},
      {{"true"}, nullptr, {"PATH=/nonexistent"}, ENOENT},
      {{"true"}, "/nonexistent", {}, ENOENT},
      {{std::string(5000, 'a')}, nullptr, {}, ENAMETOOLONG},
      {{"true", std::string(200 * 1024, 'x')}, nullptr, {}, E2BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.argv[0].substr(0, 40) << " error " << c.error);
    Command command{c.argv};
    command.cwd = c.cwd;
    command.env = c.env;
    const Ran ran = RunCommand(command);
    EXPECT_EQ(ran.rc, -1);
    EXPECT_EQ(ran.error, c.error);
    EXPECT_EQ(ran.result.error, c.error);
    EXPECT_EQ(ran.result.exit_status, -1);
  }
  EXPECT_FALSE(kztest::Exists(marker));
}

TEST_F(KzRun, TakesTheEnvironmentAndTheWorkingDirectoryGiven) {
  Command env{{"sh", "-c", "echo \"$FOO:$HOME\""}};
  env.env = {"FOO=bar", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(RunCommand(env).out, "bar:\n");
  Command cwd{{"pwd"}};
  cwd.cwd = "/";
  EXPECT_EQ(RunCommand(cwd).out, "/\n");
  // A relative name with '/' is found from the working directory given.
  const std::string program = Path("hello");
  std::ofstream(program) << "#!/bin/sh\necho hello\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  Command relative{{"./hello"}};
  relative.cwd = dir_.c_str();
  EXPECT_EQ(RunCommand(relative).out, "hello\n");
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(KzRun, KeepsWhatFitsAndCountsTheRest) {
  struct Case {
    uint32_t size;
    const char* count;
    size_t kept;
    uint64_t total;
    bool terminated;
  };
  const Case cases[] = {
      {0, "10", 0, 10, false},
      {10, "10", 10, 10, false},
      {11, "10", 10, 10, true},
      {1000, "300000", 1000, 300000, false},
      {400000, "300000", 300000, 300000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " bytes into " << c.size);
    Command command{{"head", "-c", c.count, "/dev/zero"}};
    command.out_size = c.size;
    const Ran ran = RunCommand(command);
    EXPECT_EQ(ran.rc, 0);
    EXPECT_EQ(ran.result.exit_status, 0);
    EXPECT_EQ(ran.out.size(), c.kept);
    EXPECT_EQ(ran.result.out_total, c.total);
    EXPECT_EQ(ran.out_terminated, c.terminated);
  }
}

TEST_F(KzRun, OutputAndErrorApartOrTogether) {
  const char* script = "echo out; echo err >&2; echo out2; echo err2 >&2";
  Command apart{{"sh", "-c", script}};
  Ran ran = RunCommand(apart);
  EXPECT_EQ(ran.out, "out\nout2\n");
  EXPECT_EQ(ran.err, "err\nerr2\n");
  EXPECT_EQ(ran.result.err_total, 9u);
  Command together = apart;
  together.stderr_mode = KZ_RUN_STDOUT;
  ran = RunCommand(together);
  EXPECT_EQ(ran.out, "out\nerr\nout2\nerr2\n");
  EXPECT_EQ(ran.result.out_total, 18u);
  EXPECT_EQ(ran.result.err_len, 0u);
  EXPECT_EQ(ran.result.err_total, 0u);
  // To /dev/null: nothing comes back, and the command may write.
  Command null = apart;
  null.stdout_mode = KZ_RUN_NULL;
  null.stderr_mode = KZ_RUN_STDOUT;
  ran = RunCommand(null);
  EXPECT_EQ(ran.rc, 0);
  EXPECT_EQ(ran.result.exit_status, 0);
  EXPECT_EQ(ran.result.out_total + ran.result.err_total, 0u);
}

TEST_F(KzRun, WritesTheInputThenClosesIt) {
  Command cat{{"cat"}};
  cat.stdin_mode = KZ_RUN_PIPE;
  cat.input = std::string(200000, 'i') + "end";
  cat.out_size = 300000;
  Ran ran = RunCommand(cat);
  EXPECT_EQ(ran.rc, 0);
  EXPECT_EQ(ran.out, cat.input);
  // No input at all: the command reads the end at once.
  cat.input.clear();
  ran = RunCommand(cat);
  EXPECT_EQ(ran.result.exit_status, 0);
  EXPECT_EQ(ran.out, "");
  // /dev/null.
  cat.stdin_mode = KZ_RUN_NULL;
  EXPECT_EQ(RunCommand(cat).out, "");
}

// A command that never reads its input closes it: the write that fails
// raises no SIGPIPE the caller sees (SIGPIPE is at its default here, which
// would end the test), and none is left pending.
TEST_F(KzRun, CommandThatIgnoresItsInputRaisesNoSigpipe) {
  struct sigaction saved {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &saved);
  Command command{{"sh", "-c", "exec 0<&-; sleep 0.1; exit 4"}};
  command.stdin_mode = KZ_RUN_PIPE;
  command.input = std::string(1 << 20, 'i');
  const Ran ran = RunCommand(command);
  EXPECT_EQ(ran.rc, 0);
  EXPECT_EQ(ran.result.exit_status, 4);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigaction(SIGPIPE, &saved, nullptr);
}

// A caller that has closed its own 0, 1 and 2 gets the call's pipes and
// /dev/null there: each still reaches the command's stream it is for, not
// another's, whatever lands where (run in a child process, whose closed
// streams leave the test's own alone).
TEST_F(KzRun, CallerWithoutItsStandardStreamsStillGivesTheCommandItsOwn) {
  struct Case {
    uint32_t stdin_mode;
    uint32_t stderr_mode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {KZ_RUN_PIPE, KZ_RUN_PIPE, "in", "err\n"},
      {KZ_RUN_NULL, KZ_RUN_PIPE, "", "err\n"},
      {KZ_RUN_PIPE, KZ_RUN_STDOUT, "inerr\n", ""},
      {KZ_RUN_NULL, KZ_RUN_NULL, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stdin " << c.stdin_mode << ", stderr " << c.stderr_mode);
    const int failed = kztest::InOwnGroup([&c] {
      close(0);
      close(1);
      close(2);
      Command command{{"sh", "-c", "cat; echo err >&2"}};
      command.stdin_mode = c.stdin_mode;
      command.stderr_mode = c.stderr_mode;
      command.input = "in";
      const Ran ran = RunCommand(command);
      return ran.rc == 0 && ran.result.exit_status == 0 && ran.out == c.out && ran.err == c.err ? 0
                                                                                                : 1;
    });
    EXPECT_EQ(failed, 0);
  }
}

// The command gets its three streams only, whichever way its child closes
// the rest: the test holds a descriptor open that is not close-on-exec.
TEST_F(KzRun, CommandGetsOnlyTheThreeStandardStreams) {
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  for (bool close_range : {true, false}) {
    SCOPED_TRACE(close_range ? "close_range" : "/proc/self/fd");
    kz::detail::SetCloseRangeForTest(close_range);
    // The shell's listing of the folder holds the folder's own descriptor,
    // 3, besides the three streams.
    const Ran ran = RunCommand({{"sh", "-c", "cd /proc/self/fd && echo *"}});
    EXPECT_EQ(ran.out, "0 1 2 3\n");
  }
  close(inherited);
}

// ---------------------------------------------------------------------------
// The limit and descendants that keep the pipes

TEST_F(KzRun, LimitKillsTheGroupAndReturnsDespiteASetsidDescendant) {
  const kz::detail::PidfdOpenFn openers[] = {&kz::detail::SystemPidfdOpen, &NoDescriptor};
  for (kz::detail::PidfdOpenFn opener : openers) {
    SCOPED_TRACE(opener == &NoDescriptor ? "pauses" : "descriptor");
    kz::detail::SetPidfdOpenForTest(opener);
    // A member of the group, and a process in a session of its own that
    // holds the pipes and outlives the call.
    Command command{{"sh", "-c", "sleep 30 & echo $!; setsid sh -c 'echo $$; exec sleep 30' & sleep 30"}};
    command.timeout_ms = 300;
    const double start = MonotonicSeconds();
    const Ran ran = RunCommand(command);
    const double took = MonotonicSeconds() - start;
    EXPECT_EQ(ran.rc, 0);
    EXPECT_EQ(ran.result.timed_out, 1u);
    EXPECT_EQ(ran.result.signal, SIGKILL);
    EXPECT_EQ(ran.result.exit_status, -1);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 2.0);
    pid_t member = 0;
    pid_t away = 0;
    ASSERT_EQ(std::sscanf(ran.out.c_str(), "%d %d", &member, &away), 2) << ran.out;
    // The group was killed; the process of another session was not.
    bool member_ended = false;
    for (int i = 0; i < 100 && !member_ended; ++i) {
      const std::string stat = ReadFile("/proc/" + std::to_string(member) + "/stat");
      member_ended = stat.empty() || stat.find(") Z") != std::string::npos;
      if (!member_ended) usleep(10000);
    }
    EXPECT_TRUE(member_ended);
    EXPECT_EQ(kill(away, 0), 0);
    kill(away, SIGKILL);
  }
}

TEST_F(KzRun, WithoutALimitADescendantHoldingThePipesIsNotWaitedFor) {
  const double start = MonotonicSeconds();
  const Ran ran = RunCommand({{"sh", "-c", "sleep 30 & echo $!; echo done >&2"}});
  EXPECT_LT(MonotonicSeconds() - start, 5.0);
  EXPECT_EQ(ran.rc, 0);
  EXPECT_EQ(ran.result.exit_status, 0);
  EXPECT_EQ(ran.err, "done\n");
  kill(std::atoi(ran.out.c_str()), SIGKILL);
}

// ---------------------------------------------------------------------------
// Records and arguments

TEST_F(KzRun, RecordsShorterOrLongerAndBadArguments) {
  const char* argv[] = {"sh", "-c", "exit 7", nullptr};
  struct Longer {
    kz_run_opts_t opts;
    uint32_t more;
  };
  struct Case {
    uint32_t opts_size;  // 0: sizeof
    uint32_t more;       // a field past the record, when longer
    int error;
  };
  const Case cases[] = {
      {0, 0, 0},
      {offsetof(kz_run_opts_t, input), 0, 0},  // no streams given: inherited
      {sizeof(Longer), 0, 0},
      {sizeof(Longer), 1, E2BIG},
      {2, 0, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.opts_size << " more " << c.more);
    Longer longer{};
    longer.opts.size = c.opts_size == 0 ? sizeof(kz_run_opts_t) : c.opts_size;
    longer.opts.argv = argv;
    longer.opts.stdout_mode = KZ_RUN_NULL;  // beyond a short record: not read
    longer.more = c.more;
    kz_run_result_t result{};
    result.size = sizeof result;
    errno = 0;
    EXPECT_EQ(kz_run(&longer.opts, &result), c.error == 0 ? 0 : -1);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.exit_status, c.error == 0 ? 7 : -1);
  }
  // The result record: a shorter one gets the fields it has; a longer one
  // with bytes past ours that are not zero is refused before anything runs.
  kz_run_opts_t opts{};
  opts.size = sizeof opts;
  opts.argv = argv;
  struct {
    kz_run_result_t result;
    uint32_t more;
  } out{};
  out.result.size = offsetof(kz_run_result_t, signal);
  out.result.signal = 99;
  EXPECT_EQ(kz_run(&opts, &out.result), 0);
  EXPECT_EQ(out.result.exit_status, 7);
  EXPECT_EQ(out.result.signal, 99);
  out.result.size = sizeof out;
  out.more = 1;
  EXPECT_EQ(kz_run(&opts, &out.result), -1);
  EXPECT_EQ(errno, E2BIG);

  const char* empty[] = {nullptr};
  const kz_run_opts_t bad[] = {
      {sizeof opts, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
      {sizeof opts, 0, empty, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
      {sizeof opts, 0, argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 3, 0, 0},
      {sizeof opts, 0, argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 3, 0},
      {sizeof opts, 0, argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 4},
      {sizeof opts, 0, argv, nullptr, nullptr, nullptr, nullptr, nullptr, 5, 0, 0, 2, 0, 0},
      {sizeof opts, 0, argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 5, 0, 0, 2, 0},
  };
  for (const kz_run_opts_t& b : bad) {
    SCOPED_TRACE(&b - bad);
    kz_run_result_t result{};
    result.size = sizeof result;
    EXPECT_EQ(kz_run(&b, &result), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(result.error, EINVAL);
  }
  kz_run_result_t result{};
  result.size = sizeof result;
  EXPECT_EQ(kz_run(nullptr, &result), -1);
  EXPECT_EQ(kz_run(&opts, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------
// Failures of the C library, the heap and threads

// A call uses no heap at all.
TEST_F(KzRun, UsesNoHeap) {
  KZ_REQUIRE_MALLOC_FAULTS();
  std::vector<const char*> argv = {"sh", "-c", "cat; echo err >&2", nullptr};
  char out[64];
  char err[64];
  kz_run_opts_t opts{};
  opts.size = sizeof opts;
  opts.argv = argv.data();
  opts.timeout_ms = 5000;
  opts.stdin_mode = KZ_RUN_PIPE;
  opts.input = "in";
  opts.input_len = 2;
  opts.stdout_mode = opts.stderr_mode = KZ_RUN_PIPE;
  opts.out = out;
  opts.out_size = sizeof out;
  opts.err = err;
  opts.err_size = sizeof err;
  kz_run_result_t result{};
  result.size = sizeof result;
  long mallocs;
  long frees;
  {
    kztest::fault::AllocationCount count;
    ASSERT_EQ(kz_run(&opts, &result), 0);
    mallocs = count.mallocs();
    frees = count.frees();
  }
  EXPECT_EQ(mallocs, 0);
  EXPECT_EQ(frees, 0);
  EXPECT_EQ(std::string(out, result.out_len), "in");
  EXPECT_EQ(std::string(err, result.err_len), "err\n");
}

// A call that fails at any of its steps leaves nothing behind (checked by
// the fixture): out of descriptors at each pipe, no process to be made, no
// clock.
TEST_F(KzRun, FailedStepsLeaveNothingBehind) {
  KZ_REQUIRE_FAULTS();
  Command command{{"sh", "-c", "exit 0"}};
  command.stdin_mode = KZ_RUN_PIPE;
  command.input = "x";
  command.timeout_ms = 5000;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the top one is taken, so that the limit leaves
  // exactly room free ones.
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
    if (fd >= 64) break;
  }
  const int top = fillers.back();
  int failed = 0;
  int ran_last = -2;
  for (int room = 0; room < 14; ++room) {
    SCOPED_TRACE(::testing::Message() << room << " descriptors to spare");
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(top + 1 + room);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const Ran ran = RunCommand(command);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (ran.rc == -1) {
      EXPECT_EQ(ran.error, EMFILE);
      ++failed;
    } else {
      EXPECT_EQ(ran.result.exit_status, 0);
    }
    ran_last = ran.rc;
  }
  for (int fd : fillers) close(fd);
  EXPECT_GT(failed, 2);
  EXPECT_EQ(ran_last, 0);
  {
    kztest::fault::Fault clone(kztest::fault::Call::kClone, 1, EAGAIN);
    const Ran ran = RunCommand(command);
    EXPECT_EQ(ran.rc, -1);
    EXPECT_EQ(ran.error, EAGAIN);
  }
  {
    // The limit is set from the first reading of the clock.
    kztest::fault::Fault clock(kztest::fault::Call::kClockGettime, 1, EINVAL,
                               kztest::fault::kEvery);
    Command slow{{"sleep", "5"}};
    slow.timeout_ms = 5000;
    const Ran ran = RunCommand(slow);
    EXPECT_EQ(ran.rc, -1);
    EXPECT_EQ(ran.error, EINVAL);
  }
}

using KzRunConcurrency = KzRun;

TEST_F(KzRunConcurrency, SixteenThreadsAtOnce) {
  constexpr int kThreads = 16;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &right] {
      for (int i = 0; i < 5; ++i) {
        const std::string word = std::to_string(t) + "." + std::to_string(i);
        Command command{{"sh", "-c", "cat; echo \"$0\" >&2", word}};
        command.stdin_mode = KZ_RUN_PIPE;
        command.input = word;
        command.timeout_ms = 20000;
        const Ran ran = RunCommand(command);
        if (ran.rc == 0 && ran.result.exit_status == 0 && ran.out == word &&
            ran.err == word + "\n") {
          ++right;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, kThreads * 5);
}

}  // namespace
