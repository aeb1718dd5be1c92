/* SPDX-License-Identifier: MIT */
/* An application that supplies the four logging functions itself instead
 * of linking libkzlog:
 *   cc own_logger.c $(pkg-config --cflags --libs kzlib) */
#include <kzlib.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Each logging function passes its arguments to keep, which overwrites last_line and counts the
   call in lines; main reads both after a single kzlib_show_version call. */
static char last_line[256];
static int lines;

static void keep(const char *level, const char *fmt, va_list ap) {
    /* Cuts a message to 199 characters, so with the level letter and a space it always fits
       last_line. */
    char text[200];
    vsnprintf(text, sizeof text, fmt, ap);
    snprintf(last_line, sizeof last_line, "%s %s", level, text);
    ++lines;
}

void kz_log_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep("E", fmt, ap);
    va_end(ap);
}

void kz_log_warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep("W", fmt, ap);
    va_end(ap);
}

void kz_log_info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep("I", fmt, ap);
    va_end(ap);
}

void kz_log_debug(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep("D", fmt, ap);
    va_end(ap);
}

int main(void) {
    static const char banner[] = "I Init libkzlib, Version 1.0.0.32, Build at ";
    kzlib_show_version();
    if (lines != 1 || strncmp(last_line, banner, strlen(banner)) != 0) {
        fprintf(stderr, "the banner did not reach the application's logger: '%s'\n", last_line);
        return 1;
    }
    printf("own-logger consumer ran: %s\n", last_line);
    return 0;
}
