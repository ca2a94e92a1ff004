// Directive store routines shared by both daemons' directive tables.
#include "lib/store_routines.h"

#include <wordexp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/alist.h"
#include "lib/base.h"
#include "lib/edit.h"
#include "lib/lex.h"
#include "lib/md5.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/names.h"
#include "lib/smartall.h"

namespace {

// Turns the text of one configuration directive into a typed value in the field at item->target. A
// typical routine reads a token through conf_get_token(), converts or looks it up, writes the
// field and calls finish(), so an early return on an error leaves the directive unmarked. The file
// is parsed in two passes: heap strings are mostly copied in pass 1, and references to resources
// are resolved in pass 2. A routine that has nothing to store in a pass still consumes its line,
// which keeps the lexer in step.
const KEYWORD_VALUE tapelabels[] = {
    {"wyvorn", LABEL_NATIVE},
    {"ansi", LABEL_ANSI},
    {"ibm", LABEL_IBM},
    {nullptr, 0},
};

// Replaces the string at `target` with a copy of `s`.
void replace_str(void* target, const char* s) {
  // The old string is freed before the copy is made, so `s` must not point into it. A target that
  // is still null is fine, because bfree() ignores null.
  char** p = (char**)target;
  bfree(*p);
  *p = bstrdup(s);
}

// Called last, once the value has been accepted: marking earlier would make a refused directive
// look present.
void finish(LEX* lc, int index) {
  set_item_present(index);
  scan_to_eol(lc);
}

// Expands "~" and environment variables in a path the way a shell would, but
// never runs a command: a configuration path must not start programs. False
// with the reason in `err` when the text does not expand to exactly one word.
bool shell_expand_path(POOL_MEM& path, POOL_MEM& err) {
  // Text without "~" or "$" skips wordexp(), which would split it at blanks: "/srv/my files" stays
  // one path here.
  if (!strpbrk(path.c_str(), "~$")) return true;
  wordexp_t we;
  int status = wordexp(path.c_str(), &we, WRDE_NOCMD);
  if (status != 0) {
    pm_strcpy(err, status == WRDE_CMDSUB ? "command substitution is not allowed"
                                         : "bad shell expression");
    return false;
  }
  // A variable holding blanks (or nothing) would make several paths (or
  // none) of one: refused rather than kept unexpanded without a word.
  bool one_word = we.we_wordc == 1;
  // With A set to "x y", "$A/z" expands to the two words "x" and "y/z" and is refused. The word is
  // copied out before wordfree() releases it.
  if (one_word) {
    pm_strcpy(path, we.we_wordv[0]);
  } else {
    Mmsg(err, "it expands to %d words, not to one path", (int)we.we_wordc);
  }
  wordfree(&we);
  return one_word;
}

// Reads a size or duration that may be written as several words: the words
// are joined without blanks before conversion.
bool read_joined_value(LEX* lc, const char* what, char* buf, size_t buflen, bool* at_eol) {
  *at_eol = false;
  // The lexer reports errors through its handler, so a rise in this count is what shows that a
  // token was refused.
  int before = conf_error_count();
  int token = lex_get_token(lc, T_NEXT_SIGNIFICANT);
  if (conf_error_count() != before) return false;
  if (token != T_NUMERAL && token != T_IDENT && token != T_BARE_STRING) {
    scan_err2(lc, "expected a %s, got: %s", what, lc->str);
    return false;
  }
  // A cut value could convert to a wrong number, so a value that does not fit is refused.
  auto append = [&](bool first) {
    // The sum must stay below buflen to leave room for the ending NUL: with 500 bytes, 498
    // characters plus 1 fit, and 498 plus 2 do not. On the first word `buf` is still uninitialised
    // and must not be measured.
    if ((first ? 0 : strlen(buf)) + strlen(lc->str) >= buflen) {
      scan_err2(lc, "%s value is too long: %s", what, lc->str);
      return false;
    }
    if (first) buf[0] = 0;
    bstrncat(buf, lc->str, buflen);
    return true;
  };
  if (!append(true)) return false;
  // Only a blank after the last token lets the value go on. "1 day 2 hours" is gathered word by
  // word into "1day2hours".
  while (lc->ch == ' ' || lc->ch == '\t') {
    token = lex_get_token(lc, T_ANY);
    if (conf_error_count() != before) return false;
    if (token == T_NUMERAL || token == T_IDENT || token == T_BARE_STRING) {
      if (!append(false)) return false;
    } else {
      // The end of the line has now been read, so the caller must not scan for it again.
      if (token == T_END_OF_LINE || token == T_END_OF_FILE) *at_eol = true;
      // "period = 1 day }": the brace closes the resource and is read again.
      if (token == T_CLOSE_BRACE) lex_unget_token(lc);
      break;
    }
  }
  return true;
}

}  // namespace

bool conf_get_token(LEX* lc, int expect, int* token) {
  int before = conf_error_count();
  int t = lex_get_token(lc, expect);
  if (token) *token = t;
  // Both tests are needed: a refusal shows as T_FAILED or only as a new error in the count. *token
  // is set even when the result is false.
  return t != T_FAILED && conf_error_count() == before;
}

bool conf_list_continues(LEX* lc) {
  if (lc->ch == ',') return true;
  if (lc->ch != ' ' && lc->ch != '\t') return false;
  // The lexer's line text from the character after the last token: "a , b"
  // goes on like "a, b" instead of dropping b unread.
  size_t len = strlen(lc->line);
  // The column is clamped to the line's length, so `p` points at the ending NUL at worst. This
  // only looks ahead; the lexer's position does not move.
  const char* p = lc->line + ((size_t)lc->col_no < len ? (size_t)lc->col_no : len);
  while (*p == ' ' || *p == '\t') p++;
  return *p == ',';
}

// *value is written only for one of the four accepted words, in any case; otherwise the caller's
// variable keeps what it held.
bool conf_get_yes_no(LEX* lc, bool* value) {
  if (!conf_get_token(lc, T_NAME_WORD)) return false;
  if (strcasecmp(lc->str, "yes") == 0 || strcasecmp(lc->str, "true") == 0) {
    *value = true;
  } else if (strcasecmp(lc->str, "no") == 0 || strcasecmp(lc->str, "false") == 0) {
    *value = false;
  } else {
    scan_err2(lc, "Expect %s, got: %s", "YES, NO, TRUE, or FALSE", lc->str);
    return false;
  }
  return true;
}

// The scan stops at the null keyword, so a table without that last row would be read past its end.
// The first match wins, and *value is untouched when there is none.
bool find_keyword_value(const KEYWORD_VALUE* table, const char* word, int32_t* value) {
  for (; table->keyword; table++) {
    if (strcasecmp(table->keyword, word) == 0) {
      *value = table->value;
      return true;
    }
  }
  return false;
}

// There is no test of the pass, so the target has to be null when the name is read in either pass;
// a name already there counts as a redefinition.
void store_name(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  POOL_MEM reason(PM_EMSG);
  if (!is_name_valid(lc->str, reason.addr())) {
    scan_err1(lc, "%s\n", reason.c_str());
    return;
  }
  char** target = (char**)item->target;
  if (*target) {
    scan_err2(lc, "Attempt to redefine name \"%s\" to \"%s\".", *target, lc->str);
    return;
  }
  *target = bstrdup(lc->str);
  finish(lc, index);
}

// Pass 2 reads and marks the directive again but leaves the copy from pass 1 alone. A repeated
// directive replaces the earlier value.
void store_strname(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  if (pass == 1) replace_str(item->target, lc->str);
  finish(lc, index);
}

void store_str(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_ANY_STRING)) return;
  if (pass == 1) replace_str(item->target, lc->str);
  finish(lc, index);
}

void store_dir(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_ANY_STRING)) return;
  if (pass == 1) {
    if (lc->str[0] == '|') {
      // A program to run is kept as written.
      replace_str(item->target, lc->str);
    } else {
      // Expansion works on a copy, so the error message can still show the text as it was written.
      POOL_MEM expanded(PM_FNAME);
      pm_strcpy(expanded, lc->str);
      POOL_MEM err(PM_EMSG);
      if (!shell_expand_path(expanded, err)) {
        scan_err2(lc, "Cannot expand \"%s\": %s", lc->str, err.c_str());
        return;
      }
      replace_str(item->target, expanded.c_str());
    }
  }
  finish(lc, index);
}

void store_password(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_ANY_STRING)) return;
  if (pass == 1) {
    MD5Context md5c;
    unsigned char digest[16];
    MD5Init(&md5c);
    MD5Update(&md5c, (const unsigned char*)lc->str, (unsigned)lc->str_len);
    MD5Final(digest, &md5c);
    char hex[33];
    // Each call writes two digits and a NUL that the next call overwrites. The last one, i = 15,
    // fills hex[30] to hex[32], exactly the end of the 33 bytes.
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    replace_str(item->target, hex);
  }
  finish(lc, index);
}

// Pass 1 only checks that a name word is there. Looking it up in pass 2 lets a directive name a
// resource defined further down. The target receives a pointer to the resource itself, and a
// second reference is refused.
void store_res(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  if (pass == 2) {
    RES* res = GetResWithName(item->code, lc->str);
    if (!res) {
      scan_err3(lc, "Could not find config Resource %s referenced on line %d : %s\n", lc->str,
                lc->line_no, lc->line);
      return;
    }
    RES** target = (RES**)item->target;
    if (*target) {
      scan_err3(lc, "Attempt to redefine resource \"%s\" referenced on line %d : %s\n",
                item->keyword, lc->line_no, lc->line);
      return;
    }
    *target = res;
  }
  finish(lc, index);
}

// Pass 1 skips the value unread, since the resources it names may not be known yet.
void store_alist_res(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (pass == 1) {
    finish(lc, index);
    return;
  }
  alist** slot;
  int count = item->default_value;
  if (count > 0) {
    alist** lists = (alist**)item->target;
    int i;
    // Each directive takes the first free list of the array. With count 3 and lists[0] in use, i
    // stops at 1; with all three in use it reaches 3 and the directive is refused.
    for (i = 0; i < count && lists[i]; i++) {
    }
    if (i >= count) {
      scan_err4(lc, "Too many %s directives. Max. is %d. line %d: %s\n", item->keyword, count,
                lc->line_no, lc->line);
      return;
    }
    slot = &lists[i];
  } else {
    // Without an array, repeated directives add to the same list.
    slot = (alist**)item->target;
  }
  if (!*slot) *slot = new alist(10, not_owned_by_alist);
  for (;;) {
    if (!conf_get_token(lc, T_NAME_WORD)) return;
    RES* res = GetResWithName(item->code, lc->str);
    if (!res) {
      scan_err3(lc, "Could not find config Resource \"%s\" referenced on line %d : %s\n", lc->str,
                lc->line_no, lc->line);
      return;
    }
    (*slot)->append(res);
    if (!conf_list_continues(lc)) break;
    lex_get_token(lc, T_ANY);  // the comma
  }
  finish(lc, index);
}

// Appending in one pass only keeps each string from being listed twice. The list owns the copies
// and is created on the first directive.
void store_alist_str(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (pass == 2) {
    if (!conf_get_token(lc, T_ANY_STRING)) return;
    alist** list = (alist**)item->target;
    if (!*list) *list = new alist(10, owned_by_alist);
    (*list)->append(bstrdup(lc->str));
  }
  finish(lc, index);
}

// Nothing is stored and the directive is not marked present, which is why this ends with
// scan_to_eol() instead of finish().
void store_defs(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  if (pass == 2 && !GetResWithName(item->code, lc->str)) {
    scan_err3(lc, "Missing config Resource \"%s\" referenced on line %d : %s\n", lc->str,
              lc->line_no, lc->line);
    return;
  }
  scan_to_eol(lc);
}

void store_int(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_SIGNED_INT32)) return;
  *(int32_t*)item->target = lc->int32_val;
  finish(lc, index);
}

void store_pint(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_POSITIVE_INT32)) return;
  *(uint32_t*)item->target = lc->pint32_val;
  finish(lc, index);
}

void store_int64(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_SIGNED_INT64)) return;
  *(int64_t*)item->target = lc->int64_val;
  finish(lc, index);
}

void store_size(LEX* lc, RES_ITEM* item, int index, int pass) {
  char buf[500];
  bool at_eol;
  if (!read_joined_value(lc, "size", buf, sizeof(buf), &at_eol)) return;
  uint64_t value;
  if (!size_to_uint64(buf, (int)strlen(buf), &value)) {
    scan_err1(lc, "expected a size number, got: %s", lc->str);
    return;
  }
  *(uint64_t*)item->target = value;
  set_item_present(index);
  // When the joined value ran to the end of the line, that end is already consumed and another
  // scan is skipped.
  if (!at_eol) scan_to_eol(lc);
}

void store_time(LEX* lc, RES_ITEM* item, int index, int pass) {
  char buf[500];
  bool at_eol;
  if (!read_joined_value(lc, "time period", buf, sizeof(buf), &at_eol)) return;
  utime_t value;
  if (!duration_to_utime(buf, &value)) {
    scan_err1(lc, "expected a time period, got: %s", buf);
    return;
  }
  *(int64_t*)item->target = value;
  set_item_present(index);
  if (!at_eol) scan_to_eol(lc);
}

// Only the bits in item->code change, so several directives can share one word: with code 4, a
// target of 3 becomes 7 on yes and goes back to 3 on no.
void store_bit(LEX* lc, RES_ITEM* item, int index, int pass) {
  bool value;
  if (!conf_get_yes_no(lc, &value)) return;
  uint32_t* target = (uint32_t*)item->target;
  if (value) {
    *target |= (uint32_t)item->code;
  } else {
    *target &= ~(uint32_t)item->code;
  }
  finish(lc, index);
}

void store_bool(LEX* lc, RES_ITEM* item, int index, int pass) {
  bool value;
  if (!conf_get_yes_no(lc, &value)) return;
  *(bool*)item->target = value;
  finish(lc, index);
}

void store_label(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  int32_t value;
  if (!find_keyword_value(tapelabels, lc->str, &value)) {
    scan_err1(lc, "Expected a Tape Label keyword, got: %s", lc->str);
    return;
  }
  *(int32_t*)item->target = value;
  finish(lc, index);
}
