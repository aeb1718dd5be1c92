// SPDX-License-Identifier: MIT
// kz url
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

// Pairs a printed name with a pointer to the member that holds the part's view, so one loop in
// RunUrl serves all the parts.
struct PartLine {
  const char* name;
  kz_url_view_t kz_url_parts_t::*view;
};

// The order of the entries is the order of the printed lines.
constexpr PartLine kParts[] = {
    {"scheme", &kz_url_parts_t::scheme},     {"user", &kz_url_parts_t::user},
    {"password", &kz_url_parts_t::password}, {"host", &kz_url_parts_t::host},
    {"port", &kz_url_parts_t::port},         {"path", &kz_url_parts_t::path},
    {"query", &kz_url_parts_t::query},       {"fragment", &kz_url_parts_t::fragment},
};

// Goes by length, not by terminator, so a zero byte decoded from %00 is found too; printed with
// %s, it would cut the value short. The byte is compared as unsigned, because with a signed char
// the bytes from 0x80 up, as in UTF-8 text, would be negative and count as below 0x20.
bool HasControl(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// One "name: value" line, the value decoded with --decode. A decoded value
// that holds a control character is refused rather than printed: it could
// end the line and pass for a part of its own.
bool PrintPart(const char* name, const char* text, size_t len, bool decode) {
  if (!decode) {
    // The text points into the whole URL and does not end where the part does, so the precision
    // bounds it.
    printf("%s: %.*s\n", name, static_cast<int>(len), text);
    return true;
  }
  // Percent-decoding never lengthens text (%41 is three bytes in, one out), so len + 1 holds any
  // result with its terminator.
  char* decoded = static_cast<char*>(kz_malloc(len + 1));
  if (decoded == nullptr) {
    fprintf(stderr, "kz url: out of memory\n");
    return false;
  }
  size_t n = 0;
  const int code = kz_url_decode(text, len, decoded, len + 1, &n);
  // The decoded bytes are looked at only after a successful decode. For example, a%0Ab decodes
  // well to three bytes, but the newline among them makes ok false.
  const bool ok = code == KZ_URL_OK && !HasControl(decoded, n);
  if (ok)
    printf("%s: %s\n", name, decoded);
  else if (code != KZ_URL_OK)
    fprintf(stderr, "kz url: %s: %s\n", name, kz_url_strerror(code));
  else
    fprintf(stderr, "kz url: %s: decodes to a control character\n", name);
  kz_free(decoded);
  return ok;
}

constexpr option kUrlOptions[] = {{"decode", no_argument, nullptr, 'd'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};

int RunUrl(int argc, char** argv) {
  bool decode = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":dh", kUrlOptions, nullptr)) != -1) {
    if (c == 'h') return PrintHelp();
    if (c != 'd') return OptionError(c, argv);
    decode = true;
  }
  if (optind >= argc) return UsageError("missing URL");
  if (argc - optind > 1) return UsageError("one URL only, got also '%s'", argv[optind + 1]);
  const char* url = argv[optind];
  kz_url_parts_t parts;
  // The record carries its own size, which is set before the library is handed the record.
  parts.size = sizeof parts;
  const int code = kz_url_split(url, strlen(url), &parts);
  if (code != KZ_URL_OK) {
    fprintf(stderr, "kz url: %s\n", kz_url_strerror(code));
    return kExitRefused;
  }
  for (const PartLine& line : kParts) {
    const kz_url_view_t& view = parts.*line.view;
    // Absent and empty differ: a part of length 0 still gets its "name: " line.
    if (view.len == KZ_URL_ABSENT) continue;
    // Views are offsets into url. The first part that fails ends the command, with the lines of
    // earlier parts already printed.
    if (!PrintPart(line.name, url + view.off, view.len, decode)) return kExitRefused;
  }
  return kExitOk;
}

}  // namespace

const Command kUrlCommand = {
    "url", "kz url [--decode] URL",
    "Splits URL with kz_url_split and prints one line for each part it has:\n"
    "scheme, user, password, host, port, path (with its '/'), query and\n"
    "fragment; an empty part is printed as \"name: \", an absent one not at all.\n"
    "  -d, --decode  print each part percent-decoded ('+' stays '+')\n"
    "Exit: 0 split, 1 refused (the reason on standard error), 2 bad arguments.\n",
    RunUrl, kExitUsage};

}  // namespace kz::tool
