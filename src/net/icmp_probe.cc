// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
constexpr int kDatagramsToExamine = 5;
constexpr size_t kScratchSize = 48;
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

// A received datagram (IPv4 header included) is the awaited reply when it
// carries a whole ICMP header of type 0 with our identifier and sequence.
// The code is not looked at.
bool IsOurReply(const unsigned char* dgram, ssize_t size, uint16_t ident, uint16_t seq) {
  const int ip_header_len = (dgram[0] & 0x0F) * 4;
  if (ip_header_len < kMinIpHeaderLen || size < ip_header_len + kIcmpHeaderLen) return false;
  const unsigned char* icmp = dgram + ip_header_len;
  return icmp[0] == kEchoReply && Load16(icmp + 4) == ident && Load16(icmp + 6) == seq;
}

}  // namespace

unsigned short cal_chksum(const unsigned short* addr, int len) noexcept {
  // Summing 32-bit words into 64 bits and folding at the end gives the same
  // one's-complement sum as adding 16-bit words (2^16 is 1 modulo 0xFFFF),
  // and no length can overflow the accumulator.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(addr);
  uint64_t sum = 0;
  int left = len;
  while (left >= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 4;
    left -= 4;
  }
  if (left >= 2) {
    sum += Load16(p);
    p += 2;
    left -= 2;
  }
  if (left == 1) {
    const unsigned char last[2] = {*p, 0};
    sum += Load16(last);
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<unsigned short>(~sum & 0xFFFF);
}

namespace kz::detail {

int ping_once(const char* ip, int timeout_sec, int seq, int len, const char* ifname) noexcept {
  // A length outside these bounds would overrun the send buffer or leave no
  // room for the header; refuse it before anything is opened or sent.
  if (len < kIcmpMinLen || len > kIcmpMaxLen) {
    kz_log_err("sendto failed");
    return -1;
  }
  const int wait_sec = std::max(timeout_sec, 0);

  int result = -2;
  int to_examine = kDatagramsToExamine;
  sockaddr_in dest;
  std::memset(&dest, 0, sizeof dest);
  dest.sin_family = AF_INET;
  dest.sin_port = 0;
  dest.sin_addr.s_addr = inet_addr(ip);

  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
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

  char scratch[kScratchSize];
  if (ifname != nullptr) {
    std::memset(scratch, 0, sizeof scratch);
    std::memcpy(scratch, ifname, strnlen(ifname, kMaxIfnameChars));
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, scratch, kBindOptLen) != 0) {
      kz_log_err("setsockopt bindtodevice failed, %s", ifname);
      // closer closes fd on this return too.
      // cppcheck-suppress resourceLeak
      return -1;
    }
  }

  // Identifier and sequence go out in host byte order: the peer only echoes
  // them back. The checksum, stored the way its words were read, is right
  // on the wire in either order.
  alignas(4) unsigned char send_buf[kIcmpMaxLen];
  std::memset(send_buf, 0, sizeof send_buf);
  const uint16_t ident = static_cast<uint16_t>(getpid());
  const uint16_t seq16 = static_cast<uint16_t>(seq);
  send_buf[0] = kEchoRequest;
  send_buf[1] = 0;
  Store16(send_buf + 6, seq16);
  Store16(send_buf + 4, ident);
  timeval now{};
  gettimeofday(&now, nullptr);
  Store32(send_buf + 8, static_cast<uint32_t>(now.tv_sec));
  Store32(send_buf + 12, static_cast<uint32_t>(now.tv_usec));
  // send_buf is aligned for 4 bytes (alignas above); cal_chksum reads it bytewise anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
  Store16(send_buf + 2, cal_chksum(reinterpret_cast<const unsigned short*>(send_buf), len));
#pragma GCC diagnostic pop

  if (sendto(fd, send_buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof dest) <= 0) {
    kz_log_err("sendto failed");
    return -1;
  }

  alignas(4) unsigned char recv_buf[kIcmpMaxLen];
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
    std::memset(recv_buf, 0, sizeof recv_buf);
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    const ssize_t got =
        recvfrom(fd, recv_buf, sizeof recv_buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) {
      kz_log_err("recvfrom failed");
      result = -2;
      break;
    }
    --to_examine;

    std::memset(scratch, 0, sizeof scratch);
    inet_ntop(AF_INET, &from.sin_addr, scratch, sizeof scratch);
    if (std::strcmp(scratch, ip) != 0) {
      kz_log_err("recv other packet recv_cnt=%d!!!", to_examine);
      continue;
    }
    if (IsOurReply(recv_buf, got, ident, seq16)) {
      result = 0;
      break;
    }
    kz_log_err("recv2 other packet recv_cnt=%d!!!", to_examine);
  }
  return result;
}

}  // namespace kz::detail
