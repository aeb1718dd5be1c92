// SPDX-License-Identifier: MIT
// Helpers shared by the files-area tests: a private temporary directory,
// small file writers, and System V keys that belong to this test process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kzfiles {

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kzfiles.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    // The 64-bit walk: a 32-bit off_t build cannot stat the huge sparse
    // files some tests make.
    nftw64(
        path_.c_str(),
        [](const char* p, const struct stat64*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  return close(fd) == 0 && ok;
}

inline bool WriteFile(const std::string& path, const std::string& text) {
  return WriteFile(path, text.data(), text.size());
}

inline bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The descriptors this process has open, as /proc/self/fd lists them (the
// listing's own descriptor left out); -1 when it cannot be listed. A call
// that closes what it opens leaves the count as it found it. The 64-bit
// listing, so that a 32-bit off_t build reads it whatever the host.
inline int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const struct dirent64* e = readdir64(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count - 1;
}

// A System V key that no other test process uses: the pid in the high bits
// and a per-test number (1..255) in the low byte, never IPC_PRIVATE.
inline int32_t TestKey(int n) {
  return static_cast<int32_t>(((static_cast<uint32_t>(getpid()) & 0x3FFFFFu) << 8) |
                              (static_cast<uint32_t>(n) & 0xFFu));
}

inline bool SemExists(int32_t key) { return semget(key, 1, 0) >= 0; }
inline bool ShmExists(int32_t key) { return shmget(key, 0, 0) >= 0; }

inline void RemoveSem(int32_t key) {
  const int id = semget(key, 1, 0);
  if (id >= 0) semctl(id, 0, IPC_RMID);
}

inline void RemoveShm(int32_t key) {
  const int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Fixture that hands out keys of this process and removes every semaphore
// set and segment under them when the test ends, also when it fails.
class IpcKeys : public ::testing::Test {
 protected:
  ~IpcKeys() override {
    for (int32_t key : keys_) {
      RemoveSem(key);
      RemoveShm(key);
    }
  }

  // A fresh key of this process. Something already under TestKey(n) was
  // left by a process that died without removing it (a test that crashed)
  // and whose pid this one now has: it is not ours to remove, and a lock
  // taken there would never be given back. The same n is then taken from
  // another of this process's ranges (bits 30 and 31, which TestKey leaves
  // clear); the test fails only when all of them are in use.
  int32_t Key(int n) {
    int32_t key = TestKey(n);
    for (uint32_t range = 0; range < 4; ++range) {
      key = static_cast<int32_t>(static_cast<uint32_t>(TestKey(n)) | (range << 30));
      if (!SemExists(key) && !ShmExists(key)) break;
      if (range == 3) ADD_FAILURE() << "every key for " << n << " is already in use";
    }
    keys_.push_back(key);
    return key;
  }

 private:
  std::vector<int32_t> keys_;
};

// A semaphore lock as the tests see it under a key.
// What the tests expect under a key: no set, or one at this value.
constexpr int kSemMissing = -100;

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The lock's value, or kSemMissing when no set exists under the key.
inline int SemValue(int32_t key) {
  const int id = semget(key, 1, 0);
  if (id < 0) return kSemMissing;
  return semctl(id, 0, GETVAL);
}

// A set made by other software: created and given its value with SETVAL,
// which leaves it looking as if no operation had ever been made on it.
inline bool MakeForeignSet(int32_t key, int value) {
  const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0) return false;
  SemArg arg;
  arg.val = value;
  return semctl(id, 0, SETVAL, arg) == 0;
}

}  // namespace kzfiles
