// SPDX-License-Identifier: MIT
// The shell runner against the platform's system(), and what the caller pays
// in CPU time while a command runs.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <sys/mman.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "kzlib.h"
#include "process/process_internal.h"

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
#define KZ_LATENCY(bm)                                                \
  BENCHMARK(bm)                                                       \
      ->Arg(0)                                                        \
      ->Arg(256)                                                      \
      ->ArgName("resident_mib")                                       \
      ->Unit(benchmark::kMicrosecond)                                 \
      ->UseRealTime()                                                 \
      ->Repetitions(10)                                               \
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

}  // namespace

BENCHMARK_MAIN();
