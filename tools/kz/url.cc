// SPDX-License-Identifier: MIT
// kz url
#include <getopt.h>
#include <stdio.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

int RunUrl(int argc, char** argv) {
  char* url = nullptr;
  const int done = OneOperand(argc, argv, "URL", &url);
  if (done >= 0) return done;
  UrlData data;
  if (ParseUrlDataFromString(url, &data) != 0) {
    fprintf(stderr, "kz url: ParseUrlDataFromString refused '%s'\n", url);
    return kExitRefused;
  }
  printf("scheme: %s\nuser: %s\npassword: %s\nhost: %s\nport: %s\npath: %s\n", data.scheme,
         data.user, data.password, data.host, data.port, data.path);
  return kExitOk;
}

}  // namespace

const Command kUrlCommand = {
    "url", "kz url URL",
    "Splits URL with ParseUrlDataFromString and prints its six fields: scheme,\n"
    "user, password, host, port and path.\n"
    "Exit: 0 split, 1 refused (the reason is logged), 2 bad arguments.\n",
    RunUrl, kExitUsage};

}  // namespace kz::tool
