// SPDX-License-Identifier: MIT
// The ICMP echo probe and the pieces of the ping run that its tests reach
// through the static library. None of this is exported.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "kzlib.h"

namespace kz::detail {

// Largest ICMP message the probe builds (the size of its send and receive
// buffers), and the smallest: the 8-byte header and one byte of payload.
inline constexpr int kIcmpMaxLen = 65535;
inline constexpr int kIcmpMinLen = 9;

// One echo request of len bytes to the dotted-decimal IPv4 address ip
// (non-null), with the low 16 bits of seq, through the interface ifname
// when it is non-null (at most its first 15 characters are used), and the
// wait for the matching echo reply: up to five received datagrams, each
// waited for at most timeout_sec seconds (a negative value counts as 0);
// a wait interrupted by a signal goes on for the rest of its time only
// ("select continue"), and one that fails otherwise ends the probe
// ("select failed", -2). Returns 0 for the reply, -1 when nothing was sent
// (socket, option or send failed, or len outside kIcmpMinLen..kIcmpMaxLen),
// -2 when the request went out but no reply was recognised. Logs every
// failure at error level. Needs about 128 KiB of stack.
int ping_once(const char* ip, int timeout_sec, int seq, int len, const char* ifname) noexcept;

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
