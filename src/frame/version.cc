// SPDX-License-Identifier: MIT
#include "frame/log_internal.h"
#include "kz_build_stamp.h"
#include "kzlib.h"

namespace {
constexpr char kLibraryName[] = "libkzlib";
// The banner's version is the library's fixed identity, the same in every
// release: applications and the device's log readers match the line as it
// stands. The package and interface versions are KZLIB_VERSION_STRING and
// KZLIB_VERSION_MAJOR/MINOR.
constexpr char kBannerVersion[] = "1.0.0.32";
// The build's own date and time in the compiler's __DATE__/__TIME__ form,
// written by the build (UTC; SOURCE_DATE_EPOCH fixes them for reproducible
// builds).
constexpr char kBuildDate[] = KZ_BUILD_DATE;
constexpr char kBuildTime[] = KZ_BUILD_TIME;
}  // namespace

void kzlib_show_version(void) noexcept {
  kz_log_info("Init %s, Version %s, Build at %s %s", kLibraryName, kBannerVersion, kBuildDate,
              kBuildTime);
}
