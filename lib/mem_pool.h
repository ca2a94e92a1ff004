// Pool buffers: growable text buffers of a few kinds, recycled per kind, and
// the POOL_MEM holder that frees its buffer when it goes out of scope.
#pragma once

#include <cstdint>

#include "lib/smartall.h"

typedef char POOLMEM;

// Buffer kinds; each kind has its own starting size and free list.
enum {
  PM_NOPOOL = 0,   // plain buffer of a requested size, never cached
  PM_NAME = 1,     // names
  PM_FNAME = 2,    // file names and commands
  PM_MESSAGE = 3,  // messages and SQL statements
  PM_EMSG = 4,     // error texts
  PM_MAX = PM_EMSG
};

// Buffer of `kind` (PM_NAME .. PM_EMSG; PM_NOPOOL gives a 256-byte buffer),
// at least the kind's starting size, first byte zero. Never null. The caller
// frees it with free_pool_memory. A kind outside 0..PM_MAX ends the process.
POOLMEM* sm_get_pool_memory(const char* file, int line, int kind);
// Buffer of at least `size` bytes outside the kind caches (kind PM_NOPOOL).
POOLMEM* sm_get_memory(const char* file, int line, int32_t size);
// Usable size of a pool buffer.
int32_t sm_sizeof_pool_memory(const char* file, int line, const POOLMEM* buf);
// Resizes a buffer to `size` bytes keeping its contents; it may move.
POOLMEM* sm_realloc_pool_memory(const char* file, int line, POOLMEM* buf, int32_t size);
// Makes the buffer at least `size` bytes (grows it when smaller); it may move.
POOLMEM* sm_check_pool_memory_size(const char* file, int line, POOLMEM* buf, int32_t size);
// Gives the buffer back: to its kind's cache (at most 64 a kind), or to the
// heap when the cache is full or the buffer grew beyond POOL_MAX_CACHED_SIZE
// (one large message must not keep megabytes cached). Null is ignored.
void sm_free_pool_memory(const char* file, int line, POOLMEM* buf);

// Largest buffer a kind's cache keeps.
constexpr int32_t POOL_MAX_CACHED_SIZE = 64 * 1024;

#define get_pool_memory(kind) sm_get_pool_memory(__FILE__, __LINE__, (kind))
#define get_memory(size) sm_get_memory(__FILE__, __LINE__, (size))
#define sizeof_pool_memory(buf) sm_sizeof_pool_memory(__FILE__, __LINE__, (buf))
#define realloc_pool_memory(buf, size) sm_realloc_pool_memory(__FILE__, __LINE__, (buf), (size))
#define check_pool_memory_size(buf, size) \
  sm_check_pool_memory_size(__FILE__, __LINE__, (buf), (size))
#define free_pool_memory(buf) sm_free_pool_memory(__FILE__, __LINE__, (buf))
#define free_memory(buf) sm_free_pool_memory(__FILE__, __LINE__, (buf))

// Frees every cached buffer (at shut-down, before sm_dump).
void close_memory_pool();

// Per-kind counters for status reports.
struct POOL_STATS {
  int32_t size;           // starting size of a buffer of the kind
  int32_t max_allocated;  // largest number of buffers of the kind held at once
  int32_t in_use;         // buffers of the kind held now
  int32_t cached;         // free buffers kept for reuse
};
// Fills `out` for kind 0..PM_MAX; false for any other kind.
bool get_pool_stats(int kind, POOL_STATS* out);

// Copies `text` (null: empty) into the buffer, growing it; returns the length.
int pm_strcpy(POOLMEM*& buf, const char* text);
// Appends `text` (null: nothing) to the buffer, growing it; returns the new length.
int pm_strcat(POOLMEM*& buf, const char* text);
// Copies len bytes into the buffer, growing it; returns len.
int pm_memcpy(POOLMEM*& buf, const void* data, int32_t len);

// Owns one pool buffer for a scope. Not copyable.
class POOL_MEM {
 public:
  POOL_MEM() : mem_(get_pool_memory(PM_NOPOOL)) { *mem_ = 0; }
  explicit POOL_MEM(int kind) : mem_(get_pool_memory(kind)) { *mem_ = 0; }
  ~POOL_MEM() { free_pool_memory(mem_); }
  POOL_MEM(const POOL_MEM&) = delete;
  POOL_MEM& operator=(const POOL_MEM&) = delete;

  char* c_str() const { return mem_; }
  // The buffer pointer itself, for calls that may move the buffer.
  POOLMEM*& addr() { return mem_; }
  // Usable size of the buffer.
  int32_t size() const { return sizeof_pool_memory(mem_); }
  int32_t max_size() const { return size(); }
  // Makes room for `size` bytes; returns the (possibly moved) buffer.
  char* check_size(int32_t size) {
    mem_ = check_pool_memory_size(mem_, size);
    return mem_;
  }
  void realloc_pm(int32_t size) { mem_ = realloc_pool_memory(mem_, size); }
  int strcpy(const char* text) { return pm_strcpy(mem_, text); }
  int strcat(const char* text) { return pm_strcat(mem_, text); }

 private:
  POOLMEM* mem_;
};

int pm_strcpy(POOL_MEM& buf, const char* text);
int pm_strcat(POOL_MEM& buf, const char* text);
// Copies a POOL_MEM's text into a buffer.
int pm_strcpy(POOLMEM*& buf, const POOL_MEM& text);
