/* SPDX-License-Identifier: MIT */
/*
 * kzlog.h - libkzlog, the companion logger of libkzlib.
 *
 * libkzlib logs through four functions that the host process supplies.
 * Linking libkzlog supplies them: each call writes one line to standard
 * error with a single write, as "<level>: <text>\n" (a newline is added
 * when the format has none). Lines above the threshold that the
 * environment variable KZ_LOG_LEVEL gives (err, warn, info or debug; info
 * when unset or unknown) are dropped. Safe to call from many threads.
 */
#ifndef KZLOG_H
#define KZLOG_H

#if defined(KZLOG_BUILDING)
#define KZLOG_API __attribute__((visibility("default")))
#else
#define KZLOG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

KZLOG_API void kz_log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
KZLOG_API void kz_log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
KZLOG_API void kz_log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
KZLOG_API void kz_log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif /* KZLOG_H */
