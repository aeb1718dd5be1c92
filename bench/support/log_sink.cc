// SPDX-License-Identifier: MIT
// Logging hooks for the benchmarks: lines are dropped.
extern "C" {
void kz_log_err(const char*, ...) {}
void kz_log_warn(const char*, ...) {}
void kz_log_info(const char*, ...) {}
void kz_log_debug(const char*, ...) {}
}
