/* SPDX-License-Identifier: MIT */
/* An application that uses the time and directory functions, built against
 * an installed copy in each way an application may be built:
 *   cc flavours.c $(pkg-config --cflags --libs kzlib kzlog)
 *   cc -D_FILE_OFFSET_BITS=64 flavours.c ...
 *   cc -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 flavours.c ...
 * It prints what it got, one fact a line, and exits non-zero when a record
 * came back in another layout than its own or a value is wrong.
 * Usage: flavours <directory to list, or - to list none>   (run with TZ=UTC) */
#include <kzlib.h>
#include <kzlog.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failures = 0;

static void Check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

static int CompareNames(const void *a, const void *b) {
    return strcmp((const char *)a, (const char *)b);
}

static void ListDirectory(const char *path) {
    char names[16][64];
    int count = 0, i;
    DIR *dir = kz_opendir(path);
    struct dirent *entry;
    if (dir == NULL) {
        printf("list: cannot open %s: %s\n", path, strerror(errno));
        ++failures;
        return;
    }
    errno = 0;
    while ((entry = kz_readdir(dir)) != NULL && count < 16) {
        strncpy(names[count], entry->d_name, sizeof names[count] - 1);
        names[count][sizeof names[count] - 1] = '\0';
        ++count;
    }
    if (entry == NULL && errno != 0) {
        printf("list: ended with %s\n", strerror(errno));
        ++failures;
    }
    kz_closedir(dir);
    qsort(names, (size_t)count, sizeof names[0], CompareNames);
    printf("list:");
    for (i = 0; i < count; ++i) printf(" %s", names[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    /* Leap day 2040, 12:34:56 UTC: past the end of a 32-bit time_t. */
    const long long leap2040 = 2214131696LL;
    const kz_parsed_time_t fields2040 = {3, 29, 1, 2040, 56, 34, 12, 7};
    kz_timestamp_t ts, back, march = {1709802303, 250}, later;
    kz_parsed_time_t pt;
    char text[KZ_TIMESTRING_SIZE];
    time_t now;

    if (argc != 2) return 2;
    printf("sizes: time_t %u, off_t %u, kz_timestamp_t %u\n", (unsigned)sizeof(time_t),
           (unsigned)sizeof(off_t), (unsigned)sizeof(kz_timestamp_t));
    if (strcmp(argv[1], "-") != 0) ListDirectory(argv[1]);

    now = time(NULL);
    Check(kz_gettimeofday(&ts) == 0, "kz_gettimeofday");
    Check(ts.sec >= now - 60 && ts.sec <= now + 60 && ts.msec >= 0 && ts.msec <= 999,
          "kz_gettimeofday gives the clock");
    printf("now: %s\n", failures == 0 ? "the clock, to the second" : "wrong");

    Check(kz_time_decode(&march, &pt) == 0, "kz_time_decode");
    printf("decode %ld: %04d-%02d-%02d %02d:%02d:%02d wday %d msec %d\n", (long)march.sec, pt.year,
           pt.mon + 1, pt.mday, pt.hour, pt.min, pt.sec, pt.wday, pt.msec);
    Check(kz_time_encode(&pt, &back) == 0 && back.sec == march.sec && back.msec == 250,
          "kz_time_encode gives the instant back");
    printf("encode: %ld msec %d\n", (long)back.sec, back.msec);
    Check(kz_get_timestring2(6, text, &march) == 0, "kz_get_timestring2");
    printf("layout 6: %s\n", text);
    later = march;
    later.sec += 3725;
    Check(kz_get_subtimestring(&march, &later, text) == 0, "kz_get_subtimestring");
    printf("interval: %s, %d s\n", text, kz_get_subtimeint(&march, &later));

    /* 2040: refused with a 32-bit time_t, the instant itself with 64 bits. */
    Check(kz_time_encode(&fields2040, &ts) == 0, "kz_time_encode of 2040");
    printf("encode 2040-02-29 12:34:56: %lld msec %d\n", (long long)ts.sec, ts.msec);
    if (sizeof(time_t) == 4) {
        Check(ts.sec == -1, "2040 is refused with -1 seconds");
    } else {
        Check((long long)ts.sec == leap2040, "2040 encodes");
        Check(kz_get_timestring2(0, text, &ts) == 0 && strcmp(text, "2040-02-29 12:34:56") == 0,
              "2040 prints");
        printf("layout 0 of 2040: %s\n", text);
        later.sec = 0;
        Check(kz_get_subtimeint(&later, &ts) == 2147483647, "1970 to 2040 saturates");
        printf("interval 1970 to 2040: %d s\n", kz_get_subtimeint(&later, &ts));
    }
    kz_log_info("flavours consumer %s", failures == 0 ? "ok" : "failed");
    return failures == 0 ? 0 : 1;
}
