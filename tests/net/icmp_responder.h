// SPDX-License-Identifier: MIT
// A crafted-ICMP responder for the probe's tests, used inside a network
// namespace where the kernel does not answer echo requests: it watches for
// the probe's echo request to 127.0.0.1 and answers it with a script of
// hand-made datagrams (any source in 127.0.0.0/8, type, code, identifier,
// sequence, IP options), sent through a header-including raw socket
// to 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kztest {

struct IcmpMessage {
  std::string source;         // dotted-decimal source of the datagram
  std::string destination;    // and its destination
  std::vector<uint8_t> ip;    // the IPv4 header as received
  std::vector<uint8_t> icmp;  // the ICMP message after it
};

inline uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// A plain RFC 1071 checksum, independent of the library's.
inline uint16_t ReferenceChecksum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n % 2 != 0) {
    const uint8_t last[2] = {p[n - 1], 0};
    sum += Get16(last);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A raw ICMP socket that sees every ICMP datagram of the namespace.
inline int OpenIcmpWatcher() { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }

// The next datagram on a watcher, waited for at most wait_ms; false when
// none came.
inline bool ReadIcmp(int fd, int wait_ms, IcmpMessage* out) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, wait_ms) <= 0) return false;
  uint8_t buf[65536];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 20) return false;
  const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
  if (static_cast<size_t>(n) < ihl) return false;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  out->source = text;
  inet_ntop(AF_INET, buf + 16, text, sizeof text);
  out->destination = text;
  out->ip.assign(buf, buf + ihl);
  out->icmp.assign(buf + ihl, buf + n);
  return true;
}

// The first echo request (type 8) that a watcher receives within wait_ms.
inline bool ReadEchoRequest(int fd, int wait_ms, IcmpMessage* out) {
  while (ReadIcmp(fd, wait_ms, out)) {
    if (!out->icmp.empty() && out->icmp[0] == 8) return true;
  }
  return false;
}

// One crafted answer, relative to the request it answers.
struct Crafted {
  const char* source = "127.0.0.1";  // must lie in 127.0.0.0/8
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t ident_xor = 0;     // flips bits of the request's identifier
  uint16_t seq_add = 0;       // added to the request's sequence
  uint8_t stamp_xor = 0;      // flips bits of the first byte after the header
  bool ip_options = false;    // a 24-byte IPv4 header (four option bytes)
  bool bad_checksum = false;  // a wrong ICMP checksum
  bool quote = false;         // an error of type and code quoting the request's headers
};

class IcmpResponder {
 public:
  IcmpResponder()
      : watch_(OpenIcmpWatcher()), send_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~IcmpResponder() {
    Join();
    if (watch_ >= 0) close(watch_);
    if (send_ >= 0) close(send_);
  }
  IcmpResponder(const IcmpResponder&) = delete;
  IcmpResponder& operator=(const IcmpResponder&) = delete;

  bool ok() const { return watch_ >= 0 && send_ >= 0; }

  // Answers the next echo request, in the background, with the script.
  void Start(std::vector<Crafted> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      // One CPU keeps the datagrams in the order they were sent.
      cpu_set_t one;
      CPU_ZERO(&one);
      const int cpu = sched_getcpu();
      CPU_SET(cpu < 0 ? 0 : cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      if (!ReadEchoRequest(watch_, 5000, &request_)) return;
      for (const Crafted& c : script) sent_ += Send(c) ? 1 : 0;
    });
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Answers request at once, on this thread, as Start's script would.
  bool Answer(const IcmpMessage& request, const Crafted& c) {
    request_ = request;
    return Send(c);
  }

  const IcmpMessage& request() const { return request_; }
  int sent() const { return sent_; }

 private:
  bool Send(const Crafted& c) {
    const std::vector<uint8_t>& req = request_.icmp;
    const size_t ip_len = c.ip_options ? 24 : 20;
    std::vector<uint8_t> d(ip_len + std::max<size_t>(req.size(), 8), 0);
    d[0] = static_cast<uint8_t>(0x40 | (ip_len / 4));
    d[8] = 64;  // TTL
    d[9] = IPPROTO_ICMP;
    in_addr src{}, dst{};
    inet_pton(AF_INET, c.source, &src);
    inet_pton(AF_INET, "127.0.0.1", &dst);
    std::memcpy(&d[12], &src, 4);
    std::memcpy(&d[16], &dst, 4);
    if (c.ip_options) std::memset(&d[20], 1, 4);  // four no-operation options

    // An echo of the request with the changes asked for, or an error
    // quoting its IPv4 header and the first 8 bytes of its ICMP message.
    std::vector<uint8_t> icmp(req);
    if (icmp.size() < 8) icmp.resize(8, 0);
    Put16(&icmp[4], static_cast<uint16_t>(Get16(&icmp[4]) ^ c.ident_xor));
    Put16(&icmp[6], static_cast<uint16_t>(Get16(&icmp[6]) + c.seq_add));
    if (c.quote) {
      std::vector<uint8_t> error(8, 0);
      error.insert(error.end(), request_.ip.begin(), request_.ip.end());
      error.insert(error.end(), icmp.begin(), icmp.begin() + 8);
      icmp = error;
      d.resize(ip_len + icmp.size());
    }
    icmp[0] = c.type;
    icmp[1] = c.code;
    if (!c.quote && icmp.size() > 8) icmp[8] = static_cast<uint8_t>(icmp[8] ^ c.stamp_xor);
    Put16(&icmp[2], 0);
    Put16(&icmp[2], static_cast<uint16_t>(ReferenceChecksum(icmp.data(), icmp.size()) ^
                                          (c.bad_checksum ? 0x0100 : 0)));
    std::memcpy(&d[ip_len], icmp.data(), icmp.size());

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = dst;
    return sendto(send_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }

  int watch_;
  int send_;
  std::thread thread_;
  IcmpMessage request_;
  int sent_ = 0;
};

// What a test peer does with one echo request.
struct PeerAction {
  bool drop = false;  // no reply
  int delay_ms = 0;   // the reply (and its copies) this much later
  int copies = 1;     // replies sent, duplicates after the first
};

// A test peer in a namespace where the kernel does not answer echo
// requests: on a thread of its own it answers each echo request to
// 127.0.0.1 (or, for AF_INET6, to ::1) as act(request, n) says (n: how
// many requests with that sequence number it saw before), and counts the
// requests it answered by their ICMP length, until Stop().
class EchoPeer {
 public:
  using ActFn = std::function<PeerAction(const IcmpMessage& request, int n)>;
  using DropFn = std::function<bool(const IcmpMessage& request, int n)>;
  explicit EchoPeer(DropFn drop)
      : EchoPeer(AF_INET, [drop](const IcmpMessage& m, int n) {
          PeerAction a;
          a.drop = drop(m, n);
          return a;
        }) {}
  EchoPeer(int family, ActFn act)
      : family_(family),
        act_(std::move(act)),
        watch_(family == AF_INET6 ? socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                                  : OpenIcmpWatcher()) {
    if (!ok()) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoPeer() {
    Stop();
    if (watch_ >= 0) close(watch_);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  bool ok() const { return (family_ == AF_INET6 || responder_.ok()) && watch_ >= 0; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Requests of len ICMP bytes answered, and all answered.
  int answered(size_t len) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = answered_.find(len);
    return it == answered_.end() ? 0 : it->second;
  }
  int answered_total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [len, count] : answered_) n += count;
    return n;
  }

 private:
  struct Pending {
    long long due_ms;
    IcmpMessage request;
    int copies;
  };

  static long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  bool Read(IcmpMessage* m) {
    if (family_ == AF_INET) return ReadIcmp(watch_, 1, m);
    pollfd pfd{watch_, POLLIN, 0};
    if (poll(&pfd, 1, 1) <= 0) return false;
    uint8_t buf[65536];
    sockaddr_in6 from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(watch_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 8) return false;
    m->source = "::1";
    m->destination = "::1";
    m->ip.clear();
    m->icmp.assign(buf, buf + n);
    return true;
  }

  bool Reply(const IcmpMessage& request) {
    if (family_ == AF_INET) return responder_.Answer(request, Crafted{});
    std::vector<uint8_t> icmp(request.icmp);
    icmp[0] = 129;
    Put16(&icmp[2], 0);  // the kernel sums ICMPv6
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    return sendto(watch_, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(icmp.size());
  }

  void Serve() {
    const uint8_t request_type = family_ == AF_INET6 ? 128 : 8;
    const char* target = family_ == AF_INET6 ? "::1" : "127.0.0.1";
    std::map<uint16_t, int> seen;
    std::vector<Pending> pending;
    IcmpMessage m;
    while (!stop_ || !pending.empty()) {
      const long long now = NowMs();
      for (size_t i = 0; i < pending.size();) {
        if (pending[i].due_ms > now) {
          ++i;
          continue;
        }
        int sent = 0;
        for (int c = 0; c < pending[i].copies; ++c) sent += Reply(pending[i].request) ? 1 : 0;
        if (sent > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++answered_[pending[i].request.icmp.size()];
        }
        pending.erase(pending.begin() + static_cast<long>(i));
      }
      if (stop_) {
        if (!pending.empty()) usleep(1000);
        continue;
      }
      if (!Read(&m) || m.icmp.size() < 8 || m.icmp[0] != request_type || m.destination != target) {
        continue;
      }
      const int n = seen[Get16(&m.icmp[6])]++;
      const PeerAction a = act_(m, n);
      if (!a.drop) pending.push_back({NowMs() + a.delay_ms, m, a.copies});
    }
  }

  int family_;
  ActFn act_;
  int watch_;
  IcmpResponder responder_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<size_t, int> answered_;
};

}  // namespace kztest
