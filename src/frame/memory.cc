// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "kzlib.h"

// Forwards each call unchanged to the C library, so blocks from here and from std::malloc share
// one heap.
void* kz_malloc(size_t size) noexcept { return std::malloc(size); }

void* kz_calloc(size_t count, size_t size) noexcept { return std::calloc(count, size); }

void* kz_realloc(void* block, size_t size) noexcept { return std::realloc(block, size); }

void kz_free(void* block) noexcept { std::free(block); }
