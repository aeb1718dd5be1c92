// SPDX-License-Identifier: MIT
// kz tone
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

// The library answers valid or not; where a string that is not empty is
// not, the first byte it refuses is found by asking it of the string's
// beginnings: a beginning of n bytes is valid exactly when none of them is
// refused, so the longest valid one ends just before that byte (a binary
// search, the string cut in place and given back).
size_t FirstRefusedByte(char* tone) {
  size_t valid = 0;               // the longest beginning known valid (0: none)
  size_t refused = strlen(tone);  // the shortest known refused
  while (refused - valid > 1) {
    const size_t mid = valid + (refused - valid) / 2;
    const char kept = tone[mid];
    tone[mid] = '\0';
    const bool ok = kz_check_tone_string(tone) == 0;
    tone[mid] = kept;
    if (ok)
      valid = mid;
    else
      refused = mid;
  }
  return refused - 1;
}

int RunTone(int argc, char** argv) {
  char* tone = nullptr;
  const int done = OneOperand(argc, argv, "STRING", &tone);
  if (done >= 0) return done;
  const int rc = kz_check_tone_string(tone);
  printf("%s\n", rc == 0 ? "valid" : "invalid");
  if (rc == 0) return kExitOk;
  fflush(stdout);
  if (*tone == '\0') {
    fprintf(stderr, "kz tone: the string is empty\n");
  } else {
    const size_t at = FirstRefusedByte(tone);
    const unsigned char byte = static_cast<unsigned char>(tone[at]);
    char shown[8];
    if (byte > ' ' && byte < 0x7f)
      snprintf(shown, sizeof shown, "'%c'", byte);
    else
      snprintf(shown, sizeof shown, "\\x%02x", byte);
    fprintf(stderr,
            "kz tone: %s at byte %zu is not a dialling character (0-9 + - / ( ) , space "
            "tab)\n",
            shown, at + 1);
  }
  return kExitRefused;
}

}  // namespace

const Command kToneCommand = {
    "tone", "kz tone STRING",
    "Checks that STRING is a tone string: not empty, and only the characters\n"
    "0123456789+-/(), space and tab. Prints valid or invalid; for an invalid one\n"
    "standard error names the first byte refused (or says it is empty).\n"
    "Exit: 0 valid, 1 invalid, 2 bad arguments.\n",
    RunTone, kExitUsage};

}  // namespace kz::tool
