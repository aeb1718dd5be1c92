// SPDX-License-Identifier: MIT
// kz_ping_run: a run of probes over one ICMP socket of its own, paced and
// limited on the monotonic clock, with round-trip times and the reason of
// each failure.
#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/frame_internal.h"
#include "kzlib.h"
#include "net/icmp_internal.h"
#include "time/time_internal.h"

namespace {

using kz::detail::kEcho6Reply;
using kz::detail::kEcho6Request;
using kz::detail::kEchoReply;
using kz::detail::kEchoRequest;
using kz::detail::kIcmpHeaderLen;
using kz::detail::kIp6HeaderLen;
using kz::detail::kMaxIpHeaderLen;
using kz::detail::Ready;

constexpr uint32_t kDefaultPayload = 56;
constexpr uint32_t kDefaultTimeoutMs = 1000;
constexpr uint32_t kMaxLimitMs = 3600 * 1000;
constexpr uint32_t kMaxPayload4 = 65507;
constexpr uint32_t kMaxPayload6 = 65527;
constexpr uint32_t kMaxTtl = 255;
// The payload's fields, when it has room: the run's key, then the
// probe's monotonic send time.
constexpr int kKeyLen = 8;
constexpr int kStampedPayload = 16;
// Probes under way at once (their send times are kept), and the sequence
// numbers over which duplicates are found (one bit each).
constexpr uint32_t kInFlight = 64;
constexpr uint32_t kWindow = 1024;
// The run keeps the send times of the probes under way in units of 1024
// ns (about a microsecond) of the monotonic clock, modulo 2^32 (73
// minutes): a probe's age, a difference of two of them, is right while it
// is under way (an hour at most). This value marks a probe that ended.
constexpr int kUnitShift = 10;
constexpr uint32_t kEnded = UINT32_MAX;
constexpr int64_t kNsPerMs = 1000000;

// The most of a datagram that a match reads: an IPv4 error's two IPv4
// headers and two ICMP headers, or a reply's headers and stamped payload.
constexpr int kReceiveLen = 2 * (kMaxIpHeaderLen + kIcmpHeaderLen);

// What the two families differ in, each held in a byte.
struct Family {
  uint8_t family;    // AF_INET, AF_INET6
  uint8_t level;     // of the socket options: IPPROTO_IP, IPPROTO_IPV6
  uint8_t hops;      // IP_TTL, IPV6_UNICAST_HOPS
  uint8_t recverr;   // IP_RECVERR, IPV6_RECVERR
  uint8_t origin;    // of an ICMP error on the queue of errors
  uint8_t request;   // echo request type
  uint8_t reply;     // echo reply type
  uint8_t protocol;  // IPPROTO_ICMP, IPPROTO_ICMPV6
  uint8_t addr_at;   // the address's offset in the socket address
  uint8_t addr_len;  // its length
  uint8_t sockaddr_len;
  uint8_t protocol_at;  // in an IP header: the protocol (next header)
  uint8_t dest_at;      // and the destination
  uint16_t errors;      // the ICMP errors a run takes, a bit per type
};
constexpr Family kFamilies[2] = {
    {AF_INET, IPPROTO_IP, IP_TTL, IP_RECVERR, SO_EE_ORIGIN_ICMP, kEchoRequest, kEchoReply,
     IPPROTO_ICMP, offsetof(sockaddr_in, sin_addr), 4, sizeof(sockaddr_in), 9, 16,
     1 << 3 | 1 << 11},  // destination unreachable, time exceeded
    {AF_INET6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, kEcho6Request,
     kEcho6Reply, IPPROTO_ICMPV6, offsetof(sockaddr_in6, sin6_addr), 16, sizeof(sockaddr_in6), 6,
     24, 0x1E},  // 1 to 4: destination unreachable to parameter problem
};

// The kernel's own type filter of a raw ICMPv6 socket: a set bit blocks
// its type. Echo replies (129) and the errors (1 to 4) pass.
constexpr icmp6_filter kIcmp6Types = {{0xFFFFFFE1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFD,
                                       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};

uint16_t Load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Store16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Random bytes for the identifier and the key: the kernel's, or where it
// has none to give (before Linux 3.17, or early at boot) a mix of the
// clock, the process and the stack. Through syscall(), which the library
// imports already, rather than the C library's getrandom.
void RandomBytes(unsigned char* out, size_t n) {
  if (syscall(SYS_getrandom, out, n, GRND_NONBLOCK) == static_cast<long>(n)) return;
  int64_t now = 0;
  kz::detail::MonotonicNs(&now);
  auto x = static_cast<uint32_t>(now) ^ static_cast<uint32_t>(getpid()) << 16 ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&now));
  for (size_t i = 0; i < n; ++i) {
    x = x * 2654435761u + 1;  // a full-period LCG: its high byte
    out[i] = static_cast<unsigned char>(x >> 24);
  }
}

// The integer square root of a non-negative figure, rounded down (exact
// below 2^53, for roots up to 2^26).
int64_t FloorSqrt(double v) {
  uint32_t root = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    const double t = static_cast<double>(root | bit);
    if (t * t <= v) root |= bit;
  }
  return root;
}

// The whole state of a run, zeroed before it starts.
struct Run {
  kz_ping_opts_t opts;    // the caller's, a shorter record's tail zero
  kz_ping_stats_t stats;  // copied out to the caller's at the end
  sockaddr_in6 target;    // or a sockaddr_in, at its start
  const char* zone;       // in opts.target, after its "%"; or null
  bool v6;
  const Family* fam;  // the target's
  bool raw;
  bool stopped;
  int fd;
  // Kept here rather than on the stack of the steps that fill them: the
  // request's fields that are not zeros (type, identifier and key set as
  // the socket opens; sum, sequence and send time per probe: a reply's
  // identifier and key are compared with these bytes), an option's value
  // as setsockopt takes it.
  unsigned char head[kIcmpHeaderLen + kStampedPayload];
  timeval send_timeout;
  ifreq interface;
  int option;
  uint32_t payload;
  uint32_t timeout_units;
  int send_error;
  int64_t interval_ns;
  int64_t next_send_ns;
  uint32_t next_seq;  // probes sent (or tried) so far
  uint32_t oldest;    // the oldest probe that has not ended
  // Send times of the probes under way, or kEnded.
  uint32_t sent_at[kInFlight];
  // Which of the last kWindow sequence numbers got a reply.
  uint8_t seen[kWindow / 8];
  int64_t rtt_sum;
  double rtt_sum2;
  uint32_t rtt_count;
  kz_ping_event_t event;

  int Make();
  unsigned InterfaceIndex(const char* name);
  bool ParseTarget();
  int Open();
  void SendNext(int64_t now);
  // Out of line, so that its buffers live only while it runs (not while a
  // request goes out from the zero block on the stack).
  [[gnu::noinline]] bool Receive(bool error_queue);
  void Expire(int64_t now);
  void Reply(const unsigned char* icmp, ssize_t len, const sockaddr_in6& from, int64_t now);
  void IcmpError(uint16_t seq16, uint8_t type, uint8_t code);
  void Finish();
  bool Known(uint16_t seq16, uint32_t* seq) const;
  // The event of a probe, then its report to the callback.
  kz_ping_event_t* Event(uint32_t seq, uint32_t outcome);
  void Report();
  uint32_t Units(int64_t now) const { return static_cast<uint32_t>(now >> kUnitShift); }
  uint32_t Age(uint32_t seq, int64_t now) const { return Units(now) - sent_at[seq % kInFlight]; }
  bool Ended(uint32_t seq) const { return seq < oldest || sent_at[seq % kInFlight] == kEnded; }
  void End(uint32_t seq) { sent_at[seq % kInFlight] = kEnded; }
  bool Seen(uint32_t seq) const { return (seen[seq % kWindow / 8] >> (seq % 8)) & 1; }
  void SetSeen(uint32_t seq, bool on) {
    uint8_t& byte = seen[seq % kWindow / 8];
    const auto bit = static_cast<uint8_t>(1 << (seq % 8));
    byte = static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
  }
};

kz_ping_event_t* Run::Event(uint32_t seq, uint32_t outcome) {
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.seq = seq;
  event.outcome = outcome;
  event.rtt_us = -1;
  return &event;
}

void Run::Report() {
  if (opts.callback != nullptr && !stopped) stopped = opts.callback(opts.context, &event) != 0;
}

// Numeric IPv4 text as IsIPv4 reads it, or IPv6 text as inet_pton reads
// it with an optional "%zone"; within the field of KZ_PING_TARGET_SIZE
// bytes.
bool Run::ParseTarget() {
  if (strnlen(opts.target, sizeof opts.target) == sizeof opts.target) return false;
  auto* in = reinterpret_cast<sockaddr_in*>(&target);
  if (kz::detail::read_ipv4(opts.target, &in->sin_addr)) {
    in->sin_family = AF_INET;
    return true;
  }
  // The zone is cut off the run's own copy of the text.
  if (char* percent = std::strchr(opts.target, '%')) {
    zone = percent + 1;
    const size_t zone_len = std::strlen(zone);
    if (zone_len == 0 || zone_len >= IF_NAMESIZE) return false;
    *percent = '\0';
  }
  v6 = true;
  target.sin6_family = AF_INET6;
  return inet_pton(AF_INET6, opts.target, &target.sin6_addr) == 1;
}

// The index of the interface name (digits: an index itself); 0 when there
// is none. Asked of the run's own socket (any socket answers it), through
// syscall() as the library's other ioctls are. The name is shorter than
// IF_NAMESIZE (checked as the options are read).
unsigned Run::InterfaceIndex(const char* name) {
  std::memcpy(interface.ifr_name, name, std::strlen(name) + 1);
  if (syscall(SYS_ioctl, fd, SIOCGIFINDEX, &interface) == 0) {
    return static_cast<unsigned>(interface.ifr_ifindex);
  }
  unsigned index = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || index > 100000000) return 0;
    index = index * 10 + static_cast<unsigned>(*p - '0');
  }
  return index;
}

int Run::Open() {
  const int family = fam->family;
  fd = kz::detail::icmp_open(family, &raw);
  if (fd < 0) return errno;
  unsigned ifindex = 0;
  if (opts.ifname[0] != '\0') {
    ifindex = InterfaceIndex(opts.ifname);
    if (ifindex == 0) return ENODEV;
    if (!kz::detail::icmp_bind_device(fd, opts.ifname)) return errno;
  }
  if (zone != nullptr) {
    const unsigned zone_index = InterfaceIndex(zone);
    if (zone_index == 0) return ENODEV;
    if (ifindex != 0 && zone_index != ifindex) return EINVAL;
    ifindex = zone_index;
  }
  // Past a sockaddr_in's end for IPv4, where nothing reads it.
  target.sin6_scope_id = ifindex;
  send_timeout.tv_sec = static_cast<time_t>(opts.timeout_ms / 1000);
  send_timeout.tv_usec = static_cast<suseconds_t>(opts.timeout_ms % 1000 * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    return errno;
  }
  const int level = fam->level;
  option = static_cast<int>(opts.ttl);
  if (option != 0 && setsockopt(fd, level, fam->hops, &option, sizeof option) != 0) {
    return errno;
  }
  // The random identifier (raw socket) and key, with two bytes between
  // them that each probe's sequence number overwrites.
  head[0] = fam->request;
  RandomBytes(head + 4, 4 + kKeyLen);
  if (!raw) {
    // The kernel picks the identifier (port 0) and hands the socket only
    // the replies that carry it.
    uint16_t ident = 0;
    if (!kz::detail::dgram_icmp_bind(fd, family, &ident)) return errno;
    std::memcpy(head + 4, &ident, sizeof ident);
    option = 1;
    return setsockopt(fd, level, fam->recverr, &option, sizeof option) != 0 ? errno : 0;
  }
  // The kernel's own type filter first, then the run's. Without them every
  // ICMP datagram of the host comes in, and the checks below sort them out.
  if (v6) setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &kIcmp6Types, sizeof kIcmp6Types);
  const kz::detail::RawFilter ours{family, head + 4, 2, nullptr, 0, true};
  kz::detail::raw_icmp_filter(fd, ours);
  return 0;
}

void Run::SendNext(int64_t now) {
  const uint32_t seq = next_seq++;
  Store16(head + 2, 0);
  Store16(head + 6, static_cast<uint16_t>(seq));
  int head_len = kIcmpHeaderLen;
  if (payload >= kStampedPayload) {
    const uint64_t sent = htobe64(static_cast<uint64_t>(now));
    std::memcpy(head + kIcmpHeaderLen + kKeyLen, &sent, sizeof sent);
    head_len += kStampedPayload;
  }
  // The kernel sums ICMPv6 and the unprivileged kind itself; the zero
  // filler adds nothing to the sum.
  if (raw && !v6) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
    const unsigned short sum = cal_chksum(reinterpret_cast<const unsigned short*>(head), head_len);
#pragma GCC diagnostic pop
    std::memcpy(head + 2, &sum, sizeof sum);
  }
  const uint32_t units = Units(now);
  sent_at[seq % kInFlight] = units == kEnded ? units - 1 : units;
  SetSeen(seq, false);
  if (kz::detail::icmp_send(fd, reinterpret_cast<const sockaddr*>(&target), fam->sockaddr_len, head,
                            head_len, kIcmpHeaderLen + static_cast<int>(payload)) > 0) {
    ++stats.sent;
    return;
  }
  send_error = errno;
  ++stats.send_errors;
  End(seq);
  Event(seq, KZ_PING_SEND_FAILED)->error = send_error;
  Report();
}

void Run::Expire(int64_t now) {
  for (; oldest < next_seq && !stopped; ++oldest) {
    if (sent_at[oldest % kInFlight] == kEnded) continue;
    if (Age(oldest, now) < timeout_units) return;
    End(oldest);
    Event(oldest, KZ_PING_TIMEOUT);
    Report();
  }
}

// The whole sequence number of a 16-bit one: the latest probe sent that
// carries it, when it lies within the window.
bool Run::Known(uint16_t seq16, uint32_t* seq) const {
  const auto back = static_cast<uint16_t>(static_cast<uint16_t>(next_seq - 1) - seq16);
  *seq = next_seq - 1 - back;
  return back < kWindow && back < next_seq;
}

void Run::Reply(const unsigned char* icmp, ssize_t len, const sockaddr_in6& from, int64_t now) {
  // The source, held in a sockaddr_in6 whatever its family (a sockaddr_in
  // at its start: the socket's family, the target's). The unprivileged
  // kind's replies carry the identifier too, the kernel's.
  const size_t at = fam->addr_at;
  uint32_t seq;
  if (!Known(Load16(icmp + 6), &seq) ||
      std::memcmp(reinterpret_cast<const char*>(&from) + at,
                  reinterpret_cast<const char*>(&target) + at, fam->addr_len) != 0 ||
      std::memcmp(icmp + 4, head + 4, 2) != 0) {
    return;
  }
  const bool stamped = payload >= kStampedPayload;
  if (stamped && (len < kIcmpHeaderLen + kStampedPayload ||
                  std::memcmp(icmp + kIcmpHeaderLen, head + kIcmpHeaderLen, kKeyLen) != 0)) {
    return;
  }
  kz_ping_event_t* e = Event(seq, KZ_PING_REPLY);
  if (Seen(seq)) {
    e->flags = KZ_PING_DUPLICATE;
    ++stats.duplicates;
  } else if (Ended(seq)) {
    e->flags = KZ_PING_LATE;
    ++stats.late;
  } else {
    ++stats.received;
    End(seq);
  }
  SetSeen(seq, true);
  if (stamped) {
    uint64_t sent;
    std::memcpy(&sent, icmp + kIcmpHeaderLen + kKeyLen, sizeof sent);
    e->rtt_us = std::max<int64_t>(now - static_cast<int64_t>(be64toh(sent)), 0) / 1000;
  }
  const int64_t rtt_us = e->rtt_us;
  if (stamped && e->flags != KZ_PING_LATE) {
    if (rtt_count == 0 || rtt_us < stats.rtt_min_us) stats.rtt_min_us = rtt_us;
    // rtt_max_us starts at 0, which no time is below.
    if (rtt_us > stats.rtt_max_us) stats.rtt_max_us = rtt_us;
    rtt_sum += rtt_us;
    const double d = kz::detail::to_double(rtt_us);
    rtt_sum2 += d * d;
    ++rtt_count;
  }
  Report();
}

void Run::IcmpError(uint16_t seq16, uint8_t type, uint8_t code) {
  uint32_t seq;
  if (!Known(seq16, &seq)) return;
  ++stats.icmp_errors;
  stats.last_icmp_type = type;
  stats.last_icmp_code = code;
  if (Ended(seq)) return;
  End(seq);
  kz_ping_event_t* e = Event(seq, KZ_PING_ICMP_ERROR);
  e->icmp_type = type;
  e->icmp_code = code;
  Report();
}

// One datagram, or one error from the unprivileged socket's queue of
// errors (whose data is the request it is about); false when there was
// none.
bool Run::Receive(bool error_queue) {
  alignas(8) unsigned char data[kReceiveLen];
  alignas(8) unsigned char control[64];
  sockaddr_in6 from;
  std::memset(&from, 0, sizeof from);
  iovec part{data, sizeof data};
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT | (error_queue ? MSG_ERRQUEUE : 0));
  // An error that the unprivileged kind hands to the plain receive ends
  // nothing: its entry waits on the queue of errors, read on POLLERR.
  if (got < 0) return !error_queue && errno != EAGAIN;
  if (error_queue) {
    // The extended error's bytes read where they lie: its origin, type and
    // code.
    const cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (got >= kIcmpHeaderLen && c != nullptr &&
        c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err)) && c->cmsg_type == fam->recverr) {
      const unsigned char* ee = CMSG_DATA(c);
      if (ee[offsetof(sock_extended_err, ee_origin)] == fam->origin) {
        IcmpError(Load16(data + 6), ee[offsetof(sock_extended_err, ee_type)],
                  ee[offsetof(sock_extended_err, ee_code)]);
      }
    }
    return true;
  }
  int64_t now = 0;
  kz::detail::MonotonicNs(&now);
  const unsigned char* icmp = data;
  ssize_t len = got;
  if (raw && !v6) {
    // The datagram's IPv4 header, which the kernel checked as it came in
    // (20 to 60 bytes).
    const int ihl = (data[0] & 0x0F) * 4;
    icmp += ihl;
    len -= ihl;
  }
  if (len < kIcmpHeaderLen) return true;
  const uint8_t type = icmp[0];
  if (type == fam->reply) {
    Reply(icmp, len, from, now);
    return true;
  }
  // An error quotes the request it is about: its IP header (IPv4 of any
  // length, IPv6 of 40 bytes: the protocol and the destination at their
  // offsets) and at least 8 bytes of its ICMP message. Only the raw kind
  // hands errors to the plain receive.
  const unsigned char* quoted = icmp + kIcmpHeaderLen;
  const ssize_t quoted_len = len - kIcmpHeaderLen;
  const bool error = type < 16 && ((fam->errors >> type) & 1) != 0;
  const int header_len = v6 ? kIp6HeaderLen : (quoted[0] & 0x0F) * 4;
  if (!error || header_len < 20 || quoted_len < header_len + kIcmpHeaderLen ||
      quoted[fam->protocol_at] != fam->protocol ||
      std::memcmp(quoted + fam->dest_at, reinterpret_cast<const char*>(&target) + fam->addr_at,
                  fam->addr_len) != 0) {
    return true;
  }
  const unsigned char* request = quoted + header_len;
  if (request[0] == fam->request && std::memcmp(request + 4, head + 4, 2) == 0) {
    IcmpError(Load16(request + 6), type, icmp[1]);
  }
  return true;
}

void Run::Finish() {
  if (stats.sent != 0) {
    // As iputils computes it, in single precision.
    const auto lost = static_cast<float>(stats.sent - stats.received);
    stats.loss_percent = static_cast<double>(lost * 100.0f / static_cast<float>(stats.sent));
  }
  if (rtt_count == 0) {
    // All four, which follow each other, -1 in every byte.
    std::memset(&stats.rtt_min_us, 0xFF, 4 * sizeof stats.rtt_min_us);
    return;
  }
  stats.rtt_avg_us = rtt_sum / rtt_count;
  // mean(rtt^2) - mean(rtt)^2, its square root rounded down.
  const double n = static_cast<double>(rtt_count);
  const double mean = kz::detail::to_double(rtt_sum) / n;
  stats.rtt_mdev_us = FloorSqrt(rtt_sum2 / n - mean * mean);
}

int Run::Make() {
  if (opts.count == 0 || opts.ttl > kMaxTtl ||
      std::max(opts.interval_ms, opts.timeout_ms) > kMaxLimitMs || !ParseTarget() ||
      strnlen(opts.ifname, sizeof opts.ifname) == sizeof opts.ifname) {
    return EINVAL;
  }
  fam = &kFamilies[v6 ? 1 : 0];
  payload = opts.payload_size == 0                    ? kDefaultPayload
            : opts.payload_size == KZ_PING_NO_PAYLOAD ? 0
                                                      : opts.payload_size;
  if (payload > (v6 ? kMaxPayload6 : kMaxPayload4)) return EMSGSIZE;
  if (opts.timeout_ms == 0) opts.timeout_ms = kDefaultTimeoutMs;
  const int64_t timeout_ns = static_cast<int64_t>(opts.timeout_ms) * kNsPerMs;
  timeout_units = static_cast<uint32_t>((timeout_ns + (1 << kUnitShift) - 1) >> kUnitShift);
  interval_ns = static_cast<int64_t>(opts.interval_ms) * kNsPerMs;
  const int opened = Open();
  if (opened != 0) return opened;

  int64_t now;
  if (!kz::detail::MonotonicNs(&now)) return errno;
  next_send_ns = now;
  for (;;) {
    Expire(now);
    if (stopped || (next_seq == opts.count && oldest == next_seq)) break;
    const bool may_send = next_seq < opts.count && next_seq - oldest < kInFlight &&
                          (interval_ns > 0 || oldest == next_seq);
    if (may_send && now >= next_send_ns) {
      SendNext(now);
      // Behind by more than an interval (a slow callback), the pace starts
      // afresh from now.
      next_send_ns = std::max(next_send_ns, now - interval_ns) + interval_ns;
      kz::detail::MonotonicNs(&now);
      continue;
    }
    // Until the next send or the oldest probe's time-out (Expire left
    // oldest at one under way), whichever comes first, or a datagram.
    int64_t deadline = may_send ? next_send_ns : INT64_MAX;
    if (oldest < next_seq) {
      const uint32_t left = timeout_units - Age(oldest, now);
      deadline = std::min(deadline, now + (static_cast<int64_t>(left) << kUnitShift));
    }
    short revents = 0;
    const Ready ready = kz::detail::icmp_wait(fd, POLLIN, deadline, &revents);
    if (ready == Ready::kFailed) {
      send_error = errno;
      break;
    }
    if (ready == Ready::kReady) {
      // What came meanwhile, at most a window's worth of each before the
      // clocks are looked at again.
      // The unprivileged kind's queue of errors first, on POLLERR.
      for (int queue = (revents & POLLERR) != 0 && !raw; queue >= 0; --queue) {
        for (uint32_t i = 0; i < kWindow && !stopped && Receive(queue != 0); ++i) {
        }
      }
    }
    kz::detail::MonotonicNs(&now);
  }
  return stats.sent == 0 ? send_error : 0;
}

}  // namespace

int kz_ping_run(const kz_ping_opts_t* opts, kz_ping_stats_t* stats) noexcept {
  // See ping(): cancellation is held off for the call, the callback's
  // time included.
  const kz::detail::CancelHold hold;
  Run run;
  // All bits zero is 0.0 in the IEEE 754 doubles of every target.
  // cppcheck-suppress memsetClassFloat
  std::memset(&run, 0, sizeof run);
  run.fd = -1;
  uint32_t stats_size = 0;
  int error =
      stats == nullptr ? 0 : kz::detail::ReadRecordSize(stats, sizeof run.stats, &stats_size);
  if (error == 0) {
    uint32_t opts_size;
    error = kz::detail::ReadRecordSize(opts, sizeof run.opts, &opts_size);
    if (error == 0) {
      std::memcpy(&run.opts, opts, std::min<size_t>(opts_size, sizeof run.opts));
      error = run.Make();
      if (run.fd >= 0) close(run.fd);
    }
    run.Finish();
    run.stats.error = error;
    if (stats != nullptr) {
      run.stats.size = stats_size;
      std::memcpy(stats, &run.stats, std::min<size_t>(stats_size, sizeof run.stats));
    }
  }
  if (error == 0) return 0;
  errno = error;
  return -1;
}
