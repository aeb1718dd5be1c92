// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

// The library's one host-name record and buffer; zero until the first call.
constinit char g_hostname_buffer[KZ_HOSTNAME_SIZE] = {};
constinit kz_hostname_t g_hostname = {nullptr, 0};

}  // namespace

int kz_pthread_create(pthread_t* thread, void* (*start)(void*), void* arg) noexcept {
  if (thread != nullptr) return pthread_create(thread, nullptr, start, arg);
  // Nobody can join a thread whose identifier is dropped; detached, it gives
  // its stack back when it ends instead of keeping it for ever.
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) return error;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t dropped;
  error = pthread_create(&dropped, &attr, start, arg);
  pthread_attr_destroy(&attr);
  return error;
}

int kz_pthread_join(pthread_t thread, void** result) noexcept {
  return pthread_join(thread, result);
}

pthread_t kz_pthread_self(void) noexcept { return pthread_self(); }

void kz_pthread_exit(void* value) noexcept { pthread_exit(value); }

pid_t kz_getpid(void) noexcept { return getpid(); }

int kz_thread_gettid(void) noexcept { return static_cast<int>(syscall(SYS_gettid)); }

unsigned int kz_sleep(unsigned int seconds) noexcept { return sleep(seconds); }

void kz_srand(unsigned int seed) noexcept { std::srand(seed); }

// NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): kz_rand is rand, with kz_srand's seed.
int kz_rand(void) noexcept { return std::rand(); }

uint16_t kz_ntohs(uint16_t value) noexcept { return ntohs(value); }

uint16_t kz_htons(uint16_t value) noexcept { return htons(value); }

uint32_t kz_ntohl(uint32_t value) noexcept { return ntohl(value); }

uint32_t kz_htonl(uint32_t value) noexcept { return htonl(value); }

kz_hostname_t* kz_gethostname(void) noexcept {
  gethostname(g_hostname_buffer, sizeof g_hostname_buffer);
  // A name cut at the buffer's size comes back without its terminator.
  g_hostname_buffer[sizeof g_hostname_buffer - 1] = '\0';
  g_hostname.name = g_hostname_buffer;
  g_hostname.length = static_cast<uint32_t>(std::strlen(g_hostname_buffer));
  return &g_hostname;
}
