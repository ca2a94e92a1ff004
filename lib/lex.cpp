// Tokenizer for resource and bootstrap files: lines, comments, quoting,
// includes, keyword joining and typed value requests.
#include "lib/lex.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/message.h"

namespace {

using Source = LEX::Source;

// Turns configuration text into tokens, reading line by line from a stack of sources whose last
// entry is the innermost include. lex_get_token calls next_token, which skips blanks and comments,
// follows includes and reads words or quoted text; check_value then converts the word when a typed
// value was asked for. Characters come from get_char, which fetches the next line when the current
// one is used up, and sync keeps the public position fields in step. Token text sits in the shared
// str buffer until the next token overwrites it. Failures are reported through scan_err and
// returned as T_FAILED.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Plain ASCII ranges keep the result independent of the locale; the bytes of accented UTF-8
// letters do not count as letters.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_ident_char(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// Where an unquoted word ends. "=" belongs to the word in a string request.
bool is_word_end(int c, bool equals_in_word) {
  // For `a=b` the word is "a" normally and "a=b" in a string request. "@" does not end a word, so
  // `user@host` stays whole.
  return c == L_EOF || c == '\n' || is_blank(c) || c == '#' || c == '"' || c == '{' || c == '}' || c == ',' ||
         (c == '=' && !equals_in_word);
}

// Where an include's unquoted file name ends.
bool is_name_end(int c) { return c == L_EOF || c == '\n' || is_blank(c) || c == '#'; }

// Requires at least one source. Fetch the reference again after a source is pushed or popped.
Source& cur(LEX* lc) { return lc->sources.back(); }

// Points the public fields at the innermost source.
void sync(LEX* lc) {
  Source& s = cur(lc);
  // fname and line point into the source's own strings, so they hold only until that text changes
  // or the source is removed; read_line, push_source and pop_source therefore end with a sync.
  lc->fname = s.name.c_str();
  lc->line = s.text.c_str();
  lc->line_no = s.line_no;
  lc->col_no = int(s.pos);
}

// Opens a regular file for reading. A folder (EISDIR) and any other kind of
// file (EINVAL) are refused: a device or fifo could block the reader or feed
// it without end. Null with errno set on failure.
FILE* open_input(const char* fname) {
  // The "e" flag sets close-on-exec, so programs started by the daemon do not inherit the file.
  FILE* fd = fopen(fname, "re");
  if (fd == nullptr) {
    return nullptr;
  }
  struct stat st;
  int err = 0;
  if (fstat(fileno(fd), &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    fclose(fd);
    // fclose may change errno, so the reason is put back after it for the caller to report.
    errno = err;
    return nullptr;
  }
  return fd;
}

// Takes over `fd`; pop_source, read_line or lex_close_file closes it later. The source starts
// without text, so the first get_char reads its first line.
void push_source(LEX* lc, FILE* fd, const char* name) {
  Source s;
  s.fd = fd;
  s.name = name;
  lc->sources.push_back(std::move(s));
  sync(lc);
}

// Ends an included file; false when the outer file is the one that ended.
bool pop_source(LEX* lc) {
  // The outermost source is never removed, so cur() stays valid at the end of input and errors
  // found there can still name the file.
  if (lc->sources.size() <= 1) {
    return false;
  }
  if (cur(lc).fd != nullptr) {
    fclose(cur(lc).fd);
  }
  lc->sources.pop_back();
  sync(lc);
  return true;
}

// Reads the next line of the innermost source; false at its end.
bool read_line(LEX* lc) {
  Source& s = cur(lc);
  // The handle is cleared once the end is reached, so asking again just returns false.
  if (s.fd == nullptr) {
    return false;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, s.fd);
  if (n < 0) {
    // getline returns -1 both at the end and on a read error. ferror tells them apart and must be
    // asked before the file is closed, as errno must be saved before free and fclose.
    bool failed = ferror(s.fd) != 0;
    int err = errno;
    free(buf);
    fclose(s.fd);
    s.fd = nullptr;
    if (failed) {
      scan_err(lc, "Error reading file %s: ERR=%s", s.name.c_str(), strerror(err));
    }
    return false;
  }
  // Copying by length keeps NUL bytes in the line, so that TextBuilder can notice and refuse them.
  s.text.assign(buf, size_t(n));
  free(buf);
  // Each stored line ends with a newline; the comment skipping in next_token relies on this when
  // it jumps to the last character.
  if (s.text.empty() || s.text.back() != '\n') {
    s.text.push_back('\n');  // the last line may lack its newline
  }
  // Tested before line_no is raised, so the mark is removed from a file's first line only.
  if (s.line_no == 0 && s.text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    s.text.erase(0, 3);  // UTF-8 byte-order mark
  }
  s.line_no++;
  s.pos = 0;
  sync(lc);
  return true;
}

int get_char(LEX* lc) {
  // L_EOF means the end of the current source, not of all input. Only next_token returns to the
  // outer file, so no token can run across a file boundary.
  if (cur(lc).pos >= cur(lc).text.size() && !read_line(lc)) {
    return L_EOF;
  }
  Source& s = cur(lc);
  // The unsigned cast keeps bytes from 0x80 up positive, so they are not mistaken for a negative
  // marker.
  int c = static_cast<unsigned char>(s.text[s.pos++]);
  lc->col_no = int(s.pos);
  return c;
}

void unget_char(LEX* lc) {
  Source& s = cur(lc);
  // Steps back within the current line only. Do not call it after L_EOF, since no character was
  // taken then.
  if (s.pos > 0) {
    s.pos--;
  }
  lc->col_no = int(s.pos);
}

int peek_char(LEX* lc) {
  Source& s = cur(lc);
  // Looks no further than the line already loaded, so it never triggers a read or an include's
  // end.
  return s.pos < s.text.size() ? static_cast<unsigned char>(s.text[s.pos]) : L_EOF;
}

// Leaves the last token (a line end or "}") to be read again.
void unget_token(LEX* lc) {
  // tok_start is an offset in the current line, so this works only while no other line has been
  // read since the token.
  cur(lc).pos = lc->tok_start;
  lc->col_no = int(lc->tok_start);
}

void set_text(LEX* lc, const char* text) {
  bstrncpy(lc->str, text, sizeof lc->str);
  lc->str_len = int(strlen(lc->str));
}

// Collects characters into str; remembers overflow and NUL bytes so that
// the caller can refuse the token once it has been read to its end.
struct TextBuilder {
  LEX* lc;
  int len = 0;
  bool too_long = false;
  bool has_nul = false;
  void add(int c) {
    if (c == 0) {
      has_nul = true;
    } else if (len >= MAXSTRING - 1) {
      too_long = true;
    } else {
      lc->str[len++] = char(c);
    }
  }
  // Terminates str; false (reported) for an unusable text.
  bool finish(const char* what) {
    // The text is terminated before the checks because both error messages print it.
    lc->str[len] = '\0';
    lc->str_len = len;
    if (too_long) {
      scan_err(lc, "%s too long (more than %d characters): %.40s...", what, MAXSTRING - 1, lc->str);
      return false;
    }
    if (has_nul) {
      scan_err(lc, "%s holds a NUL byte: %s", what, lc->str);
      return false;
    }
    return true;
  }
};

// After the opening quote: reads to the closing quote.
int scan_quoted(LEX* lc) {
  TextBuilder text{lc};
  for (;;) {
    int c = get_char(lc);
    if (c == '\\') {
      int next = get_char(lc);
      if (next == '"' || next == '\\') {
        text.add(next);
        continue;
      }
      text.add('\\');
      c = next;
    }
    if (c == '\n' || c == L_EOF) {
      if (c == '\n') {
        // The newline goes back so that the caller still gets its T_END_OF_LINE and can resume on
        // the following line.
        unget_char(lc);
      }
      // Called to terminate str for the message below; the token fails whatever it returns.
      text.finish("Quoted string");
      scan_err(lc, "Unterminated quoted string: \"%s", lc->str);
      return T_FAILED;
    }
    if (c == '"') {
      break;
    }
    text.add(c);
  }
  if (!text.finish("Quoted string")) {
    return T_FAILED;
  }
  lc->ch = peek_char(lc);
  return T_QUOTED_TEXT;
}

// Reads an unquoted word up to the character that `end` accepts.
template <class End>
bool read_word(LEX* lc, End end, const char* what) {
  TextBuilder text{lc};
  for (;;) {
    int c = get_char(lc);
    if (end(c)) {
      // The ending character stays unread for the next token. L_EOF was never taken from the line,
      // so there is nothing to put back.
      if (c != L_EOF) {
        unget_char(lc);
      }
      break;
    }
    text.add(c);
  }
  return text.finish(what);
}

int classify_word(const LEX* lc) {
  const char* s = lc->str;
  if (lc->options & LOPT_STRING) {
    return T_BARE_STRING;
  }
  // "12" and "-12" are numerals; "-", "1-5" and "1.5" are not and end up as bare strings.
  const char* d = *s == '-' ? s + 1 : s;
  if (*d != '\0' && strspn(d, "0123456789") == strlen(d)) {
    return T_NUMERAL;
  }
  if (is_alpha(static_cast<unsigned char>(*s))) {
    bool ident = true;
    for (const char* p = s; *p; p++) {
      ident = ident && is_ident_char(static_cast<unsigned char>(*p));
    }
    if (ident) {
      // "port2" is an identifier, while "2port" and "my-name" are bare strings.
      return (lc->options & LOPT_NO_IDENT) ? T_BARE_STRING : T_IDENT;
    }
  }
  return T_BARE_STRING;
}

// A keyword written as several words: identifier words separated by blanks
// and followed by "=" or "{" are joined without the blanks. The look-ahead
// stays inside the current line and takes nothing when the words are not
// followed by "=" or "{".
void join_keyword_words(LEX* lc) {
  Source& s = cur(lc);
  const std::string& t = s.text;
  size_t p = s.pos;
  std::string extra;
  for (;;) {
    size_t q = p;
    while (q < t.size() && is_blank(static_cast<unsigned char>(t[q]))) {
      q++;
    }
    if (q == p || q >= t.size()) {
      return;
    }
    if (t[q] == '=' || t[q] == '{') {
      // The sum must stay below MAXSTRING to leave room for the terminator; a longer join is not
      // made and the first word stands alone.
      if (!extra.empty() && size_t(lc->str_len) + extra.size() < size_t(MAXSTRING)) {
        memcpy(lc->str + lc->str_len, extra.data(), extra.size());
        lc->str_len += int(extra.size());
        lc->str[lc->str_len] = '\0';
        // The read position moves only now, to just after the last joined word, so the "=" or "{"
        // is still read as the next token.
        s.pos = p;
        lc->col_no = int(p);
      }
      return;
    }
    size_t r = q;
    while (r < t.size() && is_ident_char(static_cast<unsigned char>(t[r]))) {
      r++;
    }
    // A word holding any other character, such as the "-" in `my-name`, stops the look-ahead, and
    // nothing is joined.
    if (r == q || r >= t.size() || !is_word_end(static_cast<unsigned char>(t[r]), false)) {
      return;
    }
    // For `Run Before Job = x`, str holds "Run" while extra grows to "Before" and then
    // "BeforeJob".
    extra.append(t, q, r - q);
    p = r;
  }
}

// After "@": reads the file name and starts reading that file.
bool include_file(LEX* lc) {
  // The quote must follow "@" directly. The quoted form is the one that allows blanks or "#" in a
  // file name.
  if (peek_char(lc) == '"') {
    get_char(lc);
    if (scan_quoted(lc) == T_FAILED) {
      return false;
    }
  } else if (!read_word(lc, is_name_end, "Include file name")) {
    return false;
  }
  // Reached by `@` followed by a blank or a line end, as the word then ends at once.
  if (lc->str_len == 0) {
    scan_err(lc, "Missing file name after @");
    return false;
  }
  std::string path = lc->str;
  // A relative name is taken from the folder of the including file: "extra.conf" inside
  // "conf/main.conf" opens "conf/extra.conf". If the outer name has no slash, the name is used as
  // it is.
  if (path[0] != '/') {
    const std::string& outer = cur(lc).name;
    size_t slash = outer.rfind('/');
    if (slash != std::string::npos) {
      path = outer.substr(0, slash + 1) + path;
    }
  }
  // The outermost file counts towards the limit. The limit also stops a file that includes itself.
  if (lc->sources.size() >= size_t(LEX_MAX_INCLUDE_DEPTH)) {
    scan_err(lc, "Too many nested includes (more than %d) at: %s", LEX_MAX_INCLUDE_DEPTH, path.c_str());
    return false;
  }
  FILE* fd = open_input(path.c_str());
  if (fd == nullptr) {
    int err = errno;
    scan_err(lc, "Cannot open included config file %s: ERR=%s", path.c_str(), strerror(err));
    return false;
  }
  // The outer source keeps its position, so the rest of the line after the file name is read once
  // the included file has ended.
  push_source(lc, fd, path.c_str());
  return true;
}

int single_char_token(LEX* lc, int kind, int c) {
  lc->str[0] = char(c);
  lc->str[1] = '\0';
  lc->str_len = 1;
  lc->ch = peek_char(lc);
  return kind;
}

// Reads one token. `skip_eol`: line ends are not returned. `equals_in_word`:
// "=" is part of unquoted words. `join`: several-word keywords are joined.
int next_token(LEX* lc, bool skip_eol, bool equals_in_word, bool join) {
  // Each turn either returns a token or starts over after a blank, a comment, a skipped line end,
  // or the start or end of an include.
  for (;;) {
    int c = get_char(lc);
    if (c == L_EOF) {
      // The end of an include is invisible to the caller. At the end of the outermost file,
      // further calls keep returning T_END_OF_FILE.
      if (pop_source(lc)) {
        continue;
      }
      set_text(lc, "");
      lc->tok_start = cur(lc).pos;
      lc->ch = L_EOF;
      return T_END_OF_FILE;
    }
    if (is_blank(c)) {
      continue;
    }
    if (c == '#') {
      // Stops on the newline and not after it, so a line with a trailing comment still yields its
      // T_END_OF_LINE.
      cur(lc).pos = cur(lc).text.size() - 1;  // to the line's newline
      continue;
    }
    // get_char has already moved past the character, so its own offset is one less.
    lc->tok_start = cur(lc).pos - 1;
    if (c == '\n') {
      if (skip_eol) {
        continue;
      }
      set_text(lc, "");
      lc->ch = '\n';
      return T_END_OF_LINE;
    }
    // Only an "@" at the start of a token gets here as an include; with LOPT_NO_EXTERN it begins
    // an ordinary word.
    if (c == '@' && !(lc->options & LOPT_NO_EXTERN)) {
      if (!include_file(lc)) {
        return T_FAILED;
      }
      continue;
    }
    switch (c) {
      case '{':
        return single_char_token(lc, T_OPEN_BRACE, c);
      case '}':
        return single_char_token(lc, T_CLOSE_BRACE, c);
      case ',':
        return single_char_token(lc, T_LIST_COMMA, c);
      case '=':
        // In a string request a leading "=" falls through and becomes the first character of the
        // word.
        if (!equals_in_word) {
          return single_char_token(lc, T_EQUAL_SIGN, c);
        }
        break;
      case '"':
        return scan_quoted(lc);
      default:
        break;
    }
    // The first character goes back because read_word collects the word from its beginning.
    unget_char(lc);
    if (!read_word(lc, [equals_in_word](int ch) { return is_word_end(ch, equals_in_word); }, "Token")) {
      return T_FAILED;
    }
    int kind = classify_word(lc);
    if (kind == T_IDENT && join) {
      join_keyword_words(lc);
    }
    lc->ch = peek_char(lc);
    return kind;
  }
}

const char* got_text(LEX* lc, int token) {
  // Line end and file end leave str empty, so messages need words for them.
  if (token == T_END_OF_LINE) {
    return "end of line";
  }
  if (token == T_END_OF_FILE) {
    return "end of file";
  }
  return lc->str;
}

// Digits only, at most `max`.
bool parse_unsigned(const char* s, uint64_t max, uint64_t* out, bool* overflow) {
  *overflow = false;
  // An empty text is no number, which also makes parse_signed refuse a lone "-".
  if (*s == '\0') {
    return false;
  }
  uint64_t v = 0;
  for (; *s; s++) {
    if (!is_digit(static_cast<unsigned char>(*s))) {
      return false;
    }
    unsigned d = unsigned(*s - '0');
    // Tests before multiplying, so v never wraps. With max 4294967295 and v 429496729, a next
    // digit 5 passes, as (max - 5) / 10 is 429496729, while 6 gives 429496728 and is refused.
    // `max` must be at least 9, or max - d could wrap.
    if (v > (max - d) / 10) {
      *overflow = true;
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// An optional "-" then digits, within [min, max].
bool parse_signed(const char* s, int64_t min, int64_t max, int64_t* out, bool* overflow) {
  bool neg = *s == '-';
  uint64_t mag;
  // The negative side reaches one further: for 32 bits the limit is 2147483648 after "-" and
  // 2147483647 without. Negating as unsigned keeps the smallest int64 value from overflowing.
  uint64_t limit = neg ? uint64_t(0) - uint64_t(min) : uint64_t(max);
  if (!parse_unsigned(neg ? s + 1 : s, limit, &mag, overflow)) {
    return false;
  }
  *out = neg ? int64_t(uint64_t(0) - mag) : int64_t(mag);
  return true;
}

// Checks and converts the token read for a value request.
int check_value(LEX* lc, int expect, int token) {
  // Quoted text is kept apart because it may serve as a name or string but not as a number: "5" in
  // quotes is refused in the numeric cases.
  bool word = token == T_NUMERAL || token == T_IDENT || token == T_BARE_STRING;
  if (!word && token != T_QUOTED_TEXT) {
    const char* what = expect == T_NAME_WORD    ? "a name"
                       : expect == T_ANY_STRING ? "a string"
                       : expect == T_POSITIVE_RANGE ? "a positive integer range"
                       : expect == T_POSITIVE_INT32 ? "a positive integer number"
                                                    : "an integer number";
    scan_err(lc, "expected %s, got: %s", what, got_text(lc, token));
    // Putting these back lets a following scan_to_eol stop on this line or at this brace and not
    // swallow what comes after.
    if (token == T_END_OF_LINE || token == T_CLOSE_BRACE) {
      unget_token(lc);
      lc->ch = token == T_END_OF_LINE ? '\n' : '}';
    }
    return T_FAILED;
  }
  // The original token kind is returned, so a caller asking for a name may get T_NUMERAL for a
  // name such as "123".
  if (expect == T_NAME_WORD || expect == T_ANY_STRING) {
    return token;
  }
  bool overflow = false;
  switch (expect) {
    case T_POSITIVE_INT32: {
      uint64_t v;
      if (word && parse_unsigned(lc->str, UINT32_MAX, &v, &overflow)) {
        lc->pint32_val = uint32_t(v);
        lc->int64_val = int64_t(v);
        return T_NUMERAL;
      }
      scan_err(lc, overflow ? "positive integer number out of range: %s" : "expected a positive integer number, got: %s",
               lc->str);
      return T_FAILED;
    }
    case T_POSITIVE_RANGE: {
      uint64_t first, last;
      char* dash = word ? strchr(lc->str, '-') : nullptr;
      bool ok;
      if (!word) {
        ok = false;
      } else if (dash == nullptr) {
        ok = parse_unsigned(lc->str, UINT32_MAX, &first, &overflow);
        // A single number is a range of one: "5" gives 5 to 5.
        last = first;
      } else {
        *dash = '\0';
        // parse_unsigned resets its flag on entry, so the second half needs its own to keep the
        // two results apart. The dash is overwritten only during parsing and restored so that
        // messages show the full text.
        bool over2 = false;
        ok = parse_unsigned(lc->str, UINT32_MAX, &first, &overflow) &&
             parse_unsigned(dash + 1, UINT32_MAX, &last, &over2);
        overflow = overflow || over2;
        *dash = '-';
      }
      if (!ok) {
        scan_err(lc, overflow ? "positive integer range out of range: %s" : "expected a positive integer range, got: %s",
                 lc->str);
        return T_FAILED;
      }
      // "2-7" is stored as 2 and 7, and equal ends are allowed, but "7-2" is refused.
      if (first > last) {
        scan_err(lc, "range start greater than range end: %s", lc->str);
        return T_FAILED;
      }
      lc->pint32_val = uint32_t(first);
      lc->pint32_val2 = uint32_t(last);
      lc->int64_val = int64_t(first);
      return T_NUMERAL;
    }
    case T_SIGNED_INT32:
    case T_SIGNED_INT64: {
      int64_t v;
      bool is32 = expect == T_SIGNED_INT32;
      if (word && parse_signed(lc->str, is32 ? INT32_MIN : INT64_MIN, is32 ? INT32_MAX : INT64_MAX, &v, &overflow)) {
        // int64_val is filled for both widths; int32_val is set only for a 32-bit request.
        lc->int64_val = v;
        if (is32) {
          lc->int32_val = int32_t(v);
        }
        return T_NUMERAL;
      }
      scan_err(lc, overflow ? "integer number out of range: %s" : "expected an integer number, got: %s", lc->str);
      return T_FAILED;
    }
    default:
      scan_err(lc, "unknown token request %d", expect);
      return T_FAILED;
  }
}

}  // namespace

LEX* lex_open_file(LEX* lf, const char* fname, LEX_ERROR_HANDLER* handler) {
  FILE* fd = open_input(fname);
  // On failure errno tells why and a LEX passed in is left unchanged and still belongs to the
  // caller.
  if (fd == nullptr) {
    return nullptr;
  }
  // With an existing LEX the file becomes its innermost source, read before the rest of the
  // current one, and `handler` is ignored. A new LEX must be released with lex_close_file.
  if (lf == nullptr) {
    lf = new LEX;
    lf->scan_error = handler != nullptr ? handler : lex_default_error_handler;
    lf->err_type = MSG_ERROR_EXIT;
  }
  push_source(lf, fd, fname);
  return lf;
}

LEX* lex_close_file(LEX* lf) {
  if (lf == nullptr) {
    return nullptr;
  }
  for (Source& s : lf->sources) {
    // read_line has already closed the sources that were read to their end.
    if (s.fd != nullptr) {
      fclose(s.fd);
    }
  }
  delete lf;
  // The null result lets a caller write lf = lex_close_file(lf) and keep no stale pointer.
  return nullptr;
}

int lex_get_token(LEX* lf, int expect) {
  // Value requests do not skip line ends, so a value must begin on the line where it is asked for.
  bool value = expect != T_ANY && expect != T_NEXT_SIGNIFICANT;
  // A word right after "=" is a value, never the start of a keyword: in
  // "addr = localhost port = 9101" the host name is not joined with "port".
  bool join = !value && !(lf->options & (LOPT_NO_IDENT | LOPT_STRING)) && lf->token != T_EQUAL_SIGN;
  int token = next_token(lf, expect == T_NEXT_SIGNIFICANT, expect == T_ANY_STRING, join);
  if (value && token != T_FAILED) {
    token = check_value(lf, expect, token);
  }
  // Kept for the next call, which checks it for "=", and for lex_unget_token.
  lf->token = token;
  return token;
}

void lex_unget_token(LEX* lf) {
  // Both tokens are a single character on the current line, so they can be read again; for any
  // other token the call does nothing.
  if (lf->token != T_END_OF_LINE && lf->token != T_CLOSE_BRACE) return;
  unget_token(lf);
  lf->ch = lf->token == T_END_OF_LINE ? '\n' : '}';
}

void scan_to_eol(LEX* lf) {
  for (;;) {
    // Working by tokens means a "}" or "#" inside quotes does not end the skip. T_FAILED is passed
    // over like any other token.
    int token = lex_get_token(lf, T_ANY);
    if (token == T_END_OF_LINE || token == T_END_OF_FILE) {
      return;
    }
    if (token == T_CLOSE_BRACE) {
      // The brace is left for the caller, which needs it to see the end of the enclosing block.
      lex_unget_token(lf);
      return;
    }
  }
}

const char* lex_tok_to_str(int token) {
  switch (token) {
    case T_END_OF_FILE: return "T_END_OF_FILE";
    case T_NUMERAL: return "T_NUMERAL";
    case T_IDENT: return "T_IDENT";
    case T_BARE_STRING: return "T_BARE_STRING";
    case T_QUOTED_TEXT: return "T_QUOTED_TEXT";
    case T_OPEN_BRACE: return "T_OPEN_BRACE";
    case T_CLOSE_BRACE: return "T_CLOSE_BRACE";
    case T_EQUAL_SIGN: return "T_EQUAL_SIGN";
    case T_LIST_COMMA: return "T_LIST_COMMA";
    case T_END_OF_LINE: return "T_END_OF_LINE";
    case T_FAILED: return "T_FAILED";
    case T_IGNORED: return "T_IGNORED";
    case T_ANY: return "T_ANY";
    case T_NEXT_SIGNIFICANT: return "T_NEXT_SIGNIFICANT";
    case T_POSITIVE_INT32: return "T_POSITIVE_INT32";
    case T_POSITIVE_RANGE: return "T_POSITIVE_RANGE";
    case T_SIGNED_INT32: return "T_SIGNED_INT32";
    case T_SIGNED_INT64: return "T_SIGNED_INT64";
    case T_NAME_WORD: return "T_NAME_WORD";
    case T_ANY_STRING: return "T_ANY_STRING";
    default: return "??";
  }
}

// Options are bit flags, and a change applies from the next token read.
void lex_set_option(LEX* lf, int option) { lf->options |= option; }

void lex_clear_option(LEX* lf, int option) { lf->options &= ~option; }

void lex_set_default_error_handler(LEX* lf) { lf->scan_error = lex_default_error_handler; }

void lex_set_error_handler_error_type(LEX* lf, int err_type) { lf->err_type = err_type; }

void lex_report_error(LEX* lf, const char* file, int line, const char* fmt, ...) {
  char msg[2 * MAXSTRING];
  va_list ap;
  va_start(ap, fmt);
  bvsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  lf->error_count++;
  LEX_ERROR_HANDLER* handler = lf->scan_error != nullptr ? lf->scan_error : lex_default_error_handler;
  // The text is already formatted, so it goes through "%s"; a percent sign in a token would
  // otherwise be taken as a format.
  handler(file, line, lf, "%s", msg);
}

void lex_report_error_no_lexer(LEX_ERROR_HANDLER* handler, int err_type, const char* file, int line,
                               const char* fmt, ...) {
  char msg[2 * MAXSTRING];
  va_list ap;
  va_start(ap, fmt);
  bvsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // A LEX without sources makes the default handler print the message alone, with no line or file
  // position.
  LEX tmp;
  tmp.scan_error = handler != nullptr ? handler : lex_default_error_handler;
  tmp.err_type = err_type;
  lex_report_error(&tmp, file, line, "%s", msg);
}

void lex_default_error_handler(const char* file, int line, LEX* lc, const char* msg, ...) {
  char text[2 * MAXSTRING];
  va_list ap;
  va_start(ap, msg);
  bvsnprintf(text, sizeof text, msg, ap);
  va_end(ap);
  if (lc == nullptr || lc->sources.empty()) {
    // Without a LEX there is no chosen error type either, so MSG_ERROR_EXIT is used.
    e_msg(file, line, lc != nullptr ? lc->err_type : MSG_ERROR_EXIT, 0, "Config error: %s\n", text);
    return;
  }
  // The line text ends with its newline; show it without.
  int len = int(strlen(lc->line));
  // A source whose first line has not been read has an empty line, so the length is tested before
  // looking at the last character.
  if (len > 0 && lc->line[len - 1] == '\n') {
    len--;
  }
  e_msg(file, line, lc->err_type, 0, "Config error: %s\n            : line %d, col %d of file %s\n%.*s\n", text,
        lc->line_no, lc->col_no, lc->fname, len, lc->line);
}
