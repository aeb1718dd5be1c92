// SPDX-License-Identifier: MIT
// The four logging hooks. The host process defines them (libkzlog does, or
// the application itself); the library only calls them. Whatever they
// return is ignored, so they are declared here returning void.
#pragma once

extern "C" {
void kz_log_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kz_log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kz_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kz_log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}

// Source path carried by messages that name their origin ("%s-%s-%d:...").
namespace kz::detail {
inline constexpr char kSourcePath[] = "kzlib";
}  // namespace kz::detail
