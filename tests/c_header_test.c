/* SPDX-License-Identifier: MIT */
/* The public header as a C99 program sees it, linked against the shared
 * library and the companion logger. */
#include "kzlib.h"
#include "kzlog.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    kz_cqueue_t *queue = kz_cqueue_create_fixed_size(2, sizeof(int));
    int in = 7, out = 0;
    char buf[4];
    if (queue == NULL) return 1;
    if (kz_cqueue_element_insert_clone(queue, &in) != 0) return 2;
    if (kz_cqueue_head_and_del(queue, &out) != 0 || out != 7) return 3;
    kz_cqueue_destroy(queue);
    if (kz_strcpy_s(buf, sizeof buf, "abcdef") != 0 || strcmp(buf, "abc") != 0) return 4;
    kzlib_show_version();
    puts("C99 consumer ran");
    return 0;
}
