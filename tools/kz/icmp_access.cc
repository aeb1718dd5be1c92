// SPDX-License-Identifier: MIT
// Which kind of ICMP socket this caller gets (kz ping, kz doctor), for
// IPv4 or IPv6.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kz/kz.h"

namespace kz::tool {

namespace {

bool Refusal(int error) { return error == EPERM || error == EACCES; }

// The range as the kernel writes it ("1\t0"), with a space between the
// two groups.
void ReadGroupRange(char* out, size_t size) {
  snprintf(out, size, "unknown");
  FILE* f = fopen("/proc/sys/net/ipv4/ping_group_range", "re");
  if (f == nullptr) return;
  char line[32];
  if (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    for (char* p = line; *p != '\0'; ++p) {
      if (*p == '\t') *p = ' ';
    }
    if (line[0] != '\0') snprintf(out, size, "%s", line);
  }
  fclose(f);
}

}  // namespace

bool CheckIcmpAccess(IcmpAccess* access, int family) {
  memset(access, 0, sizeof *access);
  ReadGroupRange(access->group_range, sizeof access->group_range);
  const int protocol = family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP;
  int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd >= 0) {
    access->raw = true;
    close(fd);
    return true;
  }
  access->raw_error = errno;
  if (!Refusal(errno)) return false;
  fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    access->dgram_error = errno;
    access->refused = Refusal(errno);
    return false;
  }
  // Binding this kind to an interface takes Linux 5.7 or later; before,
  // it needs the raw-socket right too.
  static const char kLoopback[] = "lo";
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback) != 0) {
    access->bind_error = errno;
  }
  close(fd);
  return true;
}

}  // namespace kz::tool
