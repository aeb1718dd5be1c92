/* SPDX-License-Identifier: MIT */
/* What an application that defines functions of the library's names gets.
 * It defines its own kz_strcpy_s and kz_malloc (which fail and count their
 * calls) and replaces the process heap (malloc, calloc, realloc and free,
 * forwarding to the C library's and counting). Linked against the shared
 * library:
 *  - its own calls reach its own kz_strcpy_s and kz_malloc;
 *  - the library's internal calls keep reaching the library's own
 *    functions (the URL parser copies with its kz_strcpy_s; the queue
 *    allocates with its kz_malloc);
 *  - the library's heap is the process heap: its kz_malloc and kz_free are
 *    the replaced malloc and free. */
#include "kzlib.h"

#include <stdio.h>
#include <string.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);

static int own_strcpy_calls;
static int own_malloc_calls;
static int heap_mallocs;
static int heap_frees;

int kz_strcpy_s(char *dst, uint32_t size, const char *src) {
    (void)dst, (void)size, (void)src;
    ++own_strcpy_calls;
    return -1;
}

void *kz_malloc(size_t size) {
    (void)size;
    ++own_malloc_calls;
    return NULL;
}

void *malloc(size_t size) {
    ++heap_mallocs;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    ++heap_mallocs;
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) { return __libc_realloc(block, size); }
void free(void *block) {
    if (block != NULL) ++heap_frees;
    __libc_free(block);
}

#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                            \
        }                                                        \
    } while (0)

int main(void) {
    UrlData url;
    char buf[8];
    kz_cqueue_t *queue;
    void *block;
    int mallocs, frees;

    /* The library's URL parser copies its fields with its own copy. */
    CHECK(ParseUrlDataFromString("ftp://user:pw@host:21/dir", &url) == 0);
    CHECK(strcmp(url.host, "host") == 0 && strcmp(url.path, "dir") == 0);
    CHECK(own_strcpy_calls == 0);
    /* The application's own call reaches its own function. */
    CHECK(kz_strcpy_s(buf, sizeof buf, "x") == -1 && own_strcpy_calls == 1);

    /* The queue allocates with the library's kz_malloc, from the heap. */
    mallocs = heap_mallocs;
    queue = kz_cqueue_create_fixed_size(4, 8);
    CHECK(queue != NULL);
    CHECK(own_malloc_calls == 0 && heap_mallocs > mallocs);
    frees = heap_frees;
    kz_cqueue_destroy(queue);
    CHECK(heap_frees > frees);
    CHECK(kz_malloc(16) == NULL && own_malloc_calls == 1);

    /* kz_calloc and kz_free are the process heap's. */
    mallocs = heap_mallocs;
    frees = heap_frees;
    block = kz_calloc(1, 32);
    CHECK(block != NULL && heap_mallocs == mallocs + 1);
    kz_free(block);
    CHECK(heap_frees == frees + 1);
    puts("interpose_test: the library's internal calls stay its own; its heap is the process heap");
    return 0;
}
