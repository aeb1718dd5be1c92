// SPDX-License-Identifier: MIT
#include "frame/log_internal.h"
#include "kz_build_stamp.h"
#include "kzlib.h"

namespace {
constexpr char kLibraryName[] = "libkzlib";
// The build's own date and time in the compiler's __DATE__/__TIME__ form,
// written by the build (UTC; SOURCE_DATE_EPOCH fixes them for reproducible
// builds).
constexpr char kBuildDate[] = KZ_BUILD_DATE;
constexpr char kBuildTime[] = KZ_BUILD_TIME;
}  // namespace

void kzlib_show_version(void) noexcept {
  kz_log_info("Init %s, Version %s, Build at %s %s", kLibraryName, KZLIB_VERSION_STRING, kBuildDate,
              kBuildTime);
}
