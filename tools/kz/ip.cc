// SPDX-License-Identifier: MIT
// kz ip
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

const char* YesNo(int answer) { return answer == 1 ? "yes" : "no"; }

int RunIp(int argc, char** argv) {
  char* addr = nullptr;
  const int done = OneOperand(argc, argv, "ADDR", &addr);
  if (done >= 0) return done;
  const int ipv4 = IsIPv4(addr);
  const int valid_ipv4 = IsValidIpv4Addr(addr);
  const int ipv6 = IsIPv6(addr);
  // The mapped form is written in place: work on a copy. Any text the
  // rewrite accepts fits, so a longer one is simply not mapped.
  char mapped[64];
  bool is_mapped = false;
  // OneOperand has set addr when it returns -1 (UsageError never does).
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
  if (strlen(addr) < sizeof mapped) {
    kz_strcpy_s(mapped, sizeof mapped, addr);
    is_mapped = FixIpv4AddrToMatchIPv6(mapped, sizeof mapped) == 0 && strcmp(mapped, addr) != 0;
  }
  printf("IPv4: %s\nvalid IPv4: %s\nIPv6: %s\nmapped: %s\n", YesNo(ipv4), YesNo(valid_ipv4),
         YesNo(ipv6), is_mapped ? mapped : "-");
  if (ipv4 == 1 || ipv6 == 1) return kExitOk;
  fflush(stdout);
  fprintf(stderr, "kz ip: '%s' is neither an IPv4 nor an IPv6 address\n", addr);
  return kExitRefused;
}

}  // namespace

const Command kIpCommand = {
    "ip", "kz ip ADDR",
    "Prints what the IP helpers say of ADDR: IPv4 text, valid IPv4 address\n"
    "(not 0.0.0.0 or 0.0.0.1), IPv6 address, and the IPv4-mapped IPv6 form; for\n"
    "neither kind, standard error says so.\n"
    "Exit: 0 an IPv4 or IPv6 address, 1 neither, 2 bad arguments.\n",
    RunIp, kExitUsage};

}  // namespace kz::tool
