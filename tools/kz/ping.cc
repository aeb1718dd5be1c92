// SPDX-License-Identifier: MIT
// kz ping
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

enum PingOption { kMaxFail = 1000, kStopFail };

int RunPing(int argc, char** argv) {
  static constexpr option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {"max-fail", required_argument, nullptr, kMaxFail},
                                        {"stop-fail", required_argument, nullptr, kStopFail},
                                        {nullptr, 0, nullptr, 0}};
  ping_info_t info;
  // All bits zero is 0.0 in the IEEE 754 doubles of every target.
  // cppcheck-suppress memsetClassFloat
  memset(&info, 0, sizeof info);
  info.count = 4;
  info.timeout_sec = 1;
  info.packet_len = 64;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":hc:s:W:I:", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        return PrintHelp();
      case 'c':
        if (!ParseInt(optarg, 0, INT32_MAX, &info.count))
          return UsageError("-c needs a count of 0 or more, got '%s'", optarg);
        break;
      case 's':
        if (!ParseInt(optarg, 0, 65508, &info.packet_len))
          return UsageError("-s needs a length from 0 to 65508, got '%s'", optarg);
        break;
      case 'W':
        if (!ParseInt(optarg, 0, 86400, &info.timeout_sec))
          return UsageError("-W needs seconds from 0 to 86400, got '%s'", optarg);
        break;
      case 'I':
        if (strlen(optarg) >= sizeof info.ifname)
          return UsageError("-I needs an interface name of at most %d bytes",
                            static_cast<int>(sizeof info.ifname - 1));
        kz_strcpy_s(info.ifname, sizeof info.ifname, optarg);
        break;
      case kMaxFail:
        if (!ParseInt(optarg, 0, INT32_MAX, &info.max_fail_count))
          return UsageError("--max-fail needs a count of 0 or more, got '%s'", optarg);
        break;
      case kStopFail:
        if (!ParseInt(optarg, 0, INT32_MAX, &info.stop_fail_count))
          return UsageError("--stop-fail needs a count of 0 or more, got '%s'", optarg);
        break;
      default:
        return OptionError(c, argv);
    }
  }
  if (optind >= argc) return UsageError("missing HOST");
  if (argc - optind > 1) return UsageError("one HOST only, got also '%s'", argv[optind + 1]);
  char* host = argv[optind];
  // The record carries the target as dotted-decimal IPv4 text.
  if (strlen(host) >= sizeof info.ip || IsIPv4(host) != 1)
    return UsageError("HOST must be a dotted-decimal IPv4 address, got '%s'", host);
  kz_strcpy_s(info.ip, sizeof info.ip, host);

  // Without either kind of ICMP socket every probe would fail as if the
  // host did not answer: say so instead, with an exit code of its own.
  IcmpAccess access;
  if (!CheckIcmpAccess(&access) && access.refused) {
    fprintf(stderr,
            "kz ping: may not open ICMP sockets: root, CAP_NET_RAW or a group in "
            "net.ipv4.ping_group_range (%s) needed\n",
            access.group_range);
    return kPingNoRight;
  }

  const int reachable = ping(&info);
  printf("%s\n", info.report);
  printf("longest run: %d\n", static_cast<int>(info.max_seq_success_count));
  printf("rate: %.3f MiB/s\n", info.rate);
  return reachable == 1 ? kExitOk : kExitRefused;
}

}  // namespace

const Command kPingCommand = {
    "ping",
    "kz ping [-c COUNT] [-s LEN] [-W SECONDS] [-I IFACE] [--max-fail N] [--stop-fail N] HOST",
    "Sends COUNT ICMP echo requests to HOST, a dotted-decimal IPv4 address, one\n"
    "after the other, and prints the report, the longest run of answered probes\n"
    "and the rate. Uses a raw ICMP socket where this user may open one (root or\n"
    "CAP_NET_RAW), else an unprivileged one (a group in net.ipv4.ping_group_range;\n"
    "with -I, Linux 5.7 or later).\n"
    "  -c COUNT       probes (default 4; 0: the library's 500)\n"
    "  -s LEN         bytes per request, header included (default 64;\n"
    "                 8 or less: the library's 65508; at most 65508)\n"
    "  -W SECONDS     send time-out and each wait for a reply (default 1)\n"
    "  -I IFACE       send through this interface\n"
    "  --max-fail N   failures a reachable host may have (default 0)\n"
    "  --stop-fail N  stop once the failures exceed N and --max-fail (default 0)\n"
    "Exit: 0 reachable, 1 not reachable, 2 bad arguments, 3 may open neither kind\n"
    "of ICMP socket.\n",
    RunPing, kExitUsage};

}  // namespace kz::tool
