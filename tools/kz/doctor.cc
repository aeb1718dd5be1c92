// SPDX-License-Identifier: MIT
// kz doctor
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same on x86-64 and 32-bit ARM (the unified table)
#endif

// What the library will use on this device, one line each. A facility of
// the device that the library needs and that is missing is a "missing:"
// line and makes the exit code 1; what only this caller lacks is a
// "warning:" line.
int RunDoctor(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  int status = kExitOk;
  // The facilities found missing, named on standard error at the end.
  char missing[128] = "";
  auto lacks = [&missing](const char* what) {
    if (missing[0] != '\0') kz_strcat_s(missing, sizeof missing, ", ");
    kz_strcat_s(missing, sizeof missing, what);
  };

  struct utsname uts;
  if (uname(&uts) == 0) {
    printf("kernel: %s %s\n", uts.sysname, uts.release);
  } else {
    printf("kernel: unknown (uname: %s)\n", strerror(errno));
  }

  // As the shell runner asks for them (Linux 5.3 and later).
  const long pidfd = syscall(SYS_pidfd_open, static_cast<long>(getpid()), 0L);
  if (pidfd >= 0) {
    close(static_cast<int>(pidfd));
    printf("process descriptors: yes: a timed run sees its command end at once\n");
  } else {
    printf("process descriptors: no (pidfd_open: %s): a timed run looks in short pauses\n",
           strerror(errno));
  }

  // Both families, as kz ping and the library's runs ask for them.
  static const int kFamilies[] = {AF_INET, AF_INET6};
  for (const int family : kFamilies) {
    const char* kind = family == AF_INET6 ? "ICMPv6" : "ICMP";
    IcmpAccess icmp;
    if (CheckIcmpAccess(&icmp, family) && icmp.raw) {
      printf("%s sockets: raw: this user may ping\n", kind);
    } else if (icmp.dgram_error == 0 && icmp.raw_error != 0) {
      if (icmp.bind_error == 0) {
        printf("%s sockets: unprivileged (ping_group_range %s): this user may ping\n", kind,
               icmp.group_range);
      } else {
        printf(
            "warning: %s sockets: unprivileged (ping_group_range %s): this user may ping, but "
            "not through an interface (%s: needs Linux 5.7 or later)\n",
            kind, icmp.group_range, strerror(icmp.bind_error));
      }
    } else if (icmp.refused) {
      printf(
          "warning: %s sockets: none (raw: %s; unprivileged: %s, ping_group_range %s): ping "
          "needs root, CAP_NET_RAW or a group in net.ipv4.ping_group_range\n",
          kind, strerror(icmp.raw_error), strerror(icmp.dgram_error), icmp.group_range);
    } else {
      printf("warning: %s sockets: none can be made now (%s)\n", kind,
             strerror(icmp.dgram_error != 0 ? icmp.dgram_error : icmp.raw_error));
    }
  }

  // System V IPC: made and removed at once under a private key. A kernel
  // built without it says ENOSYS; any other failure (a limit reached) is
  // a warning, the facility itself is there.
  const int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (sem >= 0) {
    semctl(sem, 0, IPC_RMID);
    printf("System V semaphores: yes\n");
  } else if (errno == ENOSYS) {
    printf("missing: System V semaphores: no (semget: %s): the kz_sem_* locks cannot work\n",
           strerror(errno));
    lacks("System V semaphores");
    status = kExitRefused;
  } else {
    printf("warning: System V semaphores: none can be made now (semget: %s)\n", strerror(errno));
  }
  const int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (shm >= 0) {
    shmctl(shm, IPC_RMID, nullptr);
    printf("System V shared memory: yes\n");
  } else if (errno == ENOSYS) {
    printf("missing: System V shared memory: no (shmget: %s): kz_shm_get cannot work\n",
           strerror(errno));
    lacks("System V shared memory");
    status = kExitRefused;
  } else {
    printf("warning: System V shared memory: none can be made now (shmget: %s)\n", strerror(errno));
  }

  const int uptime = kz_get_uptime_seconds();
  if (uptime >= 0) {
    printf("/proc/uptime: yes (%d s since boot)\n", uptime);
  } else {
    printf(
        "missing: /proc/uptime: not readable: kz_get_uptime_seconds fails, uptime timers fall "
        "due at once\n");
    lacks("/proc/uptime");
    status = kExitRefused;
  }

  char libc[64];
  if (confstr(_CS_GNU_LIBC_VERSION, libc, sizeof libc) > 0) {
    printf("C library: %s\n", libc);
  } else {
    printf("C library: unknown\n");
  }
  printf("time_t in kz: %d bits\n", static_cast<int>(sizeof(time_t) * CHAR_BIT));
  printf("off_t in kz: %d bits\n", static_cast<int>(sizeof(off_t) * CHAR_BIT));
  // A 64-bit target has wide time_t and off_t only; a 32-bit one may be
  // offered variants with the wide types beside the narrow defaults.
  if (sizeof(void*) >= 8) {
    printf("64-bit time and large-file variants: not needed (64-bit time_t and off_t here)\n");
  } else {
    printf("64-bit time variants: %s\n", dlsym(RTLD_DEFAULT, "kz_gettimeofday_time64") != nullptr
                                             ? "offered (kz_gettimeofday_time64)"
                                             : "not offered by this libkzlib");
    printf("large-file variants: %s\n", dlsym(RTLD_DEFAULT, "kz_readdir64") != nullptr
                                            ? "offered (kz_readdir64)"
                                            : "not offered by this libkzlib");
  }
  if (status != kExitOk) {
    fflush(stdout);
    fprintf(stderr,
            "kz doctor: this device lacks what the library needs: %s (see the missing: lines)\n",
            missing);
  }
  return status;
}

}  // namespace

const Command kDoctorCommand = {
    "doctor", "kz doctor",
    "Prints, one line each, what the library will use on this device and why:\n"
    "the kernel release; process descriptors (a timed run sees its command end\n"
    "at once) or the fallback of short pauses; which kind of ICMP and of ICMPv6\n"
    "socket this user gets for ping: raw (root or CAP_NET_RAW), unprivileged\n"
    "(with the group range of net.ipv4.ping_group_range that opens it, and\n"
    "whether it may be bound to an interface: Linux 5.7 or later), or none;\n"
    "System V semaphores\n"
    "and shared memory;\n"
    "/proc/uptime; the C library's version; the widths of time_t and off_t kz\n"
    "was compiled with; and whether the library offers its 64-bit time and\n"
    "large-file variants. A missing facility of the device is a \"missing:\"\n"
    "line, something only this user lacks a \"warning:\" line; what is missing is\n"
    "named on standard error too.\n"
    "Exit: 0 the device has what the library needs (warnings allowed), 1 a\n"
    "facility is missing (System V IPC, /proc/uptime), 2 bad arguments.\n",
    RunDoctor, kExitUsage};

}  // namespace kz::tool
