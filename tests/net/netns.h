// SPDX-License-Identifier: MIT
// Running a test body in a network namespace of its own: a forked child
// unshares its network namespace (so its raw sockets see only its own
// traffic, and tests may run in parallel), optionally brings the loopback
// up, runs the body and reports through its exit status. Raw sockets and
// namespaces need root: without it the tests skip, or fail under CI=true.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace kztest {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// In a TEST body: skips without root, fails without it under CI=true.
#define KZ_REQUIRE_ROOT()                                                                     \
  do {                                                                                        \
    if (geteuid() != 0) {                                                                     \
      if (::kztest::UnderCi()) FAIL() << "raw ICMP sockets and network namespaces need root"; \
      GTEST_SKIP() << "needs root (raw ICMP sockets, network namespaces); run as root";       \
    }                                                                                         \
  } while (0)

// Sets or clears IFF_UP of the interface name.
inline bool SetLinkUp(const char* name, bool up) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    }
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

// Renames a link that is down (through rtnetlink, which qemu-user
// translates; it has no SIOCSIFNAME).
inline bool RenameLink(const char* from, const char* to) {
  const unsigned index = if_nametoindex(from);
  const size_t name_len = std::strlen(to) + 1;
  if (index == 0 || name_len > IFNAMSIZ) return false;
  struct {
    nlmsghdr header;
    ifinfomsg link;
    char attrs[RTA_SPACE(IFNAMSIZ)];
  } req{};
  req.header.nlmsg_type = RTM_NEWLINK;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.header.nlmsg_seq = 1;
  req.link.ifi_family = AF_UNSPEC;
  req.link.ifi_index = static_cast<int>(index);
  auto* name = reinterpret_cast<rtattr*>(req.attrs);
  name->rta_type = IFLA_IFNAME;
  name->rta_len = static_cast<unsigned short>(RTA_LENGTH(name_len));
  std::memcpy(RTA_DATA(name), to, name_len);
  req.header.nlmsg_len =
      static_cast<uint32_t>(NLMSG_LENGTH(sizeof req.link) + RTA_ALIGN(name->rta_len));

  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &req, req.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                   sizeof kernel) == static_cast<ssize_t>(req.header.nlmsg_len);
  if (ok) {
    alignas(nlmsghdr) char answer[4096];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    ok = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
         h->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
  }
  close(fd);
  return ok;
}

// Writes value to a file under /proc/sys; /proc/sys/net belongs to the
// writer's network namespace.
inline bool WriteProcSys(const char* path, const char* value) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(value);
  const bool ok = write(fd, value, n) == static_cast<ssize_t>(n);
  close(fd);
  return ok;
}

// Stops the kernel from answering echo requests in this namespace.
inline bool IgnoreEchoRequests() {
  return WriteProcSys("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
}

// The user and group of the unprivileged runs.
constexpr uid_t kNobody = 65534;

// The groups whose members may open unprivileged ICMP sockets in this
// namespace: "65534 65534" lets nobody's group in, "1 0" (a new
// namespace's default) nobody at all.
inline bool SetPingGroupRange(const char* range) {
  return WriteProcSys("/proc/sys/net/ipv4/ping_group_range", range);
}

// Makes this process user and group 65534 for good, with no other group
// and no capability left: it may no longer open raw sockets.
inline bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// The lowest free descriptor number: unchanged by a call that closes all
// that it opens.
inline int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

enum class Loopback { kUp, kDown };

constexpr int kChildSkipped = 77;

// Runs body in a forked child inside a fresh network namespace and fails
// the test when the child fails, crashes or outlives limit_sec. A
// GTEST_SKIP in the body skips the test.
inline void InNetns(Loopback loopback, const std::function<void()>& body, int limit_sec = 60) {
  // The child inherits the test's results so far; it judges only its own.
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    } else if (loopback == Loopback::kUp && !SetLinkUp("lo", true)) {
      ADD_FAILURE() << "bringing lo up: " << std::strerror(errno);
    } else {
      body();
    }
    std::fflush(nullptr);
    bool skipped = false;
    for (int i = parts_before; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) _exit(1);
      skipped = skipped || result->GetTestPartResult(i).skipped();
    }
    _exit(skipped ? kChildSkipped : 0);
  }

  int status = 0;
  const time_t deadline = time(nullptr) + limit_sec;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return;
    }
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the test body did not end within " << limit_sec << " s";
      return;
    }
    usleep(2000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildSkipped) {
    GTEST_SKIP() << "skipped in the namespace (see the child's message above)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child in the network namespace failed (status " << status << ")";
}

// The bytes of stack that fn(arg) reaches below its caller's frame, run on
// a thread whose 512 KiB stack was painted first; 0 when it could not be
// measured (the thread not made, the paint used up).
inline size_t StackUse(void (*fn)(void*), void* arg) {
  constexpr size_t kStackSize = 512 * 1024;
  constexpr unsigned char kPaint = 0xA5;
  struct Call {
    void (*fn)(void*);
    void* arg;
    uintptr_t caller_frame;
  } call{fn, arg, 0};
  void* stack = nullptr;
  if (posix_memalign(&stack, 4096, kStackSize) != 0) return 0;
  std::memset(stack, kPaint, kStackSize);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  const bool made = pthread_attr_setstack(&attr, stack, kStackSize) == 0 &&
                    pthread_create(
                        &thread, &attr,
                        [](void* p) -> void* {
                          auto* c = static_cast<Call*>(p);
                          c->caller_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
                          c->fn(c->arg);
                          return nullptr;
                        },
                        &call) == 0;
  if (made) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const unsigned char*>(stack);
  size_t untouched = 0;
  while (untouched < kStackSize && bytes[untouched] == kPaint) ++untouched;
  std::free(stack);
  if (!made || untouched == 0) return 0;
  return call.caller_frame - (reinterpret_cast<uintptr_t>(stack) + untouched);
}

}  // namespace kztest
