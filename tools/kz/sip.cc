// SPDX-License-Identifier: MIT
// kz sip
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

int RunSip(int argc, char** argv) {
  char* addr = nullptr;
  const int done = OneOperand(argc, argv, "ADDR", &addr);
  if (done >= 0) return done;
  // The user part is never longer than the address (the kernel caps one
  // argument far below INT_MAX); the buffer keeps one zero byte more than
  // the library may write, so the text is always terminated. (OneOperand
  // has set addr when it returns -1: UsageError never does.)
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
  const size_t size = strlen(addr) + 1;
  char* user = static_cast<char*>(kz_calloc(size, 1));
  if (user == nullptr) {
    fprintf(stderr, "kz sip: out of memory\n");
    return kExitRefused;
  }
  const int rc = kz_get_username_from_url(addr, user, static_cast<int>(size - 1));
  if (rc == 0)
    printf("%s\n", user);
  else
    fprintf(stderr, "kz sip: no user part in '%s'\n", addr);
  kz_free(user);
  return rc == 0 ? kExitOk : kExitRefused;
}

}  // namespace

const Command kSipCommand = {
    "sip", "kz sip ADDR",
    "Prints the user part of a \"sip:\", \"sips:\" or \"tel:\" address (the scheme in\n"
    "any case, after the last '<' or at the start; the part ends at '@', at a ':'\n"
    "before the '@', or at '>', never past the '>' that closes the angle\n"
    "brackets; a tel: number at ';', '>' or the end), or of \"user@host\".\n"
    "Exit: 0 found, 1 no user part, 2 bad arguments.\n",
    RunSip, kExitUsage};

}  // namespace kz::tool
