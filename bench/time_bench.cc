// SPDX-License-Identifier: MIT
// The calendar decoding and the time strings against the platform's own
// local-time conversion. Both sides decode the same cycle of instants over
// a year.
//
// kz_time_decode against localtime, the honest peer: like the decoding it
// reads TZ on every call and reads the zone again when TZ changed (with TZ
// unset it looks at /etc/localtime on every call, where the decoding looks
// once a second). localtime_r, which reads TZ only once, for reference.
// The arguments are the zone (0: TZ unset, the system's /etc/localtime as
// on the device; 1: TZ a POSIX rule) and the number of environment
// variables (6 or 48, TZ the last of them when set, where setenv puts it):
// reading TZ walks the environment, on both sides.
//
// Each layout of kz_get_timestring2 against localtime + strftime of the
// same layout, with the zone as above in six variables.
//
// Each run sets its environment and zone before it starts and gives the
// process's own back after, so that interleaved runs do not depend on
// their order. A library run with TZ unset that follows one with TZ set
// starts at the next second of the wall clock: until the library's once-a-
// second look at TZ sees it gone, it reads the zone as with TZ set (a
// tzset, here a stat of /etc/localtime, as localtime does on every call).
//
// Goals: the decoding at most 1.5x localtime with TZ set (aimed at 1.1x)
// and far ahead of it with TZ unset; every layout at most 1.1x its
// baseline.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kzlib.h"

namespace {

constexpr const char* kStrftimeLayout[8] = {
    "%Y-%m-%d %H:%M:%S", "%m/%d/%Y", "%Y-%m-%d",           "%m/%d/%Y %H:%M:%S",
    "%H:%M:%S",          "%H:%M",    "%m-%d-%Y_%HH%MM%SS", "%Y%m%d%H%M%S",
};

char kRuleTz[] = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int kMostVariables = 48;

// An environment of count variables, TZ the last of them when set.
class Environment {
 public:
  Environment(bool tz, int count) {
    const int others = tz ? count - 1 : count;
    for (int i = 0; i < others; ++i) {
      std::snprintf(text_[i], sizeof text_[i], "KZ_BENCH_VARIABLE_%02d=/usr/local/bin:/usr/bin", i);
      vars_[i] = text_[i];
    }
    if (tz) vars_[others] = kRuleTz;
    vars_[count] = nullptr;
  }
  char** vars() { return vars_; }

 private:
  char text_[kMostVariables][48];
  char* vars_[kMostVariables + 1];
};

// Sets the environment and zone of a run, and gives the process's
// environment back when the run ends.
class Zone {
 public:
  Zone(int64_t zone, int64_t variables) : saved_(environ), env_(zone != 0, static_cast<int>(variables)) {
    environ = env_.vars();
    tzset();
  }
  ~Zone() {
    environ = saved_;
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  char** saved_;
  Environment env_;
};

// Whether the last library run had TZ set; see above.
bool library_saw_tz = false;

void SettleLibrary(int64_t zone) {
  if (zone == 0 && library_saw_tz) {
    timeval now;
    gettimeofday(&now, nullptr);
    usleep(static_cast<useconds_t>(1000000 - now.tv_usec + 20000));
  }
  library_saw_tz = zone != 0;
}

// 64 instants spread over 2024, 5 days 7 hours 11 minutes and 13 seconds
// apart.
struct Instants {
  kz_timestamp_t at[64];
  Instants() {
    for (int i = 0; i < 64; ++i) {
      at[i].sec = static_cast<time_t>(1704067200 + i * (5 * 86400 + 7 * 3600 + 11 * 60 + 13));
      at[i].msec = i * 15;
    }
  }
};
const Instants instants;

void BM_TimeDecode(benchmark::State& state) {
  Zone zone(state.range(0), state.range(1));
  SettleLibrary(state.range(0));
  kz_parsed_time_t pt;
  unsigned i = 0;
  for (auto _ : state) {
    kz_time_decode(&instants.at[i++ & 63], &pt);
    benchmark::DoNotOptimize(pt);
  }
}

void BM_TimeDecode_Baseline_localtime(benchmark::State& state) {
  Zone zone(state.range(0), state.range(1));
  unsigned i = 0;
  for (auto _ : state) {
    struct tm* tm = localtime(&instants.at[i++ & 63].sec);
    benchmark::DoNotOptimize(*tm);
  }
}

void BM_TimeDecode_Baseline_localtime_r(benchmark::State& state) {
  Zone zone(state.range(0), state.range(1));
  struct tm tm;
  unsigned i = 0;
  for (auto _ : state) {
    localtime_r(&instants.at[i++ & 63].sec, &tm);
    benchmark::DoNotOptimize(tm);
  }
}

void BM_Timestring(benchmark::State& state) {
  Zone zone(state.range(1), 6);
  SettleLibrary(state.range(1));
  const int layout = static_cast<int>(state.range(0));
  char buf[KZ_TIMESTRING_SIZE];
  unsigned i = 0;
  for (auto _ : state) {
    kz_get_timestring2(layout, buf, &instants.at[i++ & 63]);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_Timestring_Baseline(benchmark::State& state) {
  Zone zone(state.range(1), 6);
  const char* layout = kStrftimeLayout[state.range(0)];
  char buf[KZ_TIMESTRING_SIZE];
  unsigned i = 0;
  for (auto _ : state) {
    strftime(buf, sizeof buf, layout, localtime(&instants.at[i++ & 63].sec));
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_TimeDecode)->ArgsProduct({{0, 1}, {6, 48}});
BENCHMARK(BM_TimeDecode_Baseline_localtime)->ArgsProduct({{0, 1}, {6, 48}});
BENCHMARK(BM_TimeDecode_Baseline_localtime_r)->ArgsProduct({{0, 1}, {6, 48}});
BENCHMARK(BM_Timestring)->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}});
BENCHMARK(BM_Timestring_Baseline)->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}});

BENCHMARK_MAIN();
