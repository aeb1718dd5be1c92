/* SPDX-License-Identifier: MIT */
/* The peers of the instruction-count table (bench/insn_table.sh): what an
 * application would write or call instead of the library, each group built
 * into a shared object of its own (KZ_PEER_TEXT, _RING, _URL, _CKSUM,
 * _TIME), so that the harness calls them through its PLT as it calls the
 * library. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef KZ_PEER_TEXT
/* Bounded copy and append: strnlen, memcpy, a terminator. */
int peer_strcpy_s(char *dst, uint32_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
  return 0;
}

int peer_strcat_s(char *dst, uint32_t size, const char *src) {
  size_t d = strnlen(dst, size);
  size_t n = strnlen(src, size - d - 1);
  memcpy(dst + d, src, n);
  dst[d + n] = '\0';
  return 0;
}

/* The first occurrence of old replaced in place, the text cut to size - 1. */
int peer_str_replace(char *buf, uint32_t size, const char *old, const char *repl) {
  char *hit = strstr(buf, old);
  size_t h, k, r, t;
  if (hit == NULL) return 0;
  h = (size_t)(hit - buf);
  k = strlen(old);
  r = strlen(repl);
  if (r > size - 1 - h) r = size - 1 - h;
  t = strlen(hit + k);
  if (t > size - 1 - h - r) t = size - 1 - h - r;
  memmove(hit + r, hit + k, t);
  memcpy(hit, repl, r);
  hit[r + t] = '\0';
  return 1;
}
#endif

#ifdef KZ_PEER_RING
/* A ring of the queue's shape: one mutex beside the indexes, slot_count
 * elements in one buffer, indexes wrapped without a division. */
struct peer_ring {
  pthread_mutex_t mutex;
  uint32_t head, tail, slot_count, size;
  char *data;
};

struct peer_ring *peer_ring_create(uint32_t count, uint32_t size) {
  struct peer_ring *r = malloc(sizeof *r);
  if (r == NULL) return NULL;
  pthread_mutex_init(&r->mutex, NULL);
  r->head = r->tail = 0;
  r->slot_count = count + 1;
  r->size = size;
  r->data = malloc((size_t)r->slot_count * size);
  return r;
}

int peer_ring_insert(struct peer_ring *r, const void *element) {
  uint32_t next;
  pthread_mutex_lock(&r->mutex);
  next = r->tail + 1 == r->slot_count ? 0 : r->tail + 1;
  if (next == r->head) {
    pthread_mutex_unlock(&r->mutex);
    return -1;
  }
  memcpy(r->data + (size_t)r->tail * r->size, element, r->size);
  r->tail = next;
  pthread_mutex_unlock(&r->mutex);
  return 0;
}

int peer_ring_pop(struct peer_ring *r, void *element) {
  pthread_mutex_lock(&r->mutex);
  if (r->head == r->tail) {
    pthread_mutex_unlock(&r->mutex);
    return -1;
  }
  memcpy(element, r->data + (size_t)r->head * r->size, r->size);
  r->head = r->head + 1 == r->slot_count ? 0 : r->head + 1;
  pthread_mutex_unlock(&r->mutex);
  return 0;
}
#endif

#ifdef KZ_PEER_URL
/* A plain splitter into the same six 128-byte fields: clears the record,
 * then cuts at "://", the end of the authority ("/", "?", "#"), its last
 * "@", the password's ":" and the port's ":"; it checks nothing. */
struct peer_url {
  char scheme[128], user[128], password[128], host[128], port[128], path[128];
};

static void put(char *field, const char *from, size_t n) {
  if (n > 127) n = 127;
  memcpy(field, from, n);
  field[n] = '\0';
}

int peer_url_split(const char *url, struct peer_url *d) {
  const char *s, *auth, *end, *at, *colon, *host;
  memset(d, 0, sizeof *d);
  s = strstr(url, "://");
  if (s == NULL) return -1;
  put(d->scheme, url, (size_t)(s - url));
  auth = s + 3;
  end = auth + strcspn(auth, "/?#");
  at = NULL;
  for (const char *p = auth; p < end; ++p)
    if (*p == '@') at = p;
  host = auth;
  if (at != NULL) {
    colon = memchr(auth, ':', (size_t)(at - auth));
    if (colon != NULL) {
      put(d->user, auth, (size_t)(colon - auth));
      put(d->password, colon + 1, (size_t)(at - colon - 1));
    } else {
      put(d->user, auth, (size_t)(at - auth));
    }
    host = at + 1;
  }
  colon = memchr(host, ':', (size_t)(end - host));
  if (colon != NULL) {
    put(d->host, host, (size_t)(colon - host));
    put(d->port, colon + 1, (size_t)(end - colon - 1));
  } else {
    put(d->host, host, (size_t)(end - host));
  }
  if (*end == '/') ++end;
  put(d->path, end, strlen(end));
  return 0;
}

/* The same cuts as views of the caller's text (offset, length; an absent
 * part has the length (size_t)-1), the path up to the first '?' or '#',
 * the query and the fragment apart: the parts of kz_url_split, found
 * without a check. */
struct peer_view {
  size_t off, len;
};
struct peer_views {
  struct peer_view scheme, user, password, host, port, path, query, fragment;
};

static void view(struct peer_view *v, const char *text, const char *from, const char *to) {
  v->off = (size_t)(from - text);
  v->len = (size_t)(to - from);
}

int peer_url_views(const char *text, size_t len, struct peer_views *v) {
  const char *end = text + len, *s, *auth, *auth_end, *at, *colon, *host, *q, *f;
  memset(v, 0xFF, sizeof *v);
  s = memmem(text, len, "://", 3);
  if (s == NULL) return -1;
  view(&v->scheme, text, text, s);
  auth = s + 3;
  auth_end = auth;
  while (auth_end < end && *auth_end != '/' && *auth_end != '?' && *auth_end != '#') ++auth_end;
  at = memrchr(auth, '@', (size_t)(auth_end - auth));
  host = auth;
  if (at != NULL) {
    colon = memchr(auth, ':', (size_t)(at - auth));
    if (colon != NULL) {
      view(&v->user, text, auth, colon);
      view(&v->password, text, colon + 1, at);
    } else {
      view(&v->user, text, auth, at);
    }
    host = at + 1;
  }
  colon = memchr(host, ':', (size_t)(auth_end - host));
  if (colon != NULL) {
    view(&v->host, text, host, colon);
    view(&v->port, text, colon + 1, auth_end);
  } else {
    view(&v->host, text, host, auth_end);
  }
  f = memchr(auth_end, '#', (size_t)(end - auth_end));
  if (f == NULL) f = end;
  q = memchr(auth_end, '?', (size_t)(f - auth_end));
  view(&v->path, text, auth_end, q != NULL ? q : f);
  if (q != NULL) view(&v->query, text, q + 1, f);
  if (f != end) view(&v->fragment, text, f + 1, end);
  return 0;
}

/* Percent-decoding under kz_url_decode's contract, as an application would
 * write it: a first pass checks every "%XX" (two hex digits), refuses a NUL
 * and counts the length, so that a failed call writes nothing; then a
 * second pass decodes and terminates. -1 for a failure. */
static int hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (unsigned char)(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

int peer_url_decode(const char *src, size_t len, char *dst, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i, ++n) {
    if (src[i] == '\0') return -1;
    if (src[i] == '%') {
      int h, l;
      if (i + 2 >= len || (h = hex((unsigned char)src[i + 1])) < 0 ||
          (l = hex((unsigned char)src[i + 2])) < 0 || (h | l) == 0)
        return -1;
      i += 2;
    }
  }
  if (n >= size) return -1;
  n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (src[i] == '%') {
      dst[n++] = (char)(hex((unsigned char)src[i + 1]) << 4 | hex((unsigned char)src[i + 2]));
      i += 2;
    } else {
      dst[n++] = src[i];
    }
  }
  dst[n] = '\0';
  return (int)n;
}
#endif

#ifdef KZ_PEER_CKSUM
/* The Internet checksum as RFC 1071 gives it: 16-bit words into a 32-bit
 * sum, an odd last byte added alone, the sum folded twice. */
unsigned short peer_chksum(const unsigned short *addr, int len) {
  uint32_t sum = 0;
  while (len > 1) {
    sum += *addr++;
    len -= 2;
  }
  if (len == 1) sum += *(const unsigned char *)addr;
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return (unsigned short)~sum;
}
#endif

#ifdef KZ_PEER_TIME
/* A time string as an application makes it: localtime, then strftime. */
int peer_timestring(const char *layout, char *buf, size_t size, time_t t) {
  return (int)strftime(buf, size, layout, localtime(&t));
}
#endif
