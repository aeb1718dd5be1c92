// SPDX-License-Identifier: MIT
// A 500-probe ping with the default 65508-byte requests to 127.0.0.1,
// against iputils' flood ping of 500 of the largest requests
// (ping -f -c 500 -s 65507 127.0.0.1: each sent as soon as the last reply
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

// Wall seconds per run of the last measured batch of each side.
double g_kzlib_run_s = 0;
double g_iputils_run_s = 0;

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

void BM_Ping(benchmark::State& state) {
  if (!g_root) {
    state.SkipWithError(kNeedsRoot);
    return;
  }
  ping_info_t info;
  int64_t runs = 0;
  const double start = Now();
  for (auto _ : state) {
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.ip, sizeof info.ip, "127.0.0.1");
    info.timeout_sec = 1;
    info.count = kProbes;
    info.max_fail_count = kProbes;
    info.stop_fail_count = kProbes;
    info.packet_len = 0;  // the default 65508 bytes
    if (ping(&info) != 1 || info.max_seq_success_count != kProbes) {
      state.SkipWithError(info.report);
      return;
    }
    ++runs;
  }
  g_kzlib_run_s = (Now() - start) / static_cast<double>(runs);
  state.counters["probes/s"] =
      benchmark::Counter(static_cast<double>(runs * kProbes), benchmark::Counter::kIsRate);
}

// iputils' flood ping, 500 probes of 65507 data bytes (65515-byte messages,
// the largest that fit an IPv4 datagram).
void BM_Ping_Baseline(benchmark::State& state) {
  if (!g_root) {
    state.SkipWithError(kNeedsRoot);
    return;
  }
  if (!HaveIputils()) {
    state.SkipWithError("iputils' ping is missing: apt-get install iputils-ping");
    return;
  }
  const char* const argv[] = {kIputilsPing, "-f",    "-c",        "500",
                              "-s",         "65507", "127.0.0.1", nullptr};
  int64_t runs = 0;
  const double start = Now();
  for (auto _ : state) {
    const int status = Run(argv, true);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("iputils' ping failed");
      return;
    }
    ++runs;
  }
  g_iputils_run_s = (Now() - start) / static_cast<double>(runs);
  state.counters["probes/s"] =
      benchmark::Counter(static_cast<double>(runs * kProbes), benchmark::Counter::kIsRate);
}

// Three repetitions of at least 2 s each, whatever the table asks of others.
BENCHMARK(BM_Ping)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_Ping_Baseline)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3);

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
  if (g_kzlib_run_s > 0 && g_iputils_run_s > 0) {
    std::fprintf(stderr,
                 "kzlib ping: %.1f ms and %.0f probes/s per 500-probe run; iputils: %.1f ms\n",
                 g_kzlib_run_s * 1e3, kProbes / g_kzlib_run_s, g_iputils_run_s * 1e3);
    std::fprintf(stderr, "wall-time ratio kzlib/iputils: %.2f (goal: at most 0.80)\n",
                 g_kzlib_run_s / g_iputils_run_s);
  }
  return 0;
}
