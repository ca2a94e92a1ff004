// FileSet Include, Exclude and Options blocks, the option letters and the
// FileSet digest.
#include "dird/inc_conf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/base.h"
#include "lib/bregex.h"
#include "lib/lex.h"
#include "lib/message.h"
#include "lib/smartall.h"
#include "lib/store_routines.h"

namespace {

// Option keywords by number; "encryption" (3) has no directive of its own.
enum {
  // Each number ties a row of FS_option_kw to the permitted values in FS_options. INC_KW_VERIFY
  // has no rows there, because store_opts takes its value as free text.
  INC_KW_COMPRESSION = 1,
  INC_KW_DIGEST,
  INC_KW_ENCRYPTION,
  INC_KW_VERIFY,
  INC_KW_ONEFS,
  INC_KW_RECURSE,
  INC_KW_SPARSE,
  INC_KW_HARDLINK,
  INC_KW_REPLACE,
  INC_KW_READFIFO,
  INC_KW_PORTABLE,
  INC_KW_MTIMEONLY,
  INC_KW_KEEPATIME,
  INC_KW_EXCLUDE,
  INC_KW_ACL,
  INC_KW_IGNORECASE,
  INC_KW_HFSPLUS,
  INC_KW_NOATIME,
  INC_KW_ENHANCEDWILD,
};

// store_opts looks up the directive's own name here to get its number. A row of options_items that
// uses store_opts needs an entry in this table, or the directive is refused with an error.
const KEYWORD_VALUE FS_option_kw[] = {
    {"compression", INC_KW_COMPRESSION}, {"signature", INC_KW_DIGEST},
    {"encryption", INC_KW_ENCRYPTION},   {"verify", INC_KW_VERIFY},
    {"onefs", INC_KW_ONEFS},             {"recurse", INC_KW_RECURSE},
    {"sparse", INC_KW_SPARSE},           {"hardlinks", INC_KW_HARDLINK},
    {"replace", INC_KW_REPLACE},         {"readfifo", INC_KW_READFIFO},
    {"portable", INC_KW_PORTABLE},       {"mtimeonly", INC_KW_MTIMEONLY},
    {"keepatime", INC_KW_KEEPATIME},     {"exclude", INC_KW_EXCLUDE},
    {"aclsupport", INC_KW_ACL},          {"ignorecase", INC_KW_IGNORECASE},
    {"hfsplussupport", INC_KW_HFSPLUS},  {"noatime", INC_KW_NOATIME},
    {"enhancedwild", INC_KW_ENHANCEDWILD}, {nullptr, 0},
};

struct OptionValue {
  const char* name;
  int keyword;
  const char* letters;
};

// The same name occurs under several keywords with other letters, so store_opts matches name and
// keyword together: `yes` gives "0" for onefs but "s" for sparse. The search stops at the null
// name, so new rows go before the last one.
const OptionValue FS_options[] = {
    {"md5", INC_KW_DIGEST, "M"},         {"sha1", INC_KW_DIGEST, "S"},
    {"sha256", INC_KW_DIGEST, "S2"},     {"sha512", INC_KW_DIGEST, "S3"},
    {"gzip", INC_KW_COMPRESSION, "Z6"},  {"gzip1", INC_KW_COMPRESSION, "Z1"},
    {"gzip2", INC_KW_COMPRESSION, "Z2"}, {"gzip3", INC_KW_COMPRESSION, "Z3"},
    {"gzip4", INC_KW_COMPRESSION, "Z4"}, {"gzip5", INC_KW_COMPRESSION, "Z5"},
    {"gzip6", INC_KW_COMPRESSION, "Z6"}, {"gzip7", INC_KW_COMPRESSION, "Z7"},
    {"gzip8", INC_KW_COMPRESSION, "Z8"}, {"gzip9", INC_KW_COMPRESSION, "Z9"},
    {"yes", INC_KW_ONEFS, "0"},          {"no", INC_KW_ONEFS, "f"},
    {"yes", INC_KW_RECURSE, "0"},        {"no", INC_KW_RECURSE, "h"},
    {"yes", INC_KW_SPARSE, "s"},         {"no", INC_KW_SPARSE, "0"},
    {"yes", INC_KW_HARDLINK, "0"},       {"no", INC_KW_HARDLINK, "H"},
    {"always", INC_KW_REPLACE, "a"},     {"ifnewer", INC_KW_REPLACE, "w"},
    {"never", INC_KW_REPLACE, "n"},      {"yes", INC_KW_READFIFO, "r"},
    {"no", INC_KW_READFIFO, "0"},        {"yes", INC_KW_PORTABLE, "p"},
    {"no", INC_KW_PORTABLE, "0"},        {"yes", INC_KW_MTIMEONLY, "m"},
    {"no", INC_KW_MTIMEONLY, "0"},       {"yes", INC_KW_KEEPATIME, "k"},
    {"no", INC_KW_KEEPATIME, "0"},       {"yes", INC_KW_EXCLUDE, "e"},
    {"no", INC_KW_EXCLUDE, "0"},         {"yes", INC_KW_ACL, "A"},
    {"no", INC_KW_ACL, "0"},             {"yes", INC_KW_IGNORECASE, "i"},
    {"no", INC_KW_IGNORECASE, "0"},      {"yes", INC_KW_HFSPLUS, "R"},
    {"no", INC_KW_HFSPLUS, "0"},         {"yes", INC_KW_NOATIME, "K"},
    {"no", INC_KW_NOATIME, "0"},         {"yes", INC_KW_ENHANCEDWILD, "W"},
    {"no", INC_KW_ENHANCEDWILD, "0"},    {nullptr, 0, nullptr},
};

// INCOPTS::opts has 36 bytes, so 33 letters and the closing zero fit; a limit above 35 would write
// outside the array.
constexpr size_t kMaxOptLetters = 33;

// The block being parsed; a new INCEXE takes it over at the block's end.
INCEXE res_incexe;

// Declared ahead because the tables below name these routines before their bodies. They store on
// pass 1 only; on another pass they read the same tokens and keep nothing, so that the lexer still
// moves through the block.
void store_fname(LEX* lc, RES_ITEM* item, int index, int pass);
void options_res(LEX* lc, RES_ITEM* item, int index, int pass);
void store_opts(LEX* lc, RES_ITEM* item, int index, int pass);
void store_regex(LEX* lc, RES_ITEM* item, int index, int pass);
void store_wild(LEX* lc, RES_ITEM* item, int index, int pass);
void store_base(LEX* lc, RES_ITEM* item, int index, int pass);
void store_fstype(LEX* lc, RES_ITEM* item, int index, int pass);
void store_drivetype(LEX* lc, RES_ITEM* item, int index, int pass);
void store_reader(LEX* lc, RES_ITEM* item, int index, int pass);
void store_writer(LEX* lc, RES_ITEM* item, int index, int pass);

// The row targets are not used: every routine works on res_incexe.
RES_ITEM newinc_items[] = {
    {"file", store_fname, nullptr, 0, 0, 0},
    {"options", options_res, nullptr, 0, RI_NO_EQUALS, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// The fourth column becomes item->code, by which store_regex and store_wild tell apart the plain
// (0), dir (1) and file (2) forms of a directive.
RES_ITEM options_items[] = {
    {"compression", store_opts, nullptr, 0, 0, 0},
    {"signature", store_opts, nullptr, 0, 0, 0},
    {"verify", store_opts, nullptr, 0, 0, 0},
    {"onefs", store_opts, nullptr, 0, 0, 0},
    {"recurse", store_opts, nullptr, 0, 0, 0},
    {"sparse", store_opts, nullptr, 0, 0, 0},
    {"hardlinks", store_opts, nullptr, 0, 0, 0},
    {"readfifo", store_opts, nullptr, 0, 0, 0},
    {"replace", store_opts, nullptr, 0, 0, 0},
    {"portable", store_opts, nullptr, 0, 0, 0},
    {"mtimeonly", store_opts, nullptr, 0, 0, 0},
    {"keepatime", store_opts, nullptr, 0, 0, 0},
    {"regex", store_regex, nullptr, 0, 0, 0},
    {"regexdir", store_regex, nullptr, 1, 0, 0},
    {"regexfile", store_regex, nullptr, 2, 0, 0},
    {"base", store_base, nullptr, 0, 0, 0},
    {"wild", store_wild, nullptr, 0, 0, 0},
    {"wilddir", store_wild, nullptr, 1, 0, 0},
    {"wildfile", store_wild, nullptr, 2, 0, 0},
    {"exclude", store_opts, nullptr, 0, 0, 0},
    {"aclsupport", store_opts, nullptr, 0, 0, 0},
    {"reader", store_reader, nullptr, 0, 0, 0},
    {"writer", store_writer, nullptr, 0, 0, 0},
    {"ignorecase", store_opts, nullptr, 0, 0, 0},
    {"fstype", store_fstype, nullptr, 0, 0, 0},
    {"hfsplussupport", store_opts, nullptr, 0, 0, 0},
    {"noatime", store_opts, nullptr, 0, 0, 0},
    {"enhancedwild", store_opts, nullptr, 0, 0, 0},
    {"drivetype", store_drivetype, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

bool is_text_token(int token) {
  return token == T_IDENT || token == T_BARE_STRING || token == T_QUOTED_TEXT;
}

INCOPTS* new_incopts() {
  // Zeroed memory makes opts an empty string and reader and writer null. store_opts relies on
  // that, since it finds the place to append with strlen.
  INCOPTS* fo = (INCOPTS*)bcalloc(1, sizeof(INCOPTS));
  alist** lists[] = {&fo->regex, &fo->regexdir, &fo->regexfile, &fo->wild,  &fo->wilddir,
                     &fo->wildfile, &fo->wildbase, &fo->base, &fo->fstype, &fo->drivetype};
  // Each list is made at once, so the store routines append without a null test. The lists own
  // their strings, so what is appended must be a fresh copy. A list added to INCOPTS needs a place
  // in this array and a delete in free_incopts.
  for (alist** l : lists) *l = new alist(10, owned_by_alist);
  return fo;
}

void free_incopts(INCOPTS* fo) {
  delete fo->regex;
  delete fo->regexdir;
  delete fo->regexfile;
  delete fo->wild;
  delete fo->wilddir;
  delete fo->wildfile;
  delete fo->wildbase;
  delete fo->base;
  delete fo->fstype;
  delete fo->drivetype;
  bfree(fo->reader);
  bfree(fo->writer);
  bfree(fo);
}

// Frees what the parse record holds and clears it.
void clear_parse_record() {
  // The Options blocks go before the array that points to them. current_opts is not freed by
  // itself, as it points at one of these blocks.
  for (int i = 0; i < res_incexe.num_options; i++) free_incopts(res_incexe.options[i]);
  bfree(res_incexe.options);
  delete res_incexe.names;
  memset(&res_incexe, 0, sizeof(res_incexe));
}

// Reads the rest of a block of `keyword = value` lines up to its "}".
bool parse_block(LEX* lc, RES_ITEM* items, int pass) {
  int token;
  for (;;) {
    if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return false;
    if (token == T_CLOSE_BRACE || token == T_END_OF_FILE) return true;
    if (token != T_IDENT) {
      scan_err1(lc, "Expecting keyword, got: %s\n", lc->str);
      return false;
    }
    int i;
    for (i = 0; items[i].keyword; i++) {
      if (strcasecmp(items[i].keyword, lc->str) == 0) break;
    }
    if (!items[i].keyword) {
      scan_err1(lc, "Keyword %s not permitted in this resource", lc->str);
      return false;
    }
    if (!(items[i].flags & RI_NO_EQUALS)) {
      if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return false;
      if (token != T_EQUAL_SIGN) {
        scan_err1(lc, "expected an equals, got: %s", lc->str);
        return false;
      }
    }
    // The store routines return nothing, so an error inside one shows only through
    // conf_error_seen(). Without that test the loop would go on reading after a faulty line.
    items[i].store_routine(lc, &items[i], i, pass);
    if (conf_error_seen()) return false;
  }
}

// The FileSet record being parsed (the target of the include/exclude rows).
FILESET* parsed_fileset = nullptr;

void store_fname(LEX* lc, RES_ITEM* item, int index, int pass) {
  int token;
  if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
  if (pass == 1) {
    if (!is_text_token(token)) {
      scan_err1(lc, "Expected a filename, got: %s", lc->str);
      return;
    }
    if (token == T_BARE_STRING && strchr(lc->str, '\\')) {
      scan_err1(lc, "Backslash found. Use forward slashes or quote the string.: %s\n", lc->str);
      return;
    }
    // The digest takes the names in written order, from Include and Exclude blocks alike, so
    // moving a line changes it. Options and patterns are not fed in, so altering those leaves it
    // as it was.
    if (parsed_fileset->have_md5) {
      MD5Update(&parsed_fileset->md5_context, (const unsigned char*)lc->str,
                (unsigned)lc->str_len);
    }
    // The list is made with the first name; a block without file lines keeps names null.
    if (!res_incexe.names) res_incexe.names = new alist(10, owned_by_alist);
    res_incexe.names->append(bstrdup(lc->str));
    Dmsg(900, "Add to name_list %s\n", lc->str);
  }
  scan_to_eol(lc);
}

void options_res(LEX* lc, RES_ITEM* item, int index, int pass) {
  int token;
  if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
  if (token != T_OPEN_BRACE) {
    scan_err1(lc, "Expecting open brace. Got %s", lc->str);
    return;
  }
  // The new block is entered in the options array before its contents are parsed, so
  // clear_parse_record can free it if the parse breaks off halfway.
  if (pass == 1) {
    INCOPTS* fo = new_incopts();
    res_incexe.current_opts = fo;
    res_incexe.options = (INCOPTS**)brealloc(
        res_incexe.options, sizeof(INCOPTS*) * (size_t)(res_incexe.num_options + 1));
    res_incexe.options[res_incexe.num_options++] = fo;
  }
  // The result is not looked at: once this routine returns, the outer parse_block asks
  // conf_error_seen() itself.
  parse_block(lc, options_items, pass);
}

// Turns one directive into option letters and appends them to the current block in written order:
// `signature = sha256`, then `onefs = no`, gives "S2f".
void store_opts(LEX* lc, RES_ITEM* item, int index, int pass) {
  int32_t keyword;
  if (!find_keyword_value(FS_option_kw, item->keyword, &keyword)) {
    scan_err1(lc, "Expected a FileSet keyword, got: %s", item->keyword);
    return;
  }
  // LOPT_STRING holds for this one value. The old options are put back before the result is
  // tested, so a failed read does not leave the lexer changed.
  int options = lc->options;
  lex_set_option(lc, LOPT_STRING);
  bool ok = conf_get_token(lc, T_ANY_STRING);
  lc->options = options;
  if (!ok) return;
  char letters[MAXSTRING + 4];
  if (keyword == INC_KW_VERIFY) {
    // `verify = pins5` becomes "Vpins5:", with the colon closing a part whose length varies.
    snprintf(letters, sizeof(letters), "V%s:", lc->str);
  } else {
    const OptionValue* found = nullptr;
    for (const OptionValue* v = FS_options; v->name; v++) {
      if (v->keyword == keyword && strcasecmp(v->name, lc->str) == 0) {
        found = v;
        break;
      }
    }
    if (!found) {
      scan_err1(lc, "Expected a FileSet option keyword, got:%s:", lc->str);
      return;
    }
    bstrncpy(letters, found->letters, sizeof(letters));
  }
  Dmsg(900, "Catopts=%s option=%s optlen=%d\n", letters, item->keyword, (int)strlen(letters));
  if (conf_list_continues(lc)) lex_get_token(lc, T_ANY);
  if (pass == 1) {
    char* opts = res_incexe.current_opts->opts;
    size_t have = strlen(opts);
    size_t add = strlen(letters);
    // With 30 letters held and 5 to add, 3 are copied. As `have` never exceeds 33, the subtraction
    // cannot wrap below zero.
    if (have + add > kMaxOptLetters) add = kMaxOptLetters - have;
    memcpy(opts + have, letters, add);
    opts[have + add] = 0;
    Dmsg(900, "new pass=%d incexe opts=%s\n", pass, opts);
  }
  scan_to_eol(lc);
}

// Reads one pattern; false (and nothing stored) after a reported error.
bool read_pattern(LEX* lc, int pass, const char* what) {
  int token;
  if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return false;
  if (pass == 1 && !is_text_token(token)) {
    scan_err2(lc, "Expected %s, got: %s\n", what, lc->str);
    return false;
  }
  return true;
}

void store_regex(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!read_pattern(lc, pass, "a regex string")) return;
  if (pass == 1) {
    // Compiled once only to refuse a bad pattern here rather than at run time.
    regex_t preg;
    int rc = b_regcomp(&preg, lc->str, 2);
    if (rc != 0) {
      char prbuf[500];
      b_regerror(rc, &preg, prbuf, sizeof(prbuf));
      scan_err1(lc, "Regex compile error. ERR=%s\n", prbuf);
      return;
    }
    b_regfree(&preg);
    INCOPTS* fo = res_incexe.current_opts;
    alist* list = item->code == 1 ? fo->regexdir : item->code == 2 ? fo->regexfile : fo->regex;
    list->append(bstrdup(lc->str));
    Dmsg(900, "set %s %p size=%d %s\n", item->keyword, list, list->size(), lc->str);
  }
  scan_to_eol(lc);
}

void store_wild(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!read_pattern(lc, pass, "a wild-card string")) return;
  if (pass == 1) {
    INCOPTS* fo = res_incexe.current_opts;
    alist* list;
    if (item->code == 1) {
      list = fo->wilddir;
    } else if (item->code == 2) {
      list = strpbrk(lc->str, "/\\") ? fo->wildfile : fo->wildbase;
    } else {
      list = fo->wild;
    }
    list->append(bstrdup(lc->str));
    Dmsg(900, "set %s %p size=%d %s\n", item->keyword, list, list->size(), lc->str);
  }
  scan_to_eol(lc);
}

void store_fstype(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!read_pattern(lc, pass, "an fstype string")) return;
  if (pass == 1) {
    alist* list = res_incexe.current_opts->fstype;
    list->append(bstrdup(lc->str));
    Dmsg(900, "set fstype %p size=%d %s\n", list, list->size(), lc->str);
  }
  scan_to_eol(lc);
}

void store_drivetype(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!read_pattern(lc, pass, "an drivetype string")) return;
  if (pass == 1) {
    alist* list = res_incexe.current_opts->drivetype;
    list->append(bstrdup(lc->str));
    Dmsg(900, "set drivetype %p size=%d %s\n", list, list->size(), lc->str);
  }
  scan_to_eol(lc);
}

// Further base lines add to the list, unlike reader and writer, where a later line replaces the
// earlier one.
void store_base(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  if (pass == 1) res_incexe.current_opts->base->append(bstrdup(lc->str));
  scan_to_eol(lc);
}

// target is null on later passes, so it must not be touched before pass is tested.
void store_program(LEX* lc, int pass, char** target) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  if (pass == 1) {
    bfree(*target);
    *target = bstrdup(lc->str);
  }
  scan_to_eol(lc);
}

void store_reader(LEX* lc, RES_ITEM* item, int index, int pass) {
  // current_opts is null outside pass 1, so the address of its field is formed on pass 1 only.
  store_program(lc, pass, pass == 1 ? &res_incexe.current_opts->reader : nullptr);
}

void store_writer(LEX* lc, RES_ITEM* item, int index, int pass) {
  store_program(lc, pass, pass == 1 ? &res_incexe.current_opts->writer : nullptr);
}

}  // namespace

// Handles one whole Include or Exclude block. Its contents gather in res_incexe and move to a heap
// copy in the FILESET once they have parsed without error; store_fname finds the FILESET through
// parsed_fileset. As both are globals, one block can be parsed at a time.
void store_inc(LEX* lc, RES_ITEM* item, int index, int pass) {
  int token;
  if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
  if (token != T_OPEN_BRACE) {
    scan_err0(lc, "Old style Include/Exclude not supported\n");
    return;
  }
  FILESET* fs = (FILESET*)item->target;
  // The digest context is started once per FILESET and runs on through its later blocks; starting
  // it for each block would lose the names already fed in.
  if (!fs->have_md5) {
    MD5Init(&fs->md5_context);
    fs->have_md5 = true;
  }
  fs->include_blocks_seen = true;
  // An earlier parse that failed may have left a partly filled record, which is freed before this
  // block begins.
  clear_parse_record();
  parsed_fileset = fs;
  bool ok = parse_block(lc, newinc_items, pass);
  parsed_fileset = nullptr;
  // On failure the partial record stays in res_incexe until abort_fileset_parse or the next block
  // frees it.
  if (!ok) return;
  if (pass == 1) {
    INCEXE* incexe = (INCEXE*)bmalloc(sizeof(INCEXE));
    *incexe = res_incexe;
    incexe->current_opts = nullptr;
    // Zeroed, not freed: the new INCEXE now owns the names and Options blocks, and
    // clear_parse_record would free them under it.
    memset(&res_incexe, 0, sizeof(res_incexe));
    if (item->code == 1) {
      fs->exclude_items =
          (INCEXE**)brealloc(fs->exclude_items, sizeof(INCEXE*) * (size_t)(fs->num_excludes + 1));
      fs->exclude_items[fs->num_excludes++] = incexe;
      Dmsg(900, "num_excludes=%d\n", fs->num_excludes);
    } else {
      fs->include_items =
          (INCEXE**)brealloc(fs->include_items, sizeof(INCEXE*) * (size_t)(fs->num_includes + 1));
      fs->include_items[fs->num_includes++] = incexe;
      Dmsg(900, "num_includes=%d\n", fs->num_includes);
    }
  } else {
    clear_parse_record();
  }
  scan_to_eol(lc);
  set_item_present(index);
}

// Null is accepted. The array of Options blocks goes after the blocks it points to.
void free_incexe(INCEXE* incexe) {
  if (!incexe) return;
  delete incexe->names;
  for (int i = 0; i < incexe->num_options; i++) free_incopts(incexe->options[i]);
  bfree(incexe->options);
  bfree(incexe);
}

// Blocks already moved into the FILESET are not touched; those are freed through free_incexe.
void abort_fileset_parse() {
  parsed_fileset = nullptr;
  clear_parse_record();
}
