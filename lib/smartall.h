// Smart allocation: heap blocks that remember where they were allocated, with
// the counters the status reports show and a list of the blocks still held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Counters over every live smart-allocated block (pool buffers included).
extern std::atomic<uint64_t> sm_bytes;        // bytes held now
extern std::atomic<uint64_t> sm_max_bytes;    // most bytes ever held at once
extern std::atomic<uint32_t> sm_buffers;      // blocks held now
extern std::atomic<uint32_t> sm_max_buffers;  // most blocks ever held at once

// Allocates size bytes recorded against file and line. Never returns null:
// when the system has no memory left the process is ended with a message.
void* sm_malloc(const char* file, int line, size_t size);
// Same as sm_malloc; the name that directive store routines and job code use.
void* b_malloc(const char* file, int line, size_t size);
// Zeroed block of n * size bytes (overflow ends the process like no memory).
void* sm_calloc(const char* file, int line, size_t n, size_t size);
// Grows or shrinks a block from sm_malloc (null ptr: a new block). The block
// may move; the old pointer is then invalid.
void* sm_realloc(const char* file, int line, void* ptr, size_t size);
// Heap copy of a text (null gives null).
char* sm_strdup(const char* file, int line, const char* text);
// Frees a block from any of the calls above; null is ignored. A pointer that
// is not a live smart block, or a block whose end guard was overwritten,
// ends the process with a message naming both source places.
void sm_free(const char* file, int line, void* ptr);
// Records a new owner (file, line) for a live block; used when a cached
// block is handed out again.
void sm_new_owner(const char* file, int line, void* ptr);

// Prints every block still held to standard error ("orphaned" blocks); with
// dump_contents also the first bytes of each. Returns the number of blocks.
int sm_dump(bool dump_contents);

#define bmalloc(size) sm_malloc(__FILE__, __LINE__, (size))
#define bcalloc(n, size) sm_calloc(__FILE__, __LINE__, (n), (size))
#define brealloc(ptr, size) sm_realloc(__FILE__, __LINE__, (ptr), (size))
#define bstrdup(text) sm_strdup(__FILE__, __LINE__, (text))
#define bfree(ptr) sm_free(__FILE__, __LINE__, (ptr))
#define bfree_and_null(ptr) \
  do {                      \
    bfree(ptr);             \
    (ptr) = nullptr;        \
  } while (0)
