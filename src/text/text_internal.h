// SPDX-License-Identifier: MIT
// Pieces of the text area shared with its tests: the editor that takes
// scratch memory, with the allocator passed in so that a test can make it
// fail (the exported function passes the platform heap), and the
// replacement, which works in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kz::detail {

using ScratchAlloc = void* (*)(size_t size);

// Removes every ':' and '-' of the non-null str in place, NUL-filling up to
// its old length. false (str unchanged, logged) when alloc fails.
bool StripColonsAndDashes(char* str, ScratchAlloc alloc);

// Replaces the first occurrence of the non-empty old in buf in place; every
// pointer non-null, old and repl may lie in buf. false (buf unchanged) when
// old does not occur in the string that buf holds within size bytes.
bool ReplaceFirst(char* buf, uint32_t size, const char* old, const char* repl);

}  // namespace kz::detail
