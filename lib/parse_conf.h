// Resource file parser and resource registry shared by both daemons.
#pragma once

#include <cstddef>
#include <cstdint>

struct s_lex_context;
typedef struct s_lex_context LEX;

// Room for one directive bit per row of a directive table.
constexpr int RES_ITEMS_LIMIT = 70;

// RES_ITEM flags.
constexpr int32_t RI_REQUIRED = 1;     // the directive must appear
constexpr int32_t RI_HAS_DEFAULT = 2;  // default_value is applied when the resource starts
constexpr int32_t RI_NO_EQUALS = 4;    // no "=" follows the keyword (block directives)

// Header that begins every resource record of both daemons.
struct RES {
  RES* next;                     // next resource of the same type, null at the end
  char* name;                    // resource name (owned)
  char* description;             // "description" text (owned, may be null)
  int32_t res_type;              // resource type code
  int32_t ref_count;             // 1 when the resource starts
  uint8_t items_present[(RES_ITEMS_LIMIT + 7) / 8];  // bit i: directive i was given
};

struct RES_ITEM;

// Every store routine: reads the directive's value from the lexer (the keyword
// and, unless RI_NO_EQUALS, the "=" are already consumed), stores it through
// item->target and sets bit `index` of the parsed resource's items_present.
// Errors go through the lexer's scan-error handler and fail the parse.
typedef void (*STORE_ROUTINE)(LEX* lc, RES_ITEM* item, int index, int pass);

// One row of a directive table; a null keyword ends the table.
struct RES_ITEM {
  const char* keyword;           // lower case, no blanks
  STORE_ROUTINE store_routine;   // reads and stores the value
  void* target;                  // field inside the daemon's parse buffer
  int32_t code;                  // the routine's own use (bit mask, resource type, ...)
  int32_t flags;                 // RI_* bits
  int32_t default_value;         // applied with RI_HAS_DEFAULT; 0 means none
};

// One row of a daemon's resource-kind table; a null name ends the table.
struct RES_KIND_ENTRY {
  const char* name;              // resource keyword
  RES_ITEM* items;               // the kind's directive table (null: not writable)
  int32_t res_type;              // type code
};

// Print callback of the configuration dumps, called as (context, format, ...).
typedef void (*RES_SENDIT)(void* ctx, const char* fmt, ...);

// What a daemon supplies to the parser; set once with set_res_tables().
struct RES_TABLES {
  const RES_KIND_ENTRY* res_kinds;  // kinds in code order
  int32_t first_res_type;
  int32_t last_res_type;
  RES* parse_buffer;                // scratch record as large as the largest record
  size_t parse_buffer_size;
  // At the closing brace of every resource in both passes: checks required
  // directives, in pass 1 stores a copy of the parse buffer in the registry,
  // in pass 2 completes the stored record. Reports through the lexer's
  // scan-error handler and returns false on a fault (the parse then fails).
  bool (*save_resource)(LEX* lc, int type, RES_ITEM* items, int pass);
  // Frees `res` and the rest of its chain.
  void (*free_resource)(RES* res, int type);
  // Prints `res` (type < 0: that one only; type > 0: it and its successors).
  void (*dump_resource)(int type, RES* res, RES_SENDIT sendit, void* ctx);
  // Frees the scratch state of block directives after a failed parse (may be null).
  void (*abort_parse)();
  // Applies the default of a row whose routine is the daemon's own (may be
  // null: such rows have no default).
  void (*apply_default)(RES_ITEM* item, int pass);
};

// Installs the daemon's tables; must run before any other call of this file.
void set_res_tables(const RES_TABLES* tables);
const RES_TABLES* get_res_tables();

// Reads `cf` in two passes into a new registry. Errors are reported through
// `scan_error` (null: the lexer's default handler) with message type
// `err_type`. On success the new registry replaces the current one, whose
// resources are freed (callers that keep them call save_config_resources
// first); on failure the current registry is left untouched and false returned.
// The handler has the lexer's scan-error form (source file, line, lexer, format, ...).
// `lex_options` (LOPT_* bits) are set on the lexer of both passes: a daemon's
// own file takes none; LOPT_NO_EXTERN reads a text that may name no other file.
typedef void(CONF_ERROR_HANDLER)(const char* file, int line, LEX* lc, const char* msg, ...);
bool parse_config(const char* cf, CONF_ERROR_HANDLER* scan_error = nullptr, int err_type = 4, int lex_options = 0);

// The resource being parsed (the parse buffer's header); only valid inside a
// store routine or save_resource.
RES* parse_resource();
// Marks directive `index` as given in the resource being parsed.
void set_item_present(int index);

// Bit helpers for items_present.
inline void set_res_bit(int i, uint8_t* bits) { bits[i >> 3] |= (uint8_t)(1u << (i & 7)); }
inline void clear_res_bit(int i, uint8_t* bits) { bits[i >> 3] &= (uint8_t)~(1u << (i & 7)); }
inline bool res_bit_is_set(int i, const uint8_t* bits) { return (bits[i >> 3] >> (i & 7)) & 1u; }

// The kind's keyword, or "***UNKNOWN***" for a code outside the daemon's range.
const char* res_to_str(int type);

// Print callback for dumps: formats to standard output, returns the count.
int prtmsg(void* ctx, const char* fmt, ...);

// The resource lock: a re-entrant lock taken after the global job lock.
// Every caller passes its own file and line for the failure messages.
void b_LockRes(const char* file, int line);
void b_UnlockRes(const char* file, int line);
#define LockRes() b_LockRes(__FILE__, __LINE__)
#define UnlockRes() b_UnlockRes(__FILE__, __LINE__)

// Holds the resource lock for a scope.
class ResLockGuard {
 public:
  ResLockGuard(const char* file, int line) : file_(file), line_(line) { b_LockRes(file, line); }
  ~ResLockGuard() { b_UnlockRes(file_, line_); }
  ResLockGuard(const ResLockGuard&) = delete;
  ResLockGuard& operator=(const ResLockGuard&) = delete;
 private:
  const char* file_;
  int line_;
};

// The resource of `type` whose name equals `name` exactly, or null. Takes the
// lock itself.
RES* GetResWithName(int type, const char* name);
// With null the head of the type's list, else res->next; takes no lock.
RES* GetNextRes(int type, RES* res);

// Walks every resource of a type under the resource lock (break and return
// release it): foreach_res(job, DIR_RES_JOB) { ... } with `JOB* job;`.
#define foreach_res(var, type)                                                         \
  for (ResLockGuard _res_guard(__FILE__, __LINE__), *_res_once = &_res_guard; _res_once; \
       _res_once = nullptr)                                                            \
    for ((var) = nullptr;                                                              \
         ((var) = reinterpret_cast<decltype(var)>(GetNextRes((type), reinterpret_cast<RES*>(var))));)

// Appends `res` at the tail of its type's list (no checks; the daemon's
// save_resource tests names first). For save_resource and store routines.
void append_resource(int type, RES* res);

// Building blocks of the daemons' save_resource hooks.

// Reports `missing_fmt` (keyword, kind keyword) for the first RI_REQUIRED row
// among the first `rows` rows (-1: all) whose bit is clear in the parse
// buffer, and `too_many_fmt` (kind keyword) for a table of more than
// RES_ITEMS_LIMIT rows; false after a report.
bool check_required_items(LEX* lc, int type, RES_ITEM* items, int rows, const char* missing_fmt,
                          const char* too_many_fmt);
// Pass 1: a new record of `size` bytes copied from the parse buffer, which
// gives up everything it holds, appended to the type's list. A name already
// in the list is reported with `dup_fmt` (kind keyword, name): null.
RES* save_parse_buffer(LEX* lc, int type, size_t size, const char* dup_fmt);
// Pass 2: the record saved in pass 1 under the parse buffer's name; reported
// with `missing_fmt` (the name) when there is none: null.
RES* find_saved_record(LEX* lc, int type, const char* missing_fmt);
// Frees what the parse buffer still holds (through the daemon's free hook)
// and clears it; for the end of pass 2, after the record took its share.
void release_parse_buffer(int type);

// Frees every resource of the registry (daemon's free_resource per type)
// and the registry's own list heads.
void free_config_resources();
// Moves the registry's list heads into a new array (caller owns it, free it
// with free_saved_resources) and leaves the registry empty.
RES** save_config_resources();
// A new zeroed array of list heads for the daemon's range (caller owns it).
RES** new_res_head();
// Puts saved heads back as the registry, which takes the array over; the
// current registry's resources are freed.
void restore_config_resources(RES** heads);
// Frees the resources of saved heads and the array itself.
void free_saved_resources(RES** heads);

// The folder searched for a bare configuration file name that is not found
// in the working folder.
const char* get_config_folder();
#ifdef _WIN32
// Fills `buf` with the common application-data folder and "\\Wyvorn"
// (lib/config_folder_win32.cpp); false when the platform query is not
// available, fails, or its answer does not fit.
bool query_common_appdata_folder(char* buf, size_t buflen);
#endif
// The configuration file path actually read for `cf`: a bare name that does
// not exist is sought in the configuration folder.
void find_config_file(const char* cf, char* out, size_t outlen);
