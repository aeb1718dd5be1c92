// SPDX-License-Identifier: MIT
// The bounded copy and append against a baseline of strnlen + memcpy +
// terminator, and the case-insensitive search against the platform's
// strcasestr, side by side. The baselines are out-of-line functions, as the
// library's are, so both sides pay one call.
//
// The replacement of a text runs against strstr + memmove doing the same
// edit in place.
//
// Goals: kz_strcpy_s and kz_strcat_s at most 1.2x their baseline at every
// size; kz_strcasestr at most 1.5x strcasestr; kz_str_replace at most 1.15x
// strstr + memmove (it measures the text within its size before searching
// it, where the baseline trusts the terminator).
#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "kzlib.h"

namespace {

__attribute__((noinline)) int BaselineCopy(char* dst, uint32_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return 0;
}

__attribute__((noinline)) int BaselineAppend(char* dst, uint32_t size, const char* src) {
  const size_t d = strnlen(dst, size);
  const size_t n = strnlen(src, size - d - 1);
  std::memcpy(dst + d, src, n);
  dst[d + n] = '\0';
  return 0;
}

using CopyFn = int (*)(char*, uint32_t, const char*);

// Source and destination at fixed places, 64-byte aligned and not a
// multiple of 4 KiB apart, so that every run places them alike.
struct Arena {
  alignas(4096) char bytes[3 * 8192];
  char* Source(size_t len, char fill) {
    std::memset(bytes, fill, len);
    bytes[len] = '\0';
    return bytes;
  }
  char* Destination(size_t len, char fill) {
    char* d = bytes + 8192 + 320;
    std::memset(d, fill, len);
    return d;
  }
};
Arena arena;

// Copies a source of state.range(0) bytes into a buffer that takes it whole.
void Copy(benchmark::State& state, CopyFn fn) {
  const size_t len = static_cast<size_t>(state.range(0));
  const char* src = arena.Source(len, 's');
  char* dst = arena.Destination(len + 1, 'd');
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(dst, static_cast<uint32_t>(len + 1), src));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// Appends a source of state.range(0) bytes to a 16-byte string, in a buffer
// that takes both.
void Append(benchmark::State& state, CopyFn fn) {
  const size_t len = static_cast<size_t>(state.range(0));
  constexpr size_t kPrefix = 16;
  const char* src = arena.Source(len, 's');
  const uint32_t size = static_cast<uint32_t>(kPrefix + len + 1);
  char* dst = arena.Destination(size, 'd');
  for (auto _ : state) {
    dst[kPrefix] = '\0';
    benchmark::DoNotOptimize(fn(dst, size, src));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// A 4 KiB haystack of one letter; the needle is fifteen of it and one other
// letter, so it matches only at the very end.
void CaseSearch(benchmark::State& state, char* (*fn)(const char*, const char*)) {
  std::string hay(4095, 'a');
  hay += 'B';
  const std::string needle = std::string(15, 'A') + 'b';
  for (auto _ : state) {
    char* at = fn(hay.c_str(), needle.c_str());
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hay.size()));
}

char* BaselineCasestr(const char* h, const char* n) { return const_cast<char*>(strcasestr(h, n)); }

// The first occurrence of old replaced in place, the text cut to size - 1.
__attribute__((noinline)) int BaselineReplace(char* buf, uint32_t size, const char* old,
                                              const char* repl) {
  char* hit = std::strstr(buf, old);
  if (hit == nullptr) return 0;
  const size_t h = static_cast<size_t>(hit - buf);
  const size_t k = std::strlen(old);
  const size_t r = std::min(std::strlen(repl), size - 1 - h);
  const size_t t = std::min(std::strlen(hit + k), size - 1 - h - r);
  std::memmove(hit + r, hit + k, t);
  std::memcpy(hit, repl, r);
  hit[r + t] = '\0';
  return 1;
}

using ReplaceFn = int (*)(char*, uint32_t, const char*, const char*);

// A text of state.range(0) bytes with "world" in its middle, in a buffer of
// twice that size; each iteration replaces it by a longer text and back.
void Replace(benchmark::State& state, ReplaceFn fn) {
  const size_t len = static_cast<size_t>(state.range(0));
  char* buf = arena.Destination(2 * len, 'd');
  std::memset(buf, 'a', len);
  std::memcpy(buf + len / 2, "world", 5);
  buf[len] = '\0';
  const auto size = static_cast<uint32_t>(2 * len);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(buf, size, "world", "there, all"));
    benchmark::DoNotOptimize(fn(buf, size, "there, all", "world"));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * len));
}

void BM_StrcpyS_Lib(benchmark::State& s) { Copy(s, kz_strcpy_s); }
void BM_StrcpyS_Baseline(benchmark::State& s) { Copy(s, BaselineCopy); }
void BM_StrcatS_Lib(benchmark::State& s) { Append(s, kz_strcat_s); }
void BM_StrcatS_Baseline(benchmark::State& s) { Append(s, BaselineAppend); }
void BM_Strcasestr_Lib(benchmark::State& s) { CaseSearch(s, kz_strcasestr); }
void BM_Strcasestr_Baseline(benchmark::State& s) { CaseSearch(s, BaselineCasestr); }
void BM_StrReplace_Lib(benchmark::State& s) { Replace(s, kz_str_replace); }
void BM_StrReplace_Baseline(benchmark::State& s) { Replace(s, BaselineReplace); }

}  // namespace

BENCHMARK(BM_StrcpyS_Lib)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StrcpyS_Baseline)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StrcatS_Lib)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StrcatS_Baseline)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_Strcasestr_Lib);
BENCHMARK(BM_Strcasestr_Baseline);
BENCHMARK(BM_StrReplace_Lib)->Arg(64)->Arg(1024);
BENCHMARK(BM_StrReplace_Baseline)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
