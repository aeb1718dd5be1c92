// SPDX-License-Identifier: MIT
// The raw ICMP socket's classic BPF filter, which keeps the host's other
// ICMP traffic (other pings' requests and replies, the probe's own request
// on the loopback) out of it. Every raw ICMP socket receives every ICMP
// datagram of the host; this is where they are filtered.
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "frame/log_internal.h"
#include "net/icmp_internal.h"

namespace {

constexpr uint16_t kLoadByte = BPF_LD | BPF_B | BPF_IND;
constexpr uint16_t kJumpIfEqual = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kReturn = BPF_RET | BPF_K;

// A filter is one of these fixed starts, which leave X at the ICMP message
// whose fields are checked (a datagram that is neither kind is dropped),
// then the checks of those fields, each with a drop of its own, then the
// accept.
//
// An IPv4 echo reply: X past the IPv4 header, of any length.
constexpr sock_filter kEcho4[] = {
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
    BPF_STMT(kLoadByte, 0),
    BPF_JUMP(kJumpIfEqual, 0, 1, 0),
    BPF_STMT(kReturn, 0),
};
// An IPv4 echo reply, or an ICMP error (destination unreachable, time
// exceeded) with X moved on to the message it quotes: past the error's 8
// bytes and the quoted IPv4 header, of any length.
constexpr sock_filter kErrors4[] = {
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
    BPF_STMT(kLoadByte, 0),
    BPF_JUMP(kJumpIfEqual, 0, 9, 0),
    BPF_JUMP(kJumpIfEqual, 3, 2, 0),
    BPF_JUMP(kJumpIfEqual, 11, 1, 0),
    BPF_STMT(kReturn, 0),
    BPF_STMT(kLoadByte, 8),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F),
    BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
    BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
    BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 8),
    BPF_STMT(BPF_MISC | BPF_TAX, 0),
};
// An ICMPv6 echo reply (the data starts at the ICMPv6 header), or an
// ICMPv6 error (1 to 4) quoting an ICMPv6 message, with X moved on to it:
// past the error's 8 bytes and the 40-byte IPv6 header.
constexpr sock_filter kErrors6[] = {
    BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0),
    BPF_STMT(kLoadByte, 0),
    BPF_JUMP(kJumpIfEqual, 129, 6, 0),
    BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 4, 3, 0),
    BPF_JUMP(kJumpIfEqual, 0, 2, 0),
    BPF_STMT(kLoadByte, 8 + 6),  // the quoted next header
    BPF_JUMP(kJumpIfEqual, IPPROTO_ICMPV6, 1, 0),
    BPF_STMT(kReturn, 0),
    BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 8 + 40),
};

constexpr int kMaxInsns = 32;

// The n bytes at X + offset must be these: loaded as words, then a half
// word and a byte, which BPF reads in network order.
int Check(sock_filter* code, int count, uint32_t offset, const unsigned char* bytes, int n) {
  for (int at = 0; at < n;) {
    const int size = n - at >= 4 ? 4 : n - at >= 2 ? 2 : 1;
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | bytes[at + i];
    const uint16_t width = size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B;
    code[count++] = BPF_STMT(static_cast<uint16_t>(BPF_LD | width | BPF_IND),
                             offset + static_cast<uint32_t>(at));
    code[count++] = BPF_JUMP(kJumpIfEqual, value, 1, 0);
    code[count++] = BPF_STMT(kReturn, 0);
    at += size;
  }
  return count;
}

}  // namespace

namespace kz::detail {

bool raw_icmp_filter(int fd, const RawFilter& filter) noexcept {
  sock_filter code[kMaxInsns];
  const bool v6 = filter.family == AF_INET6;
  const sock_filter* start = kEcho4;
  size_t start_len = sizeof kEcho4;
  if (filter.errors) {
    start = v6 ? kErrors6 : kErrors4;
    start_len = v6 ? sizeof kErrors6 : sizeof kErrors4;
  }
  std::memcpy(code, start, start_len);
  int count =
      Check(code, static_cast<int>(start_len / sizeof code[0]), 4, filter.head, filter.head_len);
  count = Check(code, count, 8, filter.tail, filter.tail_len);
  code[count++] = BPF_STMT(kReturn, 0xFFFFFFFF);
  const sock_fprog program{static_cast<unsigned short>(count), code};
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
