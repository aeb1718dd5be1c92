// SPDX-License-Identifier: MIT
// kz_run: a program and its arguments, without a shell, under a limit in
// milliseconds, with what it printed kept.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "frame/frame_internal.h"
#include "kzlib.h"
#include "process/process_internal.h"

namespace {

using kz::detail::CloseFd;
using kz::detail::Run;
using kz::detail::Start;
using kz::detail::Streams;
using kz::detail::Wait;

constexpr uint32_t kPipeSize = 64 * 1024;       // a new pipe's
constexpr uint32_t kLargestPipe = 1024 * 1024;  // the largest an unprivileged user may ask
constexpr int64_t kNsPerMs = 1000000;
// The fallback without process descriptors pauses at most 10 ms.
constexpr int32_t kLongestPause = 10 * 1000 * 1000;
// SIGPIPE alone, as the kernel takes a set.
constexpr uint64_t kSigpipe = uint64_t{1} << (SIGPIPE - 1);

void CloseAll(int (&fds)[3]) {
  for (int& fd : fds) CloseFd(&fd);
}

// One read of at most most bytes of output i: into the caller's buffer
// while it has room, else into the scratch to be dropped. A read after
// poll said the pipe is readable never blocks. The bytes read; 0 at the
// end of the stream or on an error, which close it.
size_t ReadSome(Run* run, int i, size_t most) {
  Streams* const streams = run->streams;
  char* to = streams->scratch;
  size_t room = sizeof streams->scratch;
  if (streams->kept[i] < streams->size[i]) {
    to = streams->buffer[i] + streams->kept[i];
    room = streams->size[i] - streams->kept[i];
  }
  const ssize_t got = read(run->poll[1 + i].fd, to, std::min(room, most));
  if (got > 0) {
    streams->total[i] += static_cast<uint64_t>(got);
    if (to != streams->scratch) streams->kept[i] += static_cast<uint32_t>(got);
    return static_cast<size_t>(got);
  }
  if (got < 0 && errno == EINTR) return 0;
  CloseFd(&run->poll[1 + i].fd);
  return 0;
}

// After poll said the pipe has room, a write of at most PIPE_BUF bytes
// never blocks. Once all of the input is written, or the command has gone,
// the pipe is closed. When the command closed its input early, the SIGPIPE
// that the failed write raised on this thread (which blocks it, so that it
// is pending now) is taken back, unless one of the caller's own was
// pending already.
void WriteSome(Run* run, short events) {
  Streams* const streams = run->streams;
  if ((events & POLLERR) == 0 && (events & POLLOUT) != 0) {
    const size_t left = streams->input_len - streams->written;
    const ssize_t put =
        write(run->poll[1].fd, streams->input + streams->written, std::min<size_t>(left, PIPE_BUF));
    if (put > 0) streams->written += static_cast<uint32_t>(put);
    if ((put > 0 || errno == EINTR) && streams->written < streams->input_len) return;
    if (put < 0 && errno == EPIPE && (streams->pending & kSigpipe) == 0) {
      syscall(SYS_rt_sigtimedwait, &kSigpipe, nullptr, nullptr, sizeof kSigpipe);
    }
  }
  CloseFd(&run->poll[1].fd);
}

// What the pipes hold once the command has ended, and no more: a
// descendant that keeps them open is not waited for.
void DrainStreams(Run* run) {
  for (int i = 1; i < 3; ++i) {
    // A closed pipe (-1) gives EBADF here.
    int held = 0;
    if (syscall(SYS_ioctl, run->poll[1 + i].fd, FIONREAD, &held) != 0) continue;
    for (size_t left = static_cast<size_t>(held); left > 0 && run->poll[1 + i].fd >= 0;) {
      left -= ReadSome(run, i, left);  // at most left
    }
  }
}

int CheckOptions(const kz_run_opts_t& opts) {
  if (opts.argv == nullptr || opts.argv[0] == nullptr) return EINVAL;
  if (opts.stdin_mode > KZ_RUN_PIPE || opts.stdout_mode > KZ_RUN_PIPE ||
      opts.stderr_mode > KZ_RUN_STDOUT) {
    return EINVAL;
  }
  if ((opts.input == nullptr && opts.input_len > 0) || (opts.out == nullptr && opts.out_size > 0) ||
      (opts.err == nullptr && opts.err_size > 0)) {
    return EINVAL;
  }
  return 0;
}

// The descriptors the command's three streams get (in stdio; the child's
// ends of the pipes and /dev/null in theirs, ours in the run's poll); 0 or
// the error. Every descriptor is close-on-exec: the child's ends reach the
// command through dup3 alone, so no other thread's child inherits one. The
// child's are all above 2 (the caller may have closed one of its own 0, 1
// and 2), so that its moves onto 0, 1 and 2 overwrite none it still needs.
int OpenStreams(const uint32_t (&modes)[3], Run* run, int (&stdio)[3], int (&theirs)[3]) {
  for (int i = 0; i < 3; ++i) {
    stdio[i] = -1;
    if (modes[i] == KZ_RUN_NULL) {
      theirs[i] = open("/dev/null", O_RDWR | O_CLOEXEC);
    } else if (modes[i] == KZ_RUN_PIPE) {
      int ends[2];
      if (syscall(SYS_pipe2, ends, O_CLOEXEC) != 0) return errno;
      run->poll[1 + i].fd = ends[i == 0 ? 1 : 0];
      theirs[i] = ends[i == 0 ? 0 : 1];
      // A pipe as large as what the caller keeps (at most 1 MiB, what any
      // user may ask for) takes a large output with few wake-ups on either
      // side; a refusal leaves the 64 KiB it has.
      if (i > 0 && run->streams->size[i] > kPipeSize) {
        syscall(SYS_fcntl, ends[0], F_SETPIPE_SZ, std::min(run->streams->size[i], kLargestPipe));
      }
    } else {
      continue;
    }
    if (theirs[i] >= 0 && theirs[i] < 3) {
      const int low = theirs[i];
      theirs[i] = static_cast<int>(syscall(SYS_fcntl, low, F_DUPFD_CLOEXEC, 3));
      close(low);
    }
    if (theirs[i] < 0) return errno;
    stdio[i] = theirs[i];
  }
  // 2>&1: wherever the command's standard output goes.
  if (modes[2] == KZ_RUN_STDOUT) stdio[2] = stdio[1] >= 0 ? stdio[1] : STDOUT_FILENO;
  return 0;
}

// One call of kz_run, cleared at once: the caller's records as read, and
// what the call holds of the command.
struct Call {
  // The small parts first, near the record's start.
  kz_run_opts_t opts;
  kz_run_result_t result;
  uint32_t modes[3];
  int theirs[3];  // the child's ends of the pipes, and /dev/null
  kz::detail::SpawnRequest request;
  Run run;
  Streams streams;
};

// Runs the command and fills the result; 0, or why it could not run.
// Inlined into kz_run: one frame, and one guard of the stack protector.
__attribute__((always_inline)) inline int RunCommand(Call* call) {
  const kz_run_opts_t& opts = call->opts;
  kz_run_result_t* const result = &call->result;
  Streams& streams = call->streams;
  Run& run = call->run;
  for (int i = 1; i < 4; ++i) run.poll[i] = {-1, static_cast<short>(i == 1 ? POLLOUT : POLLIN), 0};
  streams.buffer[1] = opts.out;
  streams.buffer[2] = opts.err;
  streams.size[1] = opts.out_size;
  streams.size[2] = opts.err_size;
  streams.input = static_cast<const char*>(opts.input);
  streams.input_len = opts.input_len;
  run.own_group = true;
  run.longest_pause_ns = kLongestPause;
  run.streams = &streams;

  // SIGCHLD blocked, as for the runners; SIGPIPE too, so that a command
  // that closes its input early raises none the caller would see.
  int error = kz::detail::BeginRun(&run, true) ? 0 : errno;
  if (error == 0) {
    syscall(SYS_rt_sigpending, &streams.pending, sizeof streams.pending);

    kz::detail::SpawnRequest& request = call->request;
    request.argv = const_cast<char* const*>(opts.argv);
    request.envp = const_cast<char* const*>(opts.envp);
    request.cwd = opts.cwd;
    request.close_others = true;
    call->modes[0] = opts.stdin_mode;
    call->modes[1] = opts.stdout_mode;
    call->modes[2] = opts.stderr_mode;
    int(&theirs)[3] = call->theirs;
    theirs[0] = theirs[1] = theirs[2] = -1;
    error = OpenStreams(call->modes, &run, request.stdio, theirs);
    if (error == 0) kz::detail::Spawn(request, &run, &error);
    CloseAll(theirs);

    if (error == 0) {
      int status = 0;
      // 0 or below: no limit.
      const int64_t limit = opts.timeout_ms * kNsPerMs;
      const Wait wait = kz::detail::WaitForChild(&run, limit, &status, &error);
      if (wait == Wait::kTimedOut || wait == Wait::kNoClock) kz::detail::KillAndReap(&run);
      if (wait == Wait::kTimedOut) {
        result->timed_out = 1;
        status = SIGKILL;  // the wait status of a command killed by SIGKILL
      }
      if (wait == Wait::kEnded || wait == Wait::kTimedOut) {
        // A reaped command exited (no signal in the low bits) or was killed.
        result->signal = status & 0x7f;
        result->exit_status = result->signal == 0 ? (status >> 8) & 0xff : -1;
      }
      DrainStreams(&run);
    }
    kz::detail::EndRun(&run);
  }

  for (int i = 1; i < 3; ++i) {
    if (streams.kept[i] < streams.size[i]) streams.buffer[i][streams.kept[i]] = '\0';
  }
  result->out_len = streams.kept[1];
  result->err_len = streams.kept[2];
  result->out_total = streams.total[1];
  result->err_total = streams.total[2];
  return error;
}

}  // namespace

namespace kz::detail {

void PumpStreams(Run* run) noexcept {
  if (const short events = run->poll[1].revents; events != 0) WriteSome(run, events);
  for (int i = 1; i < 3; ++i) {
    if (run->poll[1 + i].revents != 0) ReadSome(run, i, SIZE_MAX);
  }
}

void CloseStreams(Run* run) noexcept {
  for (int i = 1; i < 4; ++i) CloseFd(&run->poll[i].fd);
}

}  // namespace kz::detail

int kz_run(const kz_run_opts_t* opts, kz_run_result_t* result) noexcept {
  // A shorter record's missing fields are zero; of the result, only the
  // fields the caller has are written.
  Call call{};
  call.result.exit_status = -1;
  uint32_t opts_size = 0;
  uint32_t result_size = 0;
  int error = kz::detail::ReadRecordSize(result, sizeof call.result, &result_size);
  const bool answerable = error == 0;
  if (error == 0) error = kz::detail::ReadRecordSize(opts, sizeof call.opts, &opts_size);
  if (error == 0) {
    std::memcpy(&call.opts, opts, std::min<size_t>(opts_size, sizeof call.opts));
    error = CheckOptions(call.opts);
  }
  if (error == 0) error = RunCommand(&call);
  if (answerable) {
    call.result.size = result_size;
    call.result.error = error;
    std::memcpy(result, &call.result, std::min<size_t>(result_size, sizeof call.result));
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
