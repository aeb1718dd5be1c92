// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "net/icmp_internal.h"
#include "net/icmp_responder.h"
#include "net/netns.h"
#include "support/log_capture.h"

namespace {

using kztest::Err;
using kztest::InNetns;
using kztest::Loopback;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- the run, with a scripted probe -----------------------------------------

struct ProbeCall {
  const char* ip;
  std::string ip_text;
  int timeout_sec;
  int seq;
  int len;
  bool has_ifname;
  std::string ifname;
};

std::vector<int> g_script;           // result per sequence number; 0 beyond
std::vector<useconds_t> g_delay_us;  // time each probe takes; 0 beyond
std::vector<ProbeCall> g_calls;

int ScriptedProbe(const char* ip, int timeout_sec, int seq, int len, const char* ifname) {
  g_calls.push_back({ip, ip, timeout_sec, seq, len, ifname != nullptr, ifname ? ifname : ""});
  const size_t i = static_cast<size_t>(seq);
  if (i < g_delay_us.size() && g_delay_us[i] > 0) usleep(g_delay_us[i]);
  return i < g_script.size() ? g_script[i] : 0;
}

class PingRun : public kztest::LogCapture {
 protected:
  void SetUp() override {
    kztest::LogCapture::SetUp();
    g_script.clear();
    g_delay_us.clear();
    g_calls.clear();
  }
};

ping_info_t Info(int count, int max_fail, int stop_fail) {
  ping_info_t info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.ip, "127.0.0.1");
  info.timeout_sec = 1;
  info.count = count;
  info.max_fail_count = max_fail;
  info.stop_fail_count = stop_fail;
  info.packet_len = 64;
  return info;
}

TEST_F(PingRun, NullRecordDoesNothing) {
  EXPECT_EQ(kz::detail::ping_run(nullptr, ScriptedProbe), 0);
  EXPECT_EQ(ping(nullptr), 0);
  EXPECT_THAT(g_calls, IsEmpty());
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(PingRun, AppliesDefaults) {
  struct Case {
    int count;
    int packet_len;
    size_t probes;
    int len;
  };
  const Case cases[] = {
      {0, 0, 500, 65508}, {-3, 8, 500, 65508},  {2, 9, 2, 9},
      {1, -1, 1, 65508},  {3, 70000, 3, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << " packet_len " << c.packet_len);
    g_calls.clear();
    ping_info_t info = Info(c.count, 0, 0);
    info.packet_len = c.packet_len;
    info.timeout_sec = -4;  // handed on as it is
    EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 1);
    ASSERT_EQ(g_calls.size(), c.probes);
    for (size_t i = 0; i < g_calls.size(); ++i) {
      EXPECT_EQ(g_calls[i].ip, info.ip);
      EXPECT_EQ(g_calls[i].timeout_sec, -4);
      EXPECT_EQ(g_calls[i].seq, static_cast<int>(i));
      EXPECT_EQ(g_calls[i].len, c.len);
      EXPECT_FALSE(g_calls[i].has_ifname);
    }
  }
}

TEST_F(PingRun, PassesTheInterfaceName) {
  struct Case {
    const char* field;  // copied into the field, at most 16 bytes
    bool has_ifname;
    const char* passed;
  };
  const Case cases[] = {
      {"", false, ""},
      {"eth0", true, "eth0"},
      {"abcdefghijklmno", true, "abcdefghijklmno"},
      // A full field without a terminator is read no further than itself.
      {"abcdefghijklmnop", true, "abcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    g_calls.clear();
    ping_info_t info = Info(1, 0, 0);
    std::memcpy(info.ifname, c.field, std::min(std::strlen(c.field) + 1, sizeof info.ifname));
    EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].has_ifname, c.has_ifname);
    EXPECT_EQ(g_calls[0].ifname, c.passed);
  }
}

TEST_F(PingRun, VerdictsReportsAndLogs) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int count;
    int max_fail;
    int stop_fail;
    int result;
    size_t probes;
    int max_seq;
    const char* report;
    std::vector<kztest::LogLine> logs;
  };
  const Case cases[] = {
      {"all answered",
       {},
       4,
       0,
       0,
       1,
       4,
       4,
       "send(4) recv(4) max_seq_success_count(4)",
       {Err("send(4) recv(4) max_seq_success_count(4)")}},
      {"no reply stops early",
       {-2, -2, -2, -2, -2},
       10,
       2,
       0,
       0,
       3,
       0,
       "Recv err:0,1,2,",
       {Err("seq(0):send success,but recv err"), Err("seq(1):send success,but recv err"),
        Err("seq(2):send success,but recv err"), Err("Recv err:0,1,2,")}},
      {"nothing sent stops early",
       {-1, -1, -1, -1},
       10,
       2,
       0,
       0,
       3,
       0,
       "Send err:0,1,2,Recv err:0,1,2,",
       {Err("seq(0):send err"), Err("seq(1):send err"), Err("seq(2):send err"),
        Err("Send err:0,1,2,Recv err:0,1,2,")}},
      {"stop limit above the verdict's",
       {-2, -2, -2, -2, -2, -2},
       10,
       1,
       3,
       0,
       4,
       0,
       "Recv err:0,1,2,3,",
       {Err("seq(0):send success,but recv err"), Err("seq(1):send success,but recv err"),
        Err("seq(2):send success,but recv err"), Err("seq(3):send success,but recv err"),
        Err("Recv err:0,1,2,3,")}},
      {"unreachable when the probes run out",
       {-2, -2, -2},
       3,
       1,
       5,
       0,
       3,
       0,
       "Recv err:0,1,2,",
       {Err("seq(0):send success,but recv err"), Err("seq(1):send success,but recv err"),
        Err("seq(2):send success,but recv err"), Err("Recv err:0,1,2,")}},
      {"both lists",
       {-2, -1, 0, -2},
       4,
       2,
       5,
       0,
       4,
       1,
       "Send err:1,Recv err:0,1,3,",
       {Err("seq(0):send success,but recv err"), Err("seq(1):send err"),
        Err("seq(3):send success,but recv err"), Err("Send err:1,Recv err:0,1,3,")}},
      {"negative limit without failures", {}, 2, -1, 0, 0, 2, 2, "", {Err("")}},
      {"longest run, not the total",
       {0, 0, -2, 0, 0, 0},
       6,
       5,
       5,
       1,
       6,
       3,
       "send(6) recv(5) max_seq_success_count(3)",
       {Err("seq(2):send success,but recv err"), Err("send(6) recv(5) max_seq_success_count(3)")}},
      // A run that received nothing is not reachable, whatever failures
      // it allows.
      {"no reply, failures allowed",
       {-2, -2, -2},
       3,
       3,
       3,
       0,
       3,
       0,
       "Recv err:0,1,2,",
       {Err("seq(0):send success,but recv err"), Err("seq(1):send success,but recv err"),
        Err("seq(2):send success,but recv err"), Err("Recv err:0,1,2,")}},
      {"nothing sent, failures allowed",
       {-1, -1},
       2,
       5,
       5,
       0,
       2,
       0,
       "Send err:0,1,Recv err:0,1,",
       {Err("seq(0):send err"), Err("seq(1):send err"), Err("Send err:0,1,Recv err:0,1,")}},
      {"reachable with a failure",
       {-1, 0},
       2,
       1,
       0,
       1,
       2,
       1,
       "send(2) recv(1) max_seq_success_count(1)",
       {Err("seq(0):send err"), Err("send(2) recv(1) max_seq_success_count(1)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kztest::ClearLogs();
    g_calls.clear();
    g_script = c.script;
    ping_info_t info = Info(c.count, c.max_fail, c.stop_fail);
    std::memset(info.report, 'x', sizeof info.report);
    info.max_seq_success_count = 99;
    EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), c.result);
    EXPECT_EQ(g_calls.size(), c.probes);
    EXPECT_EQ(info.max_seq_success_count, c.max_seq);
    EXPECT_STREQ(info.report, c.report);
    // The report is cleared as a whole, not just terminated.
    for (size_t i = std::strlen(info.report); i < sizeof info.report; ++i) {
      ASSERT_EQ(info.report[i], '\0') << "report byte " << i;
    }
    EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
  }
}

TEST_F(PingRun, FailureListsAreCutAt63Characters) {
  g_script.assign(40, -1);
  ping_info_t info = Info(40, 39, 0);
  std::strcpy(info.ifname, "lo");
  EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 0);
  std::string all;
  for (int i = 0; i < 40; ++i) all += std::to_string(i) + ",";
  const std::string list = all.substr(0, 63);  // ends inside "24,"
  ASSERT_EQ(list.back(), '2');
  const std::string report = ("Send err:" + list + "Recv err:" + list).substr(0, 127);
  EXPECT_EQ(std::string(info.report), report);
  EXPECT_EQ(Logs().back(), Err(report));
  // Nothing written past the report.
  EXPECT_STREQ(info.ifname, "lo");
  for (size_t i = 3; i < sizeof info.ifname; ++i) EXPECT_EQ(info.ifname[i], '\0');
}

TEST_F(PingRun, RateKeptWhenNothingSucceeds) {
  g_script.assign(3, -2);
  ping_info_t info = Info(3, 0, 0);
  info.rate = 42.5;
  EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 0);
  EXPECT_EQ(info.rate, 42.5);
}

TEST_F(PingRun, RateFromTheProbeThatLastGrewTheLongestRun) {
  // Only seq 0 makes the longest run longer; seq 2 starts a run of 1 and
  // must not overwrite the rate with its much shorter time.
  g_script = {0, -2, 0};
  g_delay_us = {50000, 0, 0};
  ping_info_t info = Info(3, 1, 1);
  info.packet_len = 65508;
  info.rate = -1.0;
  EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 1);
  EXPECT_GT(info.rate, 0.0);
  EXPECT_LE(info.rate, 2.0 * 65508 / 0.050 / 1048576.0);
}

// A later run that only ties the longest run leaves the rate of the probe
// that made the longest run: here a run of 2 whose second probe took 50 ms,
// tied by a run of 2 whose second probe took 1 ms (which would give a rate
// 50 times as high).
TEST_F(PingRun, RateNotOverwrittenByARunThatOnlyTies) {
  g_script = {0, 0, -2, 0, 0};
  g_delay_us = {0, 50000, 0, 0, 1000};
  ping_info_t info = Info(5, 1, 1);
  info.packet_len = 65508;
  info.rate = -1.0;
  EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 1);
  EXPECT_EQ(info.max_seq_success_count, 2);
  EXPECT_GT(info.rate, 0.0);
  EXPECT_LE(info.rate, 2.0 * 65508 / 0.050 / 1048576.0);
}

TEST_F(PingRun, RateIsFiniteForProbesUnderAMillisecond) {
  g_delay_us = {200, 200, 200};
  ping_info_t info = Info(3, 0, 0);
  info.packet_len = 65508;
  info.rate = -1.0;
  EXPECT_EQ(kz::detail::ping_run(&info, ScriptedProbe), 1);
  EXPECT_TRUE(std::isfinite(info.rate));
  EXPECT_GT(info.rate, 0.0);
  EXPECT_LE(info.rate, 2.0 * 65508 / 0.000200 / 1048576.0);
}

TEST(ProbeRate, TwicePacketLengthPerSecondInMebibytes) {
  struct Case {
    int len;
    kz::detail::ClockReading start;
    kz::detail::ClockReading end;
    bool ok;
    double rate;
  };
  const Case cases[] = {
      {65508, {10, 999000}, {11, 1000}, true, 62.473297119140625},  // 2 ms over a second
      {65508, {10, 0}, {10, 500}, true, 249.8931884765625},         // under a millisecond
      {65508, {10, 0}, {10, 1900}, true, 65.76136538856908},        // not cut to 1 ms
      {65508, {10, 0}, {13, 0}, true, 0.04164886474609375},
      {9, {10, 5}, {10, 6}, true, 17.1661376953125},
      {65508, {10, 500}, {10, 500}, false, 7.0},  // no time passed
      {65508, {11, 0}, {10, 0}, false, 7.0},      // the clock was set back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.start.sec << "." << c.start.usec << " -> " << c.end.sec << "." << c.end.usec);
    double rate = 7.0;
    EXPECT_EQ(kz::detail::probe_rate(c.len, c.start, c.end, &rate), c.ok);
    EXPECT_DOUBLE_EQ(rate, c.rate);
  }
}

// --- the run on the network ---------------------------------------------------

class Ping : public kztest::LogCapture {};

ping_info_t LoopbackInfo(int count, int max_fail, int stop_fail) {
  ping_info_t info = Info(count, max_fail, stop_fail);
  info.packet_len = 0;  // the default 65508 bytes
  info.rate = -1.0;
  return info;
}

TEST_F(Ping, AllProbesAnsweredOnLoopback) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    for (const char* ifname : {"", "lo"}) {
      SCOPED_TRACE(ifname);
      kztest::ClearLogs();
      ping_info_t info = LoopbackInfo(3, 0, 0);
      std::strcpy(info.ifname, ifname);
      EXPECT_EQ(ping(&info), 1);
      EXPECT_STREQ(info.report, "send(3) recv(3) max_seq_success_count(3)");
      EXPECT_EQ(info.max_seq_success_count, 3);
      EXPECT_TRUE(std::isfinite(info.rate));
      EXPECT_GT(info.rate, 0.0);
      EXPECT_THAT(Logs(), ElementsAre(Err("send(3) recv(3) max_seq_success_count(3)")));
    }
  });
}

TEST_F(Ping, EverySendFailsWithLoopbackDown) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kDown, [] {
    ping_info_t info = LoopbackInfo(5, 2, 0);
    EXPECT_EQ(ping(&info), 0);
    EXPECT_STREQ(info.report, "Send err:0,1,2,Recv err:0,1,2,");
    EXPECT_EQ(info.rate, -1.0);
    const kztest::LogLine why = kztest::Debug("sendmsg: Network is unreachable");
    EXPECT_THAT(Logs(),
                ElementsAre(Err("sendto failed"), why, Err("seq(0):send err"), Err("sendto failed"),
                            why, Err("seq(1):send err"), Err("sendto failed"), why,
                            Err("seq(2):send err"), Err("Send err:0,1,2,Recv err:0,1,2,")));
  });
}

TEST_F(Ping, NoRepliesStopEarly) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    ping_info_t info = LoopbackInfo(5, 2, 0);
    info.timeout_sec = 0;
    EXPECT_EQ(ping(&info), 0);
    EXPECT_STREQ(info.report, "Recv err:0,1,2,");
    EXPECT_EQ(info.rate, -1.0);
    EXPECT_THAT(Logs(), ElementsAre(Err("select time out"), Err("seq(0):send success,but recv err"),
                                    Err("select time out"), Err("seq(1):send success,but recv err"),
                                    Err("select time out"), Err("seq(2):send success,but recv err"),
                                    Err("Recv err:0,1,2,")));
  });
}

// One caller of the tests below: root gets a raw socket; nobody, admitted by
// the namespace's ping_group_range, an unprivileged one.
enum class Caller { kRoot, kNobody };

void BecomeCaller(Caller caller) {
  if (caller == Caller::kRoot) return;
  ASSERT_TRUE(kztest::SetPingGroupRange("65534 65534"));
  ASSERT_TRUE(kztest::BecomeNobody());
}

// Probes of one run that got no reply, from its report ("send(N) recv(M)
// ..."), and the lines of the run (or of all runs of the process) that
// speak of a receive.
int Lost(const ping_info_t& info) {
  int sent = 0;
  int received = 0;
  if (std::sscanf(info.report, "send(%d) recv(%d)", &sent, &received) != 2) return -1;
  return sent - received;
}

int RecvLines() {
  int n = 0;
  for (const kztest::LogLine& line : kztest::CapturedLogs()) {
    if (line.text.find("recv") != std::string::npos && line.text.find("send(") != 0) ++n;
  }
  return n;
}

constexpr int kRuns = 8;
constexpr int kProbesPerRun = 50;

ping_info_t FiftySmallProbes() {
  ping_info_t info = Info(kProbesPerRun, kProbesPerRun, kProbesPerRun);
  info.packet_len = 64;
  return info;
}

struct Tally {
  int lost[kRuns];
  int recv_lines;
};

// Eight runs at once in threads of one process, which share the process's
// identifier and sequence numbers.
Tally RunsInThreads() {
  Tally tally{};
  ping_info_t infos[kRuns];
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRuns; ++t) {
    infos[t] = FiftySmallProbes();
    threads.emplace_back([&go, info = &infos[t]] {
      while (!go.load()) std::this_thread::yield();
      ping(info);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kRuns; ++t) tally.lost[t] = Lost(infos[t]);
  tally.recv_lines = RecvLines();
  return tally;
}

// Eight runs at once in processes of their own, started together.
Tally RunsInProcesses() {
  Tally tally{};
  int start[2];
  int results[2];
  if (pipe(start) != 0 || pipe(results) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return tally;
  }
  pid_t pids[kRuns];
  for (int r = 0; r < kRuns; ++r) {
    pids[r] = fork();
    if (pids[r] == 0) {
      close(start[1]);
      char byte;
      if (read(start[0], &byte, 1) < 0) _exit(2);
      kztest::ClearLogs();
      ping_info_t info = FiftySmallProbes();
      ping(&info);
      const int counts[3] = {r, Lost(info), RecvLines()};
      _exit(write(results[1], counts, sizeof counts) == sizeof counts ? 0 : 2);
    }
  }
  close(start[0]);
  close(start[1]);  // all of them start now
  close(results[1]);
  for (int r = 0; r < kRuns; ++r) {
    int counts[3];
    if (read(results[0], counts, sizeof counts) != sizeof counts) {
      ADD_FAILURE() << "a run reported nothing";
      break;
    }
    tally.lost[counts[0]] = counts[1];
    tally.recv_lines += counts[2];
  }
  close(results[0]);
  for (const pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  return tally;
}

// Eight runs of 50 probes at 127.0.0.1 at the same time, in one namespace:
// every probe is answered, and no run logs a datagram that was not its
// reply.
TEST(PingConcurrency, EightRunsAtOnceLoseNoProbe) {
  KZ_REQUIRE_ROOT();
  for (const Caller caller : {Caller::kRoot, Caller::kNobody}) {
    for (const bool processes : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (caller == Caller::kRoot ? "root" : "nobody") << ", "
                                        << (processes ? "processes" : "threads"));
      InNetns(Loopback::kUp, [caller, processes] {
        BecomeCaller(caller);
        kztest::ClearLogs();
        const Tally tally = processes ? RunsInProcesses() : RunsInThreads();
        std::string lost;
        for (const int n : tally.lost) {
          lost += ' ';
          lost += std::to_string(n);
        }
        for (const int n : tally.lost) EXPECT_EQ(n, 0) << "lost probes per run:" << lost;
        EXPECT_EQ(tally.recv_lines, 0) << "lost probes per run:" << lost;
      });
    }
  }
}

// Probes answered in a run, from its report: "send(N) recv(M) ..." when
// reachable; a run that ends unreachable here received nothing.
int Received(const ping_info_t& info) {
  int sent = 0;
  int received = 0;
  return std::sscanf(info.report, "send(%d) recv(%d)", &sent, &received) == 2 ? received : 0;
}

// Runs of one process on threads share the identifier and the sequence
// numbers; through a peer that drops some requests, each run counts the
// replies to its own requests only (they echo its send stamps), and so
// the runs' counts add up to the replies that came. Each thread's requests
// have a length of their own, by which the peer tells them apart.
void ThreadsCountTheirOwnReplies(int threads, int probes, const kztest::EchoPeer::DropFn& drop) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [threads, probes, &drop] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    kztest::EchoPeer peer(drop);
    ASSERT_TRUE(peer.ok());
    std::vector<ping_info_t> infos(static_cast<size_t>(threads));
    std::atomic<bool> go{false};
    std::vector<std::thread> runs;
    for (int t = 0; t < threads; ++t) {
      ping_info_t& info = infos[static_cast<size_t>(t)];
      info = Info(probes, probes, probes);
      info.packet_len = 64 + t;
      runs.emplace_back([&go, &info] {
        while (!go.load()) std::this_thread::yield();
        ping(&info);
      });
    }
    go = true;
    for (auto& th : runs) th.join();
    peer.Stop();
    int total = 0;
    std::string counts;
    for (int t = 0; t < threads; ++t) {
      const int got = Received(infos[static_cast<size_t>(t)]);
      counts += " " + std::to_string(got) + "/" + std::to_string(peer.answered(64 + t));
      total += got;
    }
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(Received(infos[static_cast<size_t>(t)]), peer.answered(64 + t))
          << "thread " << t << "; counted/answered per thread:" << counts;
    }
    EXPECT_EQ(total, peer.answered_total()) << "counted/answered per thread:" << counts;
    std::printf("replies counted/answered per thread:%s\n", counts.c_str());
  });
}

// The first request of each sequence number dropped.
TEST(PingConcurrency, TwoThreadsCountOnlyTheirOwnReplies) {
  ThreadsCountTheirOwnReplies(2, 10, [](const kztest::IcmpMessage&, int n) { return n == 0; });
}

// About 30 % of the requests dropped, the same ones whatever the timing.
TEST(PingConcurrency, EightThreadsCountOnlyTheirOwnReplies) {
  ThreadsCountTheirOwnReplies(8, 20, [](const kztest::IcmpMessage& m, int) {
    const unsigned key =
        kztest::Get16(&m.icmp[6]) * 7u + static_cast<unsigned>(m.icmp.size()) * 13u;
    return key % 10 < 3;
  });
}

// Device applications give their threads small stacks: a whole run of
// 65508-byte probes fits in 64 KiB (or the platform's least, where that is
// more: 128 KiB on 64-bit ARM, still below the two 64 KiB buffers that a
// probe once kept on the stack).
TEST_F(Ping, RunsInAThreadWithA64KiBStack) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ping_info_t info = LoopbackInfo(500, 0, 0);
    int result = -1;
    struct Run {
      ping_info_t* info;
      int* result;
    } run{&info, &result};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const size_t least = PTHREAD_STACK_MIN;
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::max<size_t>(64 * 1024, least)), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* r = static_cast<Run*>(arg);
                    *r->result = ping(r->info);
                    return nullptr;
                  },
                  &run),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(info.report, "send(500) recv(500) max_seq_success_count(500)");
  });
}

// Runs on several threads at once, each in a namespace of its own.
TEST(PingConcurrency, RunsOnSeveralThreadsAtOnce) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kDown, [] {
    constexpr int kThreads = 3;
    ping_info_t infos[kThreads];
    int results[kThreads] = {};
    bool isolated[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      infos[t] = Info(10, 0, 0);
      infos[t].packet_len = 1000;
      threads.emplace_back([t, &infos, &results, &isolated] {
        isolated[t] = unshare(CLONE_NEWNET) == 0 && kztest::SetLinkUp("lo", true);
        if (isolated[t]) results[t] = ping(&infos[t]);
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      ASSERT_TRUE(isolated[t]);
      EXPECT_EQ(results[t], 1);
      EXPECT_STREQ(infos[t].report, "send(10) recv(10) max_seq_success_count(10)");
    }
  });
}

}  // namespace
