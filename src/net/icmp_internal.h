// SPDX-License-Identifier: MIT
// The ICMP echo probe, its two kinds of socket, and the pieces of the ping
// run that its tests reach through the static library. None of this is
// exported.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "kzlib.h"

namespace kz::detail {

// Largest ICMP message the probe sends, and the smallest: the 8-byte
// header and one byte of payload.
inline constexpr int kIcmpMaxLen = 65535;
inline constexpr int kIcmpMinLen = 9;

// Whether a raw socket gets the filter that lets only the probe's own
// reply in. Only the tests leave it off, to reach the checks behind it.
enum class ReplyFilter : bool { kOff, kOn };

// One echo request of len bytes to the IPv4 address that ip reads as (the
// rules of IsIPv4, at most 32 bytes read), with the low 16 bits of seq,
// through the interface ifname when it is non-null (at most its first 15
// characters are used), and the wait for the matching echo reply: up to
// five received datagrams, each waited for at most timeout_sec seconds (a
// negative value counts as 0); a wait interrupted by a signal goes on for
// the rest of its time only ("select continue"), and one that fails
// otherwise ends the probe ("select failed", -2). The socket is a raw one,
// or an unprivileged one where raw ones are refused. Returns 0 for the
// reply, -1 when nothing was sent (the target is not IPv4 text, len is
// outside kIcmpMinLen..kIcmpMaxLen, or a socket, an option, the binding or
// the send failed), -2 when the request went out but no reply was
// recognised. Logs every failure at error level. Needs at most 4 KiB of
// stack, besides the logging functions.
int ping_probe(const char* ip, int timeout_sec, int seq, int len, const char* ifname,
               ReplyFilter filter) noexcept;

// ping_probe with the filter, as the ping run calls it.
int ping_once(const char* ip, int timeout_sec, int seq, int len, const char* ifname) noexcept;

// The raw kind (icmp_raw.cc): every raw ICMP socket receives every ICMP
// datagram of the host, IPv4 header first. Attaches a socket filter that
// lets only echo replies with ident and seq (both as the request stores
// them) through, then empties the socket of what reached it before. False
// (logged at debug level) when the filter cannot be attached: the socket
// is left as it was.
bool raw_icmp_filter(int fd, uint16_t ident, uint16_t seq) noexcept;

// Datagrams that came before a raw socket's filter took hold are dropped
// unexamined: at most this many as the filter is attached, and as many
// more while the probe waits, which bounds the time that takes even if
// more kept coming.
inline constexpr int kMaxDropped = 1024;

// The unprivileged kind (icmp_dgram.cc): the kernel writes the socket's
// bound identifier into every request and hands it only the echo replies
// for that identifier, ICMP header first. Binds *ident, or where another
// socket holds it one the kernel picks, and stores the bound one in
// *ident. False when that fails (errno set, nothing logged).
bool dgram_icmp_bind(int fd, uint16_t* ident) noexcept;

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

}  // namespace kz::detail
