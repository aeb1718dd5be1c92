// SPDX-License-Identifier: MIT
// The probe's unprivileged ICMP socket (SOCK_DGRAM, IPPROTO_ICMP), which
// net.ipv4.ping_group_range allows to the groups it names: its bound port
// is the echo identifier.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/icmp_internal.h"

namespace kz::detail {

bool dgram_icmp_bind(int fd, uint16_t* ident) noexcept {
  // On by default for these sockets; with it two sockets can bind one
  // identifier, and only one of them gets each reply.
  const int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  // The two bytes as the request stores them, so that the kernel writes
  // the identifier the request would carry on a raw socket.
  std::memcpy(&local.sin_port, ident, sizeof *ident);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (errno != EADDRINUSE) return false;
    local.sin_port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  }
  // Port 0 (an identifier of 0, or the one taken) let the kernel pick.
  socklen_t local_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  std::memcpy(ident, &local.sin_port, sizeof *ident);
  return true;
}

}  // namespace kz::detail
