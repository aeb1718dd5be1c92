// SPDX-License-Identifier: MIT
// kz_ping_run: a run of probes over one ICMP socket of its own, paced and
// limited on the monotonic clock, with round-trip times and the reason of
// each failure.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kzlib.h"
#include "net/icmp_internal.h"
#include "time/time_internal.h"

namespace {

using kz::detail::Ready;

constexpr uint32_t kDefaultPayload = 56;
constexpr uint32_t kDefaultTimeoutMs = 1000;
constexpr uint32_t kMaxLimitMs = 3600 * 1000;
constexpr uint32_t kMaxPayload4 = 65507;
constexpr uint32_t kMaxPayload6 = 65527;
constexpr uint32_t kMaxTtl = 255;
constexpr int kIcmpHeaderLen = 8;
// The payload's fields, when it has room: the run's key, then the
// probe's monotonic send time.
constexpr int kKeyLen = 8;
constexpr int kStampedPayload = 16;
// Probes under way at once (their send times are kept), and the sequence
// numbers over which duplicates are found (one bit each).
constexpr uint32_t kInFlight = 64;
constexpr uint32_t kWindow = 1024;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerUs = 1000;

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEcho6Request = 128;
constexpr uint8_t kEcho6Reply = 129;
constexpr uint8_t kDestUnreachable = 3;
constexpr uint8_t kTimeExceeded = 11;
constexpr int kIp6HeaderLen = 40;
constexpr int kMaxIpHeaderLen = 60;
// The most of a datagram that a match reads: an IPv4 error's two IPv4
// headers and two ICMP headers, or a reply's headers and stamped payload.
constexpr int kReceiveLen = 2 * (kMaxIpHeaderLen + kIcmpHeaderLen);

uint16_t Load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Store16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void Store64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// The caller's record of record_size bytes into ours (zeroed first): a
// shorter one's missing tail reads as zero, a longer one must be zero past
// ours. 0, or the errno.
int ReadRecord(const void* record, size_t ours, void* out) {
  std::memset(out, 0, ours);
  if (record == nullptr) return EINVAL;
  uint32_t size;
  std::memcpy(&size, record, sizeof size);
  if (size < sizeof size) return EINVAL;
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = ours; i < size; ++i) {
    if (bytes[i] != 0) return E2BIG;
  }
  std::memcpy(out, record, std::min<size_t>(size, ours));
  return 0;
}

struct Target {
  sockaddr_in6 addr;  // or a sockaddr_in, at its start
  socklen_t len;
  int family;
  char zone[IF_NAMESIZE];
};

// Numeric IPv4 text as IsIPv4 reads it, or IPv6 text as inet_pton reads
// it with an optional "%zone"; within the field of KZ_PING_TARGET_SIZE
// bytes.
bool ParseTarget(const char* field, Target* t) {
  std::memset(t, 0, sizeof *t);
  const size_t n = strnlen(field, KZ_PING_TARGET_SIZE);
  if (n == 0 || n == KZ_PING_TARGET_SIZE) return false;
  if (IsIPv4(field) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&t->addr);
    in->sin_family = AF_INET;
    t->family = AF_INET;
    t->len = sizeof(sockaddr_in);
    return kz::detail::read_ipv4(field, &in->sin_addr);
  }
  char text[KZ_PING_TARGET_SIZE];
  std::memcpy(text, field, n);
  text[n] = '\0';
  if (char* percent = std::strchr(text, '%')) {
    const size_t zone_len = std::strlen(percent + 1);
    if (zone_len == 0 || zone_len >= sizeof t->zone) return false;
    std::memcpy(t->zone, percent + 1, zone_len + 1);
    *percent = '\0';
  }
  t->addr.sin6_family = AF_INET6;
  t->family = AF_INET6;
  t->len = sizeof(sockaddr_in6);
  return inet_pton(AF_INET6, text, &t->addr.sin6_addr) == 1;
}

// The index of the interface name (digits: an index itself), asked on the
// run's own socket; 0 when there is none.
unsigned InterfaceIndex(int fd, const char* name) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name, strnlen(name, IF_NAMESIZE - 1));
  if (ioctl(fd, SIOCGIFINDEX, &ifr) == 0) return static_cast<unsigned>(ifr.ifr_ifindex);
  unsigned index = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || index > 100000000) return 0;
    index = index * 10 + static_cast<unsigned>(*p - '0');
  }
  return index;
}

// Random bytes for the identifier and the key: the kernel's, or where it
// has none to give (before Linux 3.17, or early at boot) a mix of the
// clocks, the process and the stack.
void RandomBytes(unsigned char* out, size_t n) {
  if (getrandom(out, n, GRND_NONBLOCK) == static_cast<ssize_t>(n)) return;
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  uint64_t x = static_cast<uint64_t>(mono.tv_nsec) ^ static_cast<uint64_t>(mono.tv_sec) << 30 ^
               static_cast<uint64_t>(getpid()) << 44 ^ reinterpret_cast<uintptr_t>(&mono);
  for (size_t i = 0; i < n; ++i) {
    // xorshift64
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<unsigned char>(x >> 24);
  }
}

// Integer square root, rounded down.
uint64_t Isqrt(uint64_t v) {
  uint64_t r = 0;
  for (uint64_t bit = uint64_t{1} << 62; bit != 0; bit >>= 2) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
  }
  return r;
}

// A non-negative double below 2^64 as an integer, in two 32-bit halves
// (see to_double).
uint64_t ToUnsigned(double v) {
  if (!(v > 0)) return 0;
  const auto high = static_cast<uint32_t>(v / 4294967296.0);
  const double low = v - static_cast<double>(high) * 4294967296.0;
  return static_cast<uint64_t>(high) << 32 | static_cast<uint32_t>(low < 0 ? 0 : low);
}

// A byte in decimal, by subtraction: a division would be a library call
// on 32-bit ARM.
char* PutByte(char* out, unsigned v) {
  unsigned hundreds = 0;
  unsigned tens = 0;
  for (; v >= 100; v -= 100) ++hundreds;
  for (; v >= 10; v -= 10) ++tens;
  if (hundreds != 0) *out++ = static_cast<char>('0' + hundreds);
  if (hundreds != 0 || tens != 0) *out++ = static_cast<char>('0' + tens);
  *out++ = static_cast<char>('0' + v);
  return out;
}

char* PutDotted(char* out, const unsigned char* a) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    out = PutByte(out, a[i]);
  }
  return out;
}

}  // namespace

namespace kz::detail {

void address_text(const sockaddr_in6* from, char* out) noexcept {
  if (from->sin6_family != AF_INET6 && from->sin6_family != AF_INET) {
    out[0] = '\0';  // no address given
    return;
  }
  if (from->sin6_family != AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    *PutDotted(out, reinterpret_cast<const unsigned char*>(&in->sin_addr)) = '\0';
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(&from->sin6_addr);
  unsigned words[8];
  int best = -1;
  int best_len = 0;
  for (int i = 0, run = 0; i < 8; ++i) {
    words[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    run = words[i] == 0 ? run + 1 : 0;
    if (run > best_len) {
      best_len = run;
      best = i - run + 1;
    }
  }
  if (best_len < 2) best = -1;
  const bool dotted = best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xFFFF));
  char* p = out;
  for (int i = 0; i < (dotted ? 6 : 8); ++i) {
    if (i == best) {
      *p++ = ':';
      if (i == 0) *p++ = ':';
      i += best_len - 1;
      continue;
    }
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = words[i] >> shift & 0xF;
      if (nibble != 0 || digits || shift == 0) {
        *p++ = "0123456789abcdef"[nibble];
        digits = true;
      }
    }
    if (i != 7) *p++ = ':';
  }
  if (dotted) p = PutDotted(p, b + 12);
  *p = '\0';
}

}  // namespace kz::detail

namespace {

class Run {
 public:
  Run(const kz_ping_opts_t& opts, kz_ping_stats_t* stats) : opts_(opts), stats_(stats) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // 0, or the errno of a run that could not be made. The socket is closed
  // on every path.
  int Go() {
    const int error = Make();
    if (fd_ >= 0) close(fd_);
    if (filler_ != MAP_FAILED) munmap(filler_, filler_len_);
    return error;
  }

 private:
  // Out of line, so that the buffers of each live only while it runs.
  int Make();
  [[gnu::noinline]] int Open();
  [[gnu::noinline]] bool SendNext(int64_t now);
  void Expire(int64_t now);
  [[gnu::noinline]] bool Receive();
  [[gnu::noinline]] bool ReceiveError();
  void Reply(const unsigned char* icmp, ssize_t len, const sockaddr_in6* from, int64_t mono_now,
             int64_t kernel_age);
  [[gnu::noinline]] void Finish(int64_t end_ns);
  void IcmpError(uint16_t seq16, uint8_t type, uint8_t code, const sockaddr_in6* from);
  bool FromTarget(const sockaddr_in6* from) const;
  uint32_t SeqOf(uint16_t seq16, bool* known) const;
  void Report(kz_ping_event_t* event);
  int64_t SentNs(uint32_t seq) const {
    return start_ns_ + static_cast<int64_t>(sent_at_[seq % kInFlight]) * kNsPerUs;
  }
  bool Ended(uint32_t seq) const { return (ended_[seq % kInFlight / 8] >> (seq % 8)) & 1; }
  void SetEnded(uint32_t seq) {
    ended_[seq % kInFlight / 8] =
        static_cast<uint8_t>(ended_[seq % kInFlight / 8] | 1 << (seq % 8));
  }
  bool Seen(uint32_t seq) const { return (seen_[seq % kWindow / 8] >> (seq % 8)) & 1; }
  void SetSeen(uint32_t seq, bool on) {
    uint8_t& byte = seen_[seq % kWindow / 8];
    const auto bit = static_cast<uint8_t>(1 << (seq % 8));
    byte = static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
  }
  void Event(kz_ping_event_t* event, uint32_t seq, uint32_t outcome) const {
    std::memset(event, 0, sizeof *event);
    event->size = sizeof *event;
    event->seq = seq;
    event->outcome = outcome;
    event->rtt_us = -1;
  }
  void AddRtt(int64_t rtt_ns);

  const kz_ping_opts_t& opts_;
  kz_ping_stats_t* stats_;
  Target target_{};
  int fd_ = -1;
  // The payload's zeros, from a private read-only mapping that the kernel
  // backs with its zero page (no memory of its own), so that a request
  // goes out from two iovecs whatever its size.
  void* filler_ = MAP_FAILED;
  size_t filler_len_ = 0;
  bool raw_ = true;
  uint16_t ident_ = 0;
  unsigned char key_[kKeyLen] = {};
  uint32_t payload_ = 0;
  int64_t interval_ns_ = 0;
  int64_t timeout_ns_ = 0;
  int64_t start_ns_ = 0;
  int64_t next_send_ns_ = 0;
  uint32_t next_seq_ = 0;  // probes sent (or tried) so far
  uint32_t oldest_ = 0;    // the oldest probe that has not ended
  bool stopped_ = false;
  int send_error_ = 0;
  // Send times of the probes under way, in microseconds from the start
  // (modulo 2^32: an hour at most is under way); which of them ended.
  uint32_t sent_at_[kInFlight] = {};
  uint8_t ended_[kInFlight / 8] = {};
  // Which of the last kWindow sequence numbers got a reply.
  uint8_t seen_[kWindow / 8] = {};
  int64_t rtt_sum_ = 0;
  double rtt_sum2_ = 0;
  uint32_t rtt_count_ = 0;
};

void Run::Report(kz_ping_event_t* event) {
  if (opts_.callback != nullptr && !stopped_ && opts_.callback(opts_.context, event) != 0) {
    stopped_ = true;
  }
}

void Run::AddRtt(int64_t rtt_ns) {
  const int64_t us = rtt_ns / kNsPerUs;
  if (rtt_count_ == 0 || us < stats_->rtt_min_us) stats_->rtt_min_us = us;
  if (rtt_count_ == 0 || us > stats_->rtt_max_us) stats_->rtt_max_us = us;
  rtt_sum_ += us;
  const double d = kz::detail::to_double(us);
  rtt_sum2_ += d * d;
  ++rtt_count_;
}

int Run::Open() {
  bool raw = true;
  fd_ = kz::detail::icmp_open(target_.family, &raw);
  if (fd_ < 0) return errno;
  raw_ = raw;
  const bool v6 = target_.family == AF_INET6;
  unsigned ifindex = 0;
  if (opts_.ifname[0] != '\0') {
    ifindex = InterfaceIndex(fd_, opts_.ifname);
    if (ifindex == 0) return ENODEV;
    if (!kz::detail::icmp_bind_device(fd_, opts_.ifname)) return errno;
  }
  if (target_.zone[0] != '\0') {
    const unsigned zone = InterfaceIndex(fd_, target_.zone);
    if (zone == 0) return ENODEV;
    if (ifindex != 0 && zone != ifindex) return EINVAL;
    target_.addr.sin6_scope_id = zone;
  } else if (v6 && ifindex != 0) {
    target_.addr.sin6_scope_id = ifindex;
  }
  const timeval send_timeout{static_cast<time_t>(timeout_ns_ / 1000000000),
                             static_cast<suseconds_t>(timeout_ns_ % 1000000000 / 1000)};
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    return errno;
  }
  if (opts_.ttl != 0) {
    const int ttl = static_cast<int>(opts_.ttl);
    const int level = v6 ? static_cast<int>(IPPROTO_IPV6) : IPPROTO_IP;
    const int name = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
    if (setsockopt(fd_, level, name, &ttl, sizeof ttl) != 0) return errno;
  }
  // The kernel's receive stamps (on the wall clock), converted at once.
  // A kernel that gives none leaves the receive time to the run's clock.
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  unsigned char random[2 + kKeyLen];
  RandomBytes(random, sizeof random);
  std::memcpy(key_, random + 2, kKeyLen);
  if (raw_) {
    ident_ = Load16(random);
    if (v6) {
      // The kernel's own type filter first: replies and errors only.
      icmp6_filter types;
      ICMP6_FILTER_SETBLOCKALL(&types);
      ICMP6_FILTER_SETPASS(kEcho6Reply, &types);
      for (int type = 1; type <= 4; ++type) ICMP6_FILTER_SETPASS(type, &types);
      setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types);
    }
    unsigned char wire_ident[2];
    Store16(wire_ident, ident_);
    const bool stamped = payload_ >= kStampedPayload;
    const kz::detail::RawFilter ours{target_.family,        wire_ident, 2, key_,
                                     stamped ? kKeyLen : 0, true};
    // Without it every ICMP datagram of the host comes in, and the checks
    // below sort them out.
    kz::detail::raw_icmp_filter(fd_, ours);
  } else {
    uint16_t port = 0;
    if (!kz::detail::dgram_icmp_bind(fd_, target_.family, &port)) return errno;
    ident_ = Load16(reinterpret_cast<const unsigned char*>(&port));
    const int level = v6 ? static_cast<int>(IPPROTO_IPV6) : IPPROTO_IP;
    const int name = v6 ? IPV6_RECVERR : IP_RECVERR;
    if (setsockopt(fd_, level, name, &on, sizeof on) != 0) return errno;
  }
  return 0;
}

bool Run::SendNext(int64_t now) {
  const uint32_t seq = next_seq_++;
  const bool v6 = target_.family == AF_INET6;
  unsigned char head[kIcmpHeaderLen + kStampedPayload];
  std::memset(head, 0, sizeof head);
  head[0] = v6 ? kEcho6Request : kEchoRequest;
  Store16(head + 4, ident_);
  Store16(head + 6, static_cast<uint16_t>(seq));
  int head_len = kIcmpHeaderLen;
  if (payload_ >= kStampedPayload) {
    std::memcpy(head + kIcmpHeaderLen, key_, kKeyLen);
    Store64(head + kIcmpHeaderLen + kKeyLen, static_cast<uint64_t>(now));
    head_len += kStampedPayload;
  }
  // The kernel sums ICMPv6 and the unprivileged kind itself; the zero
  // filler adds nothing to the sum.
  if (raw_ && !v6) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
    const unsigned short sum = cal_chksum(reinterpret_cast<const unsigned short*>(head), head_len);
#pragma GCC diagnostic pop
    std::memcpy(head + 2, &sum, sizeof sum);
  }
  sent_at_[seq % kInFlight] = static_cast<uint32_t>((now - start_ns_) / kNsPerUs);
  ended_[seq % kInFlight / 8] =
      static_cast<uint8_t>(ended_[seq % kInFlight / 8] & ~(1 << (seq % 8)));
  SetSeen(seq, false);
  const int len = kIcmpHeaderLen + static_cast<int>(payload_);
  const auto* filler = filler_ == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(filler_);
  if (kz::detail::icmp_send(fd_, reinterpret_cast<const sockaddr*>(&target_.addr), target_.len,
                            head, head_len, len, filler) > 0) {
    ++stats_->sent;
    return true;
  }
  send_error_ = errno;
  ++stats_->send_errors;
  SetEnded(seq);
  kz_ping_event_t event;
  Event(&event, seq, KZ_PING_SEND_FAILED);
  event.error = send_error_;
  Report(&event);
  return false;
}

void Run::Expire(int64_t now) {
  while (oldest_ < next_seq_ && !stopped_) {
    if (!Ended(oldest_)) {
      if (now - SentNs(oldest_) < timeout_ns_) return;
      SetEnded(oldest_);
      kz_ping_event_t event;
      Event(&event, oldest_, KZ_PING_TIMEOUT);
      Report(&event);
    }
    ++oldest_;
  }
}

// The whole sequence number of a 16-bit one: the latest probe sent that
// carries it, when it lies within the window.
uint32_t Run::SeqOf(uint16_t seq16, bool* known) const {
  const auto back = static_cast<uint16_t>(static_cast<uint16_t>(next_seq_ - 1) - seq16);
  *known = next_seq_ != 0 && back < kWindow && back < next_seq_;
  return next_seq_ - 1 - back;
}

// A source address, held in a sockaddr_in6 whatever its family (a
// sockaddr_in at its start).
bool Run::FromTarget(const sockaddr_in6* from) const {
  if (target_.family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(from);
    const auto* t = reinterpret_cast<const sockaddr_in*>(&target_.addr);
    return a->sin_family == AF_INET && a->sin_addr.s_addr == t->sin_addr.s_addr;
  }
  return from->sin6_family == AF_INET6 &&
         std::memcmp(&from->sin6_addr, &target_.addr.sin6_addr, sizeof from->sin6_addr) == 0;
}

void Run::Reply(const unsigned char* icmp, ssize_t len, const sockaddr_in6* from, int64_t mono_now,
                int64_t kernel_age) {
  bool known;
  const uint32_t seq = SeqOf(Load16(icmp + 6), &known);
  const bool stamped = payload_ >= kStampedPayload;
  if (!known || !FromTarget(from) || (raw_ && Load16(icmp + 4) != ident_)) return;
  if (stamped && (len < kIcmpHeaderLen + kStampedPayload ||
                  std::memcmp(icmp + kIcmpHeaderLen, key_, kKeyLen) != 0)) {
    return;
  }
  kz_ping_event_t event;
  Event(&event, seq, KZ_PING_REPLY);
  kz::detail::address_text(from, event.from);
  if (stamped) {
    const auto sent = static_cast<int64_t>(Load64(icmp + kIcmpHeaderLen + kKeyLen));
    const int64_t received = kz::detail::receive_time(mono_now, kernel_age, sent);
    event.rtt_us = std::max<int64_t>(received - sent, 0) / kNsPerUs;
  }
  const bool under_way = seq >= oldest_ && !Ended(seq);
  if (Seen(seq)) {
    event.flags = KZ_PING_DUPLICATE;
    ++stats_->duplicates;
    if (stamped) AddRtt(event.rtt_us * kNsPerUs);
  } else if (!under_way) {
    event.flags = KZ_PING_LATE;
    ++stats_->late;
  } else {
    ++stats_->received;
    SetEnded(seq);
    if (stamped) AddRtt(event.rtt_us * kNsPerUs);
  }
  SetSeen(seq, true);
  Report(&event);
}

void Run::IcmpError(uint16_t seq16, uint8_t type, uint8_t code, const sockaddr_in6* from) {
  bool known;
  const uint32_t seq = SeqOf(seq16, &known);
  if (!known) return;
  ++stats_->icmp_errors;
  stats_->last_icmp_type = type;
  stats_->last_icmp_code = code;
  if (seq < oldest_ || Ended(seq)) return;
  SetEnded(seq);
  kz_ping_event_t event;
  Event(&event, seq, KZ_PING_ICMP_ERROR);
  event.icmp_type = type;
  event.icmp_code = code;
  kz::detail::address_text(from, event.from);
  Report(&event);
}

// One error from the unprivileged socket's queue of errors; false when
// there was none. Its data is the request the error is about.
bool Run::ReceiveError() {
  alignas(8) unsigned char data[kIcmpHeaderLen];
  alignas(8) unsigned char control[128];
  iovec part{data, sizeof data};
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd_, &m, MSG_DONTWAIT | MSG_ERRQUEUE);
  if (got < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    const bool recverr = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                         (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
    sock_extended_err ee;
    if (!recverr || c->cmsg_len < CMSG_LEN(sizeof ee)) continue;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if ((ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) ||
        got < kIcmpHeaderLen) {
      continue;
    }
    sockaddr_in6 offender;
    std::memset(&offender, 0, sizeof offender);
    const size_t offender_len = c->cmsg_len - CMSG_LEN(sizeof ee);
    std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, std::min(offender_len, sizeof offender));
    IcmpError(Load16(data + 6), ee.ee_type, ee.ee_code, &offender);
  }
  return true;
}

// One datagram; false when there was none.
bool Run::Receive() {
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
  const bool v6 = target_.family == AF_INET6;
  const ssize_t got = recvmsg(fd_, &m, MSG_DONTWAIT);
  if (got < 0) {
    // On the unprivileged kind, the errno of an ICMP error that waits on
    // the queue of errors.
    return !raw_ && errno != EAGAIN && errno != EINTR && ReceiveError();
  }
  // How long ago the kernel stamped the datagram (on the wall clock), by
  // the wall clock read at once after the monotonic one; -1 without a
  // stamp.
  int64_t mono_now = 0;
  kz::detail::MonotonicNs(&mono_now);
  int64_t kernel_age = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    timespec kernel;
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof kernel)) {
      std::memcpy(&kernel, CMSG_DATA(c), sizeof kernel);
      timespec real{};
      clock_gettime(CLOCK_REALTIME, &real);
      kernel_age = (static_cast<int64_t>(real.tv_sec) - kernel.tv_sec) * 1000000000 +
                   (real.tv_nsec - kernel.tv_nsec);
    }
  }
  const sockaddr_in6* from_addr = &from;
  const unsigned char* icmp = data;
  ssize_t len = got;
  if (raw_ && !v6) {
    const int ihl = (data[0] & 0x0F) * 4;
    if (ihl < 20 || got < ihl + kIcmpHeaderLen) return true;
    icmp = data + ihl;
    len = got - ihl;
  }
  if (len < kIcmpHeaderLen) return true;
  const uint8_t type = icmp[0];
  if (type == (v6 ? kEcho6Reply : kEchoReply)) {
    Reply(icmp, len, from_addr, mono_now, kernel_age);
    return true;
  }
  if (!raw_) return true;
  // An error quotes the request it is about: its IP header (IPv4 of any
  // length, IPv6 of 40 bytes: the protocol and the destination at their
  // offsets) and at least 8 bytes of its ICMP message.
  const unsigned char* quoted = icmp + kIcmpHeaderLen;
  const ssize_t quoted_len = len - kIcmpHeaderLen;
  const bool error =
      v6 ? type >= 1 && type <= 4 : type == kDestUnreachable || type == kTimeExceeded;
  const int header_len = v6 ? kIp6HeaderLen : (quoted[0] & 0x0F) * 4;
  const unsigned char* dest =
      v6 ? reinterpret_cast<const unsigned char*>(&target_.addr.sin6_addr)
         : reinterpret_cast<const unsigned char*>(&target_.addr) + offsetof(sockaddr_in, sin_addr);
  if (!error || quoted_len < 20 || header_len < 20 || quoted_len < header_len + kIcmpHeaderLen ||
      quoted[v6 ? 6 : 9] != (v6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP) ||
      std::memcmp(quoted + (v6 ? 24 : 16), dest, v6 ? 16 : 4) != 0) {
    return true;
  }
  const unsigned char* request = quoted + header_len;
  if (request[0] == (v6 ? kEcho6Request : kEchoRequest) && Load16(request + 4) == ident_) {
    IcmpError(Load16(request + 6), type, icmp[1], from_addr);
  }
  return true;
}

void Run::Finish(int64_t end_ns) {
  stats_->elapsed_us = (end_ns - start_ns_) / kNsPerUs;
  if (stats_->sent != 0) {
    // As iputils computes it, in single precision.
    const auto lost = static_cast<float>(stats_->sent - stats_->received);
    stats_->loss_percent = static_cast<double>(lost * 100.0f / static_cast<float>(stats_->sent));
  }
  if (rtt_count_ == 0) {
    stats_->rtt_min_us = stats_->rtt_max_us = stats_->rtt_avg_us = stats_->rtt_mdev_us = -1;
    return;
  }
  const int64_t avg = rtt_sum_ / rtt_count_;
  stats_->rtt_avg_us = avg;
  // mean(rtt^2) - mean(rtt)^2, its square root rounded down.
  const double n = static_cast<double>(rtt_count_);
  const double mean = kz::detail::to_double(rtt_sum_) / n;
  stats_->rtt_mdev_us = static_cast<int64_t>(Isqrt(ToUnsigned(rtt_sum2_ / n - mean * mean)));
}

int Run::Make() {
  if (opts_.count == 0 || opts_.ttl > kMaxTtl || opts_.interval_ms > kMaxLimitMs ||
      opts_.timeout_ms > kMaxLimitMs || !ParseTarget(opts_.target, &target_) ||
      strnlen(opts_.ifname, sizeof opts_.ifname) == sizeof opts_.ifname) {
    return EINVAL;
  }
  payload_ = opts_.payload_size == 0                    ? kDefaultPayload
             : opts_.payload_size == KZ_PING_NO_PAYLOAD ? 0
                                                        : opts_.payload_size;
  if (payload_ > (target_.family == AF_INET6 ? kMaxPayload6 : kMaxPayload4)) return EMSGSIZE;
  interval_ns_ = static_cast<int64_t>(opts_.interval_ms) * kNsPerMs;
  timeout_ns_ =
      static_cast<int64_t>(opts_.timeout_ms == 0 ? kDefaultTimeoutMs : opts_.timeout_ms) * kNsPerMs;
  const int opened = Open();
  if (opened != 0) return opened;
  // Where the mapping cannot be made, the zeros come from the stack.
  if (payload_ > kStampedPayload) {
    filler_len_ = payload_;
    // An anonymous mapping takes -1 for its descriptor.
    // cppcheck-suppress invalidFunctionArg
    filler_ = mmap(nullptr, filler_len_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }

  if (!kz::detail::MonotonicNs(&start_ns_)) return errno;
  next_send_ns_ = start_ns_;
  int64_t now = start_ns_;
  while (!stopped_) {
    Expire(now);
    if (stopped_ || (next_seq_ == opts_.count && oldest_ == next_seq_)) break;
    const bool may_send = next_seq_ < opts_.count && next_seq_ - oldest_ < kInFlight &&
                          (interval_ns_ > 0 || oldest_ == next_seq_);
    if (may_send && now >= next_send_ns_) {
      SendNext(now);
      next_send_ns_ =
          next_send_ns_ + interval_ns_ < now ? now + interval_ns_ : next_send_ns_ + interval_ns_;
      kz::detail::MonotonicNs(&now);
      continue;
    }
    // Until the next send or the oldest probe's time-out, whichever comes
    // first, or a datagram.
    int64_t deadline = may_send ? next_send_ns_ : INT64_MAX;
    if (oldest_ < next_seq_) {
      uint32_t first = oldest_;
      while (first < next_seq_ && Ended(first)) ++first;
      if (first < next_seq_) deadline = std::min(deadline, SentNs(first) + timeout_ns_);
    }
    short revents = 0;
    const Ready ready = kz::detail::icmp_wait(fd_, POLLIN, deadline, &revents);
    if (ready == Ready::kFailed) {
      send_error_ = errno;
      break;
    }
    if (ready == Ready::kReady) {
      // What came meanwhile, at most a window's worth before the clocks
      // are looked at again.
      if ((revents & POLLERR) != 0 && !raw_) {
        for (uint32_t i = 0; i < kWindow && !stopped_ && ReceiveError(); ++i) {
        }
      }
      for (uint32_t i = 0; i < kWindow && !stopped_ && Receive(); ++i) {
      }
    }
    kz::detail::MonotonicNs(&now);
  }
  int64_t end_ns = now;
  kz::detail::MonotonicNs(&end_ns);
  Finish(end_ns);
  if (stats_->sent == 0 && send_error_ != 0) return send_error_;
  return 0;
}

}  // namespace

namespace kz::detail {

int64_t receive_time(int64_t mono_now, int64_t kernel_age, int64_t mono_send) noexcept {
  // A stamp older than the request, or from the future, tells of a wall
  // clock stepped since: the monotonic reading stands.
  if (kernel_age < 0 || kernel_age > mono_now - mono_send) return mono_now;
  return mono_now - kernel_age;
}

}  // namespace kz::detail

int kz_ping_run(const kz_ping_opts_t* opts, kz_ping_stats_t* stats) noexcept {
  // See ping(): cancellation is held off for the call, the callback's
  // time included.
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  kz_ping_stats_t out;
  int error = stats == nullptr ? 0 : ReadRecord(stats, sizeof out, &out);
  if (error == 0) {
    kz_ping_opts_t in;
    error = ReadRecord(opts, sizeof in, &in);
    // All bits zero is 0.0 in the IEEE 754 doubles of every target.
    // cppcheck-suppress memsetClassFloat
    std::memset(&out, 0, sizeof out);
    if (error == 0) {
      Run run(in, &out);
      error = run.Go();
    }
    if (error != 0) {
      out.error = error;
      out.rtt_min_us = out.rtt_avg_us = out.rtt_max_us = out.rtt_mdev_us = -1;
    }
    if (stats != nullptr) {
      uint32_t size;
      std::memcpy(&size, stats, sizeof size);
      out.size = size;
      std::memcpy(stats, &out, std::min<size_t>(size, sizeof out));
    }
  }
  pthread_setcancelstate(state, nullptr);
  if (error == 0) return 0;
  errno = error;
  return -1;
}
