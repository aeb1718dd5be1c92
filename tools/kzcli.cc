// SPDX-License-Identifier: MIT
// kz: a command-line front to libkzlib for engineers at a device's shell.
//
// One subcommand per service; each only reads its arguments, calls the
// library and prints what the library answered. Log lines of the library go
// to standard error through libkzlog (KZ_LOG_LEVEL picks how many).
//
// The tool needs nothing at run time but the C library, libkzlib and
// libkzlog: no C++ run-time pieces, as for the library itself.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kzlib.h"
#include "kzlog.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
// kz ping: this user may open neither kind of ICMP socket.
constexpr int kPingNoRight = 3;
// kz run follows the exit codes of the common timeout tool.
constexpr int kRunFailed = 124;
constexpr int kRunUsage = 125;

struct Command {
  const char* name;
  const char* synopsis;  // the usage line, after "usage: "
  const char* help;      // the rest of the help text
  int (*run)(int argc, char** argv);
  int usage_exit;
};

const Command* g_command = nullptr;  // the subcommand being run

// One line on standard error for a bad argument; returns the exit code.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its formats checked by the compiler.
__attribute__((format(printf, 1, 2))) int UsageError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "kz %s: ", g_command->name);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, " (see 'kz %s --help')\n", g_command->name);
  va_end(ap);
  return g_command->usage_exit;
}

int PrintHelp() {
  printf("usage: %s\n%s", g_command->synopsis, g_command->help);
  return kExitOk;
}

// A whole decimal integer within [min, max]; nothing else is accepted.
bool ParseInt(const char* text, long min, long max, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

// Subcommands without options of their own know only --help.
constexpr option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

// Reports an option that getopt_long refused.
int OptionError(int c, char** argv) {
  const char* text = argv[optind - 1];
  if (c == ':') {
    if (optopt != 0 && optopt < 256) return UsageError("option -%c needs a value", optopt);
    return UsageError("option %s needs a value", text);
  }
  if (optopt != 0 && optopt < 256) return UsageError("unknown option -%c", optopt);
  return UsageError("unknown option %s", text);
}

// Parses only --help; leaves optind at the first operand. Returns -1 to go
// on, else the exit code.
int HelpOnly(int argc, char** argv) {
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kHelpOnly, nullptr)) != -1) {
    if (c == 'h') return PrintHelp();
    return OptionError(c, argv);
  }
  return -1;
}

// Exactly one operand, named what, after the options.
int OneOperand(int argc, char** argv, const char* what, char** operand) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind >= argc) return UsageError("missing %s", what);
  if (argc - optind > 1) return UsageError("one %s only, got also '%s'", what, argv[optind + 1]);
  *operand = argv[optind];
  return -1;
}

// --- kz version --------------------------------------------------------

int RunVersion(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  kzlib_show_version();
  printf("libkzlib %s\n", KZLIB_VERSION_STRING);
  return kExitOk;
}

// kz --version: the version alone, on standard output, with no log line.
int PrintVersion() {
  printf("libkzlib %s\n", KZLIB_VERSION_STRING);
  return kExitOk;
}

// --- kz ping -----------------------------------------------------------

// Which kind of ICMP socket this caller gets, as the library's probe asks
// for them: a raw one, else (refused with EPERM or EACCES) an unprivileged
// one, which net.ipv4.ping_group_range allows to the groups it names.
struct IcmpAccess {
  bool raw;
  bool refused;            // both kinds refused for want of a right
  int raw_error;           // why the raw one was not given
  int dgram_error;         // why the unprivileged one was not given
  int bind_error;          // 0, or why the unprivileged one may not bind to "lo"
  char group_range[32];    // the namespace's range, "lowest highest"
};

bool Refusal(int error) { return error == EPERM || error == EACCES; }

// The range as the kernel writes it ("1\t0"), with a space between the
// two groups.
void ReadGroupRange(char* out, size_t size) {
  snprintf(out, size, "unknown");
  FILE* f = fopen("/proc/sys/net/ipv4/ping_group_range", "re");
  if (f == nullptr) return;
  char line[32];
  if (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    for (char* p = line; *p != '\0'; ++p) {
      if (*p == '\t') *p = ' ';
    }
    if (line[0] != '\0') snprintf(out, size, "%s", line);
  }
  fclose(f);
}

// True when this caller may open one of the two kinds.
bool CheckIcmpAccess(IcmpAccess* access) {
  memset(access, 0, sizeof *access);
  ReadGroupRange(access->group_range, sizeof access->group_range);
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    access->raw = true;
    close(fd);
    return true;
  }
  access->raw_error = errno;
  if (!Refusal(errno)) return false;
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    access->dgram_error = errno;
    access->refused = Refusal(errno);
    return false;
  }
  // Binding this kind to an interface takes Linux 5.7 or later; before,
  // it needs the raw-socket right too.
  static const char kLoopback[] = "lo";
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback) != 0) {
    access->bind_error = errno;
  }
  close(fd);
  return true;
}

enum PingOption { kMaxFail = 1000, kStopFail };

int RunPing(int argc, char** argv) {
  static constexpr option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {"max-fail", required_argument, nullptr, kMaxFail},
                                        {"stop-fail", required_argument, nullptr, kStopFail},
                                        {nullptr, 0, nullptr, 0}};
  ping_info_t info;
  // All bits zero is 0.0 in the IEEE 754 doubles of every target.
  // cppcheck-suppress memsetClassFloat
  memset(&info, 0, sizeof info);
  info.count = 4;
  info.timeout_sec = 1;
  info.packet_len = 64;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":hc:s:W:I:", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        return PrintHelp();
      case 'c':
        if (!ParseInt(optarg, 0, INT32_MAX, &info.count))
          return UsageError("-c needs a count of 0 or more, got '%s'", optarg);
        break;
      case 's':
        if (!ParseInt(optarg, 0, 65508, &info.packet_len))
          return UsageError("-s needs a length from 0 to 65508, got '%s'", optarg);
        break;
      case 'W':
        if (!ParseInt(optarg, 0, 86400, &info.timeout_sec))
          return UsageError("-W needs seconds from 0 to 86400, got '%s'", optarg);
        break;
      case 'I':
        if (strlen(optarg) >= sizeof info.ifname)
          return UsageError("-I needs an interface name of at most %d bytes",
                            static_cast<int>(sizeof info.ifname - 1));
        kz_strcpy_s(info.ifname, sizeof info.ifname, optarg);
        break;
      case kMaxFail:
        if (!ParseInt(optarg, 0, INT32_MAX, &info.max_fail_count))
          return UsageError("--max-fail needs a count of 0 or more, got '%s'", optarg);
        break;
      case kStopFail:
        if (!ParseInt(optarg, 0, INT32_MAX, &info.stop_fail_count))
          return UsageError("--stop-fail needs a count of 0 or more, got '%s'", optarg);
        break;
      default:
        return OptionError(c, argv);
    }
  }
  if (optind >= argc) return UsageError("missing HOST");
  if (argc - optind > 1) return UsageError("one HOST only, got also '%s'", argv[optind + 1]);
  char* host = argv[optind];
  // The record carries the target as dotted-decimal IPv4 text.
  if (strlen(host) >= sizeof info.ip || IsIPv4(host) != 1)
    return UsageError("HOST must be a dotted-decimal IPv4 address, got '%s'", host);
  kz_strcpy_s(info.ip, sizeof info.ip, host);

  // Without either kind of ICMP socket every probe would fail as if the
  // host did not answer: say so instead, with an exit code of its own.
  IcmpAccess access;
  if (!CheckIcmpAccess(&access) && access.refused) {
    fprintf(stderr,
            "kz ping: may not open ICMP sockets: root, CAP_NET_RAW or a group in "
            "net.ipv4.ping_group_range (%s) needed\n",
            access.group_range);
    return kPingNoRight;
  }

  const int reachable = ping(&info);
  printf("%s\n", info.report);
  printf("longest run: %d\n", static_cast<int>(info.max_seq_success_count));
  printf("rate: %.3f MiB/s\n", info.rate);
  return reachable == 1 ? kExitOk : kExitRefused;
}

// --- kz url, kz ip, kz sip ------------------------------------------------

int RunUrl(int argc, char** argv) {
  char* url = nullptr;
  const int done = OneOperand(argc, argv, "URL", &url);
  if (done >= 0) return done;
  UrlData data;
  if (ParseUrlDataFromString(url, &data) != 0) {
    fprintf(stderr, "kz url: ParseUrlDataFromString refused '%s'\n", url);
    return kExitRefused;
  }
  printf("scheme: %s\nuser: %s\npassword: %s\nhost: %s\nport: %s\npath: %s\n", data.scheme,
         data.user, data.password, data.host, data.port, data.path);
  return kExitOk;
}

const char* YesNo(int answer) { return answer == 1 ? "yes" : "no"; }

int RunIp(int argc, char** argv) {
  char* addr = nullptr;
  const int done = OneOperand(argc, argv, "ADDR", &addr);
  if (done >= 0) return done;
  const int ipv4 = IsIPv4(addr);
  const int valid_ipv4 = IsValidIpv4Addr(addr);
  const int ipv6 = IsIPv6(addr);
  // The mapped form is written in place: work on a copy. Any text the
  // rewrite accepts fits, so a longer one is simply not mapped.
  char mapped[64];
  bool is_mapped = false;
  // OneOperand has set addr when it returns -1 (UsageError never does).
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
  if (strlen(addr) < sizeof mapped) {
    kz_strcpy_s(mapped, sizeof mapped, addr);
    is_mapped = FixIpv4AddrToMatchIPv6(mapped, sizeof mapped) == 0 && strcmp(mapped, addr) != 0;
  }
  printf("IPv4: %s\nvalid IPv4: %s\nIPv6: %s\nmapped: %s\n", YesNo(ipv4), YesNo(valid_ipv4),
         YesNo(ipv6), is_mapped ? mapped : "-");
  return (ipv4 == 1 || ipv6 == 1) ? kExitOk : kExitRefused;
}

int RunSip(int argc, char** argv) {
  char* addr = nullptr;
  const int done = OneOperand(argc, argv, "ADDR", &addr);
  if (done >= 0) return done;
  // The user part is never longer than the address (the kernel caps one
  // argument far below INT_MAX); the buffer keeps one zero byte more than
  // the library may write, so the text is always terminated. (OneOperand
  // has set addr when it returns -1: UsageError never does.)
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
  const size_t size = strlen(addr) + 1;
  char* user = static_cast<char*>(kz_calloc(size, 1));
  if (user == nullptr) {
    fprintf(stderr, "kz sip: out of memory\n");
    return kExitRefused;
  }
  const int rc = kz_get_username_from_url(addr, user, static_cast<int>(size - 1));
  if (rc == 0) printf("%s\n", user);
  else fprintf(stderr, "kz sip: no user part in '%s'\n", addr);
  kz_free(user);
  return rc == 0 ? kExitOk : kExitRefused;
}

// --- kz ringcheck, kz tone -----------------------------------------------

const char* RingMeaning(int code) {
  switch (code) {
    case KZ_RING_OK: return "ok: 8 kHz mono G.711 WAV";
    case KZ_RING_EMPTY_PATH: return "empty path";
    case KZ_RING_SHORT: return "cannot read 44 header bytes";
    case KZ_RING_NOT_RIFF: return "not a RIFF file";
    case KZ_RING_NOT_WAVE: return "not a WAVE file";
    case KZ_RING_NOT_FMT: return "no fmt chunk first";
    case KZ_RING_FMT_SIZE: return "fmt chunk size is not 18";
    case KZ_RING_FORMAT_TAG: return "neither A-law nor mu-law";
    case KZ_RING_CHANNELS: return "not mono";
    case KZ_RING_SAMPLE_RATE: return "sample rate is not 8000";
    case KZ_RING_BYTE_RATE: return "byte rate is not 8000";
    default: return "unknown result";
  }
}

// Prints why a header could not be read (KZ_RING_SHORT): the library gives
// one code for a file it cannot open, one it cannot read and one that is
// too short, so the file is looked at once more here. Non-blocking, so that
// a FIFO whose writer the library's own open already took is not waited
// for again. A file that reads whole now (it changed meanwhile) gets the
// library's meaning.
void PrintShortReason(const char* path, int code) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    printf("%s: %d cannot open: %s\n", path, code, strerror(errno));
    return;
  }
  unsigned char header[44];
  const ssize_t got = read(fd, header, sizeof header);
  const int error = errno;
  close(fd);
  if (got < 0) {
    printf("%s: %d cannot read: %s\n", path, code, strerror(error));
  } else if (got < static_cast<ssize_t>(sizeof header)) {
    printf("%s: %d only %zd of the 44 header bytes\n", path, code, got);
  } else {
    printf("%s: %d %s\n", path, code, RingMeaning(code));
  }
}

int RunRingcheck(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind >= argc) return UsageError("missing FILE");
  int status = kExitOk;
  for (int i = optind; i < argc; ++i) {
    const int code = kz_check_ringfile(argv[i]);
    if (code == KZ_RING_SHORT) PrintShortReason(argv[i], code);
    else printf("%s: %d %s\n", argv[i], code, RingMeaning(code));
    if (code < 0) status = kExitRefused;
  }
  return status;
}

int RunTone(int argc, char** argv) {
  char* tone = nullptr;
  const int done = OneOperand(argc, argv, "STRING", &tone);
  if (done >= 0) return done;
  const int rc = kz_check_tone_string(tone);
  printf("%s\n", rc == 0 ? "valid" : "invalid");
  return rc == 0 ? kExitOk : kExitRefused;
}

// --- kz run --------------------------------------------------------------

enum RunOption { kHundredMs = 1000, kOnce };

// The words joined with single spaces, from the heap, or nullptr.
char* JoinWords(int count, char** words) {
  size_t size = 1;
  for (int i = 0; i < count; ++i) size += strlen(words[i]) + 1;
  char* line = static_cast<char*>(kz_malloc(size));
  if (line == nullptr) return nullptr;
  line[0] = '\0';
  // The line was sized for every word and its separator above.
  for (int i = 0; i < count; ++i) {
    if (i > 0) strcat(line, " ");  // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
    strcat(line, words[i]);        // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
  }
  return line;
}

int RunRun(int argc, char** argv) {
  static constexpr option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {"100ms", no_argument, nullptr, kHundredMs},
                                        {"once", no_argument, nullptr, kOnce},
                                        {nullptr, 0, nullptr, 0}};
  int limit = 0;
  int retries = 0;
  bool limit_given = false;
  bool hundred_ms = false;
  bool once = false;
  opterr = 0;
  int c;
  // "+": the command's own words are never taken as options.
  while ((c = getopt_long(argc, argv, "+:ht:r:", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        return PrintHelp();
      case 't':
        if (!ParseInt(optarg, 0, INT_MAX, &limit))
          return UsageError("-t needs a limit of 0 or more, got '%s'", optarg);
        limit_given = true;
        break;
      case 'r':
        if (!ParseInt(optarg, 0, INT_MAX, &retries))
          return UsageError("-r needs a count of 0 or more, got '%s'", optarg);
        limit_given = true;
        break;
      case kHundredMs:
        hundred_ms = true;
        break;
      case kOnce:
        once = true;
        break;
      default:
        return OptionError(c, argv);
    }
  }
  if (optind >= argc) return UsageError("missing COMMAND");
  // A once-run has neither a limit nor retries: do not drop them silently.
  if (once && !hundred_ms && limit_given) return UsageError("-t and -r need --100ms with --once");

  char* command = JoinWords(argc - optind, argv + optind);
  if (command == nullptr) {
    fprintf(stderr, "kz run: out of memory\n");
    return kRunUsage;
  }
  fflush(nullptr);  // nothing of ours may follow the command's output
  int result;
  if (once && !hundred_ms) {
    // A once-run answers with the raw wait status, as system() does.
    const int status = kz_system_once_ex(command);
    result = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  } else if (once) {
    result = kz_system_100ms_once_ex(command, limit, retries);
  } else if (hundred_ms) {
    result = kz_system_100ms_ex(command, limit, retries);
  } else {
    result = kz_system_ex(command, limit, retries);
  }
  kz_free(command);
  return result < 0 ? kRunFailed : result;
}

// --- kz time, kz uptime --------------------------------------------------

int RunTime(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (argc - optind > 1) return UsageError("one FORMAT only, got also '%s'", argv[optind + 1]);
  int format = 0;
  if (optind < argc && !ParseInt(argv[optind], INT_MIN, INT_MAX, &format))
    return UsageError("FORMAT must be a layout number, got '%s'", argv[optind]);
  char text[KZ_TIMESTRING_SIZE];
  if (kz_get_timestring(format, text) != 0) {
    fprintf(stderr, "kz time: no layout %d (layouts are 0 to 7)\n", format);
    return kExitRefused;
  }
  printf("%s\n", text);
  return kExitOk;
}

int RunUptime(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  const int seconds = kz_get_uptime_seconds();
  if (seconds < 0) {
    fprintf(stderr, "kz uptime: /proc/uptime cannot be read\n");
    return kExitRefused;
  }
  printf("%d\n", seconds);
  return kExitOk;
}

// --- kz doctor ------------------------------------------------------------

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

  IcmpAccess icmp;
  if (CheckIcmpAccess(&icmp) && icmp.raw) {
    printf("ICMP sockets: raw: this user may ping\n");
  } else if (icmp.dgram_error == 0 && icmp.raw_error != 0) {
    if (icmp.bind_error == 0) {
      printf("ICMP sockets: unprivileged (ping_group_range %s): this user may ping\n",
             icmp.group_range);
    } else {
      printf(
          "warning: ICMP sockets: unprivileged (ping_group_range %s): this user may ping, but "
          "not through an interface (%s: needs Linux 5.7 or later)\n",
          icmp.group_range, strerror(icmp.bind_error));
    }
  } else if (icmp.refused) {
    printf(
        "warning: ICMP sockets: none (raw: %s; unprivileged: %s, ping_group_range %s): ping "
        "needs root, CAP_NET_RAW or a group in net.ipv4.ping_group_range\n",
        strerror(icmp.raw_error), strerror(icmp.dgram_error), icmp.group_range);
  } else {
    printf("warning: ICMP sockets: none can be made now (%s)\n",
           strerror(icmp.dgram_error != 0 ? icmp.dgram_error : icmp.raw_error));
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
    status = kExitRefused;
  } else {
    printf("warning: System V shared memory: none can be made now (shmget: %s)\n",
           strerror(errno));
  }

  const int uptime = kz_get_uptime_seconds();
  if (uptime >= 0) {
    printf("/proc/uptime: yes (%d s since boot)\n", uptime);
  } else {
    printf(
        "missing: /proc/uptime: not readable: kz_get_uptime_seconds fails, uptime timers fall "
        "due at once\n");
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
  return status;
}

// --- the table of subcommands --------------------------------------------

constexpr Command kCommands[] = {
    {"version", "kz version",
     "Logs the library's banner (information level, on standard error) and\n"
     "prints the version. 'kz --version' prints the version alone, with no log\n"
     "line.\n"
     "Exit: 0 printed, 1 standard output could not be written, 2 bad arguments.\n",
     RunVersion, kExitUsage},
    {"ping",
     "kz ping [-c COUNT] [-s LEN] [-W SECONDS] [-I IFACE] [--max-fail N] [--stop-fail N] HOST",
     "Sends COUNT ICMP echo requests to HOST, a dotted-decimal IPv4 address, one\n"
     "after the other, and prints the report, the longest run of answered probes\n"
     "and the rate. Uses a raw ICMP socket where this user may open one (root or\n"
     "CAP_NET_RAW), else an unprivileged one (a group in net.ipv4.ping_group_range;\n"
     "with -I, Linux 5.7 or later).\n"
     "  -c COUNT       probes (default 4; 0: the library's 500)\n"
     "  -s LEN         bytes per request, header included (default 64;\n"
     "                 8 or less: the library's 65508; at most 65508)\n"
     "  -W SECONDS     send time-out and each wait for a reply (default 1)\n"
     "  -I IFACE       send through this interface\n"
     "  --max-fail N   failures a reachable host may have (default 0)\n"
     "  --stop-fail N  stop once the failures exceed N and --max-fail (default 0)\n"
     "Exit: 0 reachable, 1 not reachable, 2 bad arguments, 3 may open neither kind\n"
     "of ICMP socket.\n",
     RunPing, kExitUsage},
    {"url", "kz url URL",
     "Splits URL with ParseUrlDataFromString and prints its six fields: scheme,\n"
     "user, password, host, port and path.\n"
     "Exit: 0 split, 1 refused (the reason is logged), 2 bad arguments.\n",
     RunUrl, kExitUsage},
    {"ip", "kz ip ADDR",
     "Prints what the IP helpers say of ADDR: IPv4 text, valid IPv4 address\n"
     "(not 0.0.0.0 or 0.0.0.1), IPv6 address, and the IPv4-mapped IPv6 form.\n"
     "Exit: 0 an IPv4 or IPv6 address, 1 neither, 2 bad arguments.\n",
     RunIp, kExitUsage},
    {"sip", "kz sip ADDR",
     "Prints the user part of a \"sip:\", \"sips:\" or \"tel:\" address (the scheme in\n"
     "any case, after the last '<' or at the start; the part ends at '@', at a ':'\n"
     "before the '@', or at '>'), or of \"user@host\".\n"
     "Exit: 0 found, 1 no user part, 2 bad arguments.\n",
     RunSip, kExitUsage},
    {"ringcheck", "kz ringcheck FILE...",
     "Checks that each FILE is an 8 kHz mono G.711 (A-law or mu-law) WAV file and\n"
     "prints its result code with its meaning; a file that cannot be opened or\n"
     "read is named so, with the system's reason.\n"
     "Exit: 0 every file passed, 1 a file failed, 2 bad arguments.\n",
     RunRingcheck, kExitUsage},
    {"tone", "kz tone STRING",
     "Checks that STRING is a tone string: not empty, and only the characters\n"
     "0123456789+-/(), space and tab. Prints valid or invalid.\n"
     "Exit: 0 valid, 1 invalid, 2 bad arguments.\n",
     RunTone, kExitUsage},
    {"run", "kz run [-t LIMIT] [-r RETRIES] [--100ms] [--once] -- COMMAND...",
     "Runs the words of COMMAND, joined with single spaces, as one command line\n"
     "of /bin/sh, and waits for it.\n"
     "  -t LIMIT    time limit in intervals of one second (100 ms with --100ms);\n"
     "              0, the default: no limit; a run that exceeds it is killed\n"
     "  -r RETRIES  further runs after a run that exceeded the limit (default 0)\n"
     "  --100ms     count LIMIT in intervals of 100 milliseconds\n"
     "  --once      refuse a command line holding ';', '&', '|', '`', \"$(\" or an\n"
     "              inner newline; alone, run it once as system() would, with no\n"
     "              limit\n"
     "Exit: the command's exit code; 124 when the run failed, was refused, was\n"
     "killed by a signal or timed out; 125 bad arguments.\n",
     RunRun, kRunUsage},
    {"time", "kz time [FORMAT]",
     "Prints the current local time in layout FORMAT (default 0):\n"
     "  0 YYYY-MM-DD hh:mm:ss   1 MM/DD/YYYY   2 YYYY-MM-DD\n"
     "  3 MM/DD/YYYY hh:mm:ss   4 hh:mm:ss     5 hh:mm\n"
     "  6 MM-DD-YYYY_hhHmmMssS  7 YYYYMMDDhhmmss\n"
     "Exit: 0 printed, 1 no such layout, 2 bad arguments.\n",
     RunTime, kExitUsage},
    {"uptime", "kz uptime",
     "Prints the whole seconds since boot.\n"
     "Exit: 0 printed, 1 /proc/uptime unreadable, 2 bad arguments.\n",
     RunUptime, kExitUsage},
    {"doctor", "kz doctor",
     "Prints, one line each, what the library will use on this device and why:\n"
     "the kernel release; process descriptors (a timed run sees its command end\n"
     "at once) or the fallback of short pauses; which kind of ICMP socket this\n"
     "user gets for ping: raw (root or CAP_NET_RAW), unprivileged (with the group\n"
     "range of net.ipv4.ping_group_range that allows it, and whether it may be\n"
     "bound to an interface: Linux 5.7 or later), or none; System V semaphores\n"
     "and shared memory;\n"
     "/proc/uptime; the C library's version; the widths of time_t and off_t kz\n"
     "was compiled with; and whether the library offers its 64-bit time and\n"
     "large-file variants. A missing facility of the device is a \"missing:\"\n"
     "line, something only this user lacks a \"warning:\" line.\n"
     "Exit: 0 the device has what the library needs (warnings allowed), 1 a\n"
     "facility is missing (System V IPC, /proc/uptime), 2 bad arguments.\n",
     RunDoctor, kExitUsage},
};

constexpr char kToolHelp[] =
    "usage: kz COMMAND [ARGS...]\n"
    "A command-line front to libkzlib. Commands:\n"
    "  version    log the library's banner and print the version\n"
    "  ping       ICMP reachability test of an IPv4 host\n"
    "  url        split a URL into its six fields\n"
    "  ip         what the IP helpers say of an address\n"
    "  sip        the user part of a SIP or tel address\n"
    "  ringcheck  check ring files (8 kHz mono G.711 WAV)\n"
    "  tone       check a tone string\n"
    "  run        run a shell command line under a time limit\n"
    "  time       the current local time in one of eight layouts\n"
    "  uptime     whole seconds since boot\n"
    "  doctor     what the library will use on this device, and why\n"
    "Run 'kz help COMMAND' or 'kz COMMAND --help' for a command's options, and\n"
    "'kz --version' for the version alone. Log lines go to standard error;\n"
    "KZ_LOG_LEVEL (err, warn, info or debug; default info) sets how many.\n"
    "Exit: 0 success, 1 the library refused or failed, or standard output could\n"
    "not be written, 2 bad arguments (kz run: the command's exit code, 124 failed\n"
    "or timed out, 125 bad arguments or output failed; kz ping: 3 no right to any\n"
    "ICMP socket).\n";

const Command* Find(const char* name) {
  for (const Command& command : kCommands) {
    if (strcmp(name, command.name) == 0) return &command;
  }
  return nullptr;
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "kz: missing COMMAND (see 'kz --help')\n");
    return kExitUsage;
  }
  const char* name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
    fputs(kToolHelp, stdout);
    return kExitOk;
  }
  if (strcmp(name, "help") == 0) {
    if (argc == 2) {
      fputs(kToolHelp, stdout);
      return kExitOk;
    }
    g_command = Find(argv[2]);
    if (g_command == nullptr || argc > 3) {
      fprintf(stderr, argc > 3 ? "kz: help takes one COMMAND (see 'kz --help')\n"
                               : "kz: unknown command '%s' (see 'kz --help')\n",
              argv[2]);
      g_command = nullptr;
      return kExitUsage;
    }
    return PrintHelp();
  }
  if (strcmp(name, "--version") == 0) {
    if (argc > 2) {
      fprintf(stderr, "kz: unexpected argument '%s' (see 'kz --help')\n", argv[2]);
      return kExitUsage;
    }
    return PrintVersion();
  }
  g_command = Find(name);
  if (g_command == nullptr) {
    fprintf(stderr, "kz: unknown command '%s' (see 'kz --help')\n", name);
    return kExitUsage;
  }
  // The subcommand sees itself as argv[0].
  return g_command->run(argc - 1, argv + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Dispatch(argc, argv);
  // What was printed must have reached standard output: a full disk or a
  // closed pipe is a failure of the command, not a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    const int error = errno;
    const char* prefix = g_command != nullptr ? g_command->name : nullptr;
    fprintf(stderr, "kz%s%s: cannot write to standard output: %s\n", prefix ? " " : "",
            prefix ? prefix : "", strerror(error));
    if (status != kExitOk) return status;
    return g_command != nullptr && g_command->run == RunRun ? kRunUsage : kExitRefused;
  }
  return status;
}
