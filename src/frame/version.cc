// SPDX-License-Identifier: MIT
#include "frame/log_internal.h"
#include "kzlib.h"

namespace {
constexpr char kLibraryName[] = "libkzlib";
// The build's own date and time; SOURCE_DATE_EPOCH fixes them for
// reproducible builds.
constexpr char kBuildDate[] = __DATE__;
constexpr char kBuildTime[] = __TIME__;
}  // namespace

void kzlib_show_version(void) noexcept {
  kz_log_info("Init %s, Version %s, Build at %s %s", kLibraryName, KZLIB_VERSION_STRING, kBuildDate,
              kBuildTime);
}
