// SPDX-License-Identifier: MIT
// kz tone
#include <getopt.h>
#include <stdio.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

int RunTone(int argc, char** argv) {
  char* tone = nullptr;
  const int done = OneOperand(argc, argv, "STRING", &tone);
  if (done >= 0) return done;
  const int rc = kz_check_tone_string(tone);
  printf("%s\n", rc == 0 ? "valid" : "invalid");
  return rc == 0 ? kExitOk : kExitRefused;
}

}  // namespace

const Command kToneCommand = {
    "tone", "kz tone STRING",
    "Checks that STRING is a tone string: not empty, and only the characters\n"
    "0123456789+-/(), space and tab. Prints valid or invalid.\n"
    "Exit: 0 valid, 1 invalid, 2 bad arguments.\n",
    RunTone, kExitUsage};

}  // namespace kz::tool
