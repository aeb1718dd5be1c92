// SPDX-License-Identifier: MIT
// The unprivileged ICMP socket (SOCK_DGRAM, IPPROTO_ICMP or IPPROTO_ICMPV6),
// which net.ipv4.ping_group_range opens to the groups it names: its bound
// port is the echo identifier.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/icmp_internal.h"

namespace kz::detail {

bool dgram_icmp_bind(int fd, int family, uint16_t* ident) noexcept {
  // On by default for these sockets; with it two sockets can bind one
  // identifier, and only one of them gets each reply.
  const int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
  sockaddr_in6 local;
  std::memset(&local, 0, sizeof local);
  // sin_port and sin6_port lie at the same offset.
  local.sin6_family = static_cast<sa_family_t>(family);
  const socklen_t local_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  auto* addr = reinterpret_cast<sockaddr*>(&local);
  // The two bytes as the request carries them, so that the kernel writes
  // the identifier the request would carry on a raw socket.
  std::memcpy(&local.sin6_port, ident, sizeof *ident);
  if (bind(fd, addr, local_len) != 0) {
    if (errno != EADDRINUSE || local.sin6_port == 0) return false;
    local.sin6_port = 0;
    if (bind(fd, addr, local_len) != 0) return false;
  }
  // Port 0 (an identifier of 0, or the one taken) let the kernel pick.
  socklen_t got_len = sizeof local;
  if (getsockname(fd, addr, &got_len) != 0) return false;
  std::memcpy(ident, &local.sin6_port, sizeof *ident);
  return true;
}

}  // namespace kz::detail
