// Resource file parser (two passes through the directive tables) and registry.
#include "lib/parse_conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/address_conf.h"
#include "lib/base.h"
#include "lib/lex.h"
#include "lib/locks.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/smartall.h"
#include "lib/store_routines.h"

namespace {

// Installed by set_res_tables, which has to run first: num_types, parse_resource and
// set_item_present use it without a null test.
const RES_TABLES* tables = nullptr;
RES** res_head = nullptr;            // the registry: one list per type code;
                                     // null while it holds nothing
brwlock_t resource_lock;
bool resource_lock_inited = false;
// Filled by the first get_config_folder call; an empty first byte means it has not been worked out
// yet.
char config_folder[261];

// Scan errors reported during the current parse. Every message of the
// parser and of the store routines goes through conf_scan_error, so a
// refused value always fails the parse, whatever the handler does.
int parse_errors = 0;
// The handler given to parse_config, set only while a parse runs; without one conf_scan_error uses
// the lexer's default.
CONF_ERROR_HANDLER* user_handler = nullptr;
// Set while a password directive is read: an error report then does not
// show the line, which holds the clear text.
bool hide_line = false;

// Both ends of the range count: types 5 to 8 would need four list heads.
int num_types() { return tables->last_res_type - tables->first_res_type + 1; }

// Only the head of a list is handed over, so the daemon's free_resource has to follow the next
// links itself. The array stays with the caller, who frees it separately.
void free_heads(RES** heads) {
  for (int i = 0; i < num_types(); i++) {
    if (heads[i]) {
      tables->free_resource(heads[i], tables->first_res_type + i);
      heads[i] = nullptr;
    }
  }
}

void init_resource_lock() {
  if (resource_lock_inited) return;
  int status = rwl_init(&resource_lock);
  if (status != 0) {
    Emsg(M_ABORT, 0, "Unable to initialize resource lock. ERR=%s\n", strerror(status));
  }
  resource_lock_inited = true;
}

void conf_scan_error(const char* file, int line, LEX* lc, const char* fmt, ...) {
  parse_errors++;
  va_list ap;
  va_start(ap, fmt);
  POOL_MEM buf(PM_EMSG);
  Mmsgv(buf.addr(), fmt, ap);
  va_end(ap);
  // The line pointer is kept because the password branch swaps it for a fixed text while the
  // handler runs; it is put back at the end so that the lexer goes on with its own line.
  const char* shown_line = lc ? lc->line : nullptr;
  // Cutting at the first colon turns a message such as "bad value: abc" into "bad value (the
  // password is not shown)".
  if (hide_line) {
    // The lexer's text may quote the value: keep only what precedes it.
    char* colon = strchr(buf.c_str(), ':');
    if (colon) *colon = 0;
    pm_strcat(buf, " (the password is not shown)");
    if (lc) lc->line = "(the line is not shown: it holds a password)\n";
  }
  // The finished text is passed through "%s", since it may quote configuration text whose percent
  // signs would otherwise be read as formats.
  if (user_handler) {
    user_handler(file, line, lc, "%s", buf.c_str());
  } else {
    lex_default_error_handler(file, line, lc, "%s", buf.c_str());
  }
  if (lc) lc->line = shown_line;
}

// Starts a resource: clears the parse buffer and applies the defaults.
void init_resource(LEX* lc, int type, RES_ITEM* items, int pass) {
  init_resource_lock();
  // Clearing has to come before the defaults are written. It also makes zero the value of whatever
  // has no default, which is why rows with default_value 0 are skipped below.
  memset(tables->parse_buffer, 0, tables->parse_buffer_size);
  tables->parse_buffer->res_type = type;
  tables->parse_buffer->ref_count = 1;
  int i;
  for (i = 0; items[i].keyword; i++) {
    RES_ITEM* item = &items[i];
    if (!(item->flags & RI_HAS_DEFAULT) || item->default_value == 0) continue;
    // The store routine doubles as the type tag of the target: store_pint means a 32-bit write,
    // store_time a 64-bit one. A routine not named here gets its default only from the daemon's
    // apply_default.
    STORE_ROUTINE sr = item->store_routine;
    if (sr == store_bit) {
      *(uint32_t*)item->target |= (uint32_t)item->code;
    } else if (sr == store_bool) {
      *(bool*)item->target = true;
    } else if (sr == store_pint || sr == store_int) {
      *(int32_t*)item->target = item->default_value;
    } else if (sr == store_int64 || sr == store_size || sr == store_time) {
      *(int64_t*)item->target = (int64_t)item->default_value;
    } else if (sr == store_addresses || sr == store_addresses_port ||
               sr == store_addresses_address) {
      // In pass 2 the target stays null here, as the buffer was just cleared.
      if (pass == 1) init_default_addresses((dlist**)item->target, item->default_value);
    } else if (tables->apply_default) {
      tables->apply_default(item, pass);
    }
  }
  if (i > RES_ITEMS_LIMIT) {
    Emsg(M_ERROR_TERM, 0, "Too many items in %s resource\n", res_to_str(type));
  }
}

const RES_KIND_ENTRY* find_kind(const char* word) {
  for (const RES_KIND_ENTRY* k = tables->res_kinds; k->name; k++) {
    if (strcasecmp(k->name, word) == 0) return k;
  }
  return nullptr;
}

// One pass over the file; false on the first error.
bool parse_pass(LEX* lc, int pass) {
  // A resource word moves the state to INSIDE with level 0, the open brace raises level to 1,
  // directives are then stored in the parse buffer, and the close brace saves the buffer and
  // returns to OUTSIDE.
  enum { OUTSIDE, INSIDE } state = OUTSIDE;
  const RES_KIND_ENTRY* kind = nullptr;
  int level = 0;
  int token;
  bool in_progress = false;  // the parse buffer holds an unsaved resource

  // Whatever the buffer owns is released only while the resource is unsaved; after a save its
  // strings belong to the registry. kind is set whenever in_progress is.
  auto fail = [&]() {
    if (in_progress) release_parse_buffer(kind->res_type);
    return false;
  };

  while ((token = lex_get_token(lc, T_ANY)) != T_END_OF_FILE) {
    // The lexer can report an error while fetching a token, so the count is checked before the
    // token is used.
    if (parse_errors) return fail();
    if (state == OUTSIDE) {
      if (token == T_END_OF_LINE || token == T_IGNORED) continue;
      if (token != T_IDENT) {
        scan_err1(lc, "Expected a Resource name identifier, got: %s", lc->str);
        return fail();
      }
      kind = find_kind(lc->str);
      if (!kind) {
        scan_err1(lc, "expected resource name, got: %s", lc->str);
        return fail();
      }
      if (!kind->items) {
        // A kind without directives (the Director's devices) is made by
        // other directives, never written as a resource.
        scan_err1(lc, "Resource %s may not be written in a configuration file", lc->str);
        return fail();
      }
      state = INSIDE;
      init_resource(lc, kind->res_type, kind->items, pass);
      in_progress = true;
      if (parse_errors) return fail();
      continue;
    }
    switch (token) {
      case T_OPEN_BRACE:
        level++;
        break;
      case T_CLOSE_BRACE:
        level--;
        state = OUTSIDE;
        if (!tables->parse_buffer->name) {
          scan_err0(lc, "Name not specified for resource");
          return fail();
        }
        // in_progress is cleared only after a successful save, so a refused one, such as a
        // duplicate name, still has its buffer released by fail.
        if (!tables->save_resource(lc, kind->res_type, kind->items, pass) || parse_errors) {
          return fail();
        }
        in_progress = false;
        level = 0;
        break;
      case T_END_OF_LINE:
        break;
      case T_IDENT: {
        // Directives count only at level 1: one before the open brace (level 0) or after a second
        // open brace (level 2) is refused.
        if (level != 1) {
          scan_err1(lc, "not in resource definition: %s", lc->str);
          return fail();
        }
        int i;
        for (i = 0; kind->items[i].keyword; i++) {
          if (strcasecmp(kind->items[i].keyword, lc->str) == 0) break;
        }
        // When no keyword matched, i stands at the closing row, whose null keyword is what the
        // next test looks for.
        RES_ITEM* item = &kind->items[i];
        if (!item->keyword) {
          scan_err1(lc,
                    "Keyword \"%s\" not permitted in this resource.\n"
                    "Perhaps you left the trailing brace off of the previous resource.",
                    lc->str);
          return fail();
        }
        if (!(item->flags & RI_NO_EQUALS)) {
          token = lex_get_token(lc, T_NEXT_SIGNIFICANT);
          if (token != T_EQUAL_SIGN) {
            scan_err1(lc, "expected an equals, got: %s", lc->str);
            return fail();
          }
        }
        // The test looks at the table's keyword, not at the word typed, and strstr heeds case, so
        // the table has to spell "password" in lower case.
        hide_line = strstr(item->keyword, "password") != nullptr;
        item->store_routine(lc, item, i, pass);
        hide_line = false;
        // Store routines return nothing; a raised error count is the only sign that the value was
        // refused.
        if (parse_errors) return fail();
        break;
      }
      default:
        scan_err2(lc, "unexpected token %d %s in resource definition", token,
                  lex_tok_to_str(token));
        return fail();
    }
  }
  // An error raised by the call that returned end of file never reaches the test inside the loop.
  if (parse_errors) return fail();
  if (state == INSIDE) {
    scan_err0(lc, "End of conf file reached with unclosed resource.");
    return fail();
  }
  return true;
}

void prtmsg_sendit(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

}  // namespace

void set_res_tables(const RES_TABLES* t) {
  init_resource_lock();
  if (tables == t) return;
  // Another daemon's tables (only tests switch): the registry is sized for
  // the old range, so it is emptied.
  if (tables && res_head) {
    // This has to happen before tables changes, because free_heads takes both the list count and
    // the free routine from it.
    free_heads(res_head);
    bfree(res_head);
    res_head = nullptr;
  }
  tables = t;
}

const RES_TABLES* get_res_tables() { return tables; }

RES* parse_resource() { return tables->parse_buffer; }

// The index is the directive's row number, as parse_pass hands it to the store routine;
// check_required_items looks up the same bit.
void set_item_present(int index) { set_res_bit(index, tables->parse_buffer->items_present); }

bool conf_error_seen() { return parse_errors != 0; }
int conf_error_count() { return parse_errors; }

const char* res_to_str(int type) {
  if (!tables || type < tables->first_res_type || type > tables->last_res_type) {
    return "***UNKNOWN***";
  }
  for (const RES_KIND_ENTRY* k = tables->res_kinds; k->name; k++) {
    if (k->res_type == type) return k->name;
  }
  return "***UNKNOWN***";
}

int prtmsg(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stdout, fmt, ap);
  va_end(ap);
  return n;
}

void b_LockRes(const char* file, int line) {
  // Set up on demand, so that locking also works before any tables are installed.
  init_resource_lock();
  int errstat = rwl_writelock(&resource_lock);
  if (errstat != 0) {
    Emsg(M_ABORT, 0, "rwl_writelock failure at %s:%d:  ERR=%s\n", file, line,
         strerror(errstat));
  }
}

void b_UnlockRes(const char* file, int line) {
  int errstat = rwl_writeunlock(&resource_lock);
  if (errstat != 0) {
    Emsg(M_ABORT, 0, "rwl_writeunlock failure at %s:%d:. ERR=%s\n", file, line,
         strerror(errstat));
  }
}

// Names are compared with their case, unlike resource and directive keywords. The result is the
// registry's own record, not a copy, and the lock is released on return.
RES* GetResWithName(int type, const char* name) {
  if (!tables || type < tables->first_res_type || type > tables->last_res_type || !name) {
    return nullptr;
  }
  // During a parse parse_config already holds this lock when save_parse_buffer gets here, so the
  // same thread must be able to take it twice.
  ResLockGuard lock(__FILE__, __LINE__);
  if (!res_head) return nullptr;
  for (RES* res = res_head[type - tables->first_res_type]; res; res = res->next) {
    if (res->name && strcmp(res->name, name) == 0) return res;
  }
  return nullptr;
}

// A null res starts the walk and a null result ends it. No lock is taken, so the caller should
// hold it for the whole walk.
RES* GetNextRes(int type, RES* res) {
  if (res) return res->next;
  if (!tables || type < tables->first_res_type || type > tables->last_res_type) return nullptr;
  return res_head ? res_head[type - tables->first_res_type] : nullptr;
}

// free_resource takes over the record it is given, and the parse buffer is not a heap block, so a
// heap copy is handed over instead. Its next link is cut so that nothing else is freed, and the
// buffer is zeroed so that no pointer to freed memory stays in it.
void release_parse_buffer(int type) {
  RES* copy = (RES*)bmalloc(tables->parse_buffer_size);
  memcpy((void*)copy, (void*)tables->parse_buffer, tables->parse_buffer_size);
  copy->next = nullptr;
  tables->free_resource(copy, type);
  memset((void*)tables->parse_buffer, 0, tables->parse_buffer_size);
}

// A negative rows checks the table up to its null row, otherwise only the first rows entries are
// checked. missing_fmt receives the keyword and then the resource name, too_many_fmt the resource
// name alone.
bool check_required_items(LEX* lc, int type, RES_ITEM* items, int rows, const char* missing_fmt,
                          const char* too_many_fmt) {
  for (int i = 0; items[i].keyword && (rows < 0 || i < rows); i++) {
    if (i >= RES_ITEMS_LIMIT) {
      scan_err1(lc, too_many_fmt, res_to_str(type));
      return false;
    }
    if ((items[i].flags & RI_REQUIRED) &&
        !res_bit_is_set(i, tables->parse_buffer->items_present)) {
      scan_err2(lc, missing_fmt, items[i].keyword, res_to_str(type));
      return false;
    }
  }
  return true;
}

// The copy is shallow: strings and lists move to the new record, and zeroing the buffer keeps a
// later release from freeing them again. size is the record's own size and may be smaller than the
// buffer, which is cleared in full. On a duplicate the buffer is left untouched for parse_pass to
// release.
RES* save_parse_buffer(LEX* lc, int type, size_t size, const char* dup_fmt) {
  RES* pb = tables->parse_buffer;
  if (GetResWithName(type, pb->name)) {
    scan_err2(lc, dup_fmt, res_to_str(type), pb->name);
    return nullptr;
  }
  RES* res = (RES*)bmalloc(size);
  memcpy((void*)res, (void*)pb, size);
  append_resource(type, res);
  memset((void*)pb, 0, tables->parse_buffer_size);
  return res;
}

RES* find_saved_record(LEX* lc, int type, const char* missing_fmt) {
  RES* res = GetResWithName(type, tables->parse_buffer->name);
  // The report raises the error count, so a null result also ends the parse.
  if (!res) scan_err1(lc, missing_fmt, tables->parse_buffer->name);
  return res;
}

// Adding at the tail keeps the order of the configuration file, which GetNextRes then follows.
// res_head must already exist.
void append_resource(int type, RES* res) {
  res->next = nullptr;
  RES** link = &res_head[type - tables->first_res_type];
  while (*link) link = &(*link)->next;
  *link = res;
}

// The zeroed array means that every list starts empty; its length follows the tables installed
// now.
RES** new_res_head() {
  return (RES**)bcalloc((size_t)num_types(), sizeof(RES*));
}

// The head array goes with its last resource, so that nothing of the
// registry is left at shut-down.
void free_config_resources() {
  if (!tables || !res_head) return;
  ResLockGuard lock(__FILE__, __LINE__);
  free_heads(res_head);
  bfree(res_head);
  res_head = nullptr;
}

// Ownership passes to the caller, who gives the lists back through restore_config_resources or
// ends them with free_saved_resources. An empty registry still yields an array, so the result can
// be used the same way.
RES** save_config_resources() {
  ResLockGuard lock(__FILE__, __LINE__);
  RES** saved = res_head ? res_head : new_res_head();
  res_head = nullptr;
  return saved;
}

// The present registry is freed before heads takes its place, so pointers into it end here. heads
// belongs to the registry afterwards.
void restore_config_resources(RES** heads) {
  ResLockGuard lock(__FILE__, __LINE__);
  if (res_head) {
    free_heads(res_head);
    bfree(res_head);
  }
  res_head = heads;
}

void free_saved_resources(RES** heads) {
  if (!heads) return;
  free_heads(heads);
  bfree(heads);
}

const char* get_config_folder() {
  if (config_folder[0] == 0) {
#ifdef _WIN32
    // The fixed folder only where the platform's query is missing or fails.
    if (!query_common_appdata_folder(config_folder, sizeof(config_folder))) {
      bstrncpy(config_folder, "C:\\Documents and Settings\\All Users\\Application Data\\Wyvorn",
               sizeof(config_folder));
    }
#else
    bstrncpy(config_folder, WYVORN_SYSCONFDIR, sizeof(config_folder));
#endif
  }
  return config_folder;
}

void find_config_file(const char* cf, char* out, size_t outlen) {
  struct stat st;
  bstrncpy(out, cf, outlen);
  // A name with a separator, or one that exists in the current directory, is used as given; only a
  // bare name that is not found goes on to the configuration folder.
  if (strchr(cf, '/') || strchr(cf, '\\') || stat(cf, &st) == 0) return;
  const char* folder = get_config_folder();
  size_t flen = strlen(folder);
  // The 2 covers a separator and the terminating zero: a folder of 11 and a name of 14 characters
  // need 27 bytes. If the result would not fit, out keeps the plain name.
  if (flen + strlen(cf) + 2 > 260 || flen + strlen(cf) + 2 > outlen) return;
  bstrncpy(out, folder, outlen);
  if (flen > 0 && folder[flen - 1] != '/' && folder[flen - 1] != '\\') {
    bstrncat(out, "/", outlen);
  }
  bstrncat(out, cf, outlen);
}

// The new registry is built while the old one is set aside, all under the resource lock, so other
// threads taking the lock see either the old or the new resources. A failure puts the old ones
// back.
bool parse_config(const char* cf, CONF_ERROR_HANDLER* scan_error, int err_type, int lex_options) {
  if (!tables) {
    Emsg(M_ERROR, 0, "parse_config: no resource tables installed\n");
    return false;
  }
  char path[1024];
  find_config_file(cf, path, sizeof(path));

  ResLockGuard lock(__FILE__, __LINE__);
  RES** old_head = res_head;
  res_head = new_res_head();
  user_handler = scan_error;
  parse_errors = 0;

  bool ok = true;
  LEX* lc = nullptr;
  // The same file is read twice: in pass 2 the resources saved by pass 1 can be found by name,
  // even those written further down.
  for (int pass = 1; ok && pass <= 2; pass++) {
    // The lexer gets conf_scan_error instead of the caller's handler, so that each error is
    // counted before it is passed on.
    lc = lex_open_file(lc, path, conf_scan_error);
    if (!lc) {
      // With no lexer the report goes straight to the caller's handler and parse_errors stays 0;
      // only ok carries this failure.
      lex_report_error_no_lexer(scan_error, err_type, __FILE__, __LINE__,
                                "Cannot open config file \"%s\": %s\n", path, strerror(errno));
      ok = false;
      break;
    }
    lex_set_error_handler_error_type(lc, err_type);
    if (lex_options) lex_set_option(lc, lex_options);
    ok = parse_pass(lc, pass);
    if (ok && pass == 2 && debug_level >= 900) {
      for (int i = tables->first_res_type; i <= tables->last_res_type; i++) {
        tables->dump_resource(i, res_head[i - tables->first_res_type], prtmsg_sendit, nullptr);
      }
    }
    lc = lex_close_file(lc);
  }
  while (lc) lc = lex_close_file(lc);
  user_handler = nullptr;

  if (!ok) {
    // The daemon's hook, if it has one, runs while the half-built resources still exist.
    if (tables->abort_parse) tables->abort_parse();
    free_heads(res_head);
    bfree(res_head);
    res_head = old_head;
    return false;
  }
  // Old records live until both passes have succeeded. A caller that wants to keep them takes them
  // out with save_config_resources beforehand, and old_head is then null.
  if (old_head) {
    free_heads(old_head);
    bfree(old_head);
  }
  return true;
}
