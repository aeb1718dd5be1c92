/* SPDX-License-Identifier: MIT */
/* The program that bench/insn_table.sh counts under qemu-arm: "harness ROW
 * SIDE N" makes N calls of one row's library call (SIDE lib) or of its peer
 * (SIDE peer), after the row's set-up and a few calls that warm it; "harness
 * --list" prints the rows (identifier|text|whether it reads the clock). The script counts the
 * instructions of two runs with different N and divides the difference by the calls between them,
 * so that the start-up, the set-up and the warming cancel out.
 *
 * One row, one line of ROWS: its identifier, its text, whether its calls
 * read the wall clock (1: the runs then start just after a second of it
 * begins, so that no run sees a new second, whose first decoding looks at
 * the environment once more), the library's call and the peer's, each an
 * expression over the fixed inputs below. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kzlib.h"

/* The peers (bench/insn/peers.c), each group in its own shared object. */
int peer_strcpy_s(char *dst, uint32_t size, const char *src);
int peer_strcat_s(char *dst, uint32_t size, const char *src);
int peer_str_replace(char *buf, uint32_t size, const char *old, const char *repl);
struct peer_ring;
struct peer_ring *peer_ring_create(uint32_t count, uint32_t size);
int peer_ring_insert(struct peer_ring *r, const void *element);
int peer_ring_pop(struct peer_ring *r, void *element);
int peer_url_split(const char *url, UrlData *data);
struct peer_views {
  struct {
    size_t off, len;
  } part[8];
};
int peer_url_views(const char *text, size_t len, struct peer_views *v);
int peer_url_decode(const char *src, size_t len, char *dst, size_t size);
unsigned short peer_chksum(const unsigned short *addr, int len);
int peer_timestring(const char *layout, char *buf, size_t size, time_t t);

/* The library logs through the host process; nothing is logged here. */
void kz_log_err(const char *fmt, ...) { (void)fmt; }
void kz_log_warn(const char *fmt, ...) { (void)fmt; }
void kz_log_info(const char *fmt, ...) { (void)fmt; }
void kz_log_debug(const char *fmt, ...) { (void)fmt; }

/* Every input and output at a 64-byte boundary: the C library's string
 * and memory functions take paths by alignment, so an input that moved with
 * the program's other data would change the counts. */
#define ALIGNED __attribute__((aligned(64)))
static char src16[17] ALIGNED, src1k[1025] ALIGNED;
static char dst[2200] ALIGNED;
static char text64[65] ALIGNED;
static unsigned short words[1500 / 2] ALIGNED;
static kz_cqueue_t *queue;
static struct peer_ring *ring;
static char element[16] ALIGNED;
static UrlData url ALIGNED;
static kz_timestamp_t stamp = {1719835200, 250};
static time_t stamp_sec = 1719835200;
static kz_parsed_time_t parsed ALIGNED;
static struct tm tm_out ALIGNED;
static char timestring[KZ_TIMESTRING_SIZE] ALIGNED;
static unsigned char addr4[4] ALIGNED;
static char ipv4_text[16] ALIGNED;
static char short_url[32] ALIGNED;
static char full_url[80] ALIGNED;
static size_t short_len, full_len, escaped_len, decoded_len;
static kz_url_parts_t parts ALIGNED;
static struct peer_views views ALIGNED;
static char escaped[40] ALIGNED, decoded[40] ALIGNED;
static char world[8] ALIGNED, there_all[16] ALIGNED, layout0[24] ALIGNED;

/* Each replacement row replaces "world" in its text and puts it back, so
 * that every call finds the same text. */
#define REPLACE(fn, text) \
  (fn(text, sizeof text, world, there_all), fn(text, sizeof text, there_all, world))
static char replace64[130] ALIGNED, replace1k[2050] ALIGNED;

/* Appends to a 16-byte string: the terminator put back first, alike on
 * both sides. */
#define APPEND(fn, src, len) (dst[16] = '\0', fn(dst, 16 + (len) + 1, src))

// clang-format off
#define ROWS(X)                                                                                   \
  X(empty, "an empty loop", 0, (void)0, (void)0)                                                  \
  X(strcpy16, "kz_strcpy_s, 16 B", 0, kz_strcpy_s(dst, 17, src16), peer_strcpy_s(dst, 17, src16)) \
  X(strcpy1k, "kz_strcpy_s, 1 KiB", 0, kz_strcpy_s(dst, 1025, src1k), peer_strcpy_s(dst, 1025, src1k)) \
  X(strcat16, "kz_strcat_s, 16 B", 0, APPEND(kz_strcat_s, src16, 16), APPEND(peer_strcat_s, src16, 16)) \
  X(strcat1k, "kz_strcat_s, 1 KiB", 0, APPEND(kz_strcat_s, src1k, 1024), APPEND(peer_strcat_s, src1k, 1024)) \
  X(replace64, "kz_str_replace, 64 B, twice", 0, REPLACE(kz_str_replace, replace64),             \
    REPLACE(peer_str_replace, replace64))                                                         \
  X(replace1k, "kz_str_replace, 1 KiB, twice", 0, REPLACE(kz_str_replace, replace1k),            \
    REPLACE(peer_str_replace, replace1k))                                                         \
  X(decode, "kz_time_decode / localtime", 1, kz_time_decode(&stamp, &parsed), localtime(&stamp_sec)) \
  X(decode_r, "kz_time_decode / localtime_r", 1, kz_time_decode(&stamp, &parsed),                \
    localtime_r(&stamp_sec, &tm_out))                                                             \
  X(timestring0, "kz_get_timestring2, layout 0", 1, kz_get_timestring2(0, timestring, &stamp),    \
    peer_timestring(layout0, timestring, sizeof timestring, stamp_sec))              \
  X(queue, "queue insert + removal, 16 B", 0,                                                     \
    (kz_cqueue_element_insert_clone(queue, element), kz_cqueue_head_and_del(queue, element)),     \
    (peer_ring_insert(ring, element), peer_ring_pop(ring, element)))                              \
  X(url_short, "ParseUrlDataFromString, short URL", 0, ParseUrlDataFromString(short_url, &url),  \
    peer_url_split(short_url, &url))                                                              \
  X(url_full, "ParseUrlDataFromString, full URL", 0, ParseUrlDataFromString(full_url, &url),     \
    peer_url_split(full_url, &url))                                                               \
  X(split_short, "kz_url_split, short URL", 0, kz_url_split(short_url, short_len, &parts),      \
    peer_url_views(short_url, short_len, &views))                                                 \
  X(split_full, "kz_url_split, full URL", 0, kz_url_split(full_url, full_len, &parts),            \
    peer_url_views(full_url, full_len, &views))                                                   \
  X(url_decode, "kz_url_decode, 34 B, 3 escapes", 0,                                              \
    kz_url_decode(escaped, escaped_len, decoded, sizeof decoded, &decoded_len),                   \
    peer_url_decode(escaped, escaped_len, decoded, sizeof decoded))                               \
  X(ipv4, "IsIPv4", 0, IsIPv4(ipv4_text), inet_pton(AF_INET, ipv4_text, addr4))  \
  X(chksum64, "cal_chksum, 64 B", 0, cal_chksum(words, 64), peer_chksum(words, 64))              \
  X(chksum63, "cal_chksum, 63 B", 0, cal_chksum(words, 63), peer_chksum(words, 63))              \
  X(chksum1500, "cal_chksum, 1500 B", 0, cal_chksum(words, 1500), peer_chksum(words, 1500))
// clang-format on

/* Keeps each call (and its result) in the loop. */
#define KEEP() __asm__ volatile("" ::: "memory")

/* A loop of n calls, each kept (and its result). */
#define LOOP(name, call)           \
  static void name(long n) {       \
    for (long i = 0; i < n; ++i) { \
      (void)(call);                \
      KEEP();                      \
    }                              \
  }
#define DEFINE(id, text, clock, lib, peer) LOOP(run_lib_##id, lib) LOOP(run_peer_##id, peer)
ROWS(DEFINE)

struct row {
  const char *id, *text;
  int clock;
  void (*lib)(long), (*peer)(long);
};
#define ENTRY(id, text, clock, lib, peer) {#id, text, clock, run_lib_##id, run_peer_##id},
static const struct row rows[] = {ROWS(ENTRY)};

/* Sleeps until 50 ms after the wall clock's next second begins (time()
 * may read a coarse clock, a few milliseconds behind), in a fixed number
 * of instructions whatever the time. */
static void start_of_a_second(void) {
  struct timespec now, pause;
  clock_gettime(CLOCK_REALTIME, &now);
  pause.tv_sec = 0;
  pause.tv_nsec = 1000000000L - now.tv_nsec + 50000000L;
  if (pause.tv_nsec >= 1000000000L) pause.tv_nsec -= 1000000000L;
  nanosleep(&pause, NULL);
}

static void set_up(void) {
  strcpy(short_url, "http://127.0.0.1/index.html");
  strcpy(full_url, "ftp://admin:secret@127.0.0.1:2121/pub/firmware/image-1.2.3.bin");
  strcpy(ipv4_text, "192.168.100.200");
  short_len = strlen(short_url);
  full_len = strlen(full_url);
  strcpy(escaped, "/pub/firmware%20v2/image%2B%41.bin");
  escaped_len = strlen(escaped);
  parts.size = sizeof parts;
  strcpy(world, "world");
  strcpy(there_all, "there, all");
  strcpy(layout0, "%Y-%m-%d %H:%M:%S");
  memset(src16, 's', 16);
  memset(src1k, 's', 1024);
  memset(text64, 'a', 64);
  memcpy(replace64, text64, 64);
  memcpy(replace64 + 32, "world", 5);
  memset(replace1k, 'a', 1024);
  memcpy(replace1k + 512, "world", 5);
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
    words[i] = (unsigned short)(i * 2654435761u >> 16);
  memset(dst, 'd', 16);
  queue = kz_cqueue_create_fixed_size(64, sizeof element);
  ring = peer_ring_create(64, sizeof element);
}

int main(int argc, char **argv) {
  const size_t count = sizeof rows / sizeof rows[0];
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (size_t i = 0; i < count; ++i)
      printf("%s|%s|%d\n", rows[i].id, rows[i].text, rows[i].clock);
    return 0;
  }
  if (argc != 4) {
    fprintf(stderr, "usage: %s ROW lib|peer N, or --list\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(argv[1], rows[i].id) != 0) continue;
    void (*run)(long) = strcmp(argv[2], "lib") == 0 ? rows[i].lib : rows[i].peer;
    set_up();
    if (queue == NULL || ring == NULL) return 1;
    if (rows[i].clock) start_of_a_second();
    run(4);
    run(atol(argv[3]));
    return 0;
  }
  fprintf(stderr, "%s: no row %s\n", argv[0], argv[1]);
  return 2;
}
