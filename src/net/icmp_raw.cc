// SPDX-License-Identifier: MIT
// The probe's raw ICMP socket: a classic BPF filter keeps the host's other
// ICMP traffic (other pings' requests and replies, the probe's own request
// on the loopback) out of it.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "frame/log_internal.h"
#include "net/icmp_internal.h"

namespace kz::detail {

bool raw_icmp_filter(int fd, uint16_t ident, uint16_t seq) noexcept {
  // The filter sees the IPv4 header: X is its length (BPF_MSH on the first
  // byte), then the ICMP type must be 0 (echo reply) and the identifier and
  // sequence the request's. BPF loads words in network order, so the
  // constant is the four bytes as the request stores them, read that way.
  unsigned char stored[4];
  std::memcpy(stored, &ident, sizeof ident);
  std::memcpy(stored + 2, &seq, sizeof seq);
  uint32_t ident_seq;
  std::memcpy(&ident_seq, stored, sizeof ident_seq);
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(ident_seq), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog program{sizeof code / sizeof code[0], code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    kz_log_debug("setsockopt filter failed");
    return false;
  }
  // What arrived between the socket's creation and the filter would still
  // crowd the reply out of the datagrams the probe examines. (One that
  // another processor was delivering as the filter came may still follow:
  // the probe drops it unexamined.)
  unsigned char byte;
  for (int i = 0; i < kMaxDropped && recv(fd, &byte, 1, MSG_DONTWAIT) >= 0; ++i) {
  }
  return true;
}

}  // namespace kz::detail
