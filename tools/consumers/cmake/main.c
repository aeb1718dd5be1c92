/* SPDX-License-Identifier: MIT */
/* An application built with find_package(kzlib), linking kzlib::kzlib and
 * kzlib::kzlog. */
#include <kzlib.h>
#include <kzlog.h>

#include <stdio.h>
#include <string.h>

/* Makes calls whose answers are known and stops at the first wrong one, with exit code 10 for the
   append, 11 for the emptiness test and 12 for the tone strings. */
int main(void) {
    char buf[16] = "abc";
    if (kz_strcat_s(buf, sizeof buf, "def") != 0 || strcmp(buf, "abcdef") != 0) return 10;
    if (kz_str_isempty("") != 1 || kz_str_isempty(buf) != 0) return 11;
    if (kz_check_tone_string("(012) 345-678") != 0 || kz_check_tone_string("12*") != -1) return 12;
    kzlib_show_version();
    kz_log_info("consumer %s", "logged through libkzlog");
    printf("find_package consumer ran with libkzlib %s\n", KZLIB_VERSION_STRING);
    return 0;
}
