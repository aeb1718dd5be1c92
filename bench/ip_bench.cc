// SPDX-License-Identifier: MIT
// The address tests against the platform's inet_pton: IsIPv4 against
// inet_pton(AF_INET), IsIPv6 against inet_pton(AF_INET6), and IPv6Equal
// against two inet_pton(AF_INET6) and a comparison of the 16 bytes.
//
// Argument: which text of the table (each accepted by both sides).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "kzlib.h"

namespace {

constexpr const char* kIpv4[] = {"127.0.0.1", "127.100.200.254"};
constexpr const char* kIpv6[] = {"::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"};
// Pairs that name the same address in two spellings.
constexpr const char* kIpv6Pairs[][2] = {{"::1", "0:0:0:0:0:0:0:1"},
                                         {"::ffff:127.0.0.1", "::ffff:7f00:1"}};

void BM_IsIPv4(benchmark::State& state) {
  const char* text = kIpv4[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(IsIPv4(text));
}

void BM_IsIPv4_Baseline(benchmark::State& state) {
  const char* text = kIpv4[state.range(0)];
  in_addr addr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(AF_INET, text, &addr));
    benchmark::DoNotOptimize(addr);
  }
}

void BM_IsIPv6(benchmark::State& state) {
  const char* text = kIpv6[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(IsIPv6(text));
}

void BM_IsIPv6_Baseline(benchmark::State& state) {
  const char* text = kIpv6[state.range(0)];
  in6_addr addr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(AF_INET6, text, &addr));
    benchmark::DoNotOptimize(addr);
  }
}

void BM_IPv6Equal(benchmark::State& state) {
  const char* const* pair = kIpv6Pairs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(IPv6Equal(pair[0], pair[1]));
}

void BM_IPv6Equal_Baseline(benchmark::State& state) {
  const char* const* pair = kIpv6Pairs[state.range(0)];
  for (auto _ : state) {
    in6_addr a, b;
    const bool valid =
        inet_pton(AF_INET6, pair[0], &a) == 1 && inet_pton(AF_INET6, pair[1], &b) == 1;
    benchmark::DoNotOptimize(valid ? std::memcmp(&a, &b, sizeof a) == 0 : -1);
  }
}

}  // namespace

BENCHMARK(BM_IsIPv4)->Arg(0)->Arg(1);
BENCHMARK(BM_IsIPv4_Baseline)->Arg(0)->Arg(1);
BENCHMARK(BM_IsIPv6)->DenseRange(0, 2);
BENCHMARK(BM_IsIPv6_Baseline)->DenseRange(0, 2);
BENCHMARK(BM_IPv6Equal)->Arg(0)->Arg(1);
BENCHMARK(BM_IPv6Equal_Baseline)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
