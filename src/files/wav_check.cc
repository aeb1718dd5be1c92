// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "frame/frame_internal.h"
#include "kzlib.h"

namespace {

// Accepts or refuses a ring file by its first 44 bytes, and a tone string by its characters. The
// file check reads the header once, decodes its little-endian fields and returns the code of the
// first test that fails. The string check stands apart and shares no state with it.
constexpr size_t kHeaderSize = 44;
constexpr uint32_t kFmtChunkSize = 18;
constexpr uint16_t kTagALaw = 6;
constexpr uint16_t kTagMuLaw = 7;
constexpr uint32_t kRate = 8000;

// RIFF numbers are little-endian whatever the host.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit an int. Bytes 40 1F 00 00 give 0x1F40, which is 8000.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr char kToneAlphabet[] = "0123456789+-/(), \t";

}  // namespace

int kz_check_ringfile(const char* path) noexcept {
  if (kz_str_isempty(path)) return KZ_RING_EMPTY_PATH;
  unsigned char h[kHeaderSize];
  // open, read and close are cancellation points: the descriptor is given
  // back before a cancellation request is acted on.
  const kz::detail::CancelHold hold;
  // Without waiting: a FIFO (or a device) gives what it holds now, and one
  // without a writer opens at once; on a regular file the flag changes
  // nothing.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KZ_RING_SHORT;
  // One read only: a header that does not come in one piece is refused.
  const ssize_t got = read(fd, h, sizeof h);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof h)) return KZ_RING_SHORT;

  if (std::memcmp(h + 0, "RIFF", 4) != 0) return KZ_RING_NOT_RIFF;
  if (std::memcmp(h + 8, "WAVE", 4) != 0) return KZ_RING_NOT_WAVE;
  if (std::memcmp(h + 12, "fmt ", 4) != 0) return KZ_RING_NOT_FMT;
  if (Le32(h + 16) != kFmtChunkSize) return KZ_RING_FMT_SIZE;
  const uint16_t tag = Le16(h + 20);
  if (tag != kTagALaw && tag != kTagMuLaw) return KZ_RING_FORMAT_TAG;
  if (Le16(h + 22) != 1) return KZ_RING_CHANNELS;
  if (Le32(h + 24) != kRate) return KZ_RING_SAMPLE_RATE;
  if (Le32(h + 28) != kRate) return KZ_RING_BYTE_RATE;
  return KZ_RING_OK;
}

int kz_check_tone_string(const char* s) noexcept {
  // Without this test an empty string would skip the loop and return 0.
  if (kz_str_isempty(s)) return -1;
  for (const char* p = s; *p != '\0'; ++p) {
    // The alphabet's own terminator is not a member.
    if (std::memchr(kToneAlphabet, *p, sizeof kToneAlphabet - 1) == nullptr) return -1;
  }
  return 0;
}
