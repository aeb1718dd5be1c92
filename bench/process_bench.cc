// SPDX-License-Identifier: MIT
// The shell runner against the platform's system(), what the caller pays in
// CPU time while a command runs, and kz_run against the ways a program's
// output is read otherwise: GLib's g_spawn_sync, popen() with pclose(), and
// posix_spawn with a pipe and waitpid written plainly.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(KZ_BENCH_HAVE_GLIB)
#include <glib.h>
#endif

#include "kzlib.h"
#include "process/process_internal.h"

extern char** environ;

namespace {

// Makes the calling process resident_mib MiB larger (touched pages), as an
// application of the device may be when it runs a command.
class Ballast {
 public:
  explicit Ballast(int64_t resident_mib) : size_(static_cast<size_t>(resident_mib) << 20) {
    if (size_ == 0) return;
    block_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block_ == MAP_FAILED) {
      block_ = nullptr;
      return;
    }
    std::memset(block_, 1, size_);
  }
  ~Ballast() {
    if (block_ != nullptr) munmap(block_, size_);
  }
  bool ok() const { return size_ == 0 || block_ != nullptr; }

 private:
  size_t size_;
  void* block_ = nullptr;
};

void PlatformSystem(benchmark::State& state) {
  Ballast ballast(state.range(0));
  if (!ballast.ok()) state.SkipWithError("no memory for the ballast");
  for (auto _ : state) benchmark::DoNotOptimize(std::system("true"));
}

void RunLibrary(benchmark::State& state, int (*run)(const char*, int, int), int timeout) {
  Ballast ballast(state.range(0));
  if (!ballast.ok()) state.SkipWithError("no memory for the ballast");
  for (auto _ : state) {
    if (run("true", timeout, 0) != 0) state.SkipWithError("the run failed");
  }
}

// Each library run and its baseline, the platform's system("true"), side by
// side.
void BM_BaselineKzSystemEx(benchmark::State& state) { PlatformSystem(state); }
void BM_KzSystemEx(benchmark::State& state) { RunLibrary(state, &kz_system_ex, 10); }
void BM_BaselineKzSystem100msEx(benchmark::State& state) { PlatformSystem(state); }
void BM_KzSystem100msEx(benchmark::State& state) { RunLibrary(state, &kz_system_100ms_ex, 10); }
void BM_BaselineKzSystemExNoLimit(benchmark::State& state) { PlatformSystem(state); }
void BM_KzSystemExNoLimit(benchmark::State& state) { RunLibrary(state, &kz_system_ex, 0); }
void BM_BaselineKzSystemOnceEx(benchmark::State& state) { PlatformSystem(state); }
void BM_KzSystemOnceEx(benchmark::State& state) {
  Ballast ballast(state.range(0));
  if (!ballast.ok()) state.SkipWithError("no memory for the ballast");
  for (auto _ : state) {
    if (kz_system_once_ex("true") != 0) state.SkipWithError("the run failed");
  }
}

// Without process descriptors, as on kernels before 5.3: the opener fails
// as such a kernel's does, and the run looks in short pauses instead.
int NoDescriptor(pid_t) {
  errno = ENOSYS;
  return -1;
}

class WithoutDescriptors {
 public:
  WithoutDescriptors() { kz::detail::SetPidfdOpenForTest(&NoDescriptor); }
  ~WithoutDescriptors() { kz::detail::SetPidfdOpenForTest(nullptr); }
};

void BM_BaselineKzSystemExFallback(benchmark::State& state) { PlatformSystem(state); }
void BM_KzSystemExFallback(benchmark::State& state) {
  WithoutDescriptors fallback;
  RunLibrary(state, &kz_system_ex, 10);
}
void BM_BaselineKzSystem100msExFallback(benchmark::State& state) { PlatformSystem(state); }
void BM_KzSystem100msExFallback(benchmark::State& state) {
  WithoutDescriptors fallback;
  RunLibrary(state, &kz_system_100ms_ex, 10);
}

// A command that runs for 50 ms: what the pauses add to its end.
constexpr char kSleep50ms[] = "sleep 0.05";
void BM_BaselineKzSystemExFallbackSleep50ms(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system(kSleep50ms));
}
void BM_KzSystemExFallbackSleep50ms(benchmark::State& state) {
  WithoutDescriptors fallback;
  for (auto _ : state) {
    if (kz_system_ex(kSleep50ms, 10, 0) != 0) state.SkipWithError("the run failed");
  }
}

double ProcessCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Not a latency: the time reported is the CPU time of the calling process
// (its children not counted) while it waits for "sleep 1"; range(0) is the
// time limit (0: none).
void BM_KzSystemExCallerCpu_Sleep1(benchmark::State& state) {
  const int timeout = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    if (kz_system_ex("sleep 1", timeout, 0) != 0) state.SkipWithError("kz_system_ex failed");
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
}

// The same, limited to 10 s, without process descriptors.
void BM_KzSystemExFallbackCallerCpu_Sleep1(benchmark::State& state) {
  WithoutDescriptors fallback;
  const int timeout = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    if (kz_system_ex("sleep 1", timeout, 0) != 0) state.SkipWithError("kz_system_ex failed");
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
}

// Latency: wall time, since the caller mostly waits; the median of the
// repetitions is the figure to compare. 256 MiB resident stands for a large
// application.
#define KZ_LATENCY(bm)                \
  BENCHMARK(bm)                       \
      ->Arg(0)                        \
      ->Arg(256)                      \
      ->ArgName("resident_mib")       \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()                 \
      ->Repetitions(10)               \
      ->ReportAggregatesOnly(true)

// A 50 ms command, timed in milliseconds.
#define KZ_SLEEP_50MS(bm)             \
  BENCHMARK(bm)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)

KZ_LATENCY(BM_BaselineKzSystemEx);
KZ_LATENCY(BM_KzSystemEx);
KZ_LATENCY(BM_BaselineKzSystem100msEx);
KZ_LATENCY(BM_KzSystem100msEx);
KZ_LATENCY(BM_BaselineKzSystemExNoLimit);
KZ_LATENCY(BM_KzSystemExNoLimit);
KZ_LATENCY(BM_BaselineKzSystemOnceEx);
KZ_LATENCY(BM_KzSystemOnceEx);
BENCHMARK(BM_KzSystemExCallerCpu_Sleep1)
    ->Arg(0)
    ->Arg(10)
    ->ArgName("timeout")
    ->Iterations(3)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
KZ_LATENCY(BM_BaselineKzSystemExFallback);
KZ_LATENCY(BM_KzSystemExFallback);
KZ_LATENCY(BM_BaselineKzSystem100msExFallback);
KZ_LATENCY(BM_KzSystem100msExFallback);
KZ_SLEEP_50MS(BM_BaselineKzSystemExFallbackSleep50ms);
KZ_SLEEP_50MS(BM_KzSystemExFallbackSleep50ms);
BENCHMARK(BM_KzSystemExFallbackCallerCpu_Sleep1)
    ->Arg(10)
    ->ArgName("timeout")
    ->Iterations(3)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- kz_run and its peers ------------------------------------------------
//
// Each runs a program found in PATH with its standard output read into a
// buffer of 2 MiB and its standard input and error the caller's: "true"
// (the cost of a start), and "cat" of a file of 1 MiB of 'x' (1 MiB through
// the pipe). The bytes read are checked, so that no peer can skip the work.

constexpr size_t kBufferSize = 2 << 20;
constexpr size_t kMiB = 1 << 20;

// The program of range(0): 0 "true", 1 "cat" of the file; its words, its
// command line for popen's shell, and the bytes it writes.
class Program {
 public:
  explicit Program(const benchmark::State& state) {
    if (state.range(0) == 0) {
      words_[0] = "true";
      line_ = "true";
      return;
    }
    static const char* const file = [] {
      static char path[] = "/tmp/kz_process_benchXXXXXX";
      const int fd = mkstemp(path);
      const std::vector<char> bytes(kMiB, 'x');
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return static_cast<const char*>(nullptr);
      }
      close(fd);
      return static_cast<const char*>(path);
    }();
    words_[0] = "cat";
    words_[1] = file;
    line_ = std::string("cat ") + (file != nullptr ? file : "/nonexistent");
    bytes_ = kMiB;
  }
  char** argv() { return const_cast<char**>(words_); }
  const char* line() const { return line_.c_str(); }
  size_t bytes() const { return bytes_; }

 private:
  const char* words_[3] = {nullptr, nullptr, nullptr};
  std::string line_;
  size_t bytes_ = 0;
};

void BM_KzRun(benchmark::State& state) {
  Program program(state);
  std::vector<char> out(kBufferSize);
  kz_run_opts_t opts{};
  opts.size = sizeof opts;
  opts.argv = program.argv();
  opts.timeout_ms = 10000;
  opts.stdout_mode = KZ_RUN_PIPE;
  opts.out = out.data();
  opts.out_size = kBufferSize;
  for (auto _ : state) {
    kz_run_result_t result{};
    result.size = sizeof result;
    if (kz_run(&opts, &result) != 0 || result.exit_status != 0 ||
        result.out_len != program.bytes()) {
      state.SkipWithError("kz_run failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.bytes()));
}

#if defined(KZ_BENCH_HAVE_GLIB)
void BM_KzRun_Baseline_g_spawn_sync(benchmark::State& state) {
  Program program(state);
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
  for (auto _ : state) {
    gchar* out = nullptr;
    gint status = 0;
    const gboolean ran = g_spawn_sync(nullptr, program.argv(), nullptr, flags, nullptr, nullptr,
                                      &out, nullptr, &status, nullptr);
    if (!ran || status != 0 || out == nullptr || strlen(out) != program.bytes()) {
      state.SkipWithError("g_spawn_sync failed");
    }
    g_free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.bytes()));
}
#endif

void BM_KzRun_Baseline_popen(benchmark::State& state) {
  Program program(state);
  std::vector<char> out(kBufferSize);
  for (auto _ : state) {
    FILE* pipe = popen(program.line(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("popen failed");
      break;
    }
    size_t got = 0;
    for (size_t n; (n = fread(out.data() + got, 1, kBufferSize - got, pipe)) > 0;) got += n;
    if (pclose(pipe) != 0 || got != program.bytes()) state.SkipWithError("popen's command failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.bytes()));
}

void BM_KzRun_Baseline_posix_spawn(benchmark::State& state) {
  Program program(state);
  std::vector<char> out(kBufferSize);
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, program.argv()[0], &actions, nullptr, program.argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    size_t got = 0;
    for (ssize_t n; (n = read(fds[0], out.data() + got, kBufferSize - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = -1;
    if (error != 0 || waitpid(pid, &status, 0) != pid || status != 0 || got != program.bytes()) {
      state.SkipWithError("posix_spawn's program failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.bytes()));
}

// range(0): 0 runs "true", 1 the writer of 1 MiB.
#define KZ_RUN_BENCH(bm) \
  BENCHMARK(bm)->Arg(0)->Arg(1)->ArgName("mib")->Unit(benchmark::kMicrosecond)->UseRealTime()

KZ_RUN_BENCH(BM_KzRun);
#if defined(KZ_BENCH_HAVE_GLIB)
KZ_RUN_BENCH(BM_KzRun_Baseline_g_spawn_sync);
#endif
KZ_RUN_BENCH(BM_KzRun_Baseline_popen);
KZ_RUN_BENCH(BM_KzRun_Baseline_posix_spawn);

}  // namespace

BENCHMARK_MAIN();
