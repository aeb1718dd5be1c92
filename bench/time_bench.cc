// SPDX-License-Identifier: MIT
// The time strings and the calendar decoding against the platform: each
// layout of kz_get_timestring2 against localtime_r + strftime of the same
// layout, and kz_time_decode against localtime_r. Both sides decode the same
// cycle of instants over a year.
//
// The argument of the decoding runs is the zone: 0 with TZ unset (the
// system's /etc/localtime, as on the device), 1 with TZ holding a POSIX
// rule, 2 the same rule in an environment of six variables (the library
// reads TZ with getenv on every call, whose cost grows with the
// environment; 0 and 1 run in the environment make bench was given). Each
// run sets its zone before it starts and puts the environment back after,
// so that interleaved runs do not depend on their order.
//
// Goals: every layout at most 1.1x its baseline; the decoding at most 1.1x
// localtime_r.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "kzlib.h"

namespace {

constexpr const char* kStrftimeLayout[8] = {
    "%Y-%m-%d %H:%M:%S", "%m/%d/%Y", "%Y-%m-%d",           "%m/%d/%Y %H:%M:%S",
    "%H:%M:%S",          "%H:%M",    "%m-%d-%Y_%HH%MM%SS", "%Y%m%d%H%M%S",
};

constexpr char kRuleZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

char kSmallTz[] = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
char kSmallPath[] = "PATH=/usr/bin:/bin";
char kSmallHome[] = "HOME=/root";
char kSmallLang[] = "LANG=C.UTF-8";
char kSmallTerm[] = "TERM=vt100";
char kSmallUser[] = "USER=root";
char* small_environment[] = {kSmallPath, kSmallHome, kSmallLang, kSmallTerm,
                             kSmallUser, kSmallTz,   nullptr};

// Sets the zone of a run, and gives the process's environment back when
// the run ends.
class Zone {
 public:
  explicit Zone(int64_t zone) : saved_(environ) {
    if (zone == 0) {
      unsetenv("TZ");
    } else if (zone == 1) {
      setenv("TZ", kRuleZone, 1);
    } else {
      environ = small_environment;
    }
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
};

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
  Zone zone(state.range(0));
  kz_parsed_time_t pt;
  unsigned i = 0;
  for (auto _ : state) {
    kz_time_decode(&instants.at[i++ & 63], &pt);
    benchmark::DoNotOptimize(pt);
  }
}

void BM_TimeDecode_Baseline(benchmark::State& state) {
  Zone zone(state.range(0));
  struct tm tm;
  unsigned i = 0;
  for (auto _ : state) {
    localtime_r(&instants.at[i++ & 63].sec, &tm);
    benchmark::DoNotOptimize(tm);
  }
}

void BM_Timestring(benchmark::State& state) {
  Zone zone(0);
  const int layout = static_cast<int>(state.range(0));
  char buf[KZ_TIMESTRING_SIZE];
  unsigned i = 0;
  for (auto _ : state) {
    kz_get_timestring2(layout, buf, &instants.at[i++ & 63]);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_Timestring_Baseline(benchmark::State& state) {
  Zone zone(0);
  const char* layout = kStrftimeLayout[state.range(0)];
  char buf[KZ_TIMESTRING_SIZE];
  struct tm tm;
  unsigned i = 0;
  for (auto _ : state) {
    localtime_r(&instants.at[i++ & 63].sec, &tm);
    strftime(buf, sizeof buf, layout, &tm);
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_TimeDecode)->DenseRange(0, 2);
BENCHMARK(BM_TimeDecode_Baseline)->DenseRange(0, 2);
BENCHMARK(BM_Timestring)->DenseRange(0, 7);
BENCHMARK(BM_Timestring_Baseline)->DenseRange(0, 7);

BENCHMARK_MAIN();
