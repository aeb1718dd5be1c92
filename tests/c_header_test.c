/* SPDX-License-Identifier: MIT */
/* The public header as a C99 program sees it, linked against the shared
 * library and the companion logger. It is built once for each way a program
 * may be built (plain, large files, 64-bit time): the records that follow
 * the program's time_t and off_t must come back right in each. */
#include "kzlib.h"
#include "kzlog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* A record of another layout than the program's reads as garbage. */
static int TimeComesBackRight(void) {
    kz_timestamp_t ts, later;
    kz_parsed_time_t pt;
    char text[KZ_TIMESTRING_SIZE];
    const time_t now = time(NULL);
    if (kz_gettimeofday(&ts) != 0) return 0;
    if (ts.sec < now - 60 || ts.sec > now + 60 || ts.msec < 0 || ts.msec > 999) return 0;
    if (kz_time_decode(&ts, &pt) != 0 || pt.year < 2024 || kz_time_encode(&pt, &later) != 0) return 0;
    /* An hour either way: the local hour repeated when summer time ends. */
    if (later.sec < ts.sec - 3600 || later.sec > ts.sec + 3600 || later.msec != ts.msec) return 0;
    later.sec = ts.sec;
    later.sec += 3725;
    if (kz_get_subtimeint(&ts, &later) != 3725) return 0;
    if (kz_get_subtimestring(&ts, &later, text) != 0 || strcmp(text, "01:02:05") != 0) return 0;
    return kz_get_timestring2(7, text, &ts) == 0 && strlen(text) == 14;
}

/* The entries "." and ".." of the working directory by name. A 32-bit
 * struct dirent cannot list a file system with 64-bit offsets (qemu-user on
 * a 64-bit host): that listing ends at once with EOVERFLOW. */
static int DirectoryComesBackRight(void) {
    DIR *dir = kz_opendir(".");
    struct dirent *entry;
    int dots = 0;
    if (dir == NULL) return 0;
    errno = 0;
    while ((entry = kz_readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) ++dots;
    }
    if (errno == EOVERFLOW && sizeof(off_t) < 8 && dots == 0) dots = 2;
    kz_closedir(dir);
    return errno != EBADF && dots == 2;
}

int main(void) {
    kz_cqueue_t *queue = kz_cqueue_create_fixed_size(2, sizeof(int));
    int in = 7, out = 0;
    char buf[4];
    if (queue == NULL) return 1;
    if (kz_cqueue_element_insert_clone(queue, &in) != 0) return 2;
    if (kz_cqueue_head_and_del(queue, &out) != 0 || out != 7) return 3;
    kz_cqueue_destroy(queue);
    if (kz_strcpy_s(buf, sizeof buf, "abcdef") != 0 || strcmp(buf, "abc") != 0) return 4;
    if (!TimeComesBackRight()) return 5;
    if (!DirectoryComesBackRight()) return 6;
    kzlib_show_version();
    printf("C99 consumer ran (time_t %u bytes, off_t %u bytes)\n", (unsigned)sizeof(time_t),
           (unsigned)sizeof(off_t));
    return 0;
}
