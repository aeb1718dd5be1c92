// SPDX-License-Identifier: MIT
// What both kinds of ICMP socket share: opening one, binding it to an
// interface, sending a request with its zero filler, and the bounded wait.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "kzlib.h"
#include "net/icmp_internal.h"
#include "time/time_internal.h"

namespace {

// The filler is sent from one block that a few iovecs repeat: 1 KiB and 64
// iovecs cover the largest message at about the least stack.
constexpr int kZeroBlockLen = 1024;
constexpr int kMaxIovecs = 1 + (kz::detail::kIcmpMaxLen + kZeroBlockLen - 1) / kZeroBlockLen;
// SO_BINDTODEVICE reads the name's bytes that the option's length gives,
// at most IFNAMSIZ - 1 of them, and terminates its copy itself.
constexpr size_t kMaxIfnameChars = 15;

}  // namespace

namespace kz::detail {

bool read_ipv4(const char* text, in_addr* addr) noexcept {
  if (IsIPv4(text) != 1) return false;
  uint32_t value = 0;
  uint32_t group = 0;
  for (const char* p = text;; ++p) {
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

int icmp_open(int family, bool* raw) noexcept {
  const int protocol = family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP;
  *raw = true;
  const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd >= 0 || (errno != EPERM && errno != EACCES)) return fd;
  *raw = false;
  return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
}

bool icmp_bind_device(int fd, const char* ifname) noexcept {
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname,
                    static_cast<socklen_t>(strnlen(ifname, kMaxIfnameChars))) == 0;
}

ssize_t icmp_send(int fd, const sockaddr* dest, socklen_t dest_len, const unsigned char* head,
                  int head_len, int len) noexcept {
  unsigned char zeros[kZeroBlockLen];
  std::memset(zeros, 0, sizeof zeros);
  const int first = std::min(head_len, len);
  iovec parts[kMaxIovecs];
  parts[0] = {const_cast<unsigned char*>(head), static_cast<size_t>(first)};
  int count = 1;
  for (int left = len - first; left > 0 && count < kMaxIovecs; left -= kZeroBlockLen) {
    parts[count++] = {zeros, static_cast<size_t>(std::min(left, kZeroBlockLen))};
  }
  msghdr request;
  std::memset(&request, 0, sizeof request);
  request.msg_name = const_cast<sockaddr*>(dest);
  request.msg_namelen = dest_len;
  request.msg_iov = parts;
  request.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(fd, &request, 0);
}

Ready icmp_wait(int fd, short events, int64_t deadline_ns, short* revents) noexcept {
  pollfd pfd{fd, events, 0};
  int64_t now;
  if (!MonotonicNs(&now)) return Ready::kFailed;
  for (;;) {
    // Rounded up, so that the whole limit is waited; one poll at least,
    // so that what is there already is seen even at the deadline.
    const int64_t left_ns = deadline_ns - now;
    const int64_t left_ms = left_ns <= 0 ? 0 : (left_ns + 999999) / 1000000;
    const int rc = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left_ms, INT_MAX)));
    if (rc > 0) {
      *revents = pfd.revents;
      return Ready::kReady;
    }
    if (rc < 0) return errno == EINTR ? Ready::kInterrupted : Ready::kFailed;
    if (!MonotonicNs(&now)) return Ready::kFailed;
    if (deadline_ns - now <= 0) return Ready::kTimedOut;
  }
}

}  // namespace kz::detail
