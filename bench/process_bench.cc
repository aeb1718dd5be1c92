// SPDX-License-Identifier: MIT
// The shell runner against the platform's system(), and what the caller pays
// in CPU time while a command runs.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "kzlib.h"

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

KZ_LATENCY(BM_BaselineKzSystemEx);
KZ_LATENCY(BM_KzSystemEx);
KZ_LATENCY(BM_BaselineKzSystem100msEx);
KZ_LATENCY(BM_KzSystem100msEx);
KZ_LATENCY(BM_BaselineKzSystemExNoLimit);
KZ_LATENCY(BM_KzSystemExNoLimit);
BENCHMARK(BM_KzSystemExCallerCpu_Sleep1)
    ->Arg(0)
    ->Arg(10)
    ->ArgName("timeout")
    ->Iterations(3)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
