// SPDX-License-Identifier: MIT
// kz_url_split on arbitrary bytes (NULs too), with ParseUrlDataFromString
// beside it on every input that it can take, and kz_url_decode on every
// part.
//  - The views lie inside the text, in the order of the record, each after
//    its separator; an absent one has the offset 0; port_value is the
//    port's number. Nothing outside the record is written.
//  - On success the text holds no control character, the scheme and the
//    host are not empty, and the parts with their separators make up the
//    whole text after the authority.
//  - ParseUrlDataFromString's record and result are exactly the views
//    copied out by its rules: each part that fits its field, the path
//    field the text after the authority, -1 for a fault or a part too long.
//  - Each part decodes as a plain reference decoder does it, the NUL
//    counted in the size and nothing written past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"
#include "text_fuzz_check.h"

namespace {

constexpr unsigned char kGuard = 0xA5;

struct GuardedParts {
  unsigned char before[32];
  kz_url_parts_t parts;
  unsigned char after[32];
};

struct GuardedData {
  unsigned char before[32];
  UrlData data;
  unsigned char after[32];
};

template <size_t N>
bool Intact(const unsigned char (&guard)[N]) {
  for (unsigned char b : guard)
    if (b != kGuard) return false;
  return true;
}

bool Present(const kz_url_view_t& v) { return v.len != KZ_URL_ABSENT; }

// The reference decoder: -1 for a bad escape or a NUL, else the length.
long Reference(const unsigned char* in, size_t len, unsigned char* out) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++n) {
    unsigned c = in[i++];
    if (c == '%') {
      if (len - i < 2) return -1;
      char hex[3] = {static_cast<char>(in[i]), static_cast<char>(in[i + 1]), 0};
      char* end = nullptr;
      if (hex[0] == '+' || hex[0] == '-' || hex[0] == ' ' || hex[1] == ' ') return -1;
      c = static_cast<unsigned>(strtoul(hex, &end, 16));
      if (end != hex + 2) return -1;
      i += 2;
    }
    if (c == 0) return -1;
    out[n] = static_cast<unsigned char>(c);
  }
  return static_cast<long>(n);
}

void CheckDecode(const unsigned char* text, const kz_url_view_t& v) {
  unsigned char* expected = static_cast<unsigned char*>(malloc(v.len + 1));
  const long n = Reference(text + v.off, v.len, expected);
  const size_t room = n < 0 ? v.len + 1 : static_cast<size_t>(n) + 1;
  constexpr size_t kTail = 8;
  char* out = static_cast<char*>(malloc(room + kTail));
  memset(out, kGuard, room + kTail);
  size_t got = 0;
  const char* src = reinterpret_cast<const char*>(text + v.off);
  const int code = kz_url_decode(src, v.len, out, room, &got);
  if (n < 0) {
    FUZZ_CHECK(code == KZ_URL_EESCAPE || code == KZ_URL_ENUL);
    FUZZ_CHECK(static_cast<unsigned char>(out[0]) == kGuard);
  } else {
    FUZZ_CHECK(code == KZ_URL_OK && got == static_cast<size_t>(n));
    FUZZ_CHECK(memcmp(out, expected, got) == 0 && out[got] == '\0');
    // One byte less does not fit, and writes nothing.
    memset(out, kGuard, room + kTail);
    FUZZ_CHECK(kz_url_decode(src, v.len, out, room - 1, &got) == KZ_URL_ENOSPC);
    FUZZ_CHECK(got == static_cast<size_t>(n) && static_cast<unsigned char>(out[0]) == kGuard);
  }
  for (size_t i = room; i < room + kTail; ++i)
    FUZZ_CHECK(static_cast<unsigned char>(out[i]) == kGuard);
  free(out);
  free(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The calls read a heap copy of exactly the input (ASan sees any read
  // past it); the checks read a terminated one.
  unsigned char* exact = static_cast<unsigned char*>(malloc(size == 0 ? 1 : size));
  memcpy(exact, bytes, size);
  unsigned char* text = static_cast<unsigned char*>(malloc(size + 1));
  memcpy(text, bytes, size);
  text[size] = '\0';
  const char* url = reinterpret_cast<const char*>(text);

  GuardedParts g;
  memset(&g, kGuard, sizeof g);
  g.parts.size = sizeof g.parts;
  const int code = kz_url_split(reinterpret_cast<const char*>(exact), size, &g.parts);
  const kz_url_parts_t& p = g.parts;
  FUZZ_CHECK(Intact(g.before) && Intact(g.after));
  FUZZ_CHECK(code >= KZ_URL_OK && code <= KZ_URL_EPORT && code != KZ_URL_EINVAL &&
             code != KZ_URL_ERECORD);
  FUZZ_CHECK(p.size == sizeof p);

  bool control = false;
  for (size_t i = 0; i < size; ++i) control |= text[i] < 0x20 || text[i] == 0x7F;
  if (control) FUZZ_CHECK(code == KZ_URL_ECONTROL);

  // The views: inside the text, in order, each after its separator.
  const kz_url_view_t* views[] = {&p.scheme, &p.user, &p.password, &p.host,
                                  &p.port,   &p.path, &p.query,    &p.fragment};
  size_t cursor = 0;
  for (const kz_url_view_t* v : views) {
    if (!Present(*v)) {
      FUZZ_CHECK(v->off == 0);
      continue;
    }
    FUZZ_CHECK(v->off <= size && v->len <= size - v->off && v->off >= cursor);
    cursor = v->off + v->len;
  }
  if (code == KZ_URL_ECONTROL)
    for (const kz_url_view_t* v : views) FUZZ_CHECK(!Present(*v));
  if (Present(p.scheme)) {
    FUZZ_CHECK(p.scheme.off == 0 && p.scheme.len > 0);
    FUZZ_CHECK(memcmp(text + p.scheme.len, "://", 3) == 0);
    FUZZ_CHECK(memmem(text, p.scheme.len + 3, "://", 3) == text + p.scheme.len);
  }
  if (Present(p.password)) FUZZ_CHECK(Present(p.user) && text[p.password.off - 1] == ':');
  if (Present(p.user)) FUZZ_CHECK(memchr(text + p.user.off, ':', p.user.len) == nullptr);
  if (Present(p.port)) {
    FUZZ_CHECK(text[p.port.off - 1] == ':' && p.port.len <= 5);
    long value = -1;
    if (p.port.len > 0) {
      char digits[6] = {};
      memcpy(digits, text + p.port.off, p.port.len);
      value = strtol(digits, nullptr, 10);
    }
    FUZZ_CHECK(p.port_value == value && value <= 65535);
  } else {
    FUZZ_CHECK(p.port_value == -1);
  }
  if (Present(p.path)) FUZZ_CHECK(text[p.path.off] == '/');
  if (Present(p.query)) FUZZ_CHECK(text[p.query.off - 1] == '?');
  if (Present(p.fragment)) FUZZ_CHECK(text[p.fragment.off - 1] == '#');

  if (code == KZ_URL_OK) {
    FUZZ_CHECK(!control && Present(p.scheme) && Present(p.host) && p.host.len > 0);
    const size_t rest = p.scheme.len + 3;
    const size_t authority_end = rest + strcspn(reinterpret_cast<const char*>(text + rest), "/?#");
    FUZZ_CHECK(Present(p.path) == (authority_end < size && text[authority_end] == '/'));
    // Path, query and fragment with their separators are all of the rest.
    size_t end = authority_end;
    if (Present(p.path)) {
      FUZZ_CHECK(p.path.off == end);
      end += p.path.len;
    }
    if (Present(p.query)) {
      FUZZ_CHECK(p.query.off == end + 1);
      end += 1 + p.query.len;
    }
    if (Present(p.fragment)) {
      FUZZ_CHECK(p.fragment.off == end + 1);
      end += 1 + p.fragment.len;
    }
    FUZZ_CHECK(end == size);
    if (Present(p.path)) FUZZ_CHECK(memchr(text + p.path.off, '?', p.path.len) == nullptr);
    if (Present(p.query)) FUZZ_CHECK(memchr(text + p.query.off, '#', p.query.len) == nullptr);
    for (const kz_url_view_t* v : views)
      if (Present(*v)) CheckDecode(exact, *v);
  }

  // ParseUrlDataFromString on the same text, where it can take it.
  if (size >= 1 && size <= 1023 && memchr(text, '\0', size) == nullptr) {
    GuardedData d;
    memset(&d, kGuard, sizeof d);
    memset(&d.data, 0, sizeof d.data);
    const int rc = ParseUrlDataFromString(url, &d.data);
    FUZZ_CHECK(Intact(d.before) && Intact(d.after));

    UrlData want;
    memset(&want, 0, sizeof want);
    bool fits = true;
    const struct {
      char* field;
      const kz_url_view_t& view;
    } fields[] = {{want.scheme, p.scheme},
                  {want.user, p.user},
                  {want.password, p.password},
                  {want.host, p.host},
                  {want.port, p.port}};
    for (const auto& f : fields) {
      if (!Present(f.view)) continue;
      if (f.view.len >= KZ_URL_FIELD_SIZE) {
        fits = false;
        continue;
      }
      memcpy(f.field, text + f.view.off, f.view.len);
    }
    if (code == KZ_URL_OK) {
      const size_t rest = p.scheme.len + 3;
      size_t path = rest + strcspn(url + rest, "/?#");
      if (path < size && text[path] == '/') ++path;
      if (size - path >= KZ_URL_FIELD_SIZE)
        fits = false;
      else
        memcpy(want.path, text + path, size - path);
    }
    FUZZ_CHECK(rc == (code == KZ_URL_OK && fits ? 0 : -1));
    FUZZ_CHECK(memcmp(&d.data, &want, sizeof want) == 0);
  }
  free(text);
  free(exact);
  return 0;
}
