// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>

#include "frame/frame_internal.h"

namespace kz::detail {

int ReadRecordSize(const void* record, size_t ours, uint32_t* size) noexcept {
  if (record == nullptr) return EINVAL;
  std::memcpy(size, record, sizeof *size);
  if (*size < sizeof *size) return EINVAL;
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = ours; i < *size; ++i) {
    if (bytes[i] != 0) return E2BIG;
  }
  return 0;
}

}  // namespace kz::detail
