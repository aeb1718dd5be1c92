// SPDX-License-Identifier: MIT
// cal_chksum against the plain 16-bit-word loop of the Internet checksum and
// against one memcpy pass over the same buffer (what reading and writing
// the bytes once costs), at 64 B, 1500 B and 64 KiB. The rate (bytes per
// second) is reported with each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

// Both buffers 64-byte aligned, filled with a fixed pattern.
struct Buffers {
  alignas(64) unsigned char src[65536];
  alignas(64) unsigned char dst[65536];
  Buffers() {
    for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<unsigned char>(i * 7 + 3);
  }
};
Buffers buffers;

__attribute__((noinline)) unsigned short WordLoop(const unsigned short* addr, int len) {
  uint32_t sum = 0;
  int left = len;
  while (left > 1) {
    sum += *addr++;
    left -= 2;
  }
  if (left == 1) sum += *reinterpret_cast<const unsigned char*>(addr);
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<unsigned short>(~sum);
}

void BM_Chksum(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const auto* words = reinterpret_cast<const unsigned short*>(buffers.src);
  for (auto _ : state) benchmark::DoNotOptimize(cal_chksum(words, len));
  state.SetBytesProcessed(state.iterations() * len);
}

void BM_Chksum_Baseline_words(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const auto* words = reinterpret_cast<const unsigned short*>(buffers.src);
  for (auto _ : state) benchmark::DoNotOptimize(WordLoop(words, len));
  state.SetBytesProcessed(state.iterations() * len);
}

void BM_Chksum_Baseline_memcpy(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::memcpy(buffers.dst, buffers.src, len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

}  // namespace

BENCHMARK(BM_Chksum)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Chksum_Baseline_words)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Chksum_Baseline_memcpy)->Arg(64)->Arg(1500)->Arg(65536);

BENCHMARK_MAIN();
