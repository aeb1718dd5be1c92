// SPDX-License-Identifier: MIT
// URL splitting against two parsers an application might use instead:
// libcurl's URL interface and uriparser. Each peer is built in only when
// its development files were found; a missing one is reported as an error
// row naming the package.
//
// BM_UrlSplit: ParseUrlDataFromString against libcurl (parse, then take
// each of the six parts) and uriparser (parse, then copy the six parts into
// a record like UrlData). Argument: 0 a short URL, 1 one with user,
// password, port and path.
//
// BM_UrlViews: kz_url_split against libcurl (parse, then take each of the
// eight parts) and uriparser (parse: its ranges are views of the text).
// Argument: 0 a URL of 40 bytes, 1 one of 200, 2 a signed one of 1.5 KiB.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kzlib.h"

#ifdef KZ_BENCH_HAVE_CURL
#include <curl/curl.h>
#endif
#ifdef KZ_BENCH_HAVE_URIPARSER
#include <uriparser/Uri.h>
#endif

#include <string>

namespace {

constexpr const char* kUrls[] = {
    "http://127.0.0.1/index.html",
    "ftp://admin:secret@127.0.0.1:2121/pub/firmware/image-1.2.3.bin",
};

void BM_UrlSplit(benchmark::State& state) {
  const char* url = kUrls[state.range(0)];
  UrlData data;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseUrlDataFromString(url, &data));
    benchmark::DoNotOptimize(data);
  }
}

#ifdef KZ_BENCH_HAVE_CURL
// curl_url parses url, then each of the parts is taken (a copy curl makes).
template <size_t N>
void CurlParts(benchmark::State& state, const char* url, const CURLUPart (&parts)[N]) {
  CURLU* handle = curl_url();
  for (auto _ : state) {
    if (curl_url_set(handle, CURLUPART_URL, url, 0) != CURLUE_OK) {
      state.SkipWithError("libcurl refused the URL");
      break;
    }
    for (CURLUPart part : parts) {
      char* text = nullptr;
      if (curl_url_get(handle, part, &text, 0) == CURLUE_OK) {
        benchmark::DoNotOptimize(text);
        curl_free(text);
      }
    }
  }
  curl_url_cleanup(handle);
}

void BM_UrlSplit_Baseline_libcurl(benchmark::State& state) {
  constexpr CURLUPart kParts[] = {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD,
                                  CURLUPART_HOST,   CURLUPART_PORT, CURLUPART_PATH};
  CurlParts(state, kUrls[state.range(0)], kParts);
}
#else
void BM_UrlSplit_Baseline_libcurl(benchmark::State& state) {
  state.SkipWithError("libcurl missing: apt-get install libcurl4-openssl-dev");
}
#endif

#ifdef KZ_BENCH_HAVE_URIPARSER
void CopyRange(char* field, const UriTextRangeA& range) {
  if (range.first == nullptr) {
    field[0] = '\0';
    return;
  }
  size_t n = static_cast<size_t>(range.afterLast - range.first);
  if (n >= KZ_URL_FIELD_SIZE) n = KZ_URL_FIELD_SIZE - 1;
  std::memcpy(field, range.first, n);
  field[n] = '\0';
}

void BM_UrlSplit_Baseline_uriparser(benchmark::State& state) {
  const char* url = kUrls[state.range(0)];
  UrlData data;
  for (auto _ : state) {
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriA(&uri, url, &error) != URI_SUCCESS) {
      state.SkipWithError("uriparser refused the URL");
      break;
    }
    std::memset(&data, 0, sizeof data);
    CopyRange(data.scheme, uri.scheme);
    // The user information is one range: user and password split at ':'.
    CopyRange(data.user, uri.userInfo);
    if (char* colon = std::strchr(data.user, ':')) {
      std::strcpy(data.password, colon + 1);
      *colon = '\0';
    }
    CopyRange(data.host, uri.hostText);
    CopyRange(data.port, uri.portText);
    // The path is a list of segments; the record holds them joined.
    if (uri.pathHead != nullptr) {
      UriTextRangeA path{uri.pathHead->text.first, uri.pathTail->text.afterLast};
      CopyRange(data.path, path);
    }
    benchmark::DoNotOptimize(data);
    uriFreeUriMembersA(&uri);
  }
}
#else
void BM_UrlSplit_Baseline_uriparser(benchmark::State& state) {
  state.SkipWithError("uriparser missing: apt-get install liburiparser-dev");
}
#endif

// The URLs of BM_UrlViews: 40 bytes, 200 bytes, and 1.5 KiB (a pre-signed
// object-store URL, almost all of it query).
std::string ViewsUrl(int64_t which) {
  if (which == 0) return "http://192.0.2.10:8080/fw/kz.bin?v=3#top";
  std::string url =
      "https://fw:s3cr3t@updates.example.com:8443/firmware/kz-3100/3.2.1/kz-3100-3.2.1.bin"
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20260101%2Fs3"
      "&X-Amz-Signature=";
  const size_t size = which == 1 ? 200 : 1536;
  url.append(size - url.size() - 4, 'c');
  return url + "#end";
}

void BM_UrlViews(benchmark::State& state) {
  const std::string url = ViewsUrl(state.range(0));
  kz_url_parts_t parts;
  parts.size = sizeof parts;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kz_url_split(url.data(), url.size(), &parts));
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}

#ifdef KZ_BENCH_HAVE_CURL
void BM_UrlViews_Baseline_libcurl(benchmark::State& state) {
  const std::string url = ViewsUrl(state.range(0));
  constexpr CURLUPart kParts[] = {CURLUPART_SCHEME, CURLUPART_USER,    CURLUPART_PASSWORD,
                                  CURLUPART_HOST,   CURLUPART_PORT,    CURLUPART_PATH,
                                  CURLUPART_QUERY,  CURLUPART_FRAGMENT};
  CurlParts(state, url.c_str(), kParts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}
#else
void BM_UrlViews_Baseline_libcurl(benchmark::State& state) {
  state.SkipWithError("libcurl missing: apt-get install libcurl4-openssl-dev");
}
#endif

#ifdef KZ_BENCH_HAVE_URIPARSER
void BM_UrlViews_Baseline_uriparser(benchmark::State& state) {
  const std::string url = ViewsUrl(state.range(0));
  for (auto _ : state) {
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriA(&uri, url.c_str(), &error) != URI_SUCCESS) {
      state.SkipWithError("uriparser refused the URL");
      break;
    }
    benchmark::DoNotOptimize(uri);
    uriFreeUriMembersA(&uri);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}
#else
void BM_UrlViews_Baseline_uriparser(benchmark::State& state) {
  state.SkipWithError("uriparser missing: apt-get install liburiparser-dev");
}
#endif

}  // namespace

BENCHMARK(BM_UrlSplit)->Arg(0)->Arg(1);
BENCHMARK(BM_UrlSplit_Baseline_libcurl)->Arg(0)->Arg(1);
BENCHMARK(BM_UrlSplit_Baseline_uriparser)->Arg(0)->Arg(1);
BENCHMARK(BM_UrlViews)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_UrlViews_Baseline_libcurl)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_UrlViews_Baseline_uriparser)->Arg(0)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
