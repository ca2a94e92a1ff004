// Pool buffers built on smart allocation: a small header before each buffer
// holds its size and kind; freed buffers of a kind are kept for reuse.
#include "lib/mem_pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kCacheLimit = 64;  // free buffers kept per kind

// The alignment pads the header to a multiple of the strictest fundamental alignment, so the
// buffer right after it is aligned as well as the header itself.
struct alignas(alignof(std::max_align_t)) PoolHdr {
  PoolHdr* next;  // free-list link while cached
  int32_t size;   // usable bytes after the header
  // Set once in new_buffer and kept through caching and resizing; on free it picks the pool, so
  // callers need not pass the kind again.
  int32_t kind;
};

struct Pool {
  int32_t size;  // starting size
  int32_t in_use = 0;
  int32_t max_allocated = 0;
  int32_t cached = 0;
  PoolHdr* free_list = nullptr;
};

// Guards the counters and free lists. A pool's starting size is not written after initialisation,
// so it is read without the lock.
std::mutex pool_mutex;
// Indexed by kind, so the order must follow the enum: PM_NAME (1) starts at 128 bytes, PM_EMSG (4)
// at 1024.
Pool pools[PM_MAX + 1] = {{256}, {128}, {256}, {512}, {1024}};

// Steps back one header from the text, so it works only on pointers that buf_of produced.
PoolHdr* hdr_of(const POOLMEM* buf) {
  return reinterpret_cast<PoolHdr*>(const_cast<POOLMEM*>(buf)) - 1;
}
POOLMEM* buf_of(PoolHdr* h) { return reinterpret_cast<POOLMEM*>(h + 1); }

// Under AddressSanitizer a cached buffer's bytes are poisoned until it is
// handed out again, so that a use after free still faults.
#if defined(__SANITIZE_ADDRESS__)
void hide_cached(PoolHdr* h) { ASAN_POISON_MEMORY_REGION(buf_of(h), (size_t)h->size); }
void show_cached(PoolHdr* h) { ASAN_UNPOISON_MEMORY_REGION(buf_of(h), (size_t)h->size); }
#else
void hide_cached(PoolHdr*) {}
void show_cached(PoolHdr*) {}
#endif

[[noreturn]] void die(const char* what, const char* file, int line, int value) {
  fprintf(stderr, "pool memory: %s (%d) at %s:%d\n", what, value, file, line);
  fflush(stderr);
  abort();
}

PoolHdr* new_buffer(const char* file, int line, int kind, int32_t size) {
  // Must come before the cast to size_t, which would turn a negative size into a huge one.
  if (size < 0) die("negative buffer size", file, line, size);
  auto* h = static_cast<PoolHdr*>(sm_malloc(file, line, sizeof(PoolHdr) + (size_t)size));
  h->next = nullptr;
  h->size = size;
  h->kind = kind;
  return h;
}

// The caller holds pool_mutex.
void count_taken(int kind) {
  Pool& p = pools[kind];
  if (++p.in_use > p.max_allocated) p.max_allocated = p.in_use;
}

}  // namespace

// Reuses the most recently freed buffer of the kind, or allocates one after the lock is released.
// A reused buffer keeps any size it had grown to.
POOLMEM* sm_get_pool_memory(const char* file, int line, int kind) {
  if (kind < 0 || kind > PM_MAX) die("unknown pool kind", file, line, kind);
  PoolHdr* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    Pool& p = pools[kind];
    if (p.free_list) {
      h = p.free_list;
      p.free_list = h->next;
      p.cached--;
    }
    count_taken(kind);
  }
  if (h) {
    // The block was unlinked under the lock, so this thread alone holds it; it must be unpoisoned
    // before the first byte is written below.
    show_cached(h);
    sm_new_owner(file, line, h);
  } else {
    h = new_buffer(file, line, kind, pools[kind].size);
  }
  POOLMEM* buf = buf_of(h);
  buf[0] = 0;
  return buf;
}

POOLMEM* sm_get_memory(const char* file, int line, int32_t size) {
  PoolHdr* h = new_buffer(file, line, PM_NOPOOL, size);
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    count_taken(PM_NOPOOL);
  }
  POOLMEM* buf = buf_of(h);
  if (size > 0) buf[0] = 0;
  return buf;
}

int32_t sm_sizeof_pool_memory(const char* file, int line, const POOLMEM* buf) {
  return hdr_of(buf)->size;
}

// The header moves along with the contents, so the kind survives and only the size needs updating.
// The old pointer must not be used afterwards.
POOLMEM* sm_realloc_pool_memory(const char* file, int line, POOLMEM* buf, int32_t size) {
  if (size < 0) die("negative buffer size", file, line, size);
  auto* h = static_cast<PoolHdr*>(sm_realloc(file, line, hdr_of(buf), sizeof(PoolHdr) + (size_t)size));
  h->size = size;
  return buf_of(h);
}

POOLMEM* sm_check_pool_memory_size(const char* file, int line, POOLMEM* buf, int32_t size) {
  if (size <= hdr_of(buf)->size) return buf;
  return sm_realloc_pool_memory(file, line, buf, size);
}

void sm_free_pool_memory(const char* file, int line, POOLMEM* buf) {
  if (!buf) return;
  PoolHdr* h = hdr_of(buf);
  int kind = h->kind;
  if (kind < 0 || kind > PM_MAX) die("freeing a buffer of unknown kind", file, line, kind);
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    Pool& p = pools[kind];
    p.in_use--;
    // A buffer of exactly 65536 bytes is still cached; one byte more, or a 65th free buffer, goes
    // to the heap.
    if (kind != PM_NOPOOL && h->size <= POOL_MAX_CACHED_SIZE && p.cached < kCacheLimit) {
      // Only the bytes after the header are poisoned, so the list link stays writable.
      hide_cached(h);
      h->next = p.free_list;
      p.free_list = h;
      p.cached++;
      return;
    }
  }
  sm_free(file, line, h);
}

// Unhooks the cached buffers onto a private chain under the lock, then frees them without it.
// Buffers still held by callers are untouched.
void close_memory_pool() {
  PoolHdr* all = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (Pool& p : pools) {
      while (p.free_list) {
        PoolHdr* h = p.free_list;
        p.free_list = h->next;
        h->next = all;
        all = h;
      }
      p.cached = 0;
    }
  }
  while (all) {
    PoolHdr* h = all;
    all = h->next;
    show_cached(h);
    sm_free(__FILE__, __LINE__, h);
  }
}

bool get_pool_stats(int kind, POOL_STATS* out) {
  if (kind < 0 || kind > PM_MAX) return false;
  std::lock_guard<std::mutex> lock(pool_mutex);
  const Pool& p = pools[kind];
  out->size = p.size;
  out->max_allocated = p.max_allocated;
  out->in_use = p.in_use;
  out->cached = p.cached;
  return true;
}

// `data` must not point into `buf`, since growing may move the buffer before the copy.
int pm_memcpy(POOLMEM*& buf, const void* data, int32_t len) {
  buf = check_pool_memory_size(buf, len);
  memcpy(buf, data, (size_t)len);
  return len;
}

int pm_strcpy(POOLMEM*& buf, const char* text) {
  if (!text) text = "";
  int32_t len = (int32_t)strlen(text);
  // The extra byte carries the terminator: "abc" copies 4 bytes and returns 3.
  pm_memcpy(buf, text, len + 1);
  return len;
}

// Appending "cde" to "ab" asks for 2 + 3 + 1 = 6 bytes and returns 5. The end is kept as an offset
// because growing may move the buffer.
int pm_strcat(POOLMEM*& buf, const char* text) {
  int32_t have = (int32_t)strlen(buf);
  if (!text) return have;
  int32_t len = (int32_t)strlen(text);
  buf = check_pool_memory_size(buf, have + len + 1);
  memcpy(buf + have, text, (size_t)len + 1);
  return have + len;
}

// addr() yields a reference to the holder's own pointer, so a moved buffer is recorded there.
int pm_strcpy(POOL_MEM& buf, const char* text) { return pm_strcpy(buf.addr(), text); }
int pm_strcat(POOL_MEM& buf, const char* text) { return pm_strcat(buf.addr(), text); }
int pm_strcpy(POOLMEM*& buf, const POOL_MEM& text) { return pm_strcpy(buf, text.c_str()); }
