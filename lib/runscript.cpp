// RunScript records: a command run before or after a job, and their lists.
#include "lib/runscript.h"

#include <cstdlib>
#include <cstring>

#include "lib/alist.h"
#include "lib/smartall.h"

namespace {

// Builds, copies and frees script records that each hold private heap copies of their two strings,
// a null staying null. A new record is zero-filled and then given its defaults, a copy gets its
// own strings, and freeing releases the strings before the record that points to them.
char* dup_or_null(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = (char*)bmalloc(n);
  memcpy(p, s, n);
  return p;
}

}  // namespace

void RUNSCRIPT::reset_default(bool free_strings) {
  if (free_strings) {
    bfree(command);
    bfree(target);
  }
  command = nullptr;
  target = nullptr;
  on_success = true;
  on_failure = false;
  abort_on_error = false;
  when = SCRIPT_After;
  client_short_form = false;
}

// The old string is freed before `s` is copied, so `s` must not point into the current command.
void RUNSCRIPT::set_command(const char* s) {
  bfree(command);
  command = dup_or_null(s);
}

void RUNSCRIPT::set_target(const char* s) {
  bfree(target);
  target = dup_or_null(s);
}

RUNSCRIPT* new_runscript() {
  RUNSCRIPT* script = (RUNSCRIPT*)bcalloc(1, sizeof(RUNSCRIPT));
  script->reset_default();
  return script;
}

RUNSCRIPT* copy_runscript(const RUNSCRIPT* src) {
  RUNSCRIPT* script = (RUNSCRIPT*)bmalloc(sizeof(RUNSCRIPT));
  *script = *src;
  // The struct assignment copied the source's pointers; without fresh strings here both records
  // would free the same memory.
  script->command = dup_or_null(src->command);
  script->target = dup_or_null(src->target);
  return script;
}

void free_runscript(RUNSCRIPT* script) {
  if (!script) return;
  bfree(script->command);
  bfree(script->target);
  bfree(script);
}

void free_runscripts(alist* runscripts) {
  if (!runscripts) return;
  for (int i = 0; i < runscripts->size(); i++) {
    free_runscript((RUNSCRIPT*)runscripts->get(i));
  }
  delete runscripts;
}
