// SPDX-License-Identifier: MIT
// The URL split as the library's own calls reach it. Not exported.
#pragma once

#include <cstddef>

#include "kzlib.h"

namespace kz::detail {

// kz_url_split itself (an alias of it), called directly rather than
// through the PLT.
int UrlSplit(const char* text, size_t len, kz_url_parts_t* parts) noexcept;

}  // namespace kz::detail
