// SPDX-License-Identifier: MIT
// kz ping
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

enum PingOption { kMaxFail = 1000, kStopFail };

constexpr int kListSize = 64;
constexpr uint32_t kMaxPayload = 65527;

// Seconds with a fraction, from 0 to an hour, in whole milliseconds.
bool ParseSeconds(const char* text, uint32_t* ms) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double seconds = strtod(text, &end);
  if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 3600) return false;
  // seconds is not negative here, so adding a half rounds to the nearest.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  *ms = static_cast<uint32_t>(seconds * 1000 + 0.5);
  return true;
}

// What the callback keeps: the failure limits, and the report as ping()
// writes it (the longest run of answered probes, the failed sequence
// numbers).
struct Tally {
  int max_fail;
  int stop_limit;
  int failures;
  int run;
  int longest;
  char send_errs[kListSize];
  char recv_errs[kListSize];
};

void Append(char* list, uint32_t seq) {
  char number[24];
  snprintf(number, sizeof number, "%u,", static_cast<unsigned>(seq));
  kz_strcat_s(list, kListSize, number);
}

int OnOutcome(void* context, const kz_ping_event_t* event) {
  auto* t = static_cast<Tally*>(context);
  if (event->outcome == KZ_PING_REPLY) {
    if (event->flags == 0 && ++t->run > t->longest) t->longest = t->run;
    return 0;
  }
  if (event->outcome == KZ_PING_SEND_FAILED) Append(t->send_errs, event->seq);
  Append(t->recv_errs, event->seq);
  t->run = 0;
  return ++t->failures > t->stop_limit ? 1 : 0;
}

// Milliseconds, with three decimals, of a figure in microseconds.
void PrintMs(int64_t us) {
  printf("%lld.%03lld", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
}

int RunPing(int argc, char** argv) {
  static constexpr option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {"max-fail", required_argument, nullptr, kMaxFail},
                                        {"stop-fail", required_argument, nullptr, kStopFail},
                                        {nullptr, 0, nullptr, 0}};
  kz_ping_opts_t opts;
  memset(&opts, 0, sizeof opts);
  opts.size = sizeof opts;
  opts.count = 4;
  opts.interval_ms = 1000;
  opts.timeout_ms = 1000;
  opts.payload_size = 56;
  int count = 4;
  int payload = 56;
  int ttl = 0;
  int max_fail = 0;
  int stop_fail = 0;
  bool v6 = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":hc:i:s:W:I:t:6", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        return PrintHelp();
      case 'c':
        if (!ParseInt(optarg, 1, INT32_MAX, &count))
          return UsageError("-c needs a count of 1 or more, got '%s'", optarg);
        break;
      case 'i':
        if (!ParseSeconds(optarg, &opts.interval_ms))
          return UsageError("-i needs seconds from 0 to 3600, got '%s'", optarg);
        break;
      case 'W':
        if (!ParseSeconds(optarg, &opts.timeout_ms) || opts.timeout_ms == 0)
          return UsageError("-W needs seconds from 0.001 to 3600, got '%s'", optarg);
        break;
      case 's':
        if (!ParseInt(optarg, 0, kMaxPayload, &payload))
          return UsageError("-s needs a payload size from 0 to %u, got '%s'", kMaxPayload, optarg);
        break;
      case 'I':
        if (strlen(optarg) >= sizeof opts.ifname)
          return UsageError("-I needs an interface name of at most %d bytes",
                            static_cast<int>(sizeof opts.ifname - 1));
        kz_strcpy_s(opts.ifname, sizeof opts.ifname, optarg);
        break;
      case 't':
        if (!ParseInt(optarg, 1, 255, &ttl))
          return UsageError("-t needs a TTL from 1 to 255, got '%s'", optarg);
        break;
      case '6':
        v6 = true;
        break;
      case kMaxFail:
        if (!ParseInt(optarg, 0, INT32_MAX, &max_fail))
          return UsageError("--max-fail needs a count of 0 or more, got '%s'", optarg);
        break;
      case kStopFail:
        if (!ParseInt(optarg, 0, INT32_MAX, &stop_fail))
          return UsageError("--stop-fail needs a count of 0 or more, got '%s'", optarg);
        break;
      default:
        return OptionError(c, argv);
    }
  }
  if (optind >= argc) return UsageError("missing HOST");
  if (argc - optind > 1) return UsageError("one HOST only, got also '%s'", argv[optind + 1]);
  const char* host = argv[optind];
  const bool ipv4 = IsIPv4(host) == 1;
  if (strlen(host) >= sizeof opts.target || (ipv4 && v6) || (!ipv4 && strchr(host, ':') == nullptr))
    return UsageError("HOST must be a numeric %saddress, got '%s'", v6 ? "IPv6 " : "IPv4 or IPv6 ",
                      host);
  kz_strcpy_s(opts.target, sizeof opts.target, host);
  opts.count = static_cast<uint32_t>(count);
  opts.payload_size = payload == 0 ? KZ_PING_NO_PAYLOAD : static_cast<uint32_t>(payload);
  opts.ttl = static_cast<uint32_t>(ttl);

  // Without either kind of ICMP socket every probe would fail as if the
  // host did not answer: say so instead, with an exit code of its own.
  const int family = ipv4 ? AF_INET : AF_INET6;
  IcmpAccess access;
  if (!CheckIcmpAccess(&access, family) && access.refused) {
    fprintf(stderr,
            "kz ping: may not open %s sockets: root, CAP_NET_RAW or a group in "
            "net.ipv4.ping_group_range (%s) needed\n",
            ipv4 ? "ICMP" : "ICMPv6", access.group_range);
    return kPingNoRight;
  }

  Tally tally;
  memset(&tally, 0, sizeof tally);
  tally.max_fail = max_fail;
  tally.stop_limit = max_fail > stop_fail ? max_fail : stop_fail;
  opts.callback = OnOutcome;
  opts.context = &tally;
  kz_ping_stats_t stats;
  // All bits zero is 0.0 in the IEEE 754 doubles of every target.
  // cppcheck-suppress memsetClassFloat
  memset(&stats, 0, sizeof stats);
  stats.size = sizeof stats;
  // The run's time for iputils' "time" figure, as it counts it: from the
  // first send to the end.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int rc = kz_ping_run(&opts, &stats);
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long long elapsed_ns = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000000 +
                               end.tv_nsec - start.tv_nsec;
  const long long elapsed_ms = (elapsed_ns + 500000) / 1000000;
  if (rc != 0) {
    const int error = errno;
    fprintf(stderr, "kz ping: %s\n", strerror(error));
    return error == EPERM || error == EACCES ? kPingNoRight : kExitUsage;
  }
  const bool reachable = stats.received > 0 && tally.failures <= tally.max_fail;
  if (reachable) {
    printf("send(%u) recv(%u) max_seq_success_count(%d)\n",
           static_cast<unsigned>(stats.sent + stats.send_errors),
           static_cast<unsigned>(stats.received), tally.longest);
  } else {
    char report[KZ_PING_REPORT_SIZE] = "";
    if (tally.send_errs[0] != '\0') {
      kz_strcat_s(report, sizeof report, "Send err:");
      kz_strcat_s(report, sizeof report, tally.send_errs);
    }
    if (tally.recv_errs[0] != '\0') {
      kz_strcat_s(report, sizeof report, "Recv err:");
      kz_strcat_s(report, sizeof report, tally.recv_errs);
    }
    printf("%s\n", report);
  }
  // iputils' summary, in its words.
  printf("%u packets transmitted, %u received", static_cast<unsigned>(stats.sent),
         static_cast<unsigned>(stats.received));
  if (stats.duplicates != 0) printf(", +%u duplicates", static_cast<unsigned>(stats.duplicates));
  if (stats.icmp_errors != 0) printf(", +%u errors", static_cast<unsigned>(stats.icmp_errors));
  printf(", %g%% packet loss, time %lldms\n", stats.loss_percent, elapsed_ms);
  if (stats.rtt_avg_us >= 0) {
    printf("rtt min/avg/max/mdev = ");
    PrintMs(stats.rtt_min_us);
    printf("/");
    PrintMs(stats.rtt_avg_us);
    printf("/");
    PrintMs(stats.rtt_max_us);
    printf("/");
    PrintMs(stats.rtt_mdev_us);
    printf(" ms\n");
  }
  return reachable ? kExitOk : kExitRefused;
}

}  // namespace

const Command kPingCommand = {
    "ping",
    "kz ping [-c COUNT] [-i SECONDS] [-W SECONDS] [-s SIZE] [-I IFACE] [-t TTL] [-6] "
    "[--max-fail N] [--stop-fail N] HOST",
    "Sends COUNT ICMP echo requests to HOST, a numeric IPv4 or IPv6 address,\n"
    "INTERVAL apart, and prints the report line of ping(), then iputils' two\n"
    "summary lines (packets transmitted, received, loss and time; rtt\n"
    "min/avg/max/mdev in ms, from a SIZE of 16 on). Uses a raw ICMP socket where\n"
    "this user may open one (root or CAP_NET_RAW), else an unprivileged one (a\n"
    "group in net.ipv4.ping_group_range; with -I, Linux 5.7 or later).\n"
    "  -c COUNT       probes (default 4)\n"
    "  -i SECONDS     between sends, with a fraction (default 1; 0: each as soon\n"
    "                 as the last one ended)\n"
    "  -W SECONDS     each probe's time-out, with a fraction (default 1)\n"
    "  -s SIZE        payload bytes after the 8-byte header, as iputils counts\n"
    "                 them (default 56; at most 65507 for IPv4, 65527 for IPv6)\n"
    "  -I IFACE       send through this interface\n"
    "  -t TTL         TTL or hop limit, 1 to 255 (default: the system's)\n"
    "  -6             HOST must be IPv6\n"
    "  --max-fail N   failures a reachable host may have (default 0)\n"
    "  --stop-fail N  stop once the failures exceed N and --max-fail (default 0)\n"
    "Exit: 0 reachable (a reply came, and at most --max-fail failures), 1 not\n"
    "reachable, 2 bad arguments or nothing could be sent (the reason on standard\n"
    "error), 3 may open neither kind of ICMP socket.\n",
    RunPing, kExitUsage};

}  // namespace kz::tool
