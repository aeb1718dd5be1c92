// SPDX-License-Identifier: MIT
// kz_url_split against libcurl's URL interface, part by part, over a corpus:
// the URLs of bench/url_corpus.txt and the URLs made of every combination
// of the pieces below. curl parses with CURLU_PATH_AS_IS and
// CURLU_NON_SUPPORT_SCHEME and gives each part with CURLU_URLDECODE; the
// library's parts are decoded with kz_url_decode. Where both accept a URL,
// every part whose text differs is counted, by part and by the kind of
// difference, with the first URL of each kind; the kinds known beforehand
// (curl lower-cases the scheme, gives "/" for an empty path, and reads '+'
// in the query as a space) are counted apart. The URLs that only one of
// the two accepts are counted too, with examples.
//
// Usage: url_curl_compare [corpus-file]
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kzlib.h"

namespace {

struct Kind {
  long count = 0;
  std::vector<std::string> examples;  // the first three
};

std::map<std::string, Kind> g_known, g_differences, g_one_side;
long g_both = 0;

void Count(std::map<std::string, Kind>& into, const std::string& what, const std::string& url) {
  Kind& kind = into[what];
  if (kind.count++ < 3) kind.examples.push_back(url);
}

// A part of the library's split, decoded; "(absent)" for an absent part,
// "(undecodable)" for one kz_url_decode refuses.
std::string Ours(const std::string& url, const kz_url_view_t& view) {
  if (view.len == KZ_URL_ABSENT) return "(absent)";
  std::string out(view.len + 1, '\0');
  size_t n = 0;
  if (kz_url_decode(url.data() + view.off, view.len, out.data(), out.size(), &n) != KZ_URL_OK)
    return "(undecodable)";
  out.resize(n);
  return out;
}

std::string Theirs(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(handle, part, &text, CURLU_URLDECODE);
  if (code != CURLUE_OK) return "(absent)";
  std::string out = text;
  curl_free(text);
  return out;
}

void Compare(const std::string& url) {
  kz_url_parts_t parts;
  parts.size = sizeof parts;
  const int ours = kz_url_split(url.data(), url.size(), &parts);
  CURLU* handle = curl_url();
  const CURLUcode theirs =
      curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (ours != KZ_URL_OK || theirs != CURLUE_OK) {
    if (ours == KZ_URL_OK)
      Count(g_one_side,
            "accepted by kz_url_split only (curl: " + std::string(curl_url_strerror(theirs)) + ")",
            url);
    else if (theirs == CURLUE_OK)
      Count(g_one_side, "accepted by curl only (kz: " + std::string(kz_url_strerror(ours)) + ")",
            url);
    curl_url_cleanup(handle);
    return;
  }
  ++g_both;
  // The host as curl gives it: an IPv6 address in brackets, its zone apart.
  std::string host = Theirs(handle, CURLUPART_HOST);
  const std::string zone = Theirs(handle, CURLUPART_ZONEID);
  const struct {
    const char* name;
    std::string ours, theirs;
  } rows[] = {
      {"scheme", Ours(url, parts.scheme), Theirs(handle, CURLUPART_SCHEME)},
      {"user", Ours(url, parts.user), Theirs(handle, CURLUPART_USER)},
      {"password", Ours(url, parts.password), Theirs(handle, CURLUPART_PASSWORD)},
      {"host", Ours(url, parts.host), host},
      {"port", Ours(url, parts.port), Theirs(handle, CURLUPART_PORT)},
      {"path", Ours(url, parts.path), Theirs(handle, CURLUPART_PATH)},
      {"query", Ours(url, parts.query), Theirs(handle, CURLUPART_QUERY)},
      {"fragment", Ours(url, parts.fragment), Theirs(handle, CURLUPART_FRAGMENT)},
  };
  for (const auto& row : rows) {
    if (row.ours == row.theirs) continue;
    const std::string name = row.name;
    std::string ours_folded = row.ours;
    if (name == "scheme") {
      for (char& c : ours_folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (ours_folded == row.theirs) {
        Count(g_known, "scheme: curl lower-cases it", url);
        continue;
      }
    }
    if (name == "path" && row.ours == "(absent)" && row.theirs == "/") {
      Count(g_known, "path: curl gives \"/\" for an empty one", url);
      continue;
    }
    if (name == "query") {
      for (char& c : ours_folded)
        if (c == '+') c = ' ';
      if (ours_folded == row.theirs) {
        Count(g_known, "query: curl decodes '+' to a space", url);
        continue;
      }
    }
    if (name == "host" && row.theirs.size() >= 2 && row.theirs.front() == '[') {
      std::string bare = row.theirs.substr(1, row.theirs.size() - 2);
      if (zone != "(absent)") bare += "%" + zone;
      if (bare == row.ours) {
        Count(g_differences, "host: curl keeps an IPv6 host's brackets (its zone apart)", url);
        continue;
      }
    }
    Count(g_differences, name + ": kz \"" + row.ours + "\", curl \"" + row.theirs + "\"", url);
  }
  curl_url_cleanup(handle);
}

// The pieces whose every combination is a URL of the corpus.
const char* const kSchemes[] = {"http", "https", "ftp", "tftp", "HTTP", "sftp"};
const char* const kUsers[] = {"",     "bob@", "bob:secret@", "prov%40corp:p%3Ass@",
                              ":pw@", "@",    "u:@",         "a:b:c@"};
const char* const kHosts[] = {
    "example.com",           "192.0.2.10", "[2001:db8::1]", "[fe80::1%25eth0]",
    "xn--bcher-kva.example", "h",          "EXAMPLE.com",   "[::ffff:192.0.2.1]"};
const char* const kPorts[] = {"", ":8080", ":21", ":", ":00080", ":65535"};
const char* const kPaths[] = {"",     "/",    "/fw/kz-3100.bin", "/a%20b/c", "/a/../b", "//x",
                              "/p@q", "/a+b", "/%7Euser/"};
const char* const kQueries[] = {"", "?", "?v=3", "?a=b@c&d=e", "?q=a+b%26c", "?x=%2F%3F", "?a?b"};
const char* const kFragments[] = {"", "#", "#top", "#a?b", "#x%2Fy"};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  if (argc > 1) {
    FILE* f = fopen(argv[1], "r");
    if (f == nullptr) {
      perror(argv[1]);
      return 2;
    }
    char line[8192];
    while (fgets(line, sizeof line, f) != nullptr) {
      std::string url = line;
      while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
      if (!url.empty() && url[0] != '#') corpus.push_back(url);
    }
    fclose(f);
  }
  const size_t listed = corpus.size();
  for (const char* scheme : kSchemes)
    for (const char* user : kUsers)
      for (const char* host : kHosts)
        for (const char* port : kPorts)
          for (const char* path : kPaths)
            for (const char* query : kQueries)
              for (const char* fragment : kFragments)
                corpus.push_back(std::string(scheme) + "://" + user + host + port + path + query +
                                 fragment);
  for (const std::string& url : corpus) Compare(url);

  printf("%zu URLs (%zu listed, %zu combined); both accept %ld\n", corpus.size(), listed,
         corpus.size() - listed, g_both);
  const auto print = [](const char* title, const std::map<std::string, Kind>& kinds) {
    long total = 0;
    for (const auto& [what, kind] : kinds) total += kind.count;
    printf("\n%s: %ld\n", title, total);
    for (const auto& [what, kind] : kinds) {
      printf("  %6ld  %s\n", kind.count, what.c_str());
      for (const std::string& url : kind.examples) printf("          e.g. %s\n", url.c_str());
    }
  };
  print("differences of the known kinds", g_known);
  print("other differences", g_differences);
  print("accepted by one of the two only", g_one_side);
  return 0;
}
