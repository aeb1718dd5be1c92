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

constexpr int kMaxInsns = 40;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEcho6Reply = 129;
constexpr uint8_t kDestUnreachable = 3;
constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kIcmp6LastError = 4;  // 1 to 4: the ICMPv6 errors
constexpr uint8_t kNextHeaderIcmp6 = 58;
constexpr int kIcmpHeaderLen = 8;
constexpr int kIp6HeaderLen = 40;

// Where a conditional jump goes: on to the next instruction, or to one of
// the labels that are placed at the end.
enum Target : uint8_t { kNext, kAccept, kDrop, kErrors, kErrorBody, kLabels };

class Program {
 public:
  void Stmt(uint16_t code, uint32_t k) { Add(code, k, kNext, kNext); }
  void Jump(uint16_t code, uint32_t k, Target yes, Target no) {
    Add(static_cast<uint16_t>(BPF_JMP | code | BPF_K), k, yes, no);
  }
  void Goto(Target to) { Add(BPF_JMP | BPF_JA, 0, to, kNext); }
  // The bytes at X + offset must be these: loaded as words, then a half
  // word and a byte, which BPF reads in network order.
  void Match(uint32_t offset, const unsigned char* bytes, int n) {
    for (int at = 0; at < n;) {
      const int size = n - at >= 4 ? 4 : n - at >= 2 ? 2 : 1;
      uint32_t value = 0;
      for (int i = 0; i < size; ++i) value = value << 8 | bytes[at + i];
      const uint16_t width = size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B;
      Stmt(static_cast<uint16_t>(BPF_LD | width | BPF_IND), offset + static_cast<uint32_t>(at));
      Jump(BPF_JEQ, value, kNext, kDrop);
      at += size;
    }
  }
  void Place(Target label) { labels_[label] = count_; }
  // Resolves the jumps and places accept and drop last.
  int Finish() {
    Place(kAccept);
    Stmt(BPF_RET | BPF_K, 0xFFFFFFFF);
    Place(kDrop);
    Stmt(BPF_RET | BPF_K, 0);
    for (int i = 0; i < count_; ++i) {
      if (code_[i].code == (BPF_JMP | BPF_JA)) {
        code_[i].k = Offset(i, yes_[i]);
      } else {
        code_[i].jt = Offset(i, yes_[i]);
        code_[i].jf = Offset(i, no_[i]);
      }
    }
    return count_;
  }
  sock_filter* code() { return code_; }

 private:
  void Add(uint16_t code, uint32_t k, Target yes, Target no) {
    if (count_ == kMaxInsns) return;
    code_[count_] = {code, 0, 0, k};
    yes_[count_] = yes;
    no_[count_] = no;
    ++count_;
  }
  uint8_t Offset(int at, Target t) const {
    return t == kNext ? 0 : static_cast<uint8_t>(labels_[t] - at - 1);
  }

  sock_filter code_[kMaxInsns];
  Target yes_[kMaxInsns];
  Target no_[kMaxInsns];
  int labels_[kLabels] = {};
  int count_ = 0;
};

}  // namespace

namespace kz::detail {

bool raw_icmp_filter(int fd, const RawFilter& filter) noexcept {
  const bool v6 = filter.family == AF_INET6;
  Program p;
  // X is where the ICMP message starts: after the IPv4 header (its length
  // from the low four bits of the first byte), or at 0 for ICMPv6.
  if (v6) {
    p.Stmt(BPF_LDX | BPF_W | BPF_IMM, 0);
  } else {
    p.Stmt(BPF_LDX | BPF_B | BPF_MSH, 0);
  }
  p.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
  p.Jump(BPF_JEQ, v6 ? kEcho6Reply : kEchoReply, kNext, filter.errors ? kErrors : kDrop);
  p.Match(4, filter.head, filter.head_len);
  p.Match(8, filter.tail, filter.tail_len);
  p.Goto(kAccept);
  if (filter.errors) {
    // An error quotes the header of the datagram it is about and at least
    // the first 8 bytes of its ICMP message, where the identifier lies.
    p.Place(kErrors);
    if (v6) {
      p.Jump(BPF_JGT, kIcmp6LastError, kDrop, kNext);
      p.Jump(BPF_JGE, 1, kNext, kDrop);
      p.Stmt(BPF_LD | BPF_B | BPF_IND, kIcmpHeaderLen + 6);
      p.Jump(BPF_JEQ, kNextHeaderIcmp6, kNext, kDrop);
      p.Match(kIcmpHeaderLen + kIp6HeaderLen + 4, filter.head, 2);
    } else {
      p.Jump(BPF_JEQ, kDestUnreachable, kErrorBody, kNext);
      p.Jump(BPF_JEQ, kTimeExceeded, kErrorBody, kDrop);
      p.Place(kErrorBody);
      // X += the quoted IPv4 header's length.
      p.Stmt(BPF_LD | BPF_B | BPF_IND, kIcmpHeaderLen);
      p.Stmt(BPF_ALU | BPF_AND | BPF_K, 0x0F);
      p.Stmt(BPF_ALU | BPF_LSH | BPF_K, 2);
      p.Stmt(BPF_ALU | BPF_ADD | BPF_X, 0);
      p.Stmt(BPF_MISC | BPF_TAX, 0);
      p.Match(kIcmpHeaderLen + 4, filter.head, 2);
    }
    p.Goto(kAccept);
  }
  const int count = p.Finish();
  const sock_fprog program{static_cast<unsigned short>(count), p.code()};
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
