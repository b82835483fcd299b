// Preloaded into the service by bench/frame_path.sh: counts the bytes of
// memcpy and memmove calls of 4 KiB or more and the allocations of 64 KiB
// or more, and writes the totals every 50 ms to $COPY_COUNT_DIR/<pid> as
// "copied_bytes copies allocated_bytes allocations". Build it with
// -fno-builtin: otherwise the compiler turns the calls below back into
// memcpy and memmove, which would call themselves.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kCopyFloor = 4096, kAllocFloor = 65536 };

static atomic_ullong copied, copies, allocated, allocations;

// glibc's own entry points, which do not come back through the symbols
// defined here.
void* __memcpy_chk(void* dst, const void* src, size_t n, size_t dst_len);
void* __memmove_chk(void* dst, const void* src, size_t n, size_t dst_len);
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);

static void count_copy(size_t n) {
  if (n >= kCopyFloor) {
    atomic_fetch_add_explicit(&copied, n, memory_order_relaxed);
    atomic_fetch_add_explicit(&copies, 1, memory_order_relaxed);
  }
}

static void count_alloc(size_t n) {
  if (n >= kAllocFloor) {
    atomic_fetch_add_explicit(&allocated, n, memory_order_relaxed);
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  }
}

void* memcpy(void* dst, const void* src, size_t n) {
  count_copy(n);
  return __memcpy_chk(dst, src, n, (size_t)-1);
}

void* memmove(void* dst, const void* src, size_t n) {
  count_copy(n);
  return __memmove_chk(dst, src, n, (size_t)-1);
}

void* malloc(size_t n) {
  count_alloc(n);
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  count_alloc(count * n);
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  count_alloc(n);
  return __libc_realloc(p, n);
}

static void* reporter(void* path) {
  char temporary[4200];
  snprintf(temporary, sizeof temporary, "%s.tmp", (const char*)path);
  for (;;) {
    FILE* f = fopen(temporary, "w");
    if (f) {
      fprintf(f, "%llu %llu %llu %llu\n", atomic_load(&copied), atomic_load(&copies), atomic_load(&allocated),
              atomic_load(&allocations));
      fclose(f);
      rename(temporary, (const char*)path);
    }
    usleep(50 * 1000);
  }
  return NULL;
}

__attribute__((constructor)) static void start_reporter(void) {
  const char* dir = getenv("COPY_COUNT_DIR");
  if (!dir) return;
  static char path[4096];
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  pthread_t thread;
  if (pthread_create(&thread, NULL, reporter, path) == 0) pthread_detach(thread);
}
