// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "files_test_util.h"
#include "kzlib.h"
#include "support/cancel_in_read.h"

using kzfiles::TempDir;
using kzfiles::WriteFile;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends exactly four characters and no terminator, so four must point to at least that many.
void Put(Bytes& b, const char* four) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(four[i]));
}
// Low byte first, as RIFF files store numbers: 0x1234 becomes 34 12.
void Le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The same order for four bytes: 8000 is 0x1F40 and becomes 40 1F 00 00.
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The start of an 8 kHz mono G.711 file as common audio tools write it: an
// 18-byte fmt chunk with a zero extension size, then a "fact" chunk, then
// the data chunk with a few samples.
Bytes ToolHeader(uint16_t tag) {
  const uint32_t samples = 16;
  Bytes b;
  Put(b, "RIFF");
  // Counts everything after this field: 4 + 26 + 12 + 24 = 66, so the whole file has 74 bytes.
  Le32(b, 4 + (8 + 18) + (8 + 4) + (8 + samples));
  Put(b, "WAVE");
  Put(b, "fmt ");
  Le32(b, 18);
  Le16(b, tag);
  Le16(b, 1);     // channels
  Le32(b, 8000);  // sample rate
  Le32(b, 8000);  // byte rate
  Le16(b, 1);     // block alignment
  Le16(b, 8);     // bits per sample
  Le16(b, 0);     // extension size
  Put(b, "fact");
  Le32(b, 4);
  Le32(b, samples);
  Put(b, "data");
  // One channel of 8-bit samples takes one byte per sample, so the sample count is also the byte
  // count.
  Le32(b, samples);
  // Tag 6 is A-law, where silence is 0xD5; tag 7 is mu-law, where it is 0xFF.
  b.insert(b.end(), samples, tag == 6 ? 0xD5 : 0xFF);  // silence
  return b;
}

// Turns a byte vector into a file in a temporary directory and hands its path to
// kz_check_ringfile, so a test can describe a header purely as bytes.
class KzCheckRingfile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Every call writes to the same path, so a test can run many headers one after another. A failed
  // write is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a function that
  // returns a value.
  int CheckBytes(const Bytes& b) {
    const std::string path = tmp_ / "ring.wav";
    if (!WriteFile(path, b.data(), b.size())) {
      ADD_FAILURE() << "cannot write " << path;
      return 1;
    }
    return kz_check_ringfile(path.c_str());
  }

  TempDir tmp_;
};

}  // namespace

TEST_F(KzCheckRingfile, ToolWrittenALawAndMuLawFilesPass) {
  EXPECT_EQ(CheckBytes(ToolHeader(6)), KZ_RING_OK);
  EXPECT_EQ(CheckBytes(ToolHeader(7)), KZ_RING_OK);
}

// Each row overwrites part of a valid A-law header and names the code it must give. Rows such as
// 18 + 2^8, stored as 18 1 0 0, have a correct low byte and fail only if the full width of the
// field is compared. The rows with several faults fix the order of the checks: a bad format tag at
// offset 20 is reported before bad channels at 22.
TEST_F(KzCheckRingfile, EachFieldHasItsOwnCode) {
  struct Case {
    const char* what;
    size_t offset;
    Bytes patch;
    int expected;
  } const cases[] = {
      {"RIFX", 0, {'R', 'I', 'F', 'X'}, KZ_RING_NOT_RIFF},
      {"riff", 0, {'r', 'i', 'f', 'f'}, KZ_RING_NOT_RIFF},
      {"AVI ", 8, {'A', 'V', 'I', ' '}, KZ_RING_NOT_WAVE},
      {"fmt without space", 12, {'f', 'm', 't', 0}, KZ_RING_NOT_FMT},
      {"data first", 12, {'d', 'a', 't', 'a'}, KZ_RING_NOT_FMT},
      {"fmt size 16", 16, {16, 0, 0, 0}, KZ_RING_FMT_SIZE},
      {"fmt size 18 + 2^8", 16, {18, 1, 0, 0}, KZ_RING_FMT_SIZE},
      {"fmt size 18 + 2^24", 16, {18, 0, 0, 1}, KZ_RING_FMT_SIZE},
      {"PCM", 20, {1, 0}, KZ_RING_FORMAT_TAG},
      {"tag 5", 20, {5, 0}, KZ_RING_FORMAT_TAG},
      {"tag 8", 20, {8, 0}, KZ_RING_FORMAT_TAG},
      {"tag 6 + 2^8", 20, {6, 1}, KZ_RING_FORMAT_TAG},
      {"stereo", 22, {2, 0}, KZ_RING_CHANNELS},
      {"no channel", 22, {0, 0}, KZ_RING_CHANNELS},
      {"1 + 2^8 channels", 22, {1, 1}, KZ_RING_CHANNELS},
      {"16 kHz", 24, {0x80, 0x3E, 0, 0}, KZ_RING_SAMPLE_RATE},
      {"8001 Hz", 24, {0x41, 0x1F, 0, 0}, KZ_RING_SAMPLE_RATE},
      {"8000 + 2^16 Hz", 24, {0x40, 0x1F, 1, 0}, KZ_RING_SAMPLE_RATE},
      {"8000 big-endian", 24, {0, 0, 0x1F, 0x40}, KZ_RING_SAMPLE_RATE},
      {"16000 bytes/s", 28, {0x80, 0x3E, 0, 0}, KZ_RING_BYTE_RATE},
      {"8000 + 2^24 bytes/s", 28, {0x40, 0x1F, 0, 1}, KZ_RING_BYTE_RATE},
      // Fields that are not examined.
      {"RIFF size", 4, {0xFF, 0xFF, 0xFF, 0xFF}, KZ_RING_OK},
      {"block alignment", 32, {9, 9}, KZ_RING_OK},
      {"16 bits per sample", 34, {16, 0}, KZ_RING_OK},
      {"extension size", 36, {0x22, 0}, KZ_RING_OK},
      {"next chunk", 38, {0, 1, 2, 3, 4, 5}, KZ_RING_OK},
      // Several faults: the first in offset order wins.
      {"garbage from 0", 0, Bytes(44, 0xAB), KZ_RING_NOT_RIFF},
      {"garbage from 8", 8, Bytes(36, 0xAB), KZ_RING_NOT_WAVE},
      {"fmt 16 and PCM", 16, {16, 0, 0, 0, 1, 0, 2, 0}, KZ_RING_FMT_SIZE},
      {"stereo PCM 44.1", 20, {1, 0, 2, 0, 0x44, 0xAC, 0, 0}, KZ_RING_FORMAT_TAG},
      {"stereo 16 kHz", 22, {2, 0, 0x80, 0x3E, 0, 0}, KZ_RING_CHANNELS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh header for each row, so that one patch does not leak into the next.
    Bytes b = ToolHeader(6);
    // std::copy does not enlarge b, so the patch has to fit. The furthest one ends at byte 44 of
    // 74.
    ASSERT_LE(c.offset + c.patch.size(), b.size());
    std::copy(c.patch.begin(), c.patch.end(), b.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(CheckBytes(b), c.expected);
  }
}

// The prefix of 44 bytes ends two bytes into the size field of the "fact" chunk and still passes,
// so neither that chunk nor the data chunk has to be complete. One byte less is too short.
TEST_F(KzCheckRingfile, NeedsAll44Bytes) {
  const Bytes full = ToolHeader(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{43}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(CheckBytes(Bytes(full.begin(), full.begin() + static_cast<long>(size))),
              KZ_RING_SHORT);
  }
  EXPECT_EQ(CheckBytes(Bytes(full.begin(), full.begin() + 44)), KZ_RING_OK);
}

TEST_F(KzCheckRingfile, UnopenableOrUnreadablePathIsShort) {
  EXPECT_EQ(kz_check_ringfile((tmp_ / "missing.wav").c_str()), KZ_RING_SHORT);
  // A directory exists but its content cannot be read as a file, so this takes a different way to
  // the same code as the missing file.
  EXPECT_EQ(kz_check_ringfile(tmp_.path().c_str()), KZ_RING_SHORT);  // a directory
}

// A FIFO gives what its writer has written so far, in one read that does
// not wait: with the writer open and nothing written, or with no writer at
// all, there are not 44 bytes. The check runs on a thread of its own, so
// that one that blocks fails the test instead of hanging it; the test then
// opens the other end and writes a header to let it go.
TEST_F(KzCheckRingfile, FifoIsReadWithoutWaitingForItsWriter) {
  const Bytes header = ToolHeader(6);
  struct Case {
    const char* name;
    bool writer;  // the test holds the writing end open throughout
    size_t written;
    int expected;
  };
  const Case cases[] = {
      {"writer open, nothing written", true, 0, KZ_RING_SHORT},
      {"writer open, part of a header written", true, 20, KZ_RING_SHORT},
      {"writer open, a header written", true, 44, KZ_RING_OK},
      {"no writer", false, 0, KZ_RING_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_ / "ring.fifo";
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // O_RDWR opens a FIFO without waiting for a reader and holds a writer.
    const int writer = c.writer ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (c.writer) {
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, header.data(), c.written), static_cast<ssize_t>(c.written));
    }
    std::atomic<bool> done{false};
    int code = 1;
    std::thread check([&] {
      code = kz_check_ringfile(path.c_str());
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load()) << "kz_check_ringfile waits on the FIFO";
    if (!done) {
      const int unblock = open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(unblock, 0);
      EXPECT_EQ(write(unblock, header.data(), header.size()), static_cast<ssize_t>(header.size()));
      check.join();
      close(unblock);
    } else {
      check.join();
      EXPECT_EQ(code, c.expected);
    }
    if (writer >= 0) close(writer);
  }
}

// Asked to end (pthread_cancel) in its read, the check still closes the
// file and gives its result; the thread ends at its next cancellation
// point.
TEST_F(KzCheckRingfile, CancelledInItsReadClosesTheFileAndReturns) {
  KZ_REQUIRE_FAULTS();
  const std::string path = tmp_ / "ring.wav";
  const Bytes header = ToolHeader(6);
  ASSERT_TRUE(WriteFile(path, header.data(), header.size()));
  const kztest::CancelledInRead run = kztest::CallCancelledInRead(kz_check_ringfile, path.c_str());
  ASSERT_TRUE(run.joined);
  EXPECT_TRUE(run.requested);
  EXPECT_TRUE(run.cancelled);
  EXPECT_TRUE(run.returned) << "the thread ended inside the check";
  EXPECT_EQ(run.result, KZ_RING_OK);
  EXPECT_EQ(run.descriptors_after, run.descriptors_before) << "the file was left open";
}

// An empty path could not be opened either; its separate code shows that the path is tested before
// any attempt to open it.
TEST_F(KzCheckRingfile, EmptyPathComesFirst) {
  EXPECT_EQ(kz_check_ringfile(nullptr), KZ_RING_EMPTY_PATH);
  EXPECT_EQ(kz_check_ringfile(""), KZ_RING_EMPTY_PATH);
}

// Separators alone, such as "--", pass: no digit is required. The keys * and # are refused
// although telephones have them.
TEST(KzCheckToneString, AcceptsOnlyTheDiallingAlphabet) {
  struct Case {
    const char* s;
    int expected;
  } const cases[] = {
      {"5", 0},
      {"0123456789+-/(), \t", 0},
      {"(010) 555-1234, 9/8+7\t6", 0},
      {" ", 0},
      {"--", 0},
      {nullptr, -1},
      {"", -1},
      {"*", -1},
      {"#", -1},
      {"12*34", -1},
      {"1234#", -1},
      {"a123", -1},
      {"1.5", -1},
      {"12\n", -1},
      {"12;rm", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s == nullptr ? "(null)" : c.s);
    EXPECT_EQ(kz_check_tone_string(c.s), c.expected);
  }
}

// Tries every byte value alone, between digits and at the end, so a check that looks only at the
// first character would fail. With 'a' the strings are "a", "1a2" and "12a", all refused; with '5'
// all three pass.
TEST(KzCheckToneString, EveryOtherByteIsRefusedWhereverItStands) {
  const std::string alphabet = "0123456789+-/(), \t";
  // Starts at 1 because a zero byte would end the string. The values from 128 up are negative
  // where char is signed.
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const int expected = alphabet.find(ch) == std::string::npos ? -1 : 0;
    SCOPED_TRACE(c);
    const char alone[] = {ch, '\0'};
    const char middle[] = {'1', ch, '2', '\0'};
    const char last[] = {'1', '2', ch, '\0'};
    EXPECT_EQ(kz_check_tone_string(alone), expected);
    EXPECT_EQ(kz_check_tone_string(middle), expected);
    EXPECT_EQ(kz_check_tone_string(last), expected);
  }
}
