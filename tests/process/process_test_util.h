// SPDX-License-Identifier: MIT
// Helpers shared by the shell runner's tests: whether the kernel has
// process descriptors, the calling thread's SIGINT and SIGQUIT dispositions
// and signal mask, compared before and after a run, what a command saw of
// its own (its /proc status), and files that runs on several threads wait
// for.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process_internal.h"

namespace kztest {

// An opener of process descriptors that fails as a kernel without them does
// (before Linux 5.3): with it, the runs take their fallback of pauses.
inline int NoDescriptor(pid_t) {
  errno = ENOSYS;
  return -1;
}

// Whether this kernel gives process descriptors (Linux 5.3 and later).
inline bool KernelHasPidfd() {
  const int fd = kz::detail::SystemPidfdOpen(getpid());
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct SignalState {
  struct sigaction intr;
  struct sigaction quit;
  sigset_t mask;
};

inline SignalState CurrentSignalState() {
  SignalState state;
  sigaction(SIGINT, nullptr, &state.intr);
  sigaction(SIGQUIT, nullptr, &state.quit);
  pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
  return state;
}

// Handlers, flags and every signal of the mask are as they were.
inline void ExpectSameSignalState(const SignalState& before, const SignalState& after) {
  EXPECT_EQ(before.intr.sa_handler, after.intr.sa_handler);
  EXPECT_EQ(before.intr.sa_flags, after.intr.sa_flags);
  EXPECT_EQ(before.quit.sa_handler, after.quit.sa_handler);
  EXPECT_EQ(before.quit.sa_flags, after.quit.sa_flags);
  for (int s = 1; s < NSIG; ++s) {
    EXPECT_EQ(sigismember(&before.mask, s), sigismember(&after.mask, s)) << "signal " << s;
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One "SigXxx:" mask of a /proc/<pid>/status text, or ~0 when missing.
inline uint64_t StatusMask(const std::string& status, const std::string& field) {
  for (const std::string& line : Lines(status)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
    }
  }
  ADD_FAILURE() << "no " << field << " in:\n" << status;
  return ~uint64_t{0};
}

inline bool Has(uint64_t mask, int signal) { return ((mask >> (signal - 1)) & 1) != 0; }

// A shell loop that waits, within a bound, for a file to appear.
inline std::string AwaitFile(const std::string& path) {
  return "i=0; while [ ! -e " + path + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done";
}

// The same here; whether the file appeared.
inline bool AwaitFileHere(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (Exists(path)) return true;
    usleep(10000);
  }
  return false;
}

inline double MonotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The descriptors this process has open.
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// No child of this process is left, running or unreaped.
inline bool NoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A new scratch folder under the test's temporary folder, or "".
inline std::string MakeScratchDir(const std::string& stem) {
  std::string pattern = ::testing::TempDir() + stem + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

// The ELF machine of a program file, or 0.
inline int ElfMachine(const char* path) {
  unsigned char head[20] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool read_all = read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  close(fd);
  return read_all ? head[18] | head[19] << 8 : 0;  // e_machine, little-endian
}

// Whether this test runs under a user-mode emulator (qemu-user): the
// commands it starts, the system's /bin/sh among them, are programs of
// another machine. The emulator makes a vfork as a fork, and a signal sent
// to the group while it does crashes it (with the C library's posix_spawn
// as well), so the tests of signals during a start cannot run there.
inline bool UnderEmulator() {
  const int self = ElfMachine("/proc/self/exe");
  const int shell = ElfMachine("/bin/sh");
  return self != 0 && shell != 0 && self != shell;
}

// Runs check() in a child process that leads a process group of its own,
// so that signals sent to "the caller's group" reach nobody else (not the
// test driver); check's result (0..255) is the child's exit code. -1 when
// the child could not be made or did not exit by itself.
template <typename Check>
int InOwnGroup(Check check) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setpgid(0, 0) != 0) _exit(255);
    _exit(check());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace kztest
