// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"

namespace {

// Large enough for any mapped text: "::ffff:" plus four 4-digit groups.
constexpr size_t kMappedSize = 48;

// A group may have leading zeros up to four digits, so "0255" passes as 255. "256" fails on its
// value, and the empty group in "1..2" on having no digits.
bool GroupOk(int digits, int value) { return digits >= 1 && digits <= 4 && value <= 255; }

enum class Pton { kOk, kInvalid, kError };

// Callers read out only after kOk. inet_pton returns 0 for text that is no address and -1 with
// errno set for an unsupported family.
Pton ToIn6(const char* text, in6_addr* out) {
  const int rc = inet_pton(AF_INET6, text, out);
  if (rc > 0) return Pton::kOk;
  return rc == 0 ? Pton::kInvalid : Pton::kError;
}

}  // namespace

int IsIPv6(const char* addr) noexcept {
  if (addr == nullptr) return 0;
  in6_addr bytes;
  return ToIn6(addr, &bytes) == Pton::kOk ? 1 : 0;
}

int IsIPv4(const char* addr) noexcept {
  if (addr == nullptr) return 0;
  int dots = 0;
  int digits = 0;
  int value = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(addr); *p != '\0'; ++p) {
    if (*p == '.') {
      if (!GroupOk(digits, value)) return 0;
      ++dots;
      digits = 0;
      value = 0;
    } else if (*p >= '0' && *p <= '9') {
      // A fifth digit already refuses the group; stopping here keeps the
      // value within four digits.
      if (++digits > 4) return 0;
      value = value * 10 + (*p - '0');
    } else {
      return 0;
    }
  }
  // No dot follows the last group, so it is checked here; this also refuses "" and "1.2.3.".
  if (!GroupOk(digits, value)) return 0;
  return dots == 3 ? 1 : 0;
}

// Compares the parsed bytes, so "::1" equals "0:0:0:0:0:0:0:1". The -1 for null or unparsable text
// is non-zero too, so test the result against 1.
int IPv6Equal(const char* addr1, const char* addr2) noexcept {
  if (addr1 == nullptr) {
    kz_log_err("addr1 is NULL");
    return -1;
  }
  if (addr2 == nullptr) {
    kz_log_err("addr2 is NULL");
    return -1;
  }
  in6_addr a;
  switch (ToIn6(addr1, &a)) {
    case Pton::kOk:
      break;
    case Pton::kInvalid:
      kz_log_err("addr1: Invalid IPv6 address");
      return -1;
    case Pton::kError:
      return -1;
  }
  in6_addr b;
  switch (ToIn6(addr2, &b)) {
    case Pton::kOk:
      break;
    case Pton::kInvalid:
      kz_log_err("addr2: Invalid IPv6 address");
      return -1;
    case Pton::kError:
      return -1;
  }
  return kz_memcmp(&a, &b, sizeof a) == 0 ? 1 : 0;
}

int IsValidIpv4Addr(const char* addr) noexcept {
  if (IsIPv4(addr) == 0) return 0;
  // Refused by exact text: "00.0.0.0" passes.
  if (kz_strcmp(addr, "0.0.0.0") == 0 || kz_strcmp(addr, "0.0.0.1") == 0) return 0;
  return 1;
}

int FixIpv4AddrToMatchIPv6(char* addr, int size) noexcept {
  if (addr == nullptr || size < 0) return -1;
  if (IsValidIpv4Addr(addr) == 0) return 0;

  // Built apart from addr, because snprintf must not read from the buffer it writes.
  char mapped[kMappedSize];
  kz_memset(mapped, 0, sizeof mapped);
  const int len = snprintf(mapped, sizeof mapped, "::ffff:%s", addr);
  // A cut address would name another host: refuse and keep the text.
  if (len < 0 || len >= size) return -1;

  // All size bytes are cleared, so size must not exceed the real buffer.
  kz_memset(addr, 0, static_cast<size_t>(size));
  kz_memcpy(addr, mapped, static_cast<size_t>(len) + 1);
  return 0;
}
