// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "net/icmp_internal.h"
#include "time/time_internal.h"

namespace {

using kz::detail::MonotonicNs;

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr int kIcmpHeaderLen = 8;
constexpr int kMinIpHeaderLen = 20;
constexpr int kMaxIpHeaderLen = 60;
constexpr int kDatagramsToExamine = 5;
// The request's fields: the ICMP header and the send time. The rest is a
// zero filler, sent from one block that a few iovecs repeat.
constexpr int kRequestHeaderLen = 16;
constexpr int kZeroBlockLen = 1024;
constexpr int kMaxIovecs =
    1 + (kz::detail::kIcmpMaxLen - kRequestHeaderLen + kZeroBlockLen - 1) / kZeroBlockLen;
// The target field of ping_info_t.
constexpr size_t kTargetSize = sizeof(ping_info_t{}.ip);
// SO_BINDTODEVICE takes the name as a string; the kernel reads at most
// IFNAMSIZ - 1 bytes of it and terminates the copy itself.
constexpr socklen_t kBindOptLen = 32;
constexpr size_t kMaxIfnameChars = 15;

struct SocketCloser {
  int fd;
  ~SocketCloser() { close(fd); }
};

uint16_t Load16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

void Store32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The address that a target of at most kTargetSize bytes reads as, by the
// rules of IsIPv4 (four groups of decimal digits, a leading zero decimal
// too), in network order. False, with the reason logged, for anything
// else.
bool ReadTarget(const char* ip, in_addr* addr) {
  const size_t n = ip == nullptr ? 0 : strnlen(ip, kTargetSize);
  if (n == 0) {
    kz_log_err("target is empty");
    return false;
  }
  if (n == kTargetSize) {
    kz_log_err("target is not terminated within 32 bytes");
    return false;
  }
  if (IsIPv4(ip) != 1) {
    kz_log_err("target is not IPv4: %s", ip);
    return false;
  }
  uint32_t value = 0;
  uint32_t group = 0;
  for (const char* p = ip;; ++p) {
    if (*p == '.' || *p == '\0') {
      value = value << 8 | group;
      group = 0;
      if (*p == '\0') break;
    } else {
      group = group * 10 + static_cast<uint32_t>(*p - '0');
    }
  }
  addr->s_addr = htonl(value);
  return true;
}

enum class Ready { kReadable, kTimedOut, kFailed };

// Waits until fd is readable, for at most timeout_sec seconds from now. A
// wait interrupted by a signal is logged and goes on for what is left of
// that time only, so signals that come more often than the limit cannot
// stretch it. poll() takes its limit in milliseconds as an int: a longer
// one is waited out in slices. A clock that cannot be read fails the wait,
// as it could no longer be bounded.
Ready WaitReadable(int fd, int timeout_sec) {
  pollfd pfd{fd, POLLIN, 0};
  const int64_t limit_ns = static_cast<int64_t>(timeout_sec) * 1000000000;
  int64_t start;
  if (!MonotonicNs(&start)) return Ready::kFailed;
  int64_t left_ns = limit_ns;
  for (;;) {
    // Rounded up, so that the whole limit is waited.
    const int64_t left_ms = (left_ns + 999999) / 1000000;
    const int slice = static_cast<int>(std::min<int64_t>(left_ms, INT_MAX));
    const int rc = poll(&pfd, 1, slice);
    if (rc > 0) return Ready::kReadable;
    if (rc < 0) {
      if (errno != EINTR) return Ready::kFailed;
      kz_log_err("select continue");
    }
    int64_t now;
    if (!MonotonicNs(&now)) return Ready::kFailed;
    left_ns = limit_ns - (now - start);
    if (left_ns <= 0) return Ready::kTimedOut;
  }
}

// A received datagram is an echo reply to our request when it carries a
// whole ICMP header of type 0 with our identifier and sequence (the awaited
// reply, if it also comes from the target). A raw socket gives the IPv4
// header first, an unprivileged one the ICMP header. The code is not
// looked at.
bool IsEchoReplyToUs(const unsigned char* dgram, ssize_t size, bool raw, uint16_t ident,
                uint16_t seq) {
  const int ip_header_len = raw ? (dgram[0] & 0x0F) * 4 : 0;
  if ((raw && ip_header_len < kMinIpHeaderLen) || size < ip_header_len + kIcmpHeaderLen) {
    return false;
  }
  const unsigned char* icmp = dgram + ip_header_len;
  return icmp[0] == kEchoReply && Load16(icmp + 4) == ident && Load16(icmp + 6) == seq;
}

}  // namespace

unsigned short cal_chksum(const unsigned short* addr, int len) noexcept {
  // 32-bit words summed into 64 bits give the same one's-complement sum as
  // 16-bit words (2^16 is 1 modulo 0xFFFF), and no length can overflow it;
  // the loop is a plain sum, which compilers vectorise where they can. The
  // rest (at most three bytes) is one 32-bit value, and the fold is three
  // fixed steps, each with its carry added back: 64 bits to 32, then twice
  // 32 to 16.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(addr);
  const int left = len > 0 ? len : 0;
  uint64_t sum = 0;
  for (const unsigned char* const end = p + (left & ~3); p != end; p += 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  uint32_t tail = 0;
  if ((left & 2) != 0) {
    tail = Load16(p);
    p += 2;
  }
  // An odd last byte is the first of a word whose second is 0.
  if ((left & 1) != 0) {
    tail += __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? uint32_t{*p} : uint32_t{*p} << 8;
  }
  const auto high = static_cast<uint32_t>(sum >> 32);
  uint32_t folded = static_cast<uint32_t>(sum) + high;
  folded += folded < high ? 1u : 0u;
  folded += tail;
  folded += folded < tail ? 1u : 0u;
  folded = (folded & 0xFFFF) + (folded >> 16);
  folded = (folded & 0xFFFF) + (folded >> 16);
  return static_cast<unsigned short>(~folded & 0xFFFF);
}

namespace kz::detail {

int ping_probe(const char* ip, int timeout_sec, int seq, int len, const char* ifname,
               ReplyFilter filter) noexcept {
  // A length outside these bounds would leave no room for the header or
  // not fit a datagram; refuse it before anything is opened or sent.
  if (len < kIcmpMinLen || len > kIcmpMaxLen) {
    kz_log_err("sendto failed");
    return -1;
  }
  sockaddr_in dest;
  std::memset(&dest, 0, sizeof dest);
  dest.sin_family = AF_INET;
  if (!ReadTarget(ip, &dest.sin_addr)) return -1;
  const int wait_sec = std::max(timeout_sec, 0);
  int result = -2;
  int to_examine = kDatagramsToExamine;

  // A raw socket where this caller may open one, else an unprivileged one
  // (which root, too, is refused when net.ipv4.ping_group_range leaves out
  // its group).
  bool raw = true;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0 && (errno == EPERM || errno == EACCES)) {
    raw = false;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (fd < 0) {
    kz_log_err("socket failed");
    return -1;
  }
  SocketCloser closer{fd};

  // The platform's own time value: 8 bytes on the 32-bit device, 16 on a
  // 64-bit host, where a shorter option is refused.
  timeval send_timeout{};
  send_timeout.tv_sec = wait_sec;
  send_timeout.tv_usec = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    kz_log_err("setsockopt failed");
    // closer closes fd on this return too.
    // cppcheck-suppress resourceLeak
    return -1;
  }

  // An unprivileged socket may be bound to an interface from Linux 5.7 on;
  // before, that is refused without the raw-socket right.
  if (ifname != nullptr) {
    char name[kBindOptLen];
    std::memset(name, 0, sizeof name);
    std::memcpy(name, ifname, strnlen(ifname, kMaxIfnameChars));
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, kBindOptLen) != 0) {
      kz_log_err("setsockopt bindtodevice failed, %s", ifname);
      // closer closes fd on this return too.
      // cppcheck-suppress resourceLeak
      return -1;
    }
  }

  // Identifier and sequence go out in host byte order: the peer only echoes
  // them back.
  uint16_t ident = static_cast<uint16_t>(getpid());
  const uint16_t seq16 = static_cast<uint16_t>(seq);
  if (!raw) {
    if (!dgram_icmp_bind(fd, &ident)) {
      kz_log_err("bind failed");
      return -1;
    }
  }
  const bool filtered = raw && filter == ReplyFilter::kOn && raw_icmp_filter(fd, ident, seq16);

  // The zero filler adds nothing to the checksum, so the one over the
  // header is that of the whole message; stored the way its words were
  // read, it is right on the wire in either byte order. An unprivileged
  // socket's kernel computes the same one itself.
  alignas(4) unsigned char header[kRequestHeaderLen];
  std::memset(header, 0, sizeof header);
  header[0] = kEchoRequest;
  Store16(header + 4, ident);
  Store16(header + 6, seq16);
  timeval now{};
  gettimeofday(&now, nullptr);
  Store32(header + 8, static_cast<uint32_t>(now.tv_sec));
  Store32(header + 12, static_cast<uint32_t>(now.tv_usec));
  const int header_len = std::min(len, kRequestHeaderLen);
  // header is aligned for 4 bytes (alignas above); cal_chksum reads it bytewise anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
  Store16(header + 2, cal_chksum(reinterpret_cast<const unsigned short*>(header), header_len));
#pragma GCC diagnostic pop

  unsigned char zeros[kZeroBlockLen];
  std::memset(zeros, 0, sizeof zeros);
  iovec parts[kMaxIovecs];
  parts[0] = {header, static_cast<size_t>(header_len)};
  int count = 1;
  for (int left = len - header_len; left > 0; left -= kZeroBlockLen) {
    parts[count++] = {zeros, static_cast<size_t>(std::min(left, kZeroBlockLen))};
  }
  msghdr request;
  std::memset(&request, 0, sizeof request);
  request.msg_name = &dest;
  request.msg_namelen = sizeof dest;
  request.msg_iov = parts;
  request.msg_iovlen = static_cast<size_t>(count);
  if (sendmsg(fd, &request, 0) <= 0) {
    kz_log_err("sendto failed");
    return -1;
  }

  // Only the headers that the match reads are received; the rest of a
  // longer datagram is dropped. The size checked is what was received, the
  // same on both kinds (MSG_TRUNC would report the whole length on a raw
  // socket only).
  alignas(4) unsigned char received[kMaxIpHeaderLen + kIcmpHeaderLen];
  int dropped = 0;
  while (to_examine > 0) {
    const Ready ready = WaitReadable(fd, wait_sec);
    if (ready == Ready::kTimedOut) {
      kz_log_err("select time out");
      result = -2;
      break;
    }
    if (ready == Ready::kFailed) {
      // Repeating a wait that fails for another reason than a signal would
      // only fail again, for ever.
      kz_log_err("select failed");
      result = -2;
      break;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(fd, received, sizeof received, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) {
      kz_log_err("recvfrom failed");
      result = -2;
      break;
    }
    const bool reply = IsEchoReplyToUs(received, got, raw, ident, seq16);
    // Behind the filter, anything else was under way before it took hold.
    if (filtered && !reply && dropped < kMaxDropped) {
      ++dropped;
      continue;
    }
    --to_examine;

    if (from.sin_addr.s_addr != dest.sin_addr.s_addr) {
      kz_log_err("recv other packet recv_cnt=%d!!!", to_examine);
      continue;
    }
    if (reply) {
      result = 0;
      break;
    }
    kz_log_err("recv2 other packet recv_cnt=%d!!!", to_examine);
  }
  return result;
}

int ping_once(const char* ip, int timeout_sec, int seq, int len, const char* ifname) noexcept {
  return ping_probe(ip, timeout_sec, seq, len, ifname, ReplyFilter::kOn);
}

}  // namespace kz::detail
