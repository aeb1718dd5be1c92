// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "files_test_util.h"
#include "kzlib.h"

using kzfiles::IsDir;
using kzfiles::TempDir;
using kzfiles::WriteFile;

namespace {

// An empty string means getcwd failed, which CwdRestorer takes as having nothing to go back to.
std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// getcwd reports a path with its symbolic links resolved, so an expected directory has to be
// resolved the same way before the two are compared. Gives an empty string on failure.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Restores the working directory that a test started in.
class CwdRestorer {
 public:
  // Construct it before the first directory change of a test, since it saves whatever directory is
  // current at that moment. The tests declare it after their TempDir, so it is destroyed first and
  // the process has left the temporary folder by the time the TempDir is destroyed.
  CwdRestorer() : saved_(Cwd()) {}
  ~CwdRestorer() {
    // A destructor cannot use the fatal ASSERT macros, so a failed return is recorded as a
    // nonfatal failure.
    if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot restore cwd";
  }

 private:
  std::string saved_;
};

enum class Kind { kFile, kDir, kLinkToFile, kDanglingLink, kSocket, kFifo };

struct Entry {
  const char* name;
  Kind kind;
};

// Creates one entry directly inside dir, which must exist already. False means that a system call
// failed or the path does not fit a socket address.
bool MakeEntry(const std::string& dir, const Entry& e) {
  const std::string path = dir + "/" + e.name;
  switch (e.kind) {
    case Kind::kFile:
      return WriteFile(path, "RIFF");
    case Kind::kDir:
      return mkdir(path.c_str(), 0755) == 0;
    case Kind::kLinkToFile:
      // The target is a regular file in the same directory, so the search meets it too. Its text
      // from the last dot is ".target", which cannot match ".wav", so a match must come from the
      // link itself.
      return WriteFile(dir + "/.target", "x") && symlink(".target", path.c_str()) == 0;
    case Kind::kDanglingLink:
      return symlink("nowhere", path.c_str()) == 0;
    case Kind::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    // Binding creates the socket's name in the file system, and closing the descriptor does not
    // remove it. The entry therefore outlives this function without a descriptor staying open for
    // it.
    case Kind::kSocket: {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) return false;
      // The copy includes the terminating null, so the path must be strictly shorter than
      // sun_path: with the 108 bytes of Linux, at most 107 characters fit.
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      return ok;
    }
  }
  return false;
}

}  // namespace

TEST(KzFileFormatExists, MatchesRegularFilesByTheTextFromTheLastDot) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  CwdRestorer restore;
  struct Case {
    std::vector<Entry> entries;
    const char* extension;
    int expected;
  } const cases[] = {
      {{{"ring.WAV", Kind::kFile}}, ".wav", 1},
      {{{"ring.WAV", Kind::kFile}}, ".WAV", 1},
      {{{"ring.WAV", Kind::kFile}}, ".Wav", 1},
      {{{"ring.WAV", Kind::kFile}}, "wav", 0},  // the dot belongs to the extension
      {{{"ring.WAV", Kind::kFile}}, ".wa", 0},
      {{{"ring.WAV", Kind::kFile}}, "", 0},
      {{{".wav", Kind::kFile}}, ".wav", 1},  // a name that is all extension
      {{{"a.tar.gz", Kind::kFile}}, ".gz", 1},
      {{{"a.tar.gz", Kind::kFile}}, ".tar.gz", 0},  // only the last dot counts
      {{{"wav", Kind::kFile}}, ".wav", 0},
      {{{"x.wav", Kind::kDir}}, ".wav", 0},
      {{{"x.wav", Kind::kLinkToFile}}, ".wav", 1},  // links are followed
      {{{"x.wav", Kind::kDanglingLink}}, ".wav", 0},
      {{{"x.wav", Kind::kFifo}}, ".wav", 0},
      {{{"x.wav", Kind::kSocket}}, ".wav", 0},  // not a regular file
      {{}, ".wav", 0},
      {{{"a.txt", Kind::kFile}, {"x.wav", Kind::kDir}, {"b.mp3", Kind::kFile}, {"c.wav", Kind::kFile}},
       ".wav",
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    char name[16];
    snprintf(name, sizeof name, "case%d", n++);
    // Each case has a folder of its own, so entries of earlier cases cannot match. The path starts
    // at tmp and not at the working directory, because the previous call left the process inside
    // the previous case's folder.
    const std::string dir = tmp / name;
    SCOPED_TRACE(dir + " " + c.extension);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const Entry& e : c.entries) ASSERT_TRUE(MakeEntry(dir, e)) << e.name;
    // Counted after the entries are made, so the later comparison shows only what
    // kz_file_format_exists itself left open.
    const int descriptors = kzfiles::OpenDescriptors();
    ASSERT_GE(descriptors, 0);
    EXPECT_EQ(kz_file_format_exists(dir.c_str(), c.extension), c.expected);
    // The directory stream is closed, whether the search stopped at a match
    // or ran out of entries.
    EXPECT_EQ(kzfiles::OpenDescriptors(), descriptors);
    // Whatever the result, the call leaves the process inside the directory.
    EXPECT_EQ(Cwd(), RealPath(dir));
  }
}

TEST(KzFileFormatExists, RelativePathIsTheDirectoryItself) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  CwdRestorer restore;
  ASSERT_EQ(mkdir((tmp / "sounds").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp / "sounds/ring.wav", "x"));
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_EQ(kz_file_format_exists("sounds", ".wav"), 1);
  EXPECT_EQ(Cwd(), RealPath(tmp / "sounds"));
  // Relative to the new working directory now: ./sounds/sounds is missing.
  EXPECT_EQ(kz_file_format_exists("sounds", ".wav"), 0);
  // The failed call before this one did not move the process, so "." is still the sounds directory
  // and ring.wav is found.
  EXPECT_EQ(kz_file_format_exists(".", ".wav"), 1);
}

TEST(KzFileFormatExists, UnusableArgumentsGiveZeroAndKeepTheCwd) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  CwdRestorer restore;
  ASSERT_TRUE(WriteFile(tmp / "file.wav", "x"));
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // Read back with getcwd instead of taken from tmp.path(), so a symbolic link in the temporary
  // path cannot make the comparison at the end fail.
  const std::string before = Cwd();
  EXPECT_EQ(kz_file_format_exists(nullptr, ".wav"), 0);
  EXPECT_EQ(kz_file_format_exists(tmp.path().c_str(), nullptr), 0);
  EXPECT_EQ(kz_file_format_exists((tmp / "missing").c_str(), ".wav"), 0);
  // A file is no directory, even one with the extension.
  EXPECT_EQ(kz_file_format_exists((tmp / "file.wav").c_str(), ".wav"), 0);
  EXPECT_EQ(Cwd(), before);
}

// Fixes the umask so that the expected modes do not depend on the environment. The umask belongs
// to the whole process, hence the restore after each test.
class KzCreatedir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    old_mask_ = umask(027);
  }
  void TearDown() override { umask(old_mask_); }

  // Follows symbolic links and keeps the permission, set-id and sticky bits. A path that cannot be
  // examined gives 0, which no expected mode here equals.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir tmp_;
  mode_t old_mask_ = 0;
};

TEST_F(KzCreatedir, MakesEveryMissingComponentWithModeLessUmask) {
  struct Case {
    std::string path;
    // Relative to tmp_, parents first. Intermediate directories are listed as well, because their
    // mode is checked like that of the last one.
    std::vector<std::string> made;
  } const cases[] = {
      {tmp_ / "a/b/c", {"a", "a/b", "a/b/c"}},
      {tmp_ / "d/e/", {"d", "d/e"}},
      {tmp_ / "f", {"f"}},
      {tmp_ / "g//h///i", {"g", "g/h", "g/h/i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kz_createdir(c.path.c_str()), 0);
    for (const std::string& rel : c.made) {
      SCOPED_TRACE(rel);
      EXPECT_TRUE(IsDir(tmp_ / rel));
      // The umask 027 clears the group's write bit and all bits of others, which leaves 0750 from
      // 0777.
      EXPECT_EQ(Mode(tmp_ / rel), 0750u);
    }
  }
}

TEST_F(KzCreatedir, ExistingDirectoryIsSuccess) {
  // Mode 0700 differs from the 0750 a new directory would get under this umask, so the last check
  // can tell an untouched directory from one that was changed.
  ASSERT_EQ(mkdir((tmp_ / "a").c_str(), 0700), 0);
  ASSERT_EQ(symlink((tmp_ / "a").c_str(), (tmp_ / "link").c_str()), 0);
  for (const std::string& path :
       {tmp_.path(), tmp_ / "a", tmp_ / "a/", tmp_ / "link", tmp_ / "link/b", std::string("/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kz_createdir(path.c_str()), 0);
    // The second call matters most for link/b: the first call creates it through the link, as a/b,
    // and the second finds it there.
    EXPECT_EQ(kz_createdir(path.c_str()), 0);
  }
  EXPECT_TRUE(IsDir(tmp_ / "a/b"));
  EXPECT_EQ(Mode(tmp_ / "a"), 0700u);  // an existing directory is left as it is
}

TEST_F(KzCreatedir, ComponentThatIsNoDirectoryFails) {
  ASSERT_TRUE(WriteFile(tmp_ / "file", "x"));
  // The link's own name is taken although nothing stands behind it, so the component can neither
  // be created nor entered.
  ASSERT_EQ(symlink((tmp_ / "gone").c_str(), (tmp_ / "dangling").c_str()), 0);
  for (const std::string& path :
       {tmp_ / "file", tmp_ / "file/", tmp_ / "file/x", tmp_ / "dangling", tmp_ / "dangling/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kz_createdir(path.c_str()), -1);
  }
  // Shows that the target was not created through the dangling link either.
  EXPECT_FALSE(kzfiles::Exists(tmp_ / "gone"));
}

TEST_F(KzCreatedir, RefusesNullEmptyAndRelativePaths) {
  CwdRestorer restore;
  // A relative path accepted by mistake would be created under tmp_, where the last check finds
  // it. That one check covers both "rel/dir" and "./rel".
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  EXPECT_EQ(kz_createdir(nullptr), -1);
  EXPECT_EQ(kz_createdir(""), -1);
  EXPECT_EQ(kz_createdir("rel/dir"), -1);
  EXPECT_EQ(kz_createdir("./rel"), -1);
  EXPECT_FALSE(kzfiles::Exists(tmp_ / "rel"));
}

TEST_F(KzCreatedir, PathOf256BytesOrMoreIsRefusedAndCreatesNothing) {
  // tmp/<top>/<filler> with the total length chosen exactly.
  auto path_of = [&](const std::string& top, size_t length) {
    std::string p = tmp_ / top + "/";
    // The subtraction is unsigned, so the prefix must not be longer than length. A 30-byte prefix
    // and a length of 255 give 225 filler characters, which stays within the usual 255-byte limit
    // for one name.
    p += std::string(length - p.size(), 'x');
    return p;
  };
  // The longest accepted path: 255 bytes, or 256 with the terminating null.
  const std::string fits = path_of("fits", 255);
  ASSERT_EQ(fits.size(), 255u);
  EXPECT_EQ(kz_createdir(fits.c_str()), 0);
  EXPECT_TRUE(IsDir(fits));

  for (size_t length : {256u, 257u, 300u}) {
    SCOPED_TRACE(length);
    // Uses another top folder than the accepted path, since "fits" exists by now and could not
    // show whether a refused call had created its first component.
    const std::string longer = path_of("long", length);
    ASSERT_EQ(longer.size(), length);
    EXPECT_EQ(kz_createdir(longer.c_str()), -1);
    // Not even the first missing component, nor the 255-byte cut.
    EXPECT_FALSE(kzfiles::Exists(tmp_ / "long"));
  }
}

namespace {

// Shared by all threads of a round. The pointers refer to locals of the test, which joins the
// threads before those go out of scope.
struct RaceArgs {
  pthread_barrier_t* barrier;
  const std::string* path;
  std::atomic<int>* failures;
};

// The barrier releases the threads together, so that they compete for the same missing components.
// Failures are counted in an atomic and checked by the test after the last round.
void* CreateAfterBarrier(void* p) {
  auto* args = static_cast<RaceArgs*>(p);
  pthread_barrier_wait(args->barrier);
  if (kz_createdir(args->path->c_str()) != 0) args->failures->fetch_add(1);
  return nullptr;
}

}  // namespace

TEST(KzCreatedirConcurrency, SimultaneousCreatorsOfOneTreeAllSucceed) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  constexpr int kThreads = 6;
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    char rel[32];
    snprintf(rel, sizeof rel, "r%d/a/b/c/d/e", round);
    // A fresh tree in every round, so that each of its six levels is missing when the threads
    // start. A creator that finds a level just made by another thread must carry on as if it had
    // made it.
    const std::string path = tmp / rel;
    pthread_barrier_t barrier;
    // The count covers the worker threads only; the main thread does not wait at the barrier.
    pthread_barrier_init(&barrier, nullptr, kThreads);
    RaceArgs args{&barrier, &path, &failures};
    pthread_t threads[kThreads];
    for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, CreateAfterBarrier, &args), 0);
    for (pthread_t t : threads) pthread_join(t, nullptr);
    pthread_barrier_destroy(&barrier);
    EXPECT_TRUE(IsDir(path));
  }
  EXPECT_EQ(failures.load(), 0);
}

namespace {

// Lists path through the wrappers; returns the errno that ended the listing.
int ListDir(const std::string& path, std::set<std::string>* names) {
  DIR* dir = kz_opendir(path.c_str());
  if (dir == nullptr) return errno;
  // readdir returns null both at the end and on an error, and leaves errno alone at the end.
  // Clearing it first makes 0 mean a complete listing.
  errno = 0;
  while (struct dirent* e = kz_readdir(dir)) names->insert(e->d_name);
  // Saved before the directory is closed, because closing may change errno.
  const int err = errno;
  EXPECT_EQ(kz_closedir(dir), 0);
  return err;
}

bool MakeListing(const std::string& dir) {
  return WriteFile(dir + "/a", "x") && mkdir((dir + "/b").c_str(), 0755) == 0;
}

}  // namespace

TEST(KzDirWrappers, ListTheDirectoryLikeThePlatform) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(MakeListing(tmp.path()));
  std::set<std::string> names;
  int err = ListDir(tmp.path(), &names);
  if (err == EOVERFLOW && sizeof(off_t) < 8) {
    // A 32-bit off_t build under qemu-user on a 64-bit host: the host's
    // ext4 hands out 64-bit directory offsets that readdir cannot carry (a
    // 32-bit kernel gives 32-bit ones). tmpfs offsets are small: list there.
    std::printf("note: readdir of %s gave EOVERFLOW (64-bit offsets); listing on tmpfs\n",
                tmp.path().c_str());
    // A writable array, because mkdtemp replaces the X characters in place.
    char shm_dir[] = "/dev/shm/kzfiles.XXXXXX";
    ASSERT_NE(mkdtemp(shm_dir), nullptr);
    const bool made = MakeListing(shm_dir);
    // Drops any names gathered before the overflow, so the comparison below sees the tmpfs listing
    // alone.
    names.clear();
    err = ListDir(shm_dir, &names);
    // This folder is removed by hand, and before made is asserted, so that a failed set-up does
    // not leave it behind.
    unlink((std::string(shm_dir) + "/a").c_str());
    rmdir((std::string(shm_dir) + "/b").c_str());
    rmdir(shm_dir);
    ASSERT_TRUE(made);
  }
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));

  errno = 0;
  EXPECT_EQ(kz_opendir((tmp / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

namespace {

struct Listing {
  std::set<std::string> names;
  int err = 0;  // errno at the NULL that ended it
};

// Runs the same loop with either reader. The stream is opened and closed by the platform's
// functions in both cases, so a difference between two listings can come only from next.
template <typename Dirent>
Listing ListWith(const std::string& path, Dirent* (*next)(DIR*)) {
  Listing listing;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    listing.err = errno;
    return listing;
  }
  errno = 0;
  while (Dirent* e = next(dir)) listing.names.insert(e->d_name);
  listing.err = errno;
  closedir(dir);
  return listing;
}

}  // namespace

// Built without large files, this program's struct dirent is the platform's
// default one (32-bit d_ino and d_off on a 32-bit target), and kz_readdir
// must fill exactly that: the same names, and the same end, as readdir.
// Where 64-bit directory offsets do not fit (qemu-user on a 64-bit host's
// ext4), both end at once with EOVERFLOW; on tmpfs both list everything.
TEST(KzReaddir, FillsThisProgramsDirentAndEndsWhereReaddirDoes) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  std::vector<std::string> dirs = {tmp.path()};
  char shm_dir[] = "/dev/shm/kzfiles.XXXXXX";
  // Where /dev/shm is missing or not writable, the test goes on with the temporary folder alone.
  const bool have_shm = mkdtemp(shm_dir) != nullptr;
  if (have_shm) dirs.push_back(shm_dir);
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(MakeListing(dir));
    const Listing ours = ListWith<struct dirent>(dir, &kz_readdir);
    // A second stream of its own, so this listing starts at the first entry again.
    const Listing platform = ListWith<struct dirent>(dir, &readdir);
    EXPECT_EQ(ours.err, platform.err) << strerror(ours.err) << " / " << strerror(platform.err);
    EXPECT_EQ(ours.names, platform.names);
    if (platform.err == 0) {
      EXPECT_EQ(ours.names, (std::set<std::string>{".", "..", "a", "b"}));
    } else {
      // Equal errors are not enough: if opendir failed for both, the comparisons above would still
      // agree, and this check reports it.
      EXPECT_EQ(platform.err, EOVERFLOW);
      EXPECT_LT(sizeof(off_t), 8u);
      std::printf("note: readdir of %s ends with EOVERFLOW here, and so does kz_readdir\n",
                  dir.c_str());
    }
  }
  if (have_shm) {
    unlink((std::string(shm_dir) + "/a").c_str());
    rmdir((std::string(shm_dir) + "/b").c_str());
    rmdir(shm_dir);
  }
}
