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

TEST(RecordLayout, PingRunRecordsOnTheDevice) {
  EXPECT_EQ(sizeof(kz_ping_opts_t), 112u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, size), 0u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, count), 4u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, interval_ms), 8u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, timeout_ms), 12u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, payload_size), 16u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, ttl), 20u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, target), 24u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, ifname), 88u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, callback), 104u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, context), 108u);

  EXPECT_EQ(sizeof(kz_ping_stats_t), 80u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, size), 0u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, sent), 4u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, received), 8u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, duplicates), 12u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, late), 16u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, icmp_errors), 20u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, send_errors), 24u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, error), 28u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, last_icmp_type), 32u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, last_icmp_code), 33u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, reserved), 34u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, reserved2), 36u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, loss_percent), 40u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, rtt_min_us), 48u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, rtt_avg_us), 56u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, rtt_max_us), 64u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, rtt_mdev_us), 72u);

  EXPECT_EQ(sizeof(kz_ping_event_t), 32u);
  EXPECT_EQ(offsetof(kz_ping_event_t, size), 0u);
  EXPECT_EQ(offsetof(kz_ping_event_t, seq), 4u);
  EXPECT_EQ(offsetof(kz_ping_event_t, outcome), 8u);
  EXPECT_EQ(offsetof(kz_ping_event_t, flags), 12u);
  EXPECT_EQ(offsetof(kz_ping_event_t, rtt_us), 16u);
  EXPECT_EQ(offsetof(kz_ping_event_t, error), 24u);
  EXPECT_EQ(offsetof(kz_ping_event_t, icmp_type), 28u);
  EXPECT_EQ(offsetof(kz_ping_event_t, icmp_code), 29u);
  EXPECT_EQ(offsetof(kz_ping_event_t, reserved), 30u);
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

// The ping run's records are the same on every target but for the pointers
// at the end of the options (the header's offsets for 64-bit ones).
TEST(RecordLayout, PingRunRecordsMoveOnlyByTheirPointers) {
  EXPECT_EQ(offsetof(kz_ping_opts_t, callback), 104u);
  EXPECT_EQ(offsetof(kz_ping_opts_t, context), 104 + sizeof(void*));
  EXPECT_EQ(sizeof(kz_ping_opts_t), 104 + 2 * sizeof(void*));
  EXPECT_EQ(sizeof(kz_ping_stats_t), 80u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, loss_percent), 40u);
  EXPECT_EQ(offsetof(kz_ping_stats_t, rtt_mdev_us), 72u);
  EXPECT_EQ(sizeof(kz_ping_event_t), 32u);
  EXPECT_EQ(offsetof(kz_ping_event_t, rtt_us), 16u);
}
