/* SPDX-License-Identifier: MIT */
/*
 * kzlib.h - the public interface of libkzlib.
 *
 * libkzlib is a small utility library shared by the applications of the
 * device: a bounded queue, a timer list, bounded string handling, clocks
 * and time strings, file, shared-memory and semaphore helpers, a shell
 * command runner, an ICMP ping and a few address parsers.
 *
 * Conventions, stated once:
 *  - Every function runs on the caller's thread and returns to it; nothing
 *    runs in the background and nothing is called back (except the thread
 *    function given to kz_pthread_create and kz_ping_run's callback).
 *  - Unless a function says otherwise: a status is 0 on success and -1 on
 *    failure; a function that makes an object returns it or NULL; a test
 *    returns 1 or 0; a thin wrapper returns what the platform call returns.
 *  - Strings are NUL-terminated byte strings; character arguments are taken
 *    as unsigned bytes (0..255). A string is "empty" when it is NULL or its
 *    first byte is NUL (kz_str_isempty).
 *  - Whoever calls a _create function owns the result until it calls the
 *    matching release function.
 *  - The library logs through four functions that the host process defines:
 *    kz_log_err, kz_log_warn, kz_log_info and kz_log_debug, each taking a
 *    printf-style format ("%s" and "%d" only) and its arguments. This header
 *    does not declare them; link libkzlog (kzlog.h) or define them yourself.
 *  - The library's own calls to its exported functions stay inside it: an
 *    application that defines a function of one of these names (its own
 *    kz_strcpy_s, say) gets its own for its own calls, while the library
 *    keeps calling its own. The heap is the exception that is none:
 *    kz_malloc, kz_calloc, kz_realloc and kz_free are exactly the process
 *    heap's malloc, calloc, realloc and free, so an application that
 *    replaces malloc (another allocator) replaces the library's heap too,
 *    and one that defines its own kz_malloc does not.
 *  - Process-wide state: the timer list (its head, initialised flag and
 *    identifier counter), the host-name record, the shell runner's
 *    saved SIGINT/SIGQUIT dispositions with their lock and run count, and
 *    the ICMP probe's last send stamp (one atomic word).
 *  - Cancellation (pthread_cancel, deferred): a thread cancelled in a call
 *    of the library leaves nothing behind. The calls that wait for
 *    something outside the library with no end of their own are
 *    cancellation points, as system() and pthread_cond_wait are: the shell
 *    runners and kz_run while they wait for their command, and
 *    kz_event_wait. What such a call holds is given back before the thread
 *    ends (the command killed with its process group where it has one, and
 *    reaped; the call's descriptors closed; the count of runs, the
 *    dispositions and the mask put back; the event's mutex unlocked); the
 *    thread then runs its C cleanup handlers and ends. Every other call
 *    holds cancellation off while it holds something: ping and kz_ping_run
 *    (which end by their own limits), kz_cqueue_insert_wait and
 *    kz_cqueue_pop_wait (a waiter without a limit acts on a request once
 *    its wait ends: wait in steps and call pthread_testcancel between them
 *    to be cancellable), and the calls that read a file for their own
 *    use (kz_check_ringfile, kz_read_from_file_int, kz_get_uptime_seconds
 *    and the timer calls that read the uptime); a request that comes
 *    meanwhile is acted on at the caller's next cancellation point, after
 *    the call. The thin wrappers (kz_read, kz_sleep, kz_pthread_join, ...)
 *    are cancellation points where the calls they wrap are. The library is
 *    built without unwind tables: C++ destructors of the caller's frames
 *    above a call that is cancelled do not run (hold cancellation off
 *    around the call to keep them).
 *  - 32-bit targets (32-bit ARM among them): a program may be built with the
 *    C library's 32-bit time_t and off_t, with large files
 *    (-D_FILE_OFFSET_BITS=64) or with 64-bit time (-D_TIME_BITS=64 as well).
 *    kz_timestamp_t and struct dirent change layout with it, so the
 *    functions that take them have an entry point for each layout, and this
 *    header picks the one that matches the program, as the C library's own
 *    headers do: the program needs nothing of its own. Inside, the library
 *    always reads clocks and files with 64-bit types; where a 32-bit record
 *    cannot hold the answer, the function says what it gives instead.
 *
 * The names, records and their layouts below are part of the ABI and do
 * not change within major version 1. Each export carries the symbol version
 * of the interface that added it: KZLIB_1.0 for the first release's
 * functions, KZLIB_1.N for those that interface 1.N added, which are marked
 * "Added in KZLIB_1.N". A program that calls one needs a libkzlib.so.1 of
 * that interface or a later one (the dynamic loader says so at start-up
 * otherwise): it requires the package version 1.N or later when it is
 * built (pkg-config --atleast-version=1.N kzlib, find_package(kzlib 1.N)),
 * and may test KZLIB_CHECK_VERSION(1, N) when it is compiled.
 */
#ifndef KZLIB_H
#define KZLIB_H

#include <dirent.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

/* The interface of this header, MAJOR.MINOR: its newest symbol version is
 * KZLIB_<MAJOR>.<MINOR>. The package version (pkg-config, CMake, the Debian
 * packages, the shared object's file name) is MAJOR.MINOR.PATCH, a PATCH
 * release changing no interface; the SONAME keeps MAJOR alone. */
#define KZLIB_VERSION_MAJOR 1
#define KZLIB_VERSION_MINOR 2
#define KZLIB_VERSION_PATCH 0
#define KZLIB_VERSION_STRING "1.2.0"
/* The last number of the banner's version, "1.0.0.32", which every release
 * logs as it stands (kzlib_show_version). */
#define KZLIB_VERSION_BUILD 32

/* 1 when this header is of the interface major.minor or a later one, else
 * 0; usable in #if. */
#define KZLIB_CHECK_VERSION(major, minor) \
    (KZLIB_VERSION_MAJOR > (major) ||     \
     (KZLIB_VERSION_MAJOR == (major) &&   \
      KZLIB_VERSION_MINOR >= (minor)))

#if defined(KZLIB_BUILDING)
#define KZ_API __attribute__((visibility("default")))
#else
#define KZ_API
#endif

/* The entry point for a program built with 64-bit time or large files,
 * where the C library's own default is 32 bits wide; elsewhere the plain
 * name serves every program. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define KZ_TIME64_ENTRY(name) __asm__(#name "_time64")
#else
#define KZ_TIME64_ENTRY(name)
#endif
#if defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
#define KZ_LFS_ENTRY(name) __asm__(#name "64")
#else
#define KZ_LFS_ENTRY(name)
#endif

#ifdef __cplusplus
#define KZ_NOEXCEPT noexcept
extern "C" {
#else
#define KZ_NOEXCEPT
#endif

/* ===================================================================== */
/* Heap, mutex handles and the version banner                            */
/* ===================================================================== */

/* Exactly malloc/calloc/realloc/free of the process heap: blocks may be
 * mixed freely with the platform allocator. */
KZ_API void *kz_malloc(size_t size) KZ_NOEXCEPT;
KZ_API void *kz_calloc(size_t count, size_t size) KZ_NOEXCEPT;
KZ_API void *kz_realloc(void *block, size_t size) KZ_NOEXCEPT;
KZ_API void kz_free(void *block) KZ_NOEXCEPT;

/* A non-recursive, process-private mutex with default attributes. */
typedef struct kz_mutex_cell *kz_mutex_t;

/* Returns a new unlocked handle, or NULL when memory runs out. */
KZ_API kz_mutex_t kz_mutex_create(void) KZ_NOEXCEPT;
/* Each returns 0 whatever the platform reports; -1 (and does nothing) for
 * a NULL handle. destory ends the handle: it must not be locked. */
KZ_API int kz_mutex_destory(kz_mutex_t mutex) KZ_NOEXCEPT;
KZ_API int kz_mutex_lock(kz_mutex_t mutex) KZ_NOEXCEPT;
KZ_API int kz_mutex_unlock(kz_mutex_t mutex) KZ_NOEXCEPT;

/* Logs one information line:
 * "Init libkzlib, Version 1.0.0.32, Build at <Mmm dd yyyy> <hh:mm:ss>".
 * The version in it is the same in every release; the build date and time
 * are the library's own. */
KZ_API void kzlib_show_version(void) KZ_NOEXCEPT;

/* ===================================================================== */
/* Events, threads and process services                                  */
/* ===================================================================== */

/* A condition variable with its own mutex. It keeps no signalled state: a
 * set wakes at most one thread that is waiting at that moment. */
typedef struct kz_event_record *kz_event_t;

/* Returns a new event, or NULL when memory runs out. */
KZ_API kz_event_t kz_event_create(void) KZ_NOEXCEPT;
/* Returns -1 for NULL, else 0. No thread may wait on the event. */
KZ_API int kz_event_destory(kz_event_t event) KZ_NOEXCEPT;
/* Each returns 0, or -1 (doing nothing) for a NULL handle. wait returns at
 * the first wake-up (a set from another thread, or a spurious one); reset
 * re-initialises the condition and is called only while nobody waits.
 * wait is a cancellation point, as pthread_cond_wait is: a thread cancelled
 * in it leaves the event unlocked. */
KZ_API int kz_event_set(kz_event_t event) KZ_NOEXCEPT;
KZ_API int kz_event_reset(kz_event_t event) KZ_NOEXCEPT;
KZ_API int kz_event_wait(kz_event_t event) KZ_NOEXCEPT;

/* Starts a thread: joinable when thread is not NULL; detached when it is
 * (it cannot be joined, and gives its resources back when it ends).
 * Returns 0 or the platform's error number. */
KZ_API int kz_pthread_create(pthread_t *thread, void *(*start)(void *), void *arg) KZ_NOEXCEPT;
/* Returns 0 or the platform's error number; stores the exit value at
 * result unless it is NULL. */
KZ_API int kz_pthread_join(pthread_t thread, void **result) KZ_NOEXCEPT;
KZ_API pthread_t kz_pthread_self(void) KZ_NOEXCEPT;
KZ_API void kz_pthread_exit(void *value) KZ_NOEXCEPT __attribute__((noreturn));

KZ_API pid_t kz_getpid(void) KZ_NOEXCEPT;
/* The kernel's id of the calling thread (gettid); equals kz_getpid() in the
 * process's first thread. */
KZ_API int kz_thread_gettid(void) KZ_NOEXCEPT;
/* sleep(): seconds left when a signal ended it early, else 0. */
KZ_API unsigned int kz_sleep(unsigned int seconds) KZ_NOEXCEPT;
KZ_API void kz_srand(unsigned int seed) KZ_NOEXCEPT;
KZ_API int kz_rand(void) KZ_NOEXCEPT;
KZ_API uint16_t kz_ntohs(uint16_t value) KZ_NOEXCEPT;
KZ_API uint16_t kz_htons(uint16_t value) KZ_NOEXCEPT;
KZ_API uint32_t kz_ntohl(uint32_t value) KZ_NOEXCEPT;
KZ_API uint32_t kz_htonl(uint32_t value) KZ_NOEXCEPT;

#define KZ_HOSTNAME_SIZE 128

typedef struct kz_hostname {
    char *name;      /* the library's 128-byte host-name buffer */
    uint32_t length; /* strlen(name) */
} kz_hostname_t;

/* Fills the library's one host-name record and returns it (never NULL).
 * The record is process-wide and not locked: serialise calls, and copy
 * the name out before the next call. The name is always terminated. */
KZ_API kz_hostname_t *kz_gethostname(void) KZ_NOEXCEPT;

/* ===================================================================== */
/* Circular queue                                                        */
/* ===================================================================== */

/* A bounded FIFO of fixed-size elements copied by value; thread-safe.
 * Use it only through the functions below. The calls of KZLIB_1.0 never
 * block: a full queue refuses an insert and an empty one a read. Threads
 * that hand work to each other wait with kz_cqueue_insert_wait and
 * kz_cqueue_pop_wait instead of retrying. */
typedef struct kz_cqueue {
    uint32_t head;         /* slot of the oldest element */
    uint32_t tail;         /* slot the next insert fills */
    uint32_t slot_count;   /* capacity + 1 */
    uint32_t element_size; /* bytes per element */
    void **slots;          /* slot_count element buffers */
    kz_mutex_t mutex;      /* held by every operation but create/destroy */
} kz_cqueue_t;

/* Returns an empty queue for count elements of element_size bytes (all
 * buffers allocated now), or NULL when memory runs out or count + 1 does
 * not fit in 32 bits. */
KZ_API kz_cqueue_t *kz_cqueue_create_fixed_size(uint32_t count, uint32_t element_size) KZ_NOEXCEPT;
/* Frees everything; NULL does nothing. No other thread may use the queue,
 * be waiting in it or call it later. */
KZ_API void kz_cqueue_destroy(kz_cqueue_t *queue) KZ_NOEXCEPT;
/* Copies element_size bytes in as the newest element. Returns 0, or -1
 * (nothing changed) for a NULL argument or a full queue. */
KZ_API int kz_cqueue_element_insert_clone(kz_cqueue_t *queue, const void *element) KZ_NOEXCEPT;
/* Copies the oldest element out. Returns 0, or -1 (element not written)
 * for a NULL argument or an empty queue. */
KZ_API int kz_cqueue_head(kz_cqueue_t *queue, void *element) KZ_NOEXCEPT;
/* As kz_cqueue_head, and removes the element in the same locked step. */
KZ_API int kz_cqueue_head_and_del(kz_cqueue_t *queue, void *element) KZ_NOEXCEPT;
/* Removes the oldest element, if any; NULL does nothing. */
KZ_API void kz_cqueue_element_delete(kz_cqueue_t *queue) KZ_NOEXCEPT;
/* Removes every element; NULL does nothing. */
KZ_API void kz_cqueue_reset(kz_cqueue_t *queue) KZ_NOEXCEPT;
/* Number of elements; 0 for NULL. */
KZ_API uint32_t kz_cqueue_count(kz_cqueue_t *queue) KZ_NOEXCEPT;
/* 1 or 0; NULL counts as empty and not full. */
KZ_API int kz_cqueue_is_empty(kz_cqueue_t *queue) KZ_NOEXCEPT;
KZ_API int kz_cqueue_is_full(kz_cqueue_t *queue) KZ_NOEXCEPT;

/* Added in KZLIB_1.1: waiting for room and for an element.
 * As kz_cqueue_element_insert_clone and kz_cqueue_head_and_del, but a full
 * (an empty) queue makes the caller wait for room (an element): for at most
 * timeout_ms milliseconds on the monotonic clock (a change of the wall
 * clock neither shortens nor stretches the wait), not at all when
 * timeout_ms is 0, and without limit when it is negative. The waiting
 * thread sleeps, and signals do not end its wait early. Each returns 0, or
 * -1 with nothing changed and errno set:
 *   ETIMEDOUT  the time ran out (the queue was looked at once more then);
 *   EAGAIN     timeout_ms is 0 and the queue is full (empty);
 *   EINVAL     a NULL argument, or a queue made for 0 elements, which can
 *              never hold one: answered at once, whatever timeout_ms;
 * or the error of a failed reading of the monotonic clock.
 * Every call that makes an element (the two inserts) wakes one waiting pop;
 * every call that makes room (kz_cqueue_head_and_del, kz_cqueue_pop_wait,
 * kz_cqueue_element_delete) wakes one waiting insert, and kz_cqueue_reset
 * every one. A woken thread that finds the element or the slot taken by a
 * faster caller waits on for the rest of its time. Which of several
 * waiters goes first is not defined. Neither call is a cancellation point:
 * a thread cancelled while it waits acts on it at its next one.
 * To stop a consumer that waits without limit, insert an element that it
 * recognises as the end (one for each consumer) and join it; only then may
 * the queue be destroyed. */
KZ_API int kz_cqueue_insert_wait(kz_cqueue_t *queue, const void *element, int timeout_ms) KZ_NOEXCEPT;
KZ_API int kz_cqueue_pop_wait(kz_cqueue_t *queue, void *element, int timeout_ms) KZ_NOEXCEPT;

/* ===================================================================== */
/* Timer list                                                            */
/* ===================================================================== */

/* The list is process-wide, unordered (newest first) and not locked: the
 * application serialises every call. The library keeps timers; it never
 * runs them. */
typedef struct kz_timer_link {
    struct kz_timer_link *next;
    struct kz_timer_link *prev;
} kz_timer_link_t;

#define KZ_TIMER_CLOCK_WALL 0   /* seconds since the epoch, as time() */
#define KZ_TIMER_CLOCK_UPTIME 1 /* kz_get_uptime_seconds() */

typedef struct kz_timer {
    int32_t id;            /* given by set_timer */
    kz_timer_link_t link;  /* the timer's place in the list */
    uint32_t timeout;      /* due time, whole seconds on the timer's clock */
    int32_t clock_kind;    /* KZ_TIMER_CLOCK_*; any other value is due at once */
    uintptr_t user_word;   /* the caller's; never read or written */
} kz_timer_t;

/* Sets up the list head; a second call keeps the registered timers. */
KZ_API void timer_init(void) KZ_NOEXCEPT;
/* A new record (clock_kind 0, the rest unset), or NULL. */
KZ_API kz_timer_t *create_timer(void) KZ_NOEXCEPT;
/* Registers the timer at the front under the next identifier and returns
 * it; -1 (nothing changed) for NULL or before the first timer_init. */
KZ_API int set_timer(kz_timer_t *timer) KZ_NOEXCEPT;
/* Frees a record that is not in the list. */
KZ_API void free_timer(kz_timer_t *timer) KZ_NOEXCEPT;
/* Takes out and frees every timer with this id. */
KZ_API void kill_timer(int id) KZ_NOEXCEPT;
/* Takes out and returns the first timer with this id, or NULL. */
KZ_API kz_timer_t *get_timer(int id) KZ_NOEXCEPT;
/* The timer after timer (the first one for NULL), left in the list; NULL
 * at the end. A timer just taken out still names its former successor. */
KZ_API kz_timer_t *peek_next_timer(kz_timer_t *timer) KZ_NOEXCEPT;
/* As peek_next_timer, but the timer returned is taken out. */
KZ_API kz_timer_t *get_next_timer(kz_timer_t *timer) KZ_NOEXCEPT;
/* Takes out and returns the first due timer after timer (from the front
 * for NULL), or NULL. A timer is due when timeout <= its clock now. The
 * wall clock is compared in full, never cut to 32 bits: past 2106 every
 * wall-clock timer is due, and a clock set before 1970 makes none due. */
KZ_API kz_timer_t *get_next_timeout_timer(kz_timer_t *timer) KZ_NOEXCEPT;
KZ_API int is_timer_in_list(int id) KZ_NOEXCEPT;
/* The list head (never NULL), for callers that walk the list themselves. */
KZ_API kz_timer_link_t *get_timer_list(void) KZ_NOEXCEPT;
KZ_API int is_timer_list_empty(void) KZ_NOEXCEPT;
/* Takes out and frees every timer; the list stays usable. */
KZ_API void timer_list_destroy(void) KZ_NOEXCEPT;

/* ===================================================================== */
/* Character classes, hex digits and numeric strings                     */
/* ===================================================================== */

/* Class tests: 0, or the platform's non-zero class value (not always 1)
 * for the byte taken as unsigned, in the current locale. */
KZ_API int kz_isalnum(char c) KZ_NOEXCEPT;
KZ_API int kz_isalpha(char c) KZ_NOEXCEPT;
KZ_API int kz_isdigit(char c) KZ_NOEXCEPT;
KZ_API int kz_isspace(char c) KZ_NOEXCEPT;
KZ_API int kz_islower(char c) KZ_NOEXCEPT;
KZ_API int kz_isupper(char c) KZ_NOEXCEPT;
KZ_API int kz_isblank(char c) KZ_NOEXCEPT;
KZ_API int kz_isxdigit(char c) KZ_NOEXCEPT;
/* 1 when the byte is below 128, else 0. */
KZ_API int kz_isascii(char c) KZ_NOEXCEPT;
/* The byte in the other case, or the byte itself (0..255). */
KZ_API int kz_tolower(char c) KZ_NOEXCEPT;
KZ_API int kz_toupper(char c) KZ_NOEXCEPT;
/* Writes exactly two lower-case hex characters of the low 8 bits of value
 * to out[0] and out[1]; no terminator. */
KZ_API void kz_val_to_hex_digit(unsigned int value, char *out) KZ_NOEXCEPT;
/* 0..15 for any byte; '0'-'9', 'A'-'F', 'a'-'f' give their values, other
 * bytes some value in range (not validated). */
KZ_API unsigned int kz_hex_digit_to_val(char c) KZ_NOEXCEPT;
/* 1 when s is one or more decimal digits with an optional leading '-'. */
KZ_API int kz_str_isdigit(const char *s) KZ_NOEXCEPT;
/* Always 1; s is not read. */
KZ_API int kz_str_isfloat(const char *s) KZ_NOEXCEPT;

/* ===================================================================== */
/* Bounded strings and string wrappers                                   */
/* ===================================================================== */

/* Copies at most size - 1 bytes of src and terminates; never writes at or
 * past dst[size]; bytes after the terminator are kept. Returns 0, also
 * when src was cut; -1 (nothing written) for NULL or size 0. src may lie
 * inside dst further on. */
KZ_API int kz_strcpy_s(char *dst, uint32_t size, const char *src) KZ_NOEXCEPT;
/* Appends as much of src as fits in size bytes and terminates. Returns 0,
 * also when cut; -1 (nothing written) for NULL or when dst holds no
 * terminator within its first size bytes. */
KZ_API int kz_strcat_s(char *dst, uint32_t size, const char *src) KZ_NOEXCEPT;
/* 1 when s is NULL or "", else 0. */
KZ_API int kz_str_isempty(const char *s) KZ_NOEXCEPT;
/* atoi(s), or 0 for NULL. */
KZ_API int kz_atoi(const char *s) KZ_NOEXCEPT;

/* Thin wrappers: arguments and results exactly those of the routine named. */
KZ_API void kz_bzero(void *dst, size_t n) KZ_NOEXCEPT;
KZ_API void *kz_memset(void *dst, int c, size_t n) KZ_NOEXCEPT;
KZ_API void *kz_memcpy(void *dst, const void *src, size_t n) KZ_NOEXCEPT;
KZ_API void *kz_memmove(void *dst, const void *src, size_t n) KZ_NOEXCEPT;
KZ_API int kz_memcmp(const void *a, const void *b, size_t n) KZ_NOEXCEPT;
KZ_API void *kz_memchr(const void *buf, int c, size_t n) KZ_NOEXCEPT;
KZ_API char *kz_strcpy(char *dst, const char *src) KZ_NOEXCEPT;
KZ_API char *kz_strncpy(char *dst, const char *src, size_t n) KZ_NOEXCEPT;
KZ_API char *kz_strcat(char *dst, const char *src) KZ_NOEXCEPT;
/* strlen as a signed int. */
KZ_API int kz_strlen(const char *s) KZ_NOEXCEPT;
KZ_API int kz_strcmp(const char *a, const char *b) KZ_NOEXCEPT;
KZ_API int kz_strncmp(const char *a, const char *b, size_t n) KZ_NOEXCEPT;
KZ_API int kz_strcasecmp(const char *a, const char *b) KZ_NOEXCEPT;
KZ_API int kz_strncasecmp(const char *a, const char *b, size_t n) KZ_NOEXCEPT;
KZ_API char *kz_strstr(const char *s, const char *sub) KZ_NOEXCEPT;
/* c is taken as one unsigned byte (0x1E9 finds 0xE9); 0 finds the NUL. */
KZ_API char *kz_strchr(const char *s, int c) KZ_NOEXCEPT;
KZ_API char *kz_strrchr(const char *s, int c) KZ_NOEXCEPT;

/* ===================================================================== */
/* String editing, search and number formatting                          */
/* ===================================================================== */

/* Removes leading and trailing blanks and tabs in place; returns str, or
 * NULL for NULL. */
KZ_API char *kz_strtrim(char *str) KZ_NOEXCEPT;
/* Copies the first min(n, strlen(src)) bytes and a NUL; returns dst, which
 * must hold them. Neither pointer is tested. */
KZ_API char *kz_strleft(char *dst, const char *src, unsigned int n) KZ_NOEXCEPT;
/* Removes every ':' and '-' in place, NUL-filling up to the old length.
 * Returns 0; -1 for NULL or when scratch memory runs out (logged at error
 * level, str unchanged). */
KZ_API int kz_strim_colon(char *str) KZ_NOEXCEPT;
/* Copies the bytes between the first c1 and the last c2 of src to dst,
 * without a terminator. Returns 0; -1 for a NULL src, when c1 or c2 does
 * not occur, or when the last c2 lies before the byte after the first c1
 * (nothing copied). Logs "p1 %s" and "p2 %s" at debug level. */
KZ_API int kz_strcchar(char *dst, const char *src, char c1, char c2) KZ_NOEXCEPT;
/* First position where strncasecmp over strlen(needle) reports equality;
 * haystack for an empty needle; NULL when none or for a NULL argument. */
KZ_API char *kz_strcasestr(const char *haystack, const char *needle) KZ_NOEXCEPT;
/* Copies src without the byte ch, upper-cased, writing at most
 * dst_size - 1 bytes and no terminator. Returns 0; -1 for an empty src or
 * a NULL dst. */
KZ_API int kz_str_trim_char(const char *src, char *dst, int dst_size, char ch) KZ_NOEXCEPT;
/* Replaces every byte from by to in place. Returns 1 (whether or not
 * anything matched); -1 for NULL str or a 0 from or to. */
KZ_API int kz_repstrchr(char *str, char from, char to) KZ_NOEXCEPT;
/* The start index minus 1 of the last occurrence of pat in buf that starts
 * at index 1 or later; -1 when none, for NULL, or when len < patlen. */
KZ_API int kz_memrstr(const void *buf, uint32_t len, const void *pat, uint32_t patlen) KZ_NOEXCEPT;
/* Replaces the first occurrence of old in buf (size bytes in all) by repl,
 * cutting the result to size - 1 characters. Works in place and takes no
 * memory, so it never fails for want of it; old and repl may lie in buf
 * (repl is read as it stood, up to the occurrence when it runs into it).
 * Reads no byte of buf at or past buf[size], and writes nothing unless it
 * replaces (a read-only buf may be searched). Returns 1 when replaced; 0
 * (buf unchanged) when not found, for an empty old, when buf holds no
 * terminator within size bytes, or for a NULL argument (logged at error
 * level). */
KZ_API int kz_str_replace(char *buf, uint32_t size, const char *old, const char *repl) KZ_NOEXCEPT;
/* Decimal digits of value and a NUL; returns the number of digits. */
KZ_API int kz_utoa(uint32_t value, char *buf) KZ_NOEXCEPT;
/* As kz_utoa, with fill bytes on the left up to width characters. Returns
 * the characters written before the NUL; buf must hold them and the NUL. */
KZ_API int kz_utoa_pad(uint32_t value, char *buf, int width, char fill) KZ_NOEXCEPT;

/* ===================================================================== */
/* Clocks and calendar                                                   */
/* ===================================================================== */

/* An instant of the wall clock. sec is the program's own time_t: on a
 * 32-bit target 4 bytes (8-byte record) in a plain build, 8 bytes (16-byte
 * record, msec at offset 8) in one with -D_TIME_BITS=64. A 32-bit sec holds
 * the instants from 1901-12-13 20:45:52 to 2038-01-19 03:14:07 UTC. */
typedef struct kz_timestamp {
    time_t sec;   /* seconds since the epoch (the platform's time_t) */
    int32_t msec; /* 0..999 */
} kz_timestamp_t;

/* Local calendar fields; note the order and the month counted from 0. */
typedef struct kz_parsed_time {
    int32_t wday; /* 0 (Sunday)..6 */
    int32_t mday; /* 1..31 */
    int32_t mon;  /* 0..11 */
    int32_t year; /* full year */
    int32_t sec;  /* 0..60 */
    int32_t min;  /* 0..59 */
    int32_t hour; /* 0..23 */
    int32_t msec; /* 0..999 */
} kz_parsed_time_t;

/* Reads the wall clock. Returns 0, or -1 (ts untouched) for NULL or when
 * the clock cannot be read. With a 32-bit time_t, a clock past
 * 2038-01-19 03:14:07 UTC (or before 1901-12-13 20:45:52) gives -1 with
 * errno EOVERFLOW (ts untouched). */
KZ_API int kz_gettimeofday(kz_timestamp_t *ts) KZ_NOEXCEPT KZ_TIME64_ENTRY(kz_gettimeofday);
/* Local calendar fields of ts (thread-safe). With TZ set the fields are
 * localtime's at every call, whatever the program did to the C library's
 * zone meanwhile (the C library reads TZ again, as localtime does). With TZ
 * unset the zone is the system's zone file, looked at once a second: a
 * change of the zone, such as a replaced zone file (a new time zone in the
 * device's settings) or the program's own mktime, localtime or tzset under
 * another TZ followed by unsetting it, is seen within a second. Reads the
 * environment, as localtime does. Returns 0; -1 (nothing written) for
 * NULL. */
KZ_API int kz_time_decode(const kz_timestamp_t *ts, kz_parsed_time_t *pt) KZ_NOEXCEPT
    KZ_TIME64_ENTRY(kz_time_decode);
/* The instant of local fields pt (wday ignored, out-of-range fields
 * normalised as mktime does; daylight saving decided by the platform).
 * Returns 0; ts->sec is -1 when the time cannot be represented in the
 * program's time_t (with a 32-bit one: any instant after 2038-01-19
 * 03:14:07 or before 1901-12-13 20:45:52 UTC). -1 (nothing written) for
 * NULL. */
KZ_API int kz_time_encode(const kz_parsed_time_t *pt, kz_timestamp_t *ts) KZ_NOEXCEPT
    KZ_TIME64_ENTRY(kz_time_encode);
/* The current local time, right past 2038 for every program. Returns 0,
 * or -1 (pt untouched) for NULL or when the clock cannot be read. */
KZ_API int kz_get_parsedtime(kz_parsed_time_t *pt) KZ_NOEXCEPT;
/* Whole seconds since boot from /proc/uptime, or -1 when unreadable. */
KZ_API int kz_get_uptime_seconds(void) KZ_NOEXCEPT;
/* The wall clock in milliseconds (right past 2038 for every program); 0
 * when the clock cannot be read. */
KZ_API uint64_t kz_time_nowms(void) KZ_NOEXCEPT;
/* Not carried out: read nothing, write nothing, return 0. */
KZ_API int kz_ansi_to_unicode(const char *src, int src_len, uint16_t *dst, int dst_len) KZ_NOEXCEPT;
KZ_API int kz_unicode_to_ansi(const uint16_t *src, int src_len, char *dst, int dst_len) KZ_NOEXCEPT;

/* ===================================================================== */
/* Time strings and intervals                                            */
/* ===================================================================== */

/* Layouts of kz_get_timestring2, by index:
 *  0 "YYYY-MM-DD hh:mm:ss"   1 "MM/DD/YYYY"   2 "YYYY-MM-DD"
 *  3 "MM/DD/YYYY hh:mm:ss"   4 "hh:mm:ss"     5 "hh:mm"
 *  6 "MM-DD-YYYY_hhHmmMssS"  7 "YYYYMMDDhhmmss"
 * A buffer of KZ_TIMESTRING_SIZE bytes takes every layout. */
#define KZ_TIMESTRING_SIZE 21
/* A buffer of this size takes every interval text. */
#define KZ_SUBTIMESTRING_SIZE 16

/* Writes ts in layout format, in local time as kz_time_decode gives it (at
 * most KZ_TIMESTRING_SIZE bytes; years beyond four digits are cut).
 * Returns 0; -1 (buf untouched) for a NULL buf or ts, or a format outside
 * 0..7. */
KZ_API int kz_get_timestring2(int format, char *buf, const kz_timestamp_t *ts) KZ_NOEXCEPT
    KZ_TIME64_ENTRY(kz_get_timestring2);
/* As kz_get_timestring2 for the current time (right past 2038 for every
 * program); -1 also when the clock cannot be read. */
KZ_API int kz_get_timestring(int format, char *buf) KZ_NOEXCEPT;
/* Writes t2 - t1 (whole seconds) as "%02d:%02d:%02d" hours, minutes,
 * seconds, each with the sign of the interval (-3725 s: "-1:-2:-5"), at
 * most KZ_SUBTIMESTRING_SIZE bytes. Returns 0; -1 for NULL (nothing
 * written). With a 32-bit time_t the difference is taken in 32-bit
 * arithmetic (it wraps: from -2^31 to 2^31 - 1 is "00:00:-1"). With a
 * 64-bit time_t it is exact, and -1 (nothing written) is returned when its
 * text would not fit KZ_SUBTIMESTRING_SIZE, which never happens for less
 * than 1,000,000 hours (about 114 years) back or 1,000,000,000 hours
 * ahead. */
KZ_API int kz_get_subtimestring(const kz_timestamp_t *t1, const kz_timestamp_t *t2, char *dst) KZ_NOEXCEPT
    KZ_TIME64_ENTRY(kz_get_subtimestring);
/* t2->sec - t1->sec, or -1 for NULL (indistinguishable from -1 s). With a
 * 32-bit time_t the difference is taken in 32-bit arithmetic (it wraps).
 * With a 64-bit time_t a difference beyond the range of int gives INT_MAX
 * (t2 later) or INT_MIN (t2 earlier). */
KZ_API int kz_get_subtimeint(const kz_timestamp_t *t1, const kz_timestamp_t *t2) KZ_NOEXCEPT
    KZ_TIME64_ENTRY(kz_get_subtimeint);

/* ===================================================================== */
/* Files and directories                                                 */
/* ===================================================================== */

/* 1 when stat(path) succeeds (links followed), else 0. */
KZ_API int kz_file_exists(const char *path) KZ_NOEXCEPT;
/* The size from stat, or -1 for NULL, failure, or a size above 2^31 - 1. */
KZ_API int32_t kz_file_size(const char *path) KZ_NOEXCEPT;
/* unlink(path): 0, -1 for NULL, else the platform's errno value. */
KZ_API int kz_file_delete(const char *path) KZ_NOEXCEPT;
/* 1 when directory holds a regular file whose name, from its last '.',
 * equals extension (with its dot) ignoring case; else 0 (also for NULL or
 * a directory that cannot be opened). Changes the process's working
 * directory to directory and leaves it there; a directory that cannot be
 * entered gives 0 and leaves the working directory as it was. */
KZ_API int kz_file_format_exists(const char *directory, const char *extension) KZ_NOEXCEPT;
/* mkdir -p of an absolute path (mode 0777 less the umask). Returns 0 when
 * the whole path is a directory at the end; -1 for NULL, a relative path,
 * a path of 256 bytes or more, or a component that cannot be made. */
KZ_API int kz_createdir(const char *path) KZ_NOEXCEPT;
/* atoi of the file's first 8 bytes; -1 (logged) when it cannot be opened
 * or path is NULL. */
KZ_API int kz_read_from_file_int(const char *path) KZ_NOEXCEPT;

/* Thin wrappers. kz_open creates with mode 0666 less the umask and opens
 * files of any size (also those over 2 GiB on a 32-bit target). kz_lseek
 * fails with EOVERFLOW when the new offset does not fit in 31 bits. */
KZ_API int kz_access(const char *path, int mode) KZ_NOEXCEPT;
KZ_API int kz_open(const char *path, int flags) KZ_NOEXCEPT;
KZ_API int kz_close(int fd) KZ_NOEXCEPT;
KZ_API int32_t kz_read(int fd, void *buf, uint32_t count) KZ_NOEXCEPT;
KZ_API int32_t kz_write(int fd, const void *buf, uint32_t count) KZ_NOEXCEPT;
KZ_API int32_t kz_lseek(int fd, int32_t offset, int whence) KZ_NOEXCEPT;
KZ_API DIR *kz_opendir(const char *path) KZ_NOEXCEPT;
KZ_API int kz_closedir(DIR *dir) KZ_NOEXCEPT;
/* The next entry, or NULL at the end (errno unchanged) or on failure
 * (errno set), as readdir. With the 32-bit struct dirent (a 32-bit target
 * without -D_FILE_OFFSET_BITS=64), an entry whose inode number or offset
 * does not fit it ends the listing as the platform's readdir does: NULL
 * with errno EOVERFLOW. */
KZ_API struct dirent *kz_readdir(DIR *dir) KZ_NOEXCEPT KZ_LFS_ENTRY(kz_readdir);

/* ===================================================================== */
/* System V shared memory and semaphores                                 */
/* ===================================================================== */

/* Segments and semaphore sets are created with permissions 0666: a key is
 * a meeting point for processes of any user on the device. */

/* Attaches the segment of key, creating it with size bytes when create is
 * non-zero. *created (if not NULL) is 1 when this call created it. Returns
 * the address; NULL when missing and not created or creation failed;
 * (void *)-1 when the attach fails. */
KZ_API void *kz_shm_get(int32_t key, uint32_t size, int32_t create, int32_t *created) KZ_NOEXCEPT;
/* Detaches (the segment stays). Returns 0 or -1. */
KZ_API int kz_shm_delete(const void *addr) KZ_NOEXCEPT;

/* A process-wide lock named by key: a one-semaphore set, 1 free, 0 taken.
 * A holder that dies leaves it taken (no SEM_UNDO). The key IPC_PRIVATE
 * (0) names no lock: create, lock, trylock and unlock return -1 for it,
 * destory returns 1. A set that another party has just created is waited
 * for (about 100 ms at most) until it is ready; no call ever overwrites
 * a lock's value. A call that cannot read the monotonic clock for that
 * wait fails (-1) and leaves the set alone. The creator makes the set at 0
 * and raises it to 1; an interrupted raise is made again, and a raise that
 * fails otherwise removes the new set before the call returns -1, so the
 * next call starts afresh. One window stays open: a creator that dies
 * between making the set and raising it leaves a lock that is taken and
 * held by nobody (trylock fails, lock waits) until kz_sem_destory removes
 * it; nobody else may raise it, since a raise cannot be made atomic with
 * the test that the set is still unraised, and two raises would let two
 * holders in. Nothing here is logged. */
/* Returns 1 when the lock exists or was created free; -1 on failure. */
KZ_API int kz_sem_create(int32_t key) KZ_NOEXCEPT;
/* Returns 1 when no lock exists, 0 when removed, -1 when removal failed. */
KZ_API int kz_sem_destory(int32_t key) KZ_NOEXCEPT;
/* Takes the lock (creating it free first), waiting. Returns 0 or -1. */
KZ_API int kz_sem_lock(int32_t key) KZ_NOEXCEPT;
/* Makes the lock free (never above 1). Returns 0; -1 when it does not
 * exist (nothing is created) or the release failed. */
KZ_API int kz_sem_unlock(int32_t key) KZ_NOEXCEPT;
/* Takes the lock without waiting. Returns 0; -1 when taken or on failure. */
KZ_API int kz_sem_trylock(int32_t key) KZ_NOEXCEPT;

/* ===================================================================== */
/* Ring file and tone string                                             */
/* ===================================================================== */

/* Results of kz_check_ringfile, in the order the tests are made. */
#define KZ_RING_OK 0
#define KZ_RING_EMPTY_PATH (-1)    /* path NULL or "" */
#define KZ_RING_SHORT (-2)         /* fewer than 44 bytes could be read */
#define KZ_RING_NOT_RIFF (-3)
#define KZ_RING_NOT_WAVE (-4)
#define KZ_RING_NOT_FMT (-5)
#define KZ_RING_FMT_SIZE (-6)      /* fmt chunk size not 18 */
#define KZ_RING_FORMAT_TAG (-7)    /* neither A-law (6) nor mu-law (7) */
#define KZ_RING_CHANNELS (-8)      /* not mono */
#define KZ_RING_SAMPLE_RATE (-9)   /* not 8000 */
#define KZ_RING_BYTE_RATE (-10)    /* not 8000 */

/* Checks the 44-byte WAV header of an 8 kHz mono G.711 ring file; returns
 * KZ_RING_OK or the code of the first test that fails. The file is opened
 * without waiting: a FIFO or a device gives what it holds at that moment. */
KZ_API int kz_check_ringfile(const char *path) KZ_NOEXCEPT;
/* 0 when s is not empty and holds only "0123456789+-/(), \t"; else -1. */
KZ_API int kz_check_tone_string(const char *s) KZ_NOEXCEPT;

/* ===================================================================== */
/* Shell commands                                                        */
/* ===================================================================== */

/* Runs "/bin/sh -c command" and waits. timeout is a limit in intervals of
 * one second (below 1: no limit); a run that exceeds it is killed with its
 * whole process group, logged at warning level, and run again up to retry
 * more times. Returns the exit code (0..255) of the last run when it
 * exited by itself (127 when the shell cannot be executed); -1 otherwise,
 * with errno saying why: ETIMEDOUT when every run ran out of time,
 * ECANCELED when a signal ended the command, EINVAL for a NULL command,
 * else the error of the call that failed: no process could be started
 * (EAGAIN, ENOMEM), waiting for it failed (ECHILD, e.g. with SIGCHLD set
 * to SIG_IGN), the set-up or a restore of the dispositions or the mask
 * failed (a failed restore still puts back every other part), or the
 * monotonic clock could not be read during a limited run (the command is
 * then killed with its process group and reaped, not run again, and
 * nothing is logged).
 * The end of a command is noticed promptly, not at the next interval:
 * where the kernel has process descriptors (Linux 5.3 and later) the
 * caller waits on the child's and sees its end at once; elsewhere it looks
 * between pauses of a fifth of the time the command has run so far (50 us
 * at first; at most 20 ms, and at most 10 ms for kz_system_100ms_ex), so
 * an end is seen within a fifth of the run time or that cap. Either way
 * the limit is exactly timeout intervals on the monotonic clock, and a
 * command that has ended when the limit is up counts as ended in time. A
 * run that cannot save the caller's dispositions or set itself up returns
 * -1 and leaves the dispositions and the mask as they were.
 * While a run of any of the four functions is under way the process
 * ignores SIGINT and SIGQUIT (saved by the first run and put back by the
 * last, under a process-wide lock with a count of the runs under way) and
 * the calling thread blocks SIGCHLD. Every command starts with the
 * caller's own SIGINT and SIGQUIT dispositions (one whose handler is
 * SIG_IGN is ignored, with SA_SIGINFO or without), every other signal the
 * caller catches at its default and the caller's mask. Changes of SIGINT
 * and SIGQUIT made meanwhile outside these functions (the application's
 * own system() on another thread, say) are not part of that count: what
 * such a call saves or puts back while a run is under way is its own. A
 * time-limited command is in a process group of its own from its start:
 * it is not in the terminal's foreground group, so it does not get the
 * terminal's Ctrl-C, not even one sent as it starts, and cannot read the
 * terminal.
 * Each of the four is a cancellation point while it waits for its command,
 * and only there, as system() is: a thread cancelled there has the command
 * killed (with its process group, when it has one of its own) and reaped,
 * its process descriptor closed and the count of runs, the dispositions
 * and the mask put back. */
KZ_API int kz_system_ex(const char *command, int timeout, int retry) KZ_NOEXCEPT;
/* As kz_system_ex, with intervals of 100 milliseconds. */
KZ_API int kz_system_100ms_ex(const char *command, int timeout, int retry) KZ_NOEXCEPT;
/* Refuses (-1, errno EINVAL, logged, nothing started) a NULL command or
 * one holding ';', '&', '|', a backquote, "$(" (a command substitution, or
 * an arithmetic expansion, anywhere, quoted or not) or a newline other than
 * a final one. Otherwise runs it as system(command) would: "/bin/sh -c
 * command" in the caller's process group, no limit, and returns the raw
 * wait status (exit code 3 gives 768; a command killed by signal N gives
 * N; 127 << 8 when the shell cannot be executed; -1, with errno as for
 * kz_system_ex, when no process could be started, waiting for it failed,
 * or a restore failed). It takes part in the same run count as
 * kz_system_ex, with the same dispositions and mask for the command, and
 * is a cancellation point in the same way (the command, in the caller's
 * group, is killed alone). A run that cannot save the caller's SIGINT and
 * SIGQUIT dispositions or set itself up runs nothing and returns -1 (not
 * logged). */
KZ_API int kz_system_once_ex(const char *command) KZ_NOEXCEPT;
/* Refuses as kz_system_once_ex; otherwise kz_system_100ms_ex(command,
 * timeout, retry). */
KZ_API int kz_system_100ms_once_ex(const char *command, int timeout, int retry) KZ_NOEXCEPT;

/* Added in KZLIB_1.2: running a program without a shell.
 *
 * kz_run runs argv[0] with the arguments argv, no shell involved: each
 * argument reaches the program exactly as given (spaces, quotes, ';',
 * "$(" and empty ones included). A name without '/' is looked up in the
 * PATH of envp when envp is given, else of the caller's environment
 * ("/bin:/usr/bin" when it has none), as execvp does, but a file that the
 * kernel refuses to execute (ENOEXEC: a script without "#!") is not run
 * through /bin/sh: it is an error. A name with '/' is taken from the
 * working directory given. The program runs in a process group of its
 * own, with the caller's SIGINT and SIGQUIT dispositions, every other
 * signal the caller catches at its default, the caller's mask, and only
 * its three standard streams open (every other descriptor is closed in
 * it). The caller's own dispositions are not changed.
 *
 * Both records begin with the size the caller compiled against (set it to
 * sizeof the record; zero the rest): the library reads a shorter record's
 * missing fields as zero and refuses a longer one whose extra bytes are
 * not all zero (E2BIG). Offsets are given as 32-bit/64-bit where they
 * differ. */

/* What each of the three standard streams of the program is. */
#define KZ_RUN_INHERIT 0u /* the caller's own stream */
#define KZ_RUN_NULL 1u    /* /dev/null */
#define KZ_RUN_PIPE 2u    /* input given, output kept */
#define KZ_RUN_STDOUT 3u  /* stderr only: as stdout (2>&1) */

typedef struct kz_run_opts {
  uint32_t size;           /*  0/ 0 sizeof(kz_run_opts_t) */
  int32_t timeout_ms;      /*  4/ 4 limit; 0 or below: none */
  const char *const *argv; /*  8/ 8 program, arguments, NULL */
  const char *const *envp; /* 12/16 NULL: the caller's */
  const char *cwd;         /* 16/24 NULL: the caller's */
  const void *input;       /* 20/32 stdin bytes (KZ_RUN_PIPE) */
  char *out;               /* 24/40 stdout (KZ_RUN_PIPE) */
  char *err;               /* 28/48 stderr (KZ_RUN_PIPE) */
  uint32_t input_len;      /* 32/56 bytes of input */
  uint32_t out_size;       /* 36/60 bytes out may hold */
  uint32_t err_size;       /* 40/64 bytes err may hold */
  uint32_t stdin_mode;     /* 44/68 KZ_RUN_INHERIT, _NULL, _PIPE */
  uint32_t stdout_mode;    /* 48/72 KZ_RUN_INHERIT, _NULL, _PIPE */
  uint32_t stderr_mode;    /* 52/76 the same, or KZ_RUN_STDOUT */
} kz_run_opts_t;           /* 56/80 bytes */

typedef struct kz_run_result {
  uint32_t size;       /*  0 sizeof(kz_run_result_t) */
  int32_t error;       /*  4 0, or why it could not run */
  int32_t exit_status; /*  8 its exit code 0..255, or -1 */
  int32_t signal;      /* 12 the signal that ended it, or 0 */
  uint32_t timed_out;  /* 16 1 when the limit ended it, else 0 */
  uint32_t out_len;    /* 20 bytes kept in out */
  uint32_t err_len;    /* 24 bytes kept in err */
  uint32_t reserved;   /* 28 0 */
  uint64_t out_total;  /* 32 bytes written to stdout in all */
  uint64_t err_total;  /* 40 bytes written to stderr in all */
} kz_run_result_t;     /* 48 bytes on every target */

/* Runs the program of opts and waits for it; fills result. Returns 0 when
 * the program ran, whatever its end: exited with exit_status, killed by
 * signal (exit_status -1), or timed out (timed_out 1: the limit of
 * timeout_ms on the monotonic clock was reached, its process group was
 * killed with SIGKILL, signal 9, and it was reaped). Returns -1 with errno
 * (and result->error when result is usable) when it could not run: EINVAL
 * for a NULL record, argv or argv[0], an unknown mode, or a NULL buffer
 * with a size; E2BIG for a record too long (above); and, from the child
 * as its execution failed (never as an exit status of 127), ENOENT when
 * the name is not found or the working directory does not exist, EACCES,
 * ENOEXEC (not executable: a file without "#!" that is not a program),
 * E2BIG (the arguments are too long), ENAMETOOLONG, ENOTDIR ...; or
 * EAGAIN, ENOMEM or EMFILE when no process, memory or descriptor could be
 * had; ECHILD when waiting for it failed (SIGCHLD set to SIG_IGN: its end
 * is not known, what it printed is kept); or the clock's error (the
 * program is then killed with its group and reaped).
 * Input (KZ_RUN_PIPE): the input_len bytes of input are written in full,
 * then its standard input is closed; a program that closes it early ends
 * the writing, and no SIGPIPE reaches the caller. Output (KZ_RUN_PIPE):
 * out receives the first out_size bytes the program writes to its
 * standard output, out_len says how many; out_total counts all it wrote,
 * the rest read and dropped, so that the program never blocks on a full
 * pipe; when out_len is below out_size, out[out_len] is a NUL (so a
 * buffer one byte longer than the output holds a string). The same for
 * err; with stderr_mode KZ_RUN_STDOUT both go where standard output goes,
 * in the order written, counted in out_len and out_total.
 * The call returns once the program has ended and the pipes are drained
 * of what they hold then: a descendant that keeps them open (a background
 * process, or one that left the group with setsid) is not waited for, and
 * its later output is lost. On the limit the call returns within a
 * scheduling margin of it, also when such a descendant holds the pipes.
 * A caller that is a child subreaper (PR_SET_CHILD_SUBREAPER) adopts the
 * killed group's orphans and reaps them itself.
 * No zombie, descriptor or heap is left after any return; the call uses
 * no heap at all. Every descriptor it opens is close-on-exec. While it
 * runs, the calling thread blocks SIGCHLD and SIGPIPE. The
 * environment NULL reads environ at the call, as execvp does: a
 * concurrent setenv is the caller's race. Thread-safe: many runs at once
 * from many threads. A cancellation point while it waits for the program,
 * and only there: a thread cancelled there has the program's group killed
 * and reaped, every descriptor of the call closed and the caller's mask
 * put back. */
KZ_API int kz_run(const kz_run_opts_t *opts, kz_run_result_t *result) KZ_NOEXCEPT;

/* ===================================================================== */
/* ICMP checksum and ping                                                */
/* ===================================================================== */

/* The Internet checksum of len bytes read as host-order 16-bit words;
 * 0xFFFF for len <= 0. */
KZ_API unsigned short cal_chksum(const unsigned short *addr, int len) KZ_NOEXCEPT;

#define KZ_PING_IFNAME_SIZE 16
#define KZ_PING_REPORT_SIZE 128

typedef struct ping_info {
    char ip[32];                   /* in: target, dotted-decimal IPv4 */
    int32_t timeout_sec;           /* in: send time-out and each wait, seconds */
    int32_t max_seq_success_count; /* out: longest run of answered probes */
    int32_t count;                 /* in: probes; <= 0 means 500 */
    int32_t max_fail_count;        /* in: failures a reachable target may have */
    int32_t stop_fail_count;       /* in: stop once failures exceed this and max_fail_count */
    int32_t packet_len;            /* in: bytes per request; <= 8 means 65508 */
    double rate;                   /* out: MiB/s of the probe that last grew the longest run */
    char report[KZ_PING_REPORT_SIZE];  /* out: one-line report */
    char ifname[KZ_PING_IFNAME_SIZE];  /* in: interface to send through; "" for none */
} ping_info_t;

/* Sends info->count echo requests one after the other. Returns 1 when the
 * target counts as reachable (at least one reply, and failures <=
 * max_fail_count), else 0 (also for NULL). Logs each failure and the
 * report at error level, and after each line of a failed call of the C
 * library a debug line with the call and its reason ("sendmsg: Network
 * is unreachable").
 * The target is read by the rules of IsIPv4, within the 32 bytes of ip:
 * four decimal groups, a leading zero decimal too ("127.0.0.010" is
 * 127.0.0.10, not 127.0.0.8), and a reply is matched by the address's
 * value. A target that is not such text sends nothing and counts as a send
 * failure; each probe logs why: "target is empty", "target is not
 * terminated within 32 bytes" or "target is not IPv4: %s". A packet_len
 * above 65515, more than an IPv4 datagram carries, sends nothing either:
 * "packet length %d is above 65515, the most an IPv4 datagram carries".
 * Each probe opens its own ICMP socket (close-on-exec) and closes it: a
 * raw one where the caller may (root or CAP_NET_RAW), with a socket filter
 * that lets only the probe's own echo reply in (other pings' requests and
 * replies, and its own request on the loopback, stay out; where the filter
 * cannot be attached, a debug line "setsockopt filter failed", and every
 * datagram is examined as the checks below say); else, when raw sockets
 * are refused (EPERM, or EACCES from a security module), an unprivileged
 * ICMP socket, which net.ipv4.ping_group_range opens to the groups it
 * names (root, too, is refused one when the range leaves out group 0),
 * bound to the same identifier or, where another socket holds that, to one
 * the kernel picks; binding it to ifname needs Linux 5.7 or later (before,
 * "setsockopt bindtodevice failed, %s"). Both kinds send the same request
 * and give the same results and log lines, but for a reply with a wrong
 * ICMP checksum, which the raw socket takes (the checksum is not looked
 * at) and the unprivileged socket's kernel drops; "socket failed" only
 * when both are refused ("bind failed" when the unprivileged one cannot be
 * bound). A reply is the probe's own when it echoes the identifier, the
 * sequence number and the send stamp (the wall clock's seconds and
 * microseconds at offset 8 of the request, made unique in the process: a
 * probe that reads the same microsecond as the last one of any thread
 * takes the next); with a packet_len of 9 to 15 only the stamp's first
 * packet_len - 8 bytes are sent and matched, and with 12 or less (the
 * seconds alone) two runs of one process towards one target with probes
 * of one sequence number under way in the same second may still take each
 * other's replies. Of the datagrams that reach it, a probe examines at
 * most five: one from another source is "recv other packet
 * recv_cnt=%d!!!", one that is not its reply "recv2 other packet
 * recv_cnt=%d!!!".
 * No heap, and at most 4 KiB of the caller's stack besides what the
 * application's logging functions take, so a run fits a thread with a
 * small stack.
 * Each probe waits for at most five datagrams, each wait at most
 * timeout_sec seconds: a wait interrupted by a signal goes on only for what
 * is left of it ("select continue"), and a wait that fails otherwise ends
 * the probe as a failure ("select failed"). With timeout_sec of at least 1
 * one probe so takes at most the send time-out (timeout_sec) plus five
 * waits, however often signals arrive.
 * Not a cancellation point: cancellation is held off for the call (the
 * waits and the application's logging functions act on no request), and a
 * request that came meanwhile is acted on at the caller's next
 * cancellation point, after the run. */
KZ_API int ping(ping_info_t *info) KZ_NOEXCEPT;

/* Added in KZLIB_1.2: a ping run with round-trip times, sub-second limits,
 * IPv6 and the reason of each failure.
 *
 * kz_ping_run sends opts->count echo requests to one target over one ICMP
 * socket of its own (close-on-exec): a raw one where the caller may (root
 * or CAP_NET_RAW), else an unprivileged one (a group that
 * net.ipv4.ping_group_range, or for IPv6 the same range, admits). Sends
 * are paced on the monotonic clock, opts->interval_ms apart, and probes
 * may overlap (an interval below the time-out); at most 64 are under way
 * at once, a send beyond that waits for the oldest to end. Each probe
 * ends once: answered (in time), timed out (opts->timeout_ms after its
 * send), failed by an ICMP error (destination unreachable, time exceeded,
 * and for IPv6 packet too big and parameter problem), or not sent. After
 * the last send the run waits for the probes under way, then returns.
 *
 * Matching: the run takes an identifier of its own (random on a raw
 * socket, whose filter lets only its echo replies and the ICMP errors
 * quoting it in; the kernel's pick on an unprivileged socket) and a random
 * 64-bit key. With a payload of 16 bytes or more the payload starts with
 * the key (8 bytes) and the probe's monotonic send time in nanoseconds (8
 * bytes, big-endian), the rest zeros, and a reply counts only when its
 * source, identifier, sequence number (network order, the run's count
 * modulo 65536) and key match; with fewer, the payload is zeros, a reply
 * is matched by source, identifier and sequence number, and there are no
 * round-trip times (as iputils gives none). An ICMP error is matched by
 * the identifier, sequence number and destination of the request it quotes
 * (routers may quote only 8 bytes of it). A further reply to a probe that
 * was answered in the last 1024 sequence numbers is a duplicate; a reply
 * after its probe timed out is late (neither counts as received).
 *
 * Times are on the monotonic clock only: a round-trip time is the
 * monotonic clock read as the reply is received minus the send time; a
 * step of the wall clock changes no figure. The statistics are iputils':
 * min, avg (the integer mean) and max of the round-trip times of the
 * replies and duplicates, in microseconds, and mdev, the integer square
 * root of mean(rtt^2) - mean(rtt)^2; loss_percent is (sent - received) *
 * 100 / sent rounded to a float, which "%g" prints as iputils does.
 *
 * The callback, when set, is called on the caller's thread for each
 * probe's outcome and for each duplicate or late reply, with a record that
 * lives only for the call; a non-zero return ends the run at once (the
 * statistics then hold what happened until then). It must not call
 * kz_ping_run with the same records.
 *
 * Returns 0 when the run was made, whatever it found, and -1 with errno
 * (stats->error too) when it could not be: EINVAL (a NULL opts, a
 * malformed record, a count of 0, a target that is not numeric IPv4 or IPv6 text, a
 * zone that names another interface than ifname, a TTL above 255 or
 * limits above an hour), E2BIG (a record longer than this library's whose
 * tail is not zero), EMSGSIZE (a payload above 65507 bytes for IPv4,
 * 65527 for IPv6), EPERM or EACCES (no right to either kind of ICMP
 * socket), ENODEV (no such interface), or, when no request at all could
 * be sent, the send's error (ENETUNREACH, ...). stats may be NULL: the
 * callback alone then sees what the run found. Nothing is logged.
 *
 * The options: count, 1 or more; interval_ms, between sends (0: each as
 * soon as the last probe ended); timeout_ms, each probe's wait (0 means
 * 1000); payload_size, bytes after the 8-byte header as iputils' -s counts
 * them (0 means 56, KZ_PING_NO_PAYLOAD none); ttl, the TTL or hop limit,
 * 1 to 255 (0: the system's); target, numeric IPv4 text (as IsIPv4 reads
 * it) or IPv6 text (as inet_pton reads it) with an optional "%zone" (an
 * interface name or index, the scope of a link-local address; without it
 * ifname gives the scope); ifname, the interface to send through, "" for
 * any; callback and context, or NULL.
 * Records: each starts with its size as the caller compiled it
 * (sizeof); the library reads a shorter one's missing fields as zero and
 * writes no byte past the size given, and refuses a longer one whose tail
 * is not zero (E2BIG). Offsets are those of every target but where a
 * pointer's width changes them (32-bit / 64-bit). No heap (the zeros of a
 * payload go out from one small block on the stack, repeated), at most 4
 * KiB of the caller's stack besides the callback's. Cancellation is held
 * off for the call, the callback included: a request that came meanwhile
 * is acted on at the caller's next cancellation point. */

#define KZ_PING_TARGET_SIZE 64
#define KZ_PING_NO_PAYLOAD 0xFFFFFFFFu /* payload_size: none */

#define KZ_PING_REPLY 0        /* outcome: an echo reply */
#define KZ_PING_TIMEOUT 1      /* outcome: none in timeout_ms */
#define KZ_PING_ICMP_ERROR 2   /* outcome: an ICMP error */
#define KZ_PING_SEND_FAILED 3  /* outcome: not sent */
#define KZ_PING_DUPLICATE 0x1u /* flag: a further reply */
#define KZ_PING_LATE 0x2u      /* flag: after the time-out */

typedef struct kz_ping_event {
    uint32_t size;     /*  0: sizeof(kz_ping_event_t) of the library */
    uint32_t seq;      /*  4: the probe, 0 for the first */
    uint32_t outcome;  /*  8: KZ_PING_REPLY, ... */
    uint32_t flags;    /* 12: KZ_PING_DUPLICATE, KZ_PING_LATE */
    int64_t rtt_us;    /* 16: round-trip time of a reply, else -1 */
    int32_t error;     /* 24: errno of a failed send, else 0 */
    uint8_t icmp_type; /* 28: of an ICMP error */
    uint8_t icmp_code; /* 29: of an ICMP error */
    uint16_t reserved; /* 30: 0 */
} kz_ping_event_t;     /* 32 bytes */

typedef int (*kz_ping_callback_t)(void *context, const kz_ping_event_t *event);

typedef struct kz_ping_opts {
    uint32_t size;         /*  0: sizeof(kz_ping_opts_t) */
    uint32_t count;        /*  4: probes, 1 or more */
    uint32_t interval_ms;  /*  8: between sends; 0: when the last ended */
    uint32_t timeout_ms;   /* 12: each probe's wait; 0 means 1000 */
    uint32_t payload_size; /* 16: bytes after the header; 0 means 56 */
    uint32_t ttl;          /* 20: TTL or hop limit; 0: the system's */
    char target[KZ_PING_TARGET_SIZE]; /* 24: IPv4 or IPv6 text */
    char ifname[KZ_PING_IFNAME_SIZE]; /* 88: interface; "" for any */
    kz_ping_callback_t callback;      /* 104: or NULL */
    void *context;         /* 108 / 112: handed to the callback */
} kz_ping_opts_t;          /* 112 / 120 bytes */

typedef struct kz_ping_stats {
    uint32_t size;          /*  0: sizeof(kz_ping_stats_t) */
    uint32_t sent;          /*  4: requests sent */
    uint32_t received;      /*  8: probes answered in time */
    uint32_t duplicates;    /* 12: further replies to answered probes */
    uint32_t late;          /* 16: replies after their probe timed out */
    uint32_t icmp_errors;   /* 20: ICMP errors for the requests */
    uint32_t send_errors;   /* 24: requests that could not be sent */
    int32_t error;          /* 28: errno of a run not made, else 0 */
    uint8_t last_icmp_type; /* 32: of the last ICMP error */
    uint8_t last_icmp_code; /* 33: of the last ICMP error */
    uint16_t reserved;      /* 34: 0 */
    uint32_t reserved2;     /* 36: 0 */
    double loss_percent;    /* 40: lost per cent of sent, as a float */
    int64_t rtt_min_us;     /* 48: round-trip times; -1: none */
    int64_t rtt_avg_us;     /* 56 */
    int64_t rtt_max_us;     /* 64 */
    int64_t rtt_mdev_us;    /* 72 */
} kz_ping_stats_t;          /* 80 bytes */

KZ_API int kz_ping_run(const kz_ping_opts_t *opts, kz_ping_stats_t *stats) KZ_NOEXCEPT;

/* ===================================================================== */
/* URLs and SIP addresses                                                */
/* ===================================================================== */

#define KZ_URL_FIELD_SIZE 128

typedef struct UrlData {
    char scheme[KZ_URL_FIELD_SIZE];
    char user[KZ_URL_FIELD_SIZE];
    char password[KZ_URL_FIELD_SIZE];
    char host[KZ_URL_FIELD_SIZE];
    char port[KZ_URL_FIELD_SIZE];
    char path[KZ_URL_FIELD_SIZE];
} UrlData;

/* 1 when url holds "ftp://", "http://", "https://" or "tftp://" anywhere;
 * 0 otherwise or when empty. */
KZ_API int CheckIsUrlValid(const char *url) KZ_NOEXCEPT;
/* Splits a URL of 1 to 1023 bytes into data's fields, clearing them first:
 * the parts that kz_url_split gives (below), each copied as a terminated
 * text, but for path, which holds all of the text after the authority.
 * Returns 0, or -1 with the failure logged at error level (no line, data
 * untouched, for NULL or a bad length).
 * scheme is the text before the first "://". The authority after it ends
 * at the first '/', '?' or '#'; user information is looked for only inside
 * it and ends at its last '@': user is the text before its first ':',
 * password the text after it. The host ends at its first ':', port is the
 * text after that ':'. A host in brackets is an IPv6 literal: host holds
 * the text inside the brackets as written (a zone such as %25eth0 is not
 * decoded), port the text after "]:". path is the text after the '/' that
 * ends the authority, or the text from the '?' or '#' that ends it (the
 * query and the fragment with their '?' and '#'). A field whose part is
 * missing or empty stays all zeros.
 * Refused with a line of their own ("ParseUrlDataFromString: ..."): a
 * control character (0x01-0x1F) or DEL anywhere ("control character in
 * URL", every field left empty); a backslash in the authority ("backslash
 * in authority"; other parsers read it as '/'); a host without brackets
 * holding a space or any of " # % / < > ? @ [ \ ] ^ ` { | } ("forbidden
 * character in host"); a '[' without ']' ("IPv6 host without ]"),
 * followed by other than ":port" ("text after IPv6 host"), with nothing
 * inside ("IPv6 host is empty"), or whose text is not an IPv6 address as
 * inet_pton reads it, with an optional zone after "%25" of escapes and
 * characters that a host may hold ("invalid IPv6 host"); a port other than
 * empty or 1 to 5 digits of at most 65535 ("invalid port").
 * A part of 128 bytes or more fails the call with "<field> is longer than
 * 127 bytes", leaves that field empty and writes the fields that fit. */
KZ_API int ParseUrlDataFromString(const char *url, UrlData *data) KZ_NOEXCEPT;
/* Copies the user part of a "sip:", "sips:" or "tel:" address into buf as
 * raw bytes, no terminator, at most nBufSize bytes (a cut is logged at
 * warning level). Returns 0 or -1 (nothing written).
 * The scheme, in any case, is looked for right after the last '<', or at
 * the start when the text holds no '<'; where it does not stand there, the
 * part starts after the first "sip:", else after the first "tel:", else at
 * the start. It ends at the first '@' after its start, or at a ':' before
 * that '@' (a password is never part of it: "sip:bob:pw@h" gives "bob");
 * without an '@', at the first '>', colons kept ("sip:[::1]:5060>" gives
 * "[::1]:5060"); -1 without either. Where the scheme stands right after the
 * last '<', the part never runs past the '>' that closes it
 * ("\"Bob\" <sip:bob>;tag=1@x" gives "bob"). A tel: number ends at its
 * first ';' or '>', or with the text ("tel:+4930123" gives "+4930123",
 * "<tel:+123>;x=a@b" gives "+123"). */
KZ_API int kz_get_username_from_url(const char *url, char *buf, int nBufSize) KZ_NOEXCEPT;
/* As kz_get_username_from_url for the text before the first '@' (no scheme
 * is looked for, and a ':' does not end it). */
KZ_API int kz_get_username_from_sipAddr(const char *addr, char *buf, int nBufSize) KZ_NOEXCEPT;

/* Added in KZLIB_1.2: a URL of any length split into views of the
 * caller's text, the codes of its failures, and percent-decoding.
 *
 * A view is an offset into the text and a length. A part that is absent
 * has the length KZ_URL_ABSENT (and the offset 0); a part that is present
 * may be empty (length 0): "http://h:/" has an empty port, "http://h/" an
 * absent one; "http://h/?" an empty query, "http://h/" none. */
#define KZ_URL_ABSENT SIZE_MAX

typedef struct kz_url_view {
    size_t off; /* offset in the text; 0 when absent */
    size_t len; /* length, or KZ_URL_ABSENT */
} kz_url_view_t;

/* Offsets: 32-bit targets / 64-bit targets. The caller sets size to
 * sizeof(kz_url_parts_t), the size it was compiled against. A record
 * longer than the library's own (from a newer header) is filled as far as
 * the library knows it, with size set to the bytes filled, when its
 * unknown tail is all zeros, and refused otherwise (KZ_URL_ERECORD, as
 * Linux's clone3 refuses it with E2BIG); a shorter one is refused too (no
 * older record exists). port_value is the port's number, -1 when the port
 * is absent or empty. */
typedef struct kz_url_parts {
    uint32_t size;          /*  0/  0 */
    int32_t port_value;     /*  4/  4 */
    kz_url_view_t scheme;   /*  8/  8 */
    kz_url_view_t user;     /* 16/ 24 */
    kz_url_view_t password; /* 24/ 40 */
    kz_url_view_t host;     /* 32/ 56 */
    kz_url_view_t port;     /* 40/ 72 */
    kz_url_view_t path;     /* 48/ 88 */
    kz_url_view_t query;    /* 56/104 */
    kz_url_view_t fragment; /* 64/120 */
} kz_url_parts_t;           /* 72/136 bytes */

/* The codes of kz_url_split and kz_url_decode: 0 for success, else one of
 * these. Their values do not change. */
#define KZ_URL_OK 0
#define KZ_URL_EINVAL 1          /* a NULL argument */
#define KZ_URL_ERECORD 2         /* parts->size not one it fills */
#define KZ_URL_EEMPTY 3          /* a URL of 0 bytes */
#define KZ_URL_ECONTROL 4        /* a byte 0x00-0x1F or DEL */
#define KZ_URL_ENOSEP 5          /* no "://" */
#define KZ_URL_ENOSCHEME 6       /* nothing before "://" */
#define KZ_URL_ENOHOST 7         /* an empty host */
#define KZ_URL_EBACKSLASH 8      /* a backslash in the authority */
#define KZ_URL_EHOSTCHAR 9       /* a byte a bare host may not hold */
#define KZ_URL_EIPV6_UNCLOSED 10 /* '[' without ']' */
#define KZ_URL_EIPV6_TRAILING 11 /* not ":port" after ']' */
#define KZ_URL_EIPV6_EMPTY 12    /* "[]" */
#define KZ_URL_EIPV6 13          /* not an IPv6 address in [] */
#define KZ_URL_EPORT 14          /* not 0 to 65535 in 1 to 5 digits */
#define KZ_URL_EESCAPE 15        /* '%' without two hex digits */
#define KZ_URL_ENUL 16           /* a decoded NUL */
#define KZ_URL_ENOSPC 17         /* no room for the text and NUL */

/* Splits the len bytes at text (any length; no terminator needed, none
 * looked for) into parts by the rules of ParseUrlDataFromString, without
 * its limits: scheme, user information, host and port as it reads them;
 * the path from the '/' that ends the authority (included) up to the
 * first '?' or '#'; the query after the first '?' that comes before any
 * '#', up to that '#'; the fragment after the first '#' after the
 * authority ("http://h/p#a?b" has no query and the fragment "a?b"). Each
 * part is a view of text as written: nothing is decoded (see
 * kz_url_decode), an IPv6 host is the text inside its brackets with its
 * zone ("fe80::1%25eth0").
 * Returns 0, or one of the codes above; it logs nothing. A control
 * character anywhere (an embedded NUL too) gives KZ_URL_ECONTROL before any
 * other fault, with every part absent. On another failure the parts found
 * before the fault stay set (the host as present and empty for
 * KZ_URL_ENOHOST) and the others are absent; for KZ_URL_EINVAL and
 * KZ_URL_ERECORD nothing is written.
 * It copies nothing, allocates nothing, writes only the record and keeps
 * no state: thread-safe. */
KZ_API int kz_url_split(const char *text, size_t len, kz_url_parts_t *parts) KZ_NOEXCEPT;

/* A constant English sentence for a code of kz_url_split or
 * kz_url_decode ("success" for 0), or "unknown error" for any other
 * value. */
KZ_API const char *kz_url_strerror(int code) KZ_NOEXCEPT;

/* Decodes every "%XX" (two hex digits in either case) of the len bytes at
 * src into dst, which gets a terminated text of at most size bytes, its
 * NUL counted. '+' stays '+': form decoding, which reads it as a space, is
 * not URL decoding. dst may be src itself (the text never grows), any
 * other overlap is undefined.
 * Returns 0 with *out_len (when out_len is not NULL) the decoded length
 * without its NUL; KZ_URL_EESCAPE for a '%' not followed by two hex
 * digits; KZ_URL_ENUL when the result would hold a NUL ("%00", or a NUL
 * byte within len); KZ_URL_ENOSPC when it and its NUL do not fit, with
 * *out_len the length it needs (so dst may be NULL with size 0 to ask);
 * KZ_URL_EINVAL for a NULL src, or a NULL dst with a size. A failed call
 * writes nothing to dst. */
KZ_API int kz_url_decode(const char *src, size_t len, char *dst, size_t size,
                         size_t *out_len) KZ_NOEXCEPT;

/* ===================================================================== */
/* IP addresses                                                          */
/* ===================================================================== */

/* 1 when inet_pton(AF_INET6) accepts addr, else 0. */
KZ_API int IsIPv6(const char *addr) KZ_NOEXCEPT;
/* 1 for four dot-separated groups of 1-4 digits, each at most 255. */
KZ_API int IsIPv4(const char *addr) KZ_NOEXCEPT;
/* 1 when both are the same IPv6 address, 0 when both valid but different,
 * -1 for NULL or an invalid text (logged at error level). */
KZ_API int IPv6Equal(const char *addr1, const char *addr2) KZ_NOEXCEPT;
/* 1 when IsIPv4 and the text is neither "0.0.0.0" nor "0.0.0.1". */
KZ_API int IsValidIpv4Addr(const char *addr) KZ_NOEXCEPT;
/* Rewrites a valid IPv4 text in place as "::ffff:<addr>", zero-filling the
 * first size bytes. Returns 0 (also when addr is not rewritten); -1 for
 * NULL, a negative size, or when the mapped text and its NUL do not fit
 * in size bytes (addr unchanged). */
KZ_API int FixIpv4AddrToMatchIPv6(char *addr, int size) KZ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZLIB_H */
