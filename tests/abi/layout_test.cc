// SPDX-License-Identifier: MIT
// Sizes and field offsets of the public records as a program built with the
// platform's default time_t and off_t sees them. On 32-bit ARM they are the
// device's layouts; on other targets only the target-independent facts are
// checked. layout_time64_test.cc checks the other flavour.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "kzlib.h"

#if defined(__arm__)
TEST(RecordLayout, CqueueIsSixWordsOnTheDevice) {
  EXPECT_EQ(sizeof(kz_cqueue_t), 24u);
  EXPECT_EQ(offsetof(kz_cqueue_t, head), 0u);
  EXPECT_EQ(offsetof(kz_cqueue_t, tail), 4u);
  EXPECT_EQ(offsetof(kz_cqueue_t, slot_count), 8u);
  EXPECT_EQ(offsetof(kz_cqueue_t, element_size), 12u);
  EXPECT_EQ(offsetof(kz_cqueue_t, slots), 16u);
  EXPECT_EQ(offsetof(kz_cqueue_t, mutex), 20u);
}

TEST(RecordLayout, TimerRecordsOnTheDevice) {
  EXPECT_EQ(sizeof(kz_timer_link_t), 8u);
  EXPECT_EQ(offsetof(kz_timer_link_t, next), 0u);
  EXPECT_EQ(offsetof(kz_timer_link_t, prev), 4u);
  EXPECT_EQ(sizeof(kz_timer_t), 24u);
  EXPECT_EQ(offsetof(kz_timer_t, id), 0u);
  EXPECT_EQ(offsetof(kz_timer_t, link), 4u);
  EXPECT_EQ(offsetof(kz_timer_t, timeout), 12u);
  EXPECT_EQ(offsetof(kz_timer_t, clock_kind), 16u);
  EXPECT_EQ(offsetof(kz_timer_t, user_word), 20u);
}

TEST(RecordLayout, HostnameRecordOnTheDevice) {
  EXPECT_EQ(sizeof(kz_hostname_t), 8u);
  EXPECT_EQ(offsetof(kz_hostname_t, name), 0u);
  EXPECT_EQ(offsetof(kz_hostname_t, length), 4u);
}

TEST(RecordLayout, UrlPartsAre72BytesOnTheDevice) {
  EXPECT_EQ(sizeof(kz_url_view_t), 8u);
  EXPECT_EQ(sizeof(kz_url_parts_t), 72u);
  EXPECT_EQ(offsetof(kz_url_parts_t, size), 0u);
  EXPECT_EQ(offsetof(kz_url_parts_t, port_value), 4u);
  EXPECT_EQ(offsetof(kz_url_parts_t, scheme), 8u);
  EXPECT_EQ(offsetof(kz_url_parts_t, user), 16u);
  EXPECT_EQ(offsetof(kz_url_parts_t, password), 24u);
  EXPECT_EQ(offsetof(kz_url_parts_t, host), 32u);
  EXPECT_EQ(offsetof(kz_url_parts_t, port), 40u);
  EXPECT_EQ(offsetof(kz_url_parts_t, path), 48u);
  EXPECT_EQ(offsetof(kz_url_parts_t, query), 56u);
  EXPECT_EQ(offsetof(kz_url_parts_t, fragment), 64u);
}

// Build flags that already ask for 64-bit time or large files (a
// distribution's CPPFLAGS) give this program the other flavour's layouts,
// which layout_time64_test.cc checks.
#if !defined(__USE_TIME_BITS64)
TEST(RecordLayout, TimestampIsTwoWordsOnTheDevice) {
  EXPECT_EQ(sizeof(time_t), 4u);  // the device's own time_t
  EXPECT_EQ(sizeof(kz_timestamp_t), 8u);
  EXPECT_EQ(offsetof(kz_timestamp_t, sec), 0u);
  EXPECT_EQ(offsetof(kz_timestamp_t, msec), 4u);
}
#endif

TEST(RecordLayout, TimeRecordsOnTheDevice) {
  EXPECT_EQ(sizeof(kz_parsed_time_t), 32u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, wday), 0u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, mday), 4u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, mon), 8u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, year), 12u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, sec), 16u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, min), 20u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, hour), 24u);
  EXPECT_EQ(offsetof(kz_parsed_time_t, msec), 28u);
}

TEST(RecordLayout, PingInfoIs208BytesOnTheDevice) {
  EXPECT_EQ(sizeof(ping_info_t), 208u);
  EXPECT_EQ(offsetof(ping_info_t, ip), 0u);
  EXPECT_EQ(offsetof(ping_info_t, timeout_sec), 32u);
  EXPECT_EQ(offsetof(ping_info_t, max_seq_success_count), 36u);
  EXPECT_EQ(offsetof(ping_info_t, count), 40u);
  EXPECT_EQ(offsetof(ping_info_t, max_fail_count), 44u);
  EXPECT_EQ(offsetof(ping_info_t, stop_fail_count), 48u);
  EXPECT_EQ(offsetof(ping_info_t, packet_len), 52u);
  EXPECT_EQ(offsetof(ping_info_t, rate), 56u);
  EXPECT_EQ(offsetof(ping_info_t, report), 64u);
  EXPECT_EQ(offsetof(ping_info_t, ifname), 192u);
}

#if !defined(__USE_FILE_OFFSET64)
TEST(RecordLayout, FileOffsetsAreTheDevices) {
  EXPECT_EQ(sizeof(off_t), 4u);  // no _FILE_OFFSET_BITS=64 in this program
}

// What kz_readdir hands a program built without large files.
TEST(RecordLayout, DirectoryEntryIsThe32BitOneOnTheDevice) {
  EXPECT_EQ(sizeof(struct dirent), 268u);
  EXPECT_EQ(offsetof(struct dirent, d_ino), 0u);
  EXPECT_EQ(sizeof(static_cast<struct dirent*>(nullptr)->d_ino), 4u);
  EXPECT_EQ(offsetof(struct dirent, d_off), 4u);
  EXPECT_EQ(sizeof(static_cast<struct dirent*>(nullptr)->d_off), 4u);
  EXPECT_EQ(offsetof(struct dirent, d_reclen), 8u);
  EXPECT_EQ(offsetof(struct dirent, d_type), 10u);
  EXPECT_EQ(offsetof(struct dirent, d_name), 11u);
}
#endif
#endif

TEST(RecordLayout, UrlDataIsSixFieldsOf128Bytes) {
  EXPECT_EQ(sizeof(UrlData), 768u);
  EXPECT_EQ(offsetof(UrlData, scheme), 0u);
  EXPECT_EQ(offsetof(UrlData, user), 128u);
  EXPECT_EQ(offsetof(UrlData, password), 256u);
  EXPECT_EQ(offsetof(UrlData, host), 384u);
  EXPECT_EQ(offsetof(UrlData, port), 512u);
  EXPECT_EQ(offsetof(UrlData, path), 640u);
}

TEST(RecordLayout, FixedWidthFieldsKeepTheirWidth) {
  EXPECT_EQ(sizeof(kz_parsed_time_t), 8 * sizeof(int32_t));
  EXPECT_EQ(sizeof(ping_info_t::report), 128u);
  EXPECT_EQ(sizeof(ping_info_t::ifname), 16u);
  EXPECT_EQ(offsetof(kz_cqueue_t, slots), 16u);
}

// The views are two size_t after two 32-bit words, on every target (the
// header's offsets for 64-bit ones: 8 + 16 per view).
TEST(RecordLayout, UrlPartsAreViewsAfterTwoWords) {
  constexpr size_t kView = 2 * sizeof(size_t);
  EXPECT_EQ(sizeof(kz_url_view_t), kView);
  EXPECT_EQ(offsetof(kz_url_view_t, off), 0u);
  EXPECT_EQ(offsetof(kz_url_view_t, len), sizeof(size_t));
  EXPECT_EQ(offsetof(kz_url_parts_t, port_value), 4u);
  EXPECT_EQ(offsetof(kz_url_parts_t, scheme), 8u);
  EXPECT_EQ(offsetof(kz_url_parts_t, fragment), 8 + 7 * kView);
  EXPECT_EQ(sizeof(kz_url_parts_t), 8 + 8 * kView);
}

// kz_run's records, at the offsets the header gives: the result has the
// same layout on every target, the options hold pointers of the target's
// width.
TEST(RecordLayout, RunResultIs48BytesOnEveryTarget) {
  EXPECT_EQ(sizeof(kz_run_result_t), 48u);
  const size_t offsets[] = {
      offsetof(kz_run_result_t, size),        offsetof(kz_run_result_t, error),
      offsetof(kz_run_result_t, exit_status), offsetof(kz_run_result_t, signal),
      offsetof(kz_run_result_t, timed_out),   offsetof(kz_run_result_t, out_len),
      offsetof(kz_run_result_t, err_len),     offsetof(kz_run_result_t, reserved),
      offsetof(kz_run_result_t, out_total),   offsetof(kz_run_result_t, err_total),
  };
  const size_t expected[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40};
  for (size_t i = 0; i < sizeof offsets / sizeof offsets[0]; ++i) {
    EXPECT_EQ(offsets[i], expected[i]) << "field " << i;
  }
}

TEST(RecordLayout, RunOptionsAtTheHeadersOffsets) {
  constexpr bool kNarrow = sizeof(void*) == 4;
  EXPECT_EQ(sizeof(kz_run_opts_t), kNarrow ? 56u : 80u);
  const size_t offsets[] = {
      offsetof(kz_run_opts_t, size),        offsetof(kz_run_opts_t, timeout_ms),
      offsetof(kz_run_opts_t, argv),        offsetof(kz_run_opts_t, envp),
      offsetof(kz_run_opts_t, cwd),         offsetof(kz_run_opts_t, input),
      offsetof(kz_run_opts_t, out),         offsetof(kz_run_opts_t, err),
      offsetof(kz_run_opts_t, input_len),   offsetof(kz_run_opts_t, out_size),
      offsetof(kz_run_opts_t, err_size),    offsetof(kz_run_opts_t, stdin_mode),
      offsetof(kz_run_opts_t, stdout_mode), offsetof(kz_run_opts_t, stderr_mode),
  };
  const size_t narrow[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52};
  const size_t wide[] = {0, 4, 8, 16, 24, 32, 40, 48, 56, 60, 64, 68, 72, 76};
  for (size_t i = 0; i < sizeof offsets / sizeof offsets[0]; ++i) {
    EXPECT_EQ(offsets[i], kNarrow ? narrow[i] : wide[i]) << "field " << i;
  }
}

namespace {

// Each field's offset as the header gives it.
template <size_t N>
void ExpectOffsets(const size_t (&got)[N], const size_t (&want)[N], const char* record) {
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(got[i], want[i]) << record << " field " << i;
}

}  // namespace

// kz_ping_run's records, at the offsets the header gives: the statistics
// and the event have the same layout on every target, the options end with
// pointers of the target's width.
TEST(RecordLayout, PingRunRecordsAtTheHeadersOffsets) {
  constexpr bool kNarrow = sizeof(void*) == 4;
  EXPECT_EQ(sizeof(kz_ping_opts_t), kNarrow ? 112u : 120u);
  const size_t opts[] = {
      offsetof(kz_ping_opts_t, size),         offsetof(kz_ping_opts_t, count),
      offsetof(kz_ping_opts_t, interval_ms),  offsetof(kz_ping_opts_t, timeout_ms),
      offsetof(kz_ping_opts_t, payload_size), offsetof(kz_ping_opts_t, ttl),
      offsetof(kz_ping_opts_t, target),       offsetof(kz_ping_opts_t, ifname),
      offsetof(kz_ping_opts_t, callback),     offsetof(kz_ping_opts_t, context),
  };
  const size_t opts_expected[] = {0, 4, 8, 12, 16, 20, 24, 88, 104, kNarrow ? 108u : 112u};
  ExpectOffsets(opts, opts_expected, "options");
  EXPECT_EQ(sizeof(kz_ping_stats_t), 80u);
  const size_t stats[] = {
      offsetof(kz_ping_stats_t, size),           offsetof(kz_ping_stats_t, sent),
      offsetof(kz_ping_stats_t, received),       offsetof(kz_ping_stats_t, duplicates),
      offsetof(kz_ping_stats_t, late),           offsetof(kz_ping_stats_t, icmp_errors),
      offsetof(kz_ping_stats_t, send_errors),    offsetof(kz_ping_stats_t, error),
      offsetof(kz_ping_stats_t, last_icmp_type), offsetof(kz_ping_stats_t, last_icmp_code),
      offsetof(kz_ping_stats_t, reserved),       offsetof(kz_ping_stats_t, reserved2),
      offsetof(kz_ping_stats_t, loss_percent),   offsetof(kz_ping_stats_t, rtt_min_us),
      offsetof(kz_ping_stats_t, rtt_avg_us),     offsetof(kz_ping_stats_t, rtt_max_us),
      offsetof(kz_ping_stats_t, rtt_mdev_us),
  };
  const size_t stats_expected[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 33, 34, 36, 40, 48, 56, 64, 72};
  ExpectOffsets(stats, stats_expected, "statistics");
  EXPECT_EQ(sizeof(kz_ping_event_t), 32u);
  const size_t event[] = {
      offsetof(kz_ping_event_t, size),      offsetof(kz_ping_event_t, seq),
      offsetof(kz_ping_event_t, outcome),   offsetof(kz_ping_event_t, flags),
      offsetof(kz_ping_event_t, rtt_us),    offsetof(kz_ping_event_t, error),
      offsetof(kz_ping_event_t, icmp_type), offsetof(kz_ping_event_t, icmp_code),
      offsetof(kz_ping_event_t, reserved),
  };
  const size_t event_expected[] = {0, 4, 8, 12, 16, 24, 28, 29, 30};
  ExpectOffsets(event, event_expected, "event");
}
