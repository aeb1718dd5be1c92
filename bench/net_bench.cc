// SPDX-License-Identifier: MIT
// The cost per probe at 127.0.0.1, for payloads of 56, 1400 and 65507
// bytes, of a 500-probe kz_ping_run (one socket, each probe sent as soon as
// the last was answered) and of ping() (a socket and a filter per probe),
// against iputils' flood ping of the same payload
// (ping -f -q -c 500 -s SIZE 127.0.0.1: each sent as soon as the last reply
// came). iputils-ping is benchmark-only: make bench installs it as root.
// Needs root (iputils refuses a flood to others); without it both report
// an error. Both run in the same network namespace of their own when one
// can be made, so that no other ICMP traffic of the machine reaches them.
// Everything but the benchmark output goes to stderr, so that
// --benchmark_format=json stays clean.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kzlib.h"

extern char** environ;

namespace {

constexpr int kProbes = 500;
constexpr char kIputilsPing[] = "/usr/bin/ping";

// Wall seconds per 500-probe run of the last measured batch of each side,
// by payload size (56, 1400, 65507 bytes).
constexpr int kSizes = 3;
double g_ping_run_s[kSizes];
double g_run_s[kSizes];
double g_iputils_run_s[kSizes];

int Slot(int64_t payload) { return payload == 56 ? 0 : payload == 1400 ? 1 : 2; }

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Run(const char* const argv[], bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

bool HaveIputils() { return access(kIputilsPing, X_OK) == 0; }

bool OwnNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                   ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) close(fd);
  return up;
}

bool g_root = false;
constexpr char kNeedsRoot[] = "needs root (raw ICMP sockets); run it as root";

// Times the runs of one benchmark (run() makes one 500-probe run, and
// gives null or why it failed) and keeps the seconds per run in
// seconds[payload's slot].
template <typename RunFn>
void TimeRuns(benchmark::State& state, double* seconds, RunFn run) {
  if (!g_root) {
    state.SkipWithError(kNeedsRoot);
    return;
  }
  int64_t runs = 0;
  const double start = Now();
  for (auto _ : state) {
    if (const char* why = run()) {
      state.SkipWithError(why);
      return;
    }
    ++runs;
  }
  const int slot = Slot(state.range(0));
  seconds[slot] = (Now() - start) / static_cast<double>(runs);
  state.counters["us/probe"] = seconds[slot] * 1e6 / kProbes;
}

// ping(): 500 probes of state.range(0) payload bytes (a packet_len of 8
// more), each with a socket of its own.
void BM_Ping(benchmark::State& state) {
  ping_info_t info;
  TimeRuns(state, g_ping_run_s, [&state, &info]() -> const char* {
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.ip, sizeof info.ip, "127.0.0.1");
    info.timeout_sec = 1;
    info.count = kProbes;
    info.max_fail_count = kProbes;
    info.stop_fail_count = kProbes;
    info.packet_len = static_cast<int32_t>(state.range(0) + 8);
    return ping(&info) == 1 && info.max_seq_success_count == kProbes ? nullptr : info.report;
  });
}

// kz_ping_run: 500 probes of state.range(0) payload bytes over one
// socket, each sent as soon as the last was answered.
void BM_PingRun(benchmark::State& state) {
  kz_ping_opts_t opts;
  std::memset(&opts, 0, sizeof opts);
  opts.size = sizeof opts;
  opts.count = kProbes;
  opts.interval_ms = 0;
  opts.timeout_ms = 1000;
  opts.payload_size = static_cast<uint32_t>(state.range(0));
  std::snprintf(opts.target, sizeof opts.target, "127.0.0.1");
  TimeRuns(state, g_run_s, [&opts]() -> const char* {
    kz_ping_stats_t stats;
    std::memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    return kz_ping_run(&opts, &stats) == 0 && stats.received == kProbes ? nullptr
                                                                        : "kz_ping_run lost probes";
  });
}

// iputils' flood ping, 500 probes of the same payload: each sent as soon
// as the last reply came.
void BM_PingRun_Baseline_iputils(benchmark::State& state) {
  if (!HaveIputils()) {
    state.SkipWithError("iputils' ping is missing: apt-get install iputils-ping");
    return;
  }
  char size[16];
  std::snprintf(size, sizeof size, "%d", static_cast<int>(state.range(0)));
  const char* const argv[] = {kIputilsPing, "-f", "-q",        "-c",   "500",
                              "-s",         size, "127.0.0.1", nullptr};
  TimeRuns(state, g_iputils_run_s, [&argv]() -> const char* {
    const int status = Run(argv, true);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? nullptr : "iputils' ping failed";
  });
}

// The three payload sizes, three repetitions of at least 1 s each, whatever
// the table asks of others.
void PingRows(benchmark::internal::Benchmark* b) {
  b->Arg(56)->Arg(1400)->Arg(65507)->UseRealTime()->Unit(benchmark::kMillisecond);
  b->MinTime(1.0)->Repetitions(3);
}

BENCHMARK(BM_Ping)->Apply(PingRows);
BENCHMARK(BM_PingRun)->Apply(PingRows);
BENCHMARK(BM_PingRun_Baseline_iputils)->Apply(PingRows);

}  // namespace

int main(int argc, char** argv) {
  g_root = geteuid() == 0;
  if (!g_root) {
    std::fprintf(stderr, "net_bench: %s\n", kNeedsRoot);
  } else {
    if (!HaveIputils()) {
      std::fprintf(stderr, "net_bench: %s missing; apt-get install iputils-ping\n", kIputilsPing);
    }
    if (!OwnNetworkNamespace()) {
      std::fprintf(stderr,
                   "net_bench: no network namespace of its own; using the machine's loopback\n");
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  static const int kPayloads[kSizes] = {56, 1400, 65507};
  for (int i = 0; i < kSizes; ++i) {
    if (g_run_s[i] <= 0 || g_iputils_run_s[i] <= 0) continue;
    std::fprintf(stderr,
                 "%5d payload bytes: kz_ping_run %.1f us/probe, ping() %.1f, iputils ping -f %.1f; "
                 "kz_ping_run/iputils %.2f (goal: at most 1.20)\n",
                 kPayloads[i], g_run_s[i] * 1e6 / kProbes, g_ping_run_s[i] * 1e6 / kProbes,
                 g_iputils_run_s[i] * 1e6 / kProbes, g_run_s[i] / g_iputils_run_s[i]);
  }
  return 0;
}
