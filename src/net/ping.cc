// SPDX-License-Identifier: MIT
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/frame_internal.h"
#include "frame/log_internal.h"
#include "kzlib.h"
#include "net/icmp_internal.h"

namespace {

constexpr int kDefaultPacketLen = 65508;
constexpr int kDefaultCount = 500;
constexpr uint32_t kListSize = 64;
constexpr size_t kNumberSize = 24;

void AppendSeq(char* list, int seq) {
  char number[kNumberSize];
  std::memset(number, 0, sizeof number);
  std::snprintf(number, sizeof number, "%d,", seq);
  kz_strcat_s(list, kListSize, number);
}

kz::detail::ClockReading Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {tv.tv_sec, tv.tv_usec};
}

void FailureReport(ping_info_t* info, const char* send_errs, const char* recv_errs) {
  if (!kz_str_isempty(send_errs)) {
    kz_strcat_s(info->report, KZ_PING_REPORT_SIZE, "Send err:");
    kz_strcat_s(info->report, KZ_PING_REPORT_SIZE, send_errs);
  }
  if (!kz_str_isempty(recv_errs)) {
    kz_strcat_s(info->report, KZ_PING_REPORT_SIZE, "Recv err:");
    kz_strcat_s(info->report, KZ_PING_REPORT_SIZE, recv_errs);
  }
  kz_log_err("%s", info->report);
}

}  // namespace

namespace kz::detail {

double to_double(int64_t v) noexcept {
  return static_cast<double>(static_cast<int32_t>(v >> 32)) * 4294967296.0 +
         static_cast<double>(static_cast<uint32_t>(v));
}

bool probe_rate(int len, const ClockReading& start, const ClockReading& end,
                double* rate) noexcept {
  const int64_t elapsed_us = (end.sec - start.sec) * 1000000 + (end.usec - start.usec);
  if (elapsed_us <= 0) return false;
  // The request and its echo, per second of this probe.
  const double bytes_per_sec = 2.0 * static_cast<double>(len) * 1e6 / to_double(elapsed_us);
  *rate = bytes_per_sec / 1048576.0;
  return true;
}

int ping_run(ping_info_t* info, PingProbe probe) noexcept {
  if (info == nullptr) return 0;
  const int packet_len = info->packet_len > 8 ? info->packet_len : kDefaultPacketLen;
  const int count = info->count > 0 ? info->count : kDefaultCount;
  const int stop_limit = std::max(info->stop_fail_count, info->max_fail_count);

  info->max_seq_success_count = 0;
  std::memset(info->report, 0, sizeof info->report);
  char send_errs[kListSize];
  char recv_errs[kListSize];
  std::memset(send_errs, 0, sizeof send_errs);
  std::memset(recv_errs, 0, sizeof recv_errs);
  int sent = 0;
  int received = 0;
  int failures = 0;
  int current_run = 0;

  // The record's name need not be terminated within its field; the probe
  // gets a terminated copy so that nothing past the record is read.
  char ifname_copy[KZ_PING_IFNAME_SIZE + 1];
  std::memset(ifname_copy, 0, sizeof ifname_copy);
  std::memcpy(ifname_copy, info->ifname, strnlen(info->ifname, sizeof info->ifname));
  const char* ifname = kz_str_isempty(ifname_copy) ? nullptr : ifname_copy;

  for (int seq = 0; seq < count; ++seq) {
    const ClockReading start = Now();
    const int rc = probe(info->ip, info->timeout_sec, seq, packet_len, ifname);
    if (rc == -1) {
      AppendSeq(send_errs, seq);
      kz_log_err("seq(%d):send err", seq);
    }
    ++sent;
    if (rc == 0) {
      ++received;
      ++current_run;
      if (current_run > info->max_seq_success_count) {
        info->max_seq_success_count = current_run;
        probe_rate(packet_len, start, Now(), &info->rate);
      }
      continue;
    }
    if (rc != -1) kz_log_err("seq(%d):send success,but recv err", seq);
    current_run = 0;
    ++failures;
    AppendSeq(recv_errs, seq);
    if (failures > stop_limit) {
      FailureReport(info, send_errs, recv_errs);
      return 0;
    }
  }

  // A run that received nothing is not reachable, whatever failures the
  // caller allows.
  if (failures > info->max_fail_count || received == 0) {
    FailureReport(info, send_errs, recv_errs);
    return 0;
  }
  kz_log_err("send(%d) recv(%d) max_seq_success_count(%d)", sent, received,
             info->max_seq_success_count);
  std::snprintf(info->report, KZ_PING_REPORT_SIZE, "send(%d) recv(%d) max_seq_success_count(%d)",
                sent, received, info->max_seq_success_count);
  return 1;
}

}  // namespace kz::detail

// Cancellation is held off for the call: the library is built without
// unwind tables, so a cancellation acted on inside it would end the thread
// past the C++ destructors and exception-style cleanup handlers of the
// caller's own frames, and leave the probe's socket open. A request that
// came meanwhile is acted on at the caller's next cancellation point.
int ping(ping_info_t* info) noexcept {
  const kz::detail::CancelHold hold;
  return kz::detail::ping_run(info, kz::detail::ping_once);
}
