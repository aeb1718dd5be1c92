// SPDX-License-Identifier: MIT
// A single-byte locale in which bytes above 127 have classes and cases
// (ISO-8859-1: 0xE9 is e-acute, 0xC9 its upper case, 0xFF y-diaeresis),
// compiled with localedef into a temporary folder, in the byte order of the
// machine the test was built for. The machine needs no installed locale for
// it, only localedef and the locale sources.
#pragma once

#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace kztest {

class Latin1Locale {
 public:
  Latin1Locale() {
    char tmpl[] = "/tmp/kz_latin1_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const std::string out = dir_ + "/" + kName;
    // The compiled files are in a byte order, which localedef takes from
    // the machine it runs on; a test under an emulator may run on another.
    const char* order = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "--big-endian" : "--little-endian";
    const char* argv[] = {"localedef", order,        "-i",        "fr_FR",
                          "-f",        "ISO-8859-1", out.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      error_ = "localedef could not be started";
      return;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error_ = std::string("localedef ") + order + " -i fr_FR -f ISO-8859-1 failed";
      return;
    }
    setenv("LOCPATH", dir_.c_str(), 1);
    {
#if defined(__SANITIZE_ADDRESS__)
      // The C library keeps (leaks) its copy of LOCPATH on this path.
      __lsan::ScopedDisabler not_ours;
#endif
      locale_ = newlocale(LC_ALL_MASK, kName, nullptr);
    }
    if (locale_ == nullptr) error_ = "newlocale could not load the compiled locale";
  }
  ~Latin1Locale() {
    if (locale_ != nullptr) freelocale(locale_);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  Latin1Locale(const Latin1Locale&) = delete;
  Latin1Locale& operator=(const Latin1Locale&) = delete;

  // Empty when the locale is ready; otherwise why it is not.
  const std::string& error() const { return error_; }
  locale_t get() const { return locale_; }

 private:
  static constexpr const char* kName = "fr_FR.ISO-8859-1";
  std::string dir_;
  std::string error_;
  locale_t locale_ = nullptr;
};

// Makes a locale the calling thread's own for the scope.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t loc) : previous_(uselocale(loc)) {}
  ~ThreadLocale() { uselocale(previous_); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t previous_;
};

}  // namespace kztest

// Skips the test, saying why, when the Latin-1 locale cannot be made here.
#define KZ_REQUIRE_LATIN1(loc)                                                          \
  if (!(loc).error().empty())                                                           \
  GTEST_SKIP() << "needs the ISO-8859-1 locale built by localedef: " << (loc).error()
