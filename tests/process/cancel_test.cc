// SPDX-License-Identifier: MIT
// A thread cancelled while a runner or kz_run waits for its command: the
// call is a cancellation point that ends what it started, as the C
// library's system() does. Each case cancels a thread at one blocking
// point and then looks at the process: the command killed and reaped, no
// child left, no descriptor left, the count of runs and the caller's
// SIGINT and SIGQUIT as they were, and a later run that works.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kzlib.h"
#include "process/process_internal.h"
#include "process/process_test_util.h"
#include "support/log_capture.h"

namespace {

using kztest::AwaitFileHere;
using kztest::NoDescriptor;
using kztest::OpenDescriptors;
using kztest::ReadFile;

enum class Call {
  kSystemExUnlimited,  // waitpid
  kSystemExLimited,    // ppoll on the process descriptor
  kSystemExPauses,     // ppoll as a pause (no process descriptor)
  kOnce,               // waitpid
  kOnceTimed,          // ppoll on the process descriptor
  kRun,                // ppoll on the descriptor and the pipes
  kRunPauses,          // ppoll on the pipes as a pause
  kPlatformSystem,     // the control: the C library's system()
};

const char* Name(Call call) {
  switch (call) {
    case Call::kSystemExUnlimited:
      return "kz_system_ex, no limit (waitpid)";
    case Call::kSystemExLimited:
      return "kz_system_ex, limited (ppoll, descriptor)";
    case Call::kSystemExPauses:
      return "kz_system_ex, limited (ppoll, pauses)";
    case Call::kOnce:
      return "kz_system_once_ex (waitpid)";
    case Call::kOnceTimed:
      return "kz_system_100ms_once_ex (ppoll, descriptor)";
    case Call::kRun:
      return "kz_run (ppoll, descriptor and pipes)";
    case Call::kRunPauses:
      return "kz_run (ppoll, pauses and pipes)";
    case Call::kPlatformSystem:
      return "system()";
  }
  return "?";
}

// What the cancelled thread runs: plain data, no destructor anywhere in
// its frames.
struct Job {
  Call call;
  const char* line;  // a command line without separators: "sh <script>"
  const char* script;
  std::atomic<bool>* go;
  bool disable;  // runs with cancellation disabled
  int result;
};

void* RunJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  if (job->disable) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  while (!job->go->load()) {
  }
  const char* argv[] = {"sh", job->script, nullptr};
  kz_run_opts_t opts{};
  opts.size = sizeof opts;
  opts.argv = argv;
  opts.timeout_ms = 20000;
  opts.stdout_mode = KZ_RUN_PIPE;
  kz_run_result_t result{};
  result.size = sizeof result;
  switch (job->call) {
    case Call::kSystemExUnlimited:
      job->result = kz_system_ex(job->line, 0, 0);
      break;
    case Call::kSystemExLimited:
    case Call::kSystemExPauses:
      job->result = kz_system_ex(job->line, 20, 0);
      break;
    case Call::kOnce:
      job->result = kz_system_once_ex(job->line);
      break;
    case Call::kOnceTimed:
      job->result = kz_system_100ms_once_ex(job->line, 200, 0);
      break;
    case Call::kRun:
    case Call::kRunPauses:
      job->result = kz_run(&opts, &result) == 0 ? result.exit_status : -1;
      break;
    case Call::kPlatformSystem:
      job->result = std::system(job->line);
      break;
  }
  if (job->disable) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
  }
  return nullptr;
}

void Handler(int) {}

class RunCancel : public kztest::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    dir_ = kztest::MakeScratchDir("kzcancel");
    ASSERT_FALSE(dir_.empty());
    sigaction(SIGINT, nullptr, &saved_int_);
    sigaction(SIGQUIT, nullptr, &saved_quit_);
    struct sigaction action {};
    action.sa_handler = &Handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
  }
  void TearDown() override {
    kz::detail::SetPidfdOpenForTest(nullptr);
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  std::string dir_;
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

// Whether pid has ended: gone, or a zombie that its adopter has not reaped
// (an orphan whose adopter is a process 1 that reaps nothing, as in some
// containers).
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

// Whether pid ends within about a second.
bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (Ended(pid)) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(RunCancel, EndsTheCommandAndLeavesNothingBehind) {
  struct Case {
    Call call;
    bool pending;  // cancelled before the call began
  };
  const Case cases[] = {
      {Call::kSystemExUnlimited, false}, {Call::kSystemExLimited, false},
      {Call::kSystemExPauses, false},    {Call::kOnce, false},
      {Call::kOnceTimed, false},         {Call::kRun, false},
      {Call::kRunPauses, false},         {Call::kPlatformSystem, false},
      {Call::kSystemExLimited, true},    {Call::kRun, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.call == Call::kSystemExLimited && !kztest::KernelHasPidfd()) continue;
    SCOPED_TRACE(::testing::Message() << Name(c.call) << (c.pending ? ", cancelled before" : ""));
    const std::string tag = std::to_string(n++);
    const std::string pids = dir_ + "/pids" + tag;
    const std::string script = dir_ + "/run" + tag + ".sh";
    // The script's shell, its parent and a child of its own in its group.
    std::ofstream(script) << "sleep 30 &\necho $$ $PPID $! > " << pids << ".tmp\nmv " << pids
                          << ".tmp " << pids << "\nwait\n";
    const std::string line = "sh " + script;
    kz::detail::SetPidfdOpenForTest(
        c.call == Call::kSystemExPauses || c.call == Call::kRunPauses ? &NoDescriptor : nullptr);
    const int fds_before = OpenDescriptors();

    std::atomic<bool> go{!c.pending};
    Job job{c.call, line.c_str(), script.c_str(), &go, false, -2};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &RunJob, &job), 0);
    pid_t shell = 0;
    pid_t parent = 0;
    pid_t child = 0;
    if (c.pending) {
      // The request acts at the first wait, before the command has done
      // anything of its own.
      pthread_cancel(thread);
      go = true;
    } else {
      ASSERT_TRUE(AwaitFileHere(pids));
      std::sscanf(ReadFile(pids).c_str(), "%d %d %d", &shell, &parent, &child);
      ASSERT_GT(child, 0);
      usleep(50 * 1000);  // the thread waits in the call by now
      pthread_cancel(thread);
    }
    void* exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);

    EXPECT_EQ(exit_value, PTHREAD_CANCELED);
    EXPECT_EQ(job.result, -2) << "the call returned";
    EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << "a child is left";
    if (!c.pending) {
      // The call's own child (the script's shell, or the shell of sh -c
      // that started it) was killed and reaped: its process id is free.
      EXPECT_TRUE(Ended(parent == getpid() ? shell : parent));
      // A command with a group of its own loses the rest of it too; a
      // once-run's or an unlimited run's, in the caller's group, keeps it,
      // as system()'s does.
      const bool own_group = c.call != Call::kOnce && c.call != Call::kSystemExUnlimited &&
                             c.call != Call::kPlatformSystem;
      if (own_group) {
        EXPECT_TRUE(EndsSoon(shell));
        EXPECT_TRUE(EndsSoon(child));
      }
      kill(shell, SIGKILL);
      kill(child, SIGKILL);
    }
    EXPECT_EQ(OpenDescriptors(), fds_before);
    EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
    struct sigaction intr {};
    struct sigaction quit {};
    sigaction(SIGINT, nullptr, &intr);
    sigaction(SIGQUIT, nullptr, &quit);
    EXPECT_EQ(intr.sa_handler, &Handler);
    EXPECT_EQ(quit.sa_handler, &Handler);
    EXPECT_EQ(kz_system_ex("exit 3", 5, 0), 3);
  }
  EXPECT_TRUE(Logs().empty());
}

// With cancellation disabled the call runs to its end, and the request
// acts at the thread's next cancellation point after it.
TEST_F(RunCancel, DisabledCancellationWaitsForTheCommand) {
  const std::string script = dir_ + "/short.sh";
  std::ofstream(script) << "sleep 0.2\nexit 3\n";
  const std::string line = "sh " + script;
  for (Call call : {Call::kSystemExLimited, Call::kOnce, Call::kRun}) {
    SCOPED_TRACE(Name(call));
    std::atomic<bool> go{false};
    Job job{call, line.c_str(), script.c_str(), &go, true, -2};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &RunJob, &job), 0);
    pthread_cancel(thread);
    go = true;
    void* exit_value = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, PTHREAD_CANCELED);
    EXPECT_EQ(job.result, call == Call::kOnce ? 3 << 8 : 3);
    EXPECT_EQ(kz::detail::ShellRunsUnderWay(), 0);
  }
}

}  // namespace
