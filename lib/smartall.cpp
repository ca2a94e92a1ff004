// Smart allocation: every block carries a header with its size and origin and
// sits on one list, so that leaks can be listed and the counters kept exact.
#include "lib/smartall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

std::atomic<uint64_t> sm_bytes{0};
std::atomic<uint64_t> sm_max_bytes{0};
std::atomic<uint32_t> sm_buffers{0};
std::atomic<uint32_t> sm_max_buffers{0};

namespace {

constexpr uint32_t kLiveMagic = 0x5a3c17e9;
constexpr uint32_t kFreedMagic = 0xdeadf4ee;
constexpr unsigned char kGuard = 0xa5;  // byte written just past every block

struct alignas(alignof(std::max_align_t)) Header {
  Header* prev;
  Header* next;
  const char* file;
  size_t size;  // bytes the caller asked for
  int line;
  uint32_t magic;
};

std::mutex list_mutex;
Header* list_head = nullptr;

[[noreturn]] void die(const char* what, const char* file, int line, const Header* h) {
  if (h) {
    fprintf(stderr, "smartalloc: %s at %s:%d (block of %zu bytes from %s:%d)\n", what, file, line,
            h->size, h->file, h->line);
  } else {
    fprintf(stderr, "smartalloc: %s at %s:%d\n", what, file, line);
  }
  fflush(stderr);
  abort();
}

Header* header_of(void* ptr) { return static_cast<Header*>(ptr) - 1; }
unsigned char* guard_of(Header* h) { return reinterpret_cast<unsigned char*>(h + 1) + h->size; }

// Links a fresh block in and counts it; requires list_mutex.
void link_block(Header* h) {
  h->prev = nullptr;
  h->next = list_head;
  if (list_head) list_head->prev = h;
  list_head = h;
  uint64_t bytes = sm_bytes += h->size;
  uint32_t bufs = ++sm_buffers;
  if (bytes > sm_max_bytes) sm_max_bytes = bytes;
  if (bufs > sm_max_buffers) sm_max_buffers = bufs;
}

// Unlinks a block and uncounts it; requires list_mutex.
void unlink_block(Header* h) {
  if (h->prev) {
    h->prev->next = h->next;
  } else {
    list_head = h->next;
  }
  if (h->next) h->next->prev = h->prev;
  sm_bytes -= h->size;
  --sm_buffers;
}

// Validates a block handed back by a caller; ends the process when it is not
// one of ours or its guard byte was overwritten.
Header* checked_header(const char* file, int line, void* ptr) {
  Header* h = header_of(ptr);
  if (h->magic == kFreedMagic) die("block freed twice", file, line, h);
  if (h->magic != kLiveMagic) die("pointer is not a smart-allocated block", file, line, nullptr);
  if (*guard_of(h) != kGuard) die("write past the end of a block", file, line, h);
  return h;
}

// True for a byte AddressSanitizer forbids reading (lib/mem_pool.cpp
// poisons the buffers it caches); always false without it.
bool byte_is_hidden(const unsigned char* p) {
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(p) != 0;
#else
  (void)p;
  return false;
#endif
}

}  // namespace

void* sm_malloc(const char* file, int line, size_t size) {
  if (size > SIZE_MAX - sizeof(Header) - 1) die("allocation size overflow", file, line, nullptr);
  Header* h = static_cast<Header*>(malloc(sizeof(Header) + size + 1));
  if (!h) die("out of memory", file, line, nullptr);
  h->file = file;
  h->line = line;
  h->size = size;
  h->magic = kLiveMagic;
  *guard_of(h) = kGuard;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    link_block(h);
  }
  return h + 1;
}

void* b_malloc(const char* file, int line, size_t size) { return sm_malloc(file, line, size); }

void* sm_calloc(const char* file, int line, size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) die("allocation size overflow", file, line, nullptr);
  void* p = sm_malloc(file, line, n * size);
  memset(p, 0, n * size);
  return p;
}

void* sm_realloc(const char* file, int line, void* ptr, size_t size) {
  if (!ptr) return sm_malloc(file, line, size);
  if (size > SIZE_MAX - sizeof(Header) - 1) die("allocation size overflow", file, line, nullptr);
  std::lock_guard<std::mutex> lock(list_mutex);
  Header* h = checked_header(file, line, ptr);
  unlink_block(h);
  Header* n = static_cast<Header*>(realloc(h, sizeof(Header) + size + 1));
  if (!n) die("out of memory", file, line, nullptr);
  n->size = size;
  n->file = file;
  n->line = line;
  *guard_of(n) = kGuard;
  link_block(n);
  return n + 1;
}

char* sm_strdup(const char* file, int line, const char* text) {
  if (!text) return nullptr;
  size_t len = strlen(text) + 1;
  char* p = static_cast<char*>(sm_malloc(file, line, len));
  memcpy(p, text, len);
  return p;
}

void sm_free(const char* file, int line, void* ptr) {
  if (!ptr) return;
  Header* h;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    h = checked_header(file, line, ptr);
    unlink_block(h);
    h->magic = kFreedMagic;
  }
  free(h);
}

void sm_new_owner(const char* file, int line, void* ptr) {
  std::lock_guard<std::mutex> lock(list_mutex);
  Header* h = checked_header(file, line, ptr);
  h->file = file;
  h->line = line;
}

int sm_dump(bool dump_contents) {
  std::lock_guard<std::mutex> lock(list_mutex);
  int count = 0;
  for (Header* h = list_head; h; h = h->next) {
    ++count;
    fprintf(stderr, "Orphaned buffer: %zu bytes allocated at %s:%d\n", h->size, h->file, h->line);
    if (dump_contents) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(h + 1);
      size_t n = h->size < 32 ? h->size : 32;
      fprintf(stderr, "  ");
      for (size_t i = 0; i < n; i++) {
        if (byte_is_hidden(p + i)) {
          fprintf(stderr, "-- ");  // a cached pool buffer's poisoned byte
        } else {
          fprintf(stderr, "%02x ", p[i]);
        }
      }
      fprintf(stderr, "\n");
    }
  }
  return count;
}
