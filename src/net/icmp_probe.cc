// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "net/icmp_internal.h"
#include "time/time_internal.h"

namespace {

using kz::detail::Ready;

using kz::detail::kEchoReply;
using kz::detail::kEchoRequest;
using kz::detail::kIcmpHeaderLen;
using kz::detail::kMaxIpHeaderLen;
using kz::detail::kMinIpHeaderLen;

constexpr int kDatagramsToExamine = 5;
// The request's fields: the ICMP header and the send stamp. The rest is a
// zero filler.
constexpr int kRequestHeaderLen = 16;
constexpr int kStampLen = kRequestHeaderLen - kIcmpHeaderLen;
// The target field of ping_info_t.
constexpr size_t kTargetSize = sizeof(ping_info_t{}.ip);

// The low 32 bits, in microseconds, of the last send stamp that a probe of
// this process took: the library's one word of ICMP state.
constinit std::atomic<uint32_t> g_last_stamp{0};
constexpr int32_t kStampWindowUs = 1 << 26;

uint16_t Load16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

void Store32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The error line of a failed call, then the call's reason at debug level;
// errno is read before the application's logging function may change it.
void LogFailure(const char* line, const char* call) {
  const int error = errno;
  kz_log_err("%s", line);
  kz_log_debug("%s: %s", call, strerror(error));
}

// The address that a target of at most kTargetSize bytes reads as, by the
// rules of IsIPv4, in network order. False, with the reason logged, for
// anything else.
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
  if (!kz::detail::read_ipv4(ip, addr)) {
    kz_log_err("target is not IPv4: %s", ip);
    return false;
  }
  return true;
}

// A received datagram is an echo reply to our request when it carries a
// whole ICMP header of type 0 with our identifier and sequence and, after
// it, the stamp bytes that the request sent (the awaited reply, if it also
// comes from the target). A raw socket gives the IPv4 header first, an
// unprivileged one the ICMP header. The code is not looked at.
bool IsEchoReplyToUs(const unsigned char* dgram, ssize_t size, bool raw,
                     const unsigned char* request, int stamp_len) {
  const int ip_header_len = raw ? (dgram[0] & 0x0F) * 4 : 0;
  if ((raw && ip_header_len < kMinIpHeaderLen) ||
      size < ip_header_len + kIcmpHeaderLen + stamp_len) {
    return false;
  }
  const unsigned char* icmp = dgram + ip_header_len;
  return icmp[0] == kEchoReply &&
         std::memcmp(icmp + 4, request + 4, 4 + static_cast<size_t>(stamp_len)) == 0;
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

void unique_stamp(uint32_t* sec, uint32_t* usec) noexcept {
  timeval now;
  gettimeofday(&now, nullptr);
  // The stamp in microseconds modulo 2^32, without 64-bit arithmetic.
  const uint32_t read =
      static_cast<uint32_t>(now.tv_sec) * 1000000u + static_cast<uint32_t>(now.tv_usec);
  // The word orders stamps by their distance modulo 2^32 us: one that is
  // not after the last by a little (a tie, another thread's stamp just
  // ahead, a clock set back by up to about a minute) goes one microsecond
  // past it. 0 is no stamp yet.
  uint32_t last = g_last_stamp.load(std::memory_order_relaxed);
  uint32_t word;
  do {
    word = read;
    const auto ahead = static_cast<int32_t>(word - last);
    if (last != 0 && ahead <= 0 && ahead > -kStampWindowUs) word = last + 1;
    if (word == 0) word = 1;
  } while (!g_last_stamp.compare_exchange_weak(last, word, std::memory_order_relaxed));
  // The reading moved on by what the word moved on.
  auto s = static_cast<uint32_t>(now.tv_sec);
  auto us = static_cast<uint32_t>(now.tv_usec) + (word - read);
  while (us >= 1000000) {
    us -= 1000000;
    ++s;
  }
  *sec = s;
  *usec = us;
}

int ping_probe(const char* ip, int timeout_sec, int seq, int len, const char* ifname,
               ReplyFilter filter) noexcept {
  // A length outside these bounds would leave no room for the header or
  // not fit an IPv4 datagram; refuse it before anything is opened or sent.
  if (len < kIcmpMinLen) {
    kz_log_err("sendto failed");
    return -1;
  }
  if (len > kIpv4MaxIcmpLen) {
    kz_log_err("packet length %d is above 65515, the most an IPv4 datagram carries", len);
    return -1;
  }
  sockaddr_in dest;
  std::memset(&dest, 0, sizeof dest);
  dest.sin_family = AF_INET;
  if (!ReadTarget(ip, &dest.sin_addr)) return -1;
  const int wait_sec = std::max(timeout_sec, 0);
  int result = -2;
  int to_examine = kDatagramsToExamine;

  bool raw = true;
  const int fd = icmp_open(AF_INET, &raw);
  if (fd < 0) {
    LogFailure("socket failed", "socket");
    return -1;
  }

  // The platform's own time value: 8 bytes on the 32-bit device, 16 on a
  // 64-bit host, where a shorter option is refused.
  timeval send_timeout{};
  send_timeout.tv_sec = wait_sec;
  send_timeout.tv_usec = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    LogFailure("setsockopt failed", "setsockopt SO_SNDTIMEO");
    close(fd);
    return -1;
  }
  if (ifname != nullptr && !icmp_bind_device(fd, ifname)) {
    const int error = errno;
    kz_log_err("setsockopt bindtodevice failed, %s", ifname);
    kz_log_debug("setsockopt SO_BINDTODEVICE: %s", strerror(error));
    close(fd);
    return -1;
  }

  // Identifier and sequence go out in host byte order: the peer only echoes
  // them back.
  alignas(4) unsigned char request[kRequestHeaderLen];
  std::memset(request, 0, sizeof request);
  uint16_t ident = static_cast<uint16_t>(getpid());
  if (!raw && !dgram_icmp_bind(fd, AF_INET, &ident)) {
    LogFailure("bind failed", "bind");
    close(fd);
    return -1;
  }
  // The stamp is taken before the filter is built, which lets in only the
  // reply that echoes it; with fewer than 16 bytes only its first ones go
  // out, and are matched.
  const int stamp_len = std::min(len, kRequestHeaderLen) - kIcmpHeaderLen;
  uint32_t stamp_sec;
  uint32_t stamp_usec;
  unique_stamp(&stamp_sec, &stamp_usec);
  request[0] = kEchoRequest;
  Store16(request + 4, ident);
  Store16(request + 6, static_cast<uint16_t>(seq));
  Store32(request + 8, stamp_sec);
  Store32(request + 12, stamp_usec);
  const RawFilter only_ours{AF_INET, request + 4, 4, request + 8, stamp_len, false};
  const bool filtered = raw && filter == ReplyFilter::kOn && raw_icmp_filter(fd, only_ours);

  // The zero filler adds nothing to the checksum, so the one over the
  // header is that of the whole message; stored the way its words were
  // read, it is right on the wire in either byte order. An unprivileged
  // socket's kernel computes the same one itself.
  const int header_len = kIcmpHeaderLen + stamp_len;
  // request is aligned for 4 bytes (alignas above); cal_chksum reads it bytewise anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
  Store16(request + 2, cal_chksum(reinterpret_cast<const unsigned short*>(request), header_len));
#pragma GCC diagnostic pop
  if (icmp_send(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest, request, header_len,
                len) <= 0) {
    LogFailure("sendto failed", "sendmsg");
    close(fd);
    return -1;
  }

  // Only the headers and the stamp that the match reads are received; the
  // rest of a longer datagram is dropped. The size checked is what was
  // received, the same on both kinds (MSG_TRUNC would report the whole
  // length on a raw socket only).
  alignas(4) unsigned char received[kMaxIpHeaderLen + kIcmpHeaderLen + kStampLen];
  int dropped = 0;
  // Each wait may take timeout_sec afresh; one interrupted by a signal
  // goes on only for what is left of it, so that signals that come more
  // often than the limit cannot stretch it.
  int64_t deadline = 0;
  bool interrupted = false;
  while (to_examine > 0) {
    if (!interrupted) {
      if (!MonotonicNs(&deadline)) {
        LogFailure("select failed", "clock_gettime");
        result = -2;
        break;
      }
      deadline += static_cast<int64_t>(wait_sec) * 1000000000;
    }
    short revents = 0;
    const Ready ready = icmp_wait(fd, POLLIN, deadline, &revents);
    interrupted = ready == Ready::kInterrupted;
    if (interrupted) {
      kz_log_err("select continue");
      continue;
    }
    if (ready == Ready::kTimedOut) {
      kz_log_err("select time out");
      result = -2;
      break;
    }
    if (ready == Ready::kFailed) {
      // Repeating a wait that fails for another reason than a signal would
      // only fail again, for ever.
      LogFailure("select failed", "poll");
      result = -2;
      break;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    const ssize_t got =
        recvfrom(fd, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) {
      if (got < 0) {
        LogFailure("recvfrom failed", "recvfrom");
      } else {
        kz_log_err("recvfrom failed");
      }
      result = -2;
      break;
    }
    const bool reply = IsEchoReplyToUs(received, got, raw, request, stamp_len);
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
  close(fd);
  return result;
}

int ping_once(const char* ip, int timeout_sec, int seq, int len, const char* ifname) noexcept {
  return ping_probe(ip, timeout_sec, seq, len, ifname, ReplyFilter::kOn);
}

}  // namespace kz::detail
