# SPDX-License-Identifier: MIT
# Sanitizer builds instrument everything: the library, the tests and GoogleTest.
if(KZ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(KZ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
elseif(KZ_SANITIZE STREQUAL "fuzzer")
  # The fuzz build (clang): coverage for libFuzzer plus ASan and UBSan.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KZ_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()
