// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "time/time_internal.h"

namespace {

// The record's words are the machine's own, which every target loads and
// stores atomically without a loop.
using Word = uintptr_t;
constexpr int kWordBytes = sizeof(Word);
constexpr int kTextMax = 64;  // TZ texts shorter than this are kept
constexpr int kTextWords = kTextMax / kWordBytes;

// What the platform's zone was last read from through this module: the
// TZ text, and the summary of the zone that tzset() then published (its
// names, offset and summer-time flag). Another tzset() (the application's
// own, or inside mktime or localtime) made while TZ held another text
// changes the summary, so the zone is read again even though TZ is back to
// the text seen here. A text too long to keep is read afresh every time.
//
// With TZ unset the zone comes from the system's zone file, which the
// platform's localtime checks for a replacement on every call (a stat): a
// device whose settings change its time zone replaces that file. Here it
// is checked when the wall clock's second differs from that of the last
// look (a step of the clock counts), so within a second, which costs a
// clock reading instead of a file system call on every decoding.
//
// Decoders only read this record, without a lock: version is odd while a
// refresh rewrites the fields (under refresh_lock), and a reader that sees
// another version after its reads, or an odd one, takes the refresh path.
// Every field is stored with release and loaded with acquire order, so a
// reader that loads a field of a refresh also loads the odd version, or a
// later one, at its end.
struct Seen {
  std::atomic<unsigned> version{0};
  std::atomic<const char*> names[2] = {nullptr, nullptr};
  std::atomic<long> offset{0};
  std::atomic<int> summer{0};
  std::atomic<int> length{-2};  // of text; -1 for TZ unset, -2 before the first reading
  std::atomic<Word> text[kTextWords] = {};  // its bytes in words, as TextWord gives them
  std::atomic<Word> file_second{0};         // of the last look at the zone file, cut to a word
};

pthread_mutex_t refresh_lock = PTHREAD_MUTEX_INITIALIZER;
constinit Seen seen;

// Word i of the TZ text of length bytes at tz, as the record keeps it:
// the first length / kWordBytes words are its whole pieces; a text that
// ends inside a word has its last kWordBytes bytes as the next one (those
// read again overlap the one before), or, when shorter than a word, its
// bytes one by one from the low end up. Nothing past the text is read.
Word TextWord(const char* tz, int length, int i) {
  Word word = 0;
  if (kWordBytes * (i + 1) <= length) {
    std::memcpy(&word, tz + kWordBytes * i, kWordBytes);
  } else if (length >= kWordBytes) {
    std::memcpy(&word, tz + length - kWordBytes, kWordBytes);
  } else {
    for (int j = 0; j < length; ++j) word |= Word{static_cast<unsigned char>(tz[j])} << (8 * j);
  }
  return word;
}

bool SameSummary() {
  constexpr auto kAcquire = std::memory_order_acquire;
  return seen.names[0].load(kAcquire) == tzname[0] && seen.names[1].load(kAcquire) == tzname[1] &&
         seen.offset.load(kAcquire) == timezone && seen.summer.load(kAcquire) == daylight;
}

// Whether the zone was last read from this TZ (length -1: unset) and
// nothing has read it since; with TZ unset, also whether the zone file was
// looked at in this second. A clock that cannot be read (second -1) makes
// the file due.
bool Current(const char* tz, int length, int64_t second) {
  constexpr auto kAcquire = std::memory_order_acquire;
  const unsigned version = seen.version.load(kAcquire);
  if ((version & 1) != 0 || length >= kTextMax || seen.length.load(kAcquire) != length) {
    return false;
  }
  for (int i = 0; kWordBytes * i < length; ++i) {
    if (seen.text[i].load(kAcquire) != TextWord(tz, length, i)) return false;
  }
  if (!SameSummary()) return false;
  if (tz == nullptr &&
      (second == -1 || seen.file_second.load(kAcquire) != static_cast<Word>(second))) {
    return false;
  }
  return seen.version.load(std::memory_order_relaxed) == version;
}

__attribute__((noinline, cold)) void Refresh(const char* tz, int length, int64_t second) {
  constexpr auto kRelease = std::memory_order_release;
  pthread_mutex_lock(&refresh_lock);
  // Decoders that saw the same change at once refresh one after another;
  // the first one's refresh serves the others.
  if (Current(tz, length, second)) {
    pthread_mutex_unlock(&refresh_lock);
    return;
  }
  tzset();
  const unsigned version = seen.version.load(std::memory_order_relaxed);
  seen.version.store(version + 1, std::memory_order_relaxed);
  seen.names[0].store(tzname[0], kRelease);
  seen.names[1].store(tzname[1], kRelease);
  seen.offset.store(timezone, kRelease);
  seen.summer.store(daylight, kRelease);
  seen.length.store(length, kRelease);
  for (int i = 0; i < kTextWords; ++i) {
    seen.text[i].store(tz != nullptr && kWordBytes * i < length ? TextWord(tz, length, i) : 0,
                       kRelease);
  }
  seen.file_second.store(static_cast<Word>(second), kRelease);
  seen.version.store(version + 2, kRelease);
  pthread_mutex_unlock(&refresh_lock);
}

}  // namespace

namespace kz::detail {

void RefreshZone() {
  const char* tz = std::getenv("TZ");
  const int length = tz == nullptr ? -1 : static_cast<int>(strnlen(tz, kTextMax));
  const int64_t second = tz == nullptr ? static_cast<int64_t>(time(nullptr)) : 0;
  if (!Current(tz, length, second)) Refresh(tz, length, second);
}

}  // namespace kz::detail
