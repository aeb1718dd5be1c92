// SPDX-License-Identifier: MIT
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"

namespace {

constexpr uint32_t kWorkSize = 1024;
constexpr char kParseName[] = "ParseUrlDataFromString";
constexpr const char* kSchemes[] = {"ftp://", "http://", "https://", "tftp://"};

void ClearFields(UrlData* data) { kz_memset(data, 0, sizeof *data); }

void CopyField(char (&field)[KZ_URL_FIELD_SIZE], const char* part) {
  kz_strcpy_s(field, sizeof field, part);
}

// Writes the nLen bytes of the user part, or the first nBufSize of them,
// as raw bytes. name is the exported function, for the warning.
int CopyUserPart(const char* name, const char* start, const char* end, char* buf, int nBufSize) {
  size_t len = static_cast<size_t>(end - start);
  if (len > static_cast<size_t>(nBufSize)) {
    kz_log_warn("%s: nLen %d is invalid, nBufSize is %d", name, static_cast<int>(len), nBufSize);
    len = static_cast<size_t>(nBufSize);
  }
  // The part holds no NUL before end, so exactly len bytes are written and
  // no terminator is added.
  kz_strncpy(buf, start, len);
  return 0;
}

}  // namespace

int CheckIsUrlValid(const char* url) noexcept {
  if (kz_str_isempty(url)) return 0;
  for (const char* scheme : kSchemes) {
    if (kz_strstr(url, scheme) != nullptr) return 1;
  }
  return 0;
}

int ParseUrlDataFromString(const char* url, UrlData* data) noexcept {
  if (url == nullptr || data == nullptr) return -1;
  // strnlen: a text too long for the work copy is refused without reading
  // all of it.
  const size_t len = strnlen(url, kWorkSize);
  if (len < 1 || len >= kWorkSize) return -1;

  char work[kWorkSize];
  kz_memset(work, 0, sizeof work);
  kz_strcpy_s(work, sizeof work, url);
  ClearFields(data);

  char* sep = kz_strstr(work, "://");
  if (sep == nullptr) {
    kz_log_err("%s: :// no find", kParseName);
    return -1;
  }
  *sep = '\0';
  if (kz_str_isempty(work)) {
    kz_log_err("%s: header is NULL", kParseName);
    return -1;
  }
  ClearFields(data);
  CopyField(data->scheme, work);

  char* rest = sep + 3;
  if (kz_str_isempty(rest)) {
    kz_log_err("%s: URL is NULL1", kParseName);
    return -1;
  }

  // The first at sign of the whole rest splits it, even one in the path.
  char* host_part = rest;
  if (char* at = kz_strchr(rest, '@'); at != nullptr) {
    *at = '\0';
    host_part = at + 1;
    char* user_info = rest;
    if (!kz_str_isempty(user_info)) {
      char* colon = kz_strchr(user_info, ':');
      if (colon == nullptr) {
        CopyField(data->user, user_info);
      } else {
        *colon = '\0';
        if (!kz_str_isempty(user_info)) CopyField(data->user, user_info);
        if (!kz_str_isempty(colon + 1)) CopyField(data->password, colon + 1);
      }
    }
  }
  if (kz_str_isempty(host_part)) {
    kz_log_err("%s: URL is NULL2", kParseName);
    return -1;
  }

  const char* path = nullptr;
  if (char* slash = kz_strchr(host_part, '/'); slash != nullptr) {
    *slash = '\0';
    path = slash + 1;
  }
  if (kz_str_isempty(host_part)) {
    kz_log_err("%s: URL is NULL4", kParseName);
    return -1;
  }

  // Split at the first ':' only: a bracketed IPv6 host such as [::1]:21
  // gives host "[" and port ":1]:21", and callers rely on exactly that.
  char* colon = kz_strchr(host_part, ':');
  if (colon == nullptr) {
    CopyField(data->host, host_part);
  } else {
    *colon = '\0';
    if (kz_str_isempty(host_part)) {
      kz_log_err("%s: URL is NULL3", kParseName);
      return -1;
    }
    CopyField(data->host, host_part);
    if (!kz_str_isempty(colon + 1)) CopyField(data->port, colon + 1);
  }

  if (!kz_str_isempty(path)) CopyField(data->path, path);
  return 0;
}

int kz_get_username_from_url(const char* url, char* buf, int nBufSize) noexcept {
  if (url == nullptr || buf == nullptr || nBufSize < 1 || kz_str_isempty(url)) return -1;

  const char* start = url;
  if (const char* sip = kz_strstr(url, "sip:"); sip != nullptr) {
    start = sip + 4;
  } else if (const char* tel = kz_strstr(url, "tel:"); tel != nullptr) {
    start = tel + 4;
  }

  const char* end = kz_strchr(start, '@');
  if (end == nullptr) end = kz_strchr(start, '>');
  if (end == nullptr) return -1;
  return CopyUserPart("kz_get_username_from_url", start, end, buf, nBufSize);
}

int kz_get_username_from_sipAddr(const char* addr, char* buf, int nBufSize) noexcept {
  if (addr == nullptr || buf == nullptr || nBufSize < 1 || kz_str_isempty(addr)) return -1;
  const char* end = kz_strchr(addr, '@');
  if (end == nullptr) return -1;
  return CopyUserPart("kz_get_username_from_sipAddr", addr, end, buf, nBufSize);
}
