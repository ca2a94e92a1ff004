// Directive store routines shared by both daemons' directive tables.
#pragma once

#include "lib/label_types.h"  // store_label stores these (Pool and Device "labeltype")
#include "lib/parse_conf.h"

// Every routine has the store-routine form of lib/parse_conf.h: it reads the
// value of one directive, stores it through item->target, marks the directive
// in items_present and skips the rest of the line. A value that is refused is
// reported through the lexer's scan-error handler (which fails the parse) and
// neither stored nor marked.

// Both passes: the resource name after is_name_valid; a second name is refused.
void store_name(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 1: a heap copy of one name word (char*).
void store_strname(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 1: a heap copy of any string (char*).
void store_str(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 1: a heap copy of a path after shell expansion ("|program" unexpanded);
// a text that expands to several words or none is refused.
void store_dir(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 1: the MD5 digest of the text as 32 lowercase hex digits (char*); the
// clear text is not kept.
void store_password(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 2: the resource of type item->code with that name (RES*).
void store_res(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 2: a comma list of resources of type item->code appended to an alist
// (not owning); default_value > 0 makes the target an array of that many lists.
void store_alist_res(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 2: one string appended to an owning alist.
void store_alist_str(LEX* lc, RES_ITEM* item, int index, int pass);
// Pass 2: tests that the named resource of type item->code exists.
void store_defs(LEX* lc, RES_ITEM* item, int index, int pass);
// Both passes: int32 / uint32 / int64 numbers.
void store_int(LEX* lc, RES_ITEM* item, int index, int pass);
void store_pint(LEX* lc, RES_ITEM* item, int index, int pass);
void store_int64(LEX* lc, RES_ITEM* item, int index, int pass);
// Both passes: a byte count (uint64) / a duration in seconds (int64); the
// value may be written as several words ("10 MB", "1 day 2 hours").
void store_size(LEX* lc, RES_ITEM* item, int index, int pass);
void store_time(LEX* lc, RES_ITEM* item, int index, int pass);
// Both passes: yes/true sets, no/false clears item->code bits of an int32.
void store_bit(LEX* lc, RES_ITEM* item, int index, int pass);
// Both passes: yes/true/no/false into a bool.
void store_bool(LEX* lc, RES_ITEM* item, int index, int pass);
// Both passes: a label-type keyword into an int32.
void store_label(LEX* lc, RES_ITEM* item, int index, int pass);

// Shared helpers for the daemons' own store routines.

// Reads one token of kind `expect` into lc; false when the lexer refused it
// (the lexer has reported why). The token kind goes to *token when given.
bool conf_get_token(LEX* lc, int expect, int* token = nullptr);
// True when the list being read goes on: the next character of the line,
// blanks skipped, is a comma (which the caller then reads with T_ANY).
bool conf_list_continues(LEX* lc);
// Reads yes/true or no/false; reports "Expect %s, got: %s" otherwise.
bool conf_get_yes_no(LEX* lc, bool* value);
// Looks `word` up case-insensitively in a table of {keyword, value} rows
// ending with a null keyword; false when it is none of them.
struct KEYWORD_VALUE {
  const char* keyword;
  int32_t value;
};
bool find_keyword_value(const KEYWORD_VALUE* table, const char* word, int32_t* value);
// True when a scan error was reported since the parse started; store
// routines use it to leave a refused value unmarked.
bool conf_error_seen();
// Number of scan errors reported since the parse started.
int conf_error_count();
