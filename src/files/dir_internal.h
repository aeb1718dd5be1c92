// SPDX-License-Identifier: MIT
// The entry point for programs built with the 32-bit struct dirent, on
// targets whose C library's off_t is 32 bits wide by default. The library
// itself is built with large files there, so kzlib.h names kz_readdir after
// its large-file entry point (kz_readdir64), and this one takes the old
// symbol. Nothing of this exists elsewhere.
#pragma once

#include <dirent.h>

#include "kzlib.h"

#if defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
#define KZ_HAVE_DIRENT32_ENTRY 1

namespace kz::detail {

// struct dirent as a program built without large files lays it out; only
// the C library's 32-bit readdir fills one.
struct Dirent32;

}  // namespace kz::detail

extern "C" {
KZ_API kz::detail::Dirent32* kz_readdir_dirent32(DIR* dir) noexcept __asm__("kz_readdir");
}

#endif
