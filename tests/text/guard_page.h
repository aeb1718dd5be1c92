// SPDX-License-Identifier: MIT
// Bytes placed right before an inaccessible page: reading one byte past
// them faults, so a test shows that a function stays inside its bound.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kztest {

class GuardPage {
 public:
  GuardPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardPage(const GuardPage&) = delete;
  GuardPage& operator=(const GuardPage&) = delete;

  bool ok() const { return base_ != nullptr; }
  // n writable bytes that end where the inaccessible page begins, holding
  // a copy of the first n bytes of bytes.
  char* Tail(const char* bytes, size_t n) {
    char* at = base_ + page_ - n;
    std::memcpy(at, bytes, n);
    return at;
  }

 private:
  size_t page_;
  char* base_ = nullptr;
};

}  // namespace kztest
