// SPDX-License-Identifier: MIT
// The ICMP machinery that ping() and kz_ping_run share: the two kinds of
// socket, the raw socket's filter, the send of a request with its zero
// filler and the bounded wait; the probe of ping(); and the pieces of both
// runs that their tests reach through the static library. None of this is
// exported.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

#include "kzlib.h"

namespace kz::detail {

// Largest ICMP message the probe's buffer model allows, the largest an
// IPv4 datagram carries behind its 20-byte header, and the smallest: the
// 8-byte header and one byte of payload.
inline constexpr int kIcmpMaxLen = 65535;
inline constexpr int kIpv4MaxIcmpLen = 65535 - 20;
inline constexpr int kIcmpMinLen = 9;

// The message types of an echo, the ICMP header's length, and the IP
// headers' lengths (IPv4 from 20 to 60 bytes, IPv6 40 without extensions).
inline constexpr uint8_t kEchoRequest = 8;
inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint8_t kEcho6Request = 128;
inline constexpr uint8_t kEcho6Reply = 129;
inline constexpr int kIcmpHeaderLen = 8;
inline constexpr int kMinIpHeaderLen = 20;
inline constexpr int kMaxIpHeaderLen = 60;
inline constexpr int kIp6HeaderLen = 40;

// --- the sockets (icmp_socket.cc) -------------------------------------------

// An ICMP socket of family (AF_INET or AF_INET6), close-on-exec: a raw one
// where this caller may open one, else, when raw ones are refused for want
// of a right (EPERM, or EACCES from a security module), an unprivileged one
// (which root, too, is refused when ping_group_range leaves out its group).
// *raw says which. -1 with errno (the unprivileged kind's) when neither.
int icmp_open(int family, bool* raw) noexcept;

// Binds fd to the interface ifname, of which at most the first 15
// characters are used. False with errno. An unprivileged socket may be
// bound so from Linux 5.7 on; before, that needs the raw-socket right.
bool icmp_bind_device(int fd, const char* ifname) noexcept;

// Sends a len-byte ICMP message to dest: the head_len bytes of head (the
// header and the fields that follow it), then zeros, from one small block
// on the stack that a few iovecs repeat. What sendmsg returns.
ssize_t icmp_send(int fd, const sockaddr* dest, socklen_t dest_len, const unsigned char* head,
                  int head_len, int len) noexcept;

enum class Ready { kReady, kTimedOut, kInterrupted, kFailed };

// Waits until fd has one of events (and *revents what it has), or until
// deadline_ns on the monotonic clock. poll() takes its limit in
// milliseconds as an int: a longer one is waited out in slices, each
// rounded up. A signal ends the wait with kInterrupted (the caller waits
// again, for what is left); a clock that cannot be read fails it (errno
// set), as it could no longer be bounded.
Ready icmp_wait(int fd, short events, int64_t deadline_ns, short* revents) noexcept;

// The address that IPv4 text reads as by the rules of IsIPv4 (four groups
// of decimal digits, a leading zero decimal too), in network order; false
// for other text.
bool read_ipv4(const char* text, in_addr* addr) noexcept;

// --- the raw kind's filter (icmp_raw.cc) ------------------------------------

// What a raw socket's classic BPF filter lets through: echo replies (type
// 0, or with errors for family AF_INET6, ICMPv6's 129) whose bytes at ICMP
// offset 4 equal head (head_len of them: the identifier, with the sequence
// number for 4) and whose bytes at offset 8 equal tail (tail_len of them, at
// most 8); with errors, also ICMP errors (3 and 11; ICMPv6 1 to 4) quoting
// an echo request of family whose bytes at offset 4 equal head. An IPv4 raw
// socket delivers the IPv4 header first (of any length), an ICMPv6 one the
// ICMPv6 header.
struct RawFilter {
  int family;
  const unsigned char* head;
  int head_len;  // 2 or 4
  const unsigned char* tail;
  int tail_len;
  bool errors;
};

// Attaches the filter, then empties the socket of what reached it before.
// False (logged at debug level) when it cannot be attached: the socket is
// left as it was.
bool raw_icmp_filter(int fd, const RawFilter& filter) noexcept;

// Datagrams that came before a raw socket's filter took hold are dropped
// unexamined: at most this many as the filter is attached, and as many
// more while the probe waits, which bounds the time that takes even if
// more kept coming.
inline constexpr int kMaxDropped = 1024;

// --- the unprivileged kind (icmp_dgram.cc) ----------------------------------

// The kernel writes the socket's bound identifier (its port) into every
// request and hands it only the echo replies for that identifier, ICMP
// header first. Binds the socket of family to the two wire bytes *ident,
// or where another socket holds them (or they are 0) to an identifier the
// kernel picks, and stores the bound one in *ident. False when that fails
// (errno set, nothing logged).
bool dgram_icmp_bind(int fd, int family, uint16_t* ident) noexcept;

// --- the probe of ping() (icmp_probe.cc) ------------------------------------

// Whether a raw socket gets the filter that lets only the probe's own
// reply in. Only the tests leave it off, to reach the checks behind it.
enum class ReplyFilter : bool { kOff, kOn };

// One echo request of len bytes to the IPv4 address that ip reads as (the
// rules of IsIPv4, at most 32 bytes read), with the low 16 bits of seq and
// a send stamp unique in the process, through the interface ifname when it
// is non-null (at most its first 15 characters are used), and the wait for
// the matching echo reply, which must echo identifier, sequence and stamp:
// up to five received datagrams, each waited for at most timeout_sec
// seconds (a negative value counts as 0); a wait interrupted by a signal
// goes on for the rest of its time only ("select continue"), and one that
// fails otherwise ends the probe ("select failed", -2). The socket is a
// raw one, or an unprivileged one where raw ones are refused. Returns 0
// for the reply, -1 when nothing was sent (the target is not IPv4 text,
// len is below kIcmpMinLen or above kIpv4MaxIcmpLen, or a socket, an
// option, the binding or the send failed), -2 when the request went out
// but no reply was recognised. Logs every failure at error level, each
// failed call's reason after it at debug level. Needs at most 4 KiB of
// stack, besides the logging functions.
int ping_probe(const char* ip, int timeout_sec, int seq, int len, const char* ifname,
               ReplyFilter filter) noexcept;

// ping_probe with the filter, as the ping run calls it.
int ping_once(const char* ip, int timeout_sec, int seq, int len, const char* ifname) noexcept;

// The send stamp of a probe: the wall clock's seconds (their low 32 bits,
// as the request carries them) and microseconds, but at least one
// microsecond after the last stamp that any probe of the process took (one
// atomic word holds its low 32 bits), so that two probes of one process
// never send the same stamp.
void unique_stamp(uint32_t* sec, uint32_t* usec) noexcept;

// --- ping() (ping.cc) -------------------------------------------------------

// The probe as the ping run calls it; tests hand the run a scripted one.
using PingProbe = int (*)(const char* ip, int timeout_sec, int seq, int len, const char* ifname);

// The whole of ping() with the probe passed in; ping() passes ping_once.
int ping_run(ping_info_t* info, PingProbe probe) noexcept;

// A reading of the wall clock in fixed-width fields, laid out alike in the
// library and in code built with either width of time_t.
struct ClockReading {
  int64_t sec;
  int64_t usec;
};

// Twice len bytes per second of the interval from start to end, in MiB/s,
// stored in *rate; false (and *rate untouched) when the interval is not
// positive.
bool probe_rate(int len, const ClockReading& start, const ClockReading& end, double* rate) noexcept;

// A signed 64-bit integer as a double, converted in two 32-bit halves,
// which the FPU converts itself: a 64-bit integer conversion is a library
// routine on 32-bit ARM that brings in about 1 KiB of software floating
// point. Exact below 2^53.
double to_double(int64_t v) noexcept;

}  // namespace kz::detail
