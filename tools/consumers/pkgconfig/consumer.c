/* SPDX-License-Identifier: MIT */
/* An application of the device as it is built from an installed copy:
 *   cc consumer.c $(pkg-config --cflags --libs kzlib kzlog)
 * It uses a few families of the library and logs through libkzlog. */
#include <kzlib.h>
#include <kzlog.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char copy[8];
    UrlData url;
    kz_cqueue_t *queue = kz_cqueue_create_fixed_size(4, sizeof(int));
    int in = 42, out = 0;

    if (queue == NULL) return 10;
    if (kz_cqueue_element_insert_clone(queue, &in) != 0) return 11;
    if (kz_cqueue_head_and_del(queue, &out) != 0 || out != 42) return 12;
    kz_cqueue_destroy(queue);

    if (kz_strcpy_s(copy, sizeof copy, "truncated text") != 0 || strcmp(copy, "truncat") != 0)
        return 13;
    if (IsIPv4("192.168.1.1") != 1 || IsIPv4("1.2.3") != 0) return 14;
    if (ParseUrlDataFromString("tftp://10.0.0.1/ring.wav", &url) != 0) return 15;
    if (strcmp(url.host, "10.0.0.1") != 0 || strcmp(url.path, "ring.wav") != 0) return 16;

    kzlib_show_version();
    kz_log_info("consumer %s", "logged through libkzlog");
    printf("pkg-config consumer ran with libkzlib %s\n", KZLIB_VERSION_STRING);
    return 0;
}
