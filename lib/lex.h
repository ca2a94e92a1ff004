// Tokenizer for resource files and bootstrap files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/base.h"

// Token kinds lex_get_token returns.
constexpr int T_END_OF_FILE = 101;
constexpr int T_NUMERAL = 102;      // digits, optionally after "-"
constexpr int T_IDENT = 104;        // a letter, then letters, digits, "_"
constexpr int T_BARE_STRING = 105;  // any other unquoted word
constexpr int T_QUOTED_TEXT = 106;  // "..." with its quotes removed
constexpr int T_OPEN_BRACE = 108;   // {
constexpr int T_CLOSE_BRACE = 109;  // }
constexpr int T_EQUAL_SIGN = 110;   // =
constexpr int T_LIST_COMMA = 111;   // ,
constexpr int T_END_OF_LINE = 112;  // a line end (a comment ends at one)
constexpr int T_FAILED = 200;       // the request could not be met; already reported
constexpr int T_IGNORED = 201;      // never returned by this lexer; parsers skip it

// Requests, the `expect` argument of lex_get_token.
constexpr int T_ANY = 0;                // any token, line ends included
constexpr int T_NEXT_SIGNIFICANT = 113; // any token, line ends skipped
constexpr int T_POSITIVE_INT32 = 114;   // 0 .. 4294967295 into pint32_val
constexpr int T_POSITIVE_RANGE = 115;   // "n" or "n-m" (n <= m) into pint32_val, pint32_val2
constexpr int T_SIGNED_INT32 = 116;     // into int32_val
constexpr int T_SIGNED_INT64 = 117;     // into int64_val
constexpr int T_NAME_WORD = 118;        // a quoted text or an unquoted word
constexpr int T_ANY_STRING = 119;       // the same, "=" allowed inside an unquoted word

// Option bits (LEX::options).
constexpr int LOPT_NO_IDENT = 1;   // unquoted words come back as T_BARE_STRING, never T_IDENT
constexpr int LOPT_STRING = 2;     // every unquoted word, numbers too, comes back as T_BARE_STRING
constexpr int LOPT_NO_EXTERN = 4;  // "@" is an ordinary character, not an include

// Longest token text plus its null.
constexpr int MAXSTRING = 500;
// Value of `ch` at the end of the input.
constexpr int L_EOF = -1;
// Deepest nesting of "@file" includes.
constexpr int LEX_MAX_INCLUDE_DEPTH = 32;

struct s_lex_context;
typedef struct s_lex_context LEX;

// Called for every error as (source file, source line, lexer, format, ...).
// It may end the process; when it returns, the caller goes on as its own
// rules say (the failed request returns T_FAILED).
typedef void(LEX_ERROR_HANDLER)(const char* file, int line, LEX* lc, const char* msg, ...);

// Grammar, for every file read:
// - blanks (space, tab, carriage return) separate tokens; "#" starts a comment
//   that runs to the end of the line; every line ends with T_END_OF_LINE;
// - "{", "}", "=" and "," are tokens of their own and end an unquoted word,
//   as do blanks, "#", a quote and the line end ("=" not for T_ANY_STRING);
// - a quoted text runs to the next unescaped quote on the same line; inside
//   it \" stands for a quote and \\ for a backslash; any other backslash is
//   kept as it is (so "C:\dir" stays as written);
// - "@name" (or @"name") where a token may start reads the named regular
//   file in place; a relative name is taken from the folder of the including
//   file;
// - with T_ANY and T_NEXT_SIGNIFICANT, identifiers separated by blanks and
//   followed by "=" or "{" are one keyword with the blanks removed:
//   "Maximum Concurrent Jobs =" gives T_IDENT "MaximumConcurrentJobs"; a word
//   that follows "=" is a value and is never joined ("addr = localhost
//   port = 9101" gives "localhost", then "port").
// Errors (unterminated quote, a token longer than MAXSTRING - 1, an include
// that cannot be read or nests too deep, a value of the wrong form or range)
// are reported through scan_error with the file, line and column, and the
// request returns T_FAILED; a line end, "}" or end of file met instead of a
// value is left to be read next.
struct s_lex_context {
  int options = 0;                        // LOPT_* bits
  const char* fname = "";                 // file being read now
  const char* line = "";                  // text of the current line
  int line_no = 0;                        // its number, from 1
  int col_no = 0;                         // characters of the line consumed
  int ch = 0;                             // the character after the last token (L_EOF at the end)
  int token = 0;                          // kind of the last token
  char str[MAXSTRING] = {};               // text of the last token
  int str_len = 0;                        // its length
  uint32_t pint32_val = 0;                // T_POSITIVE_INT32 value, T_POSITIVE_RANGE start
  uint32_t pint32_val2 = 0;               // T_POSITIVE_RANGE end
  int32_t int32_val = 0;                  // T_SIGNED_INT32 value
  int64_t int64_val = 0;                  // T_SIGNED_INT64 value (and every number request's)
  LEX_ERROR_HANDLER* scan_error = nullptr;  // error handler
  int err_type = 0;                       // message type the default handler uses
  void* caller_ctx = nullptr;             // free for the caller (e.g. its job)
  int error_count = 0;                    // errors reported so far

  // Input sources, innermost (being read) last. Private to the lexer.
  struct Source {
    FILE* fd = nullptr;
    std::string name;
    std::string text;  // current line, always ending in '\n' once read
    size_t pos = 0;    // next character of text
    int line_no = 0;
  };
  std::vector<Source> sources;
  size_t tok_start = 0;  // position of the last token in its line
};

// Opens `fname` for reading. With `lf` null, returns a new lexer (owned by the
// caller, freed by lex_close_file) whose errors go to `handler` (the default
// handler when null, with error type MSG_ERROR_EXIT); with a lexer, the file
// is read in place (as an include) and `lf` is returned. Returns null with
// errno set when the file cannot be opened or is not a regular file (a new
// lexer is then not made).
LEX* lex_open_file(LEX* lf, const char* fname, LEX_ERROR_HANDLER* handler);

// Closes every file of the lexer and frees it. Returns null.
LEX* lex_close_file(LEX* lf);

// Reads the next token for request `expect` (T_ANY, T_NEXT_SIGNIFICANT or a
// value request). Returns the token kind (T_NUMERAL for a number request),
// T_FAILED after a reported error, T_END_OF_FILE at the end of the outer file.
int lex_get_token(LEX* lf, int expect);

// Leaves the last token read, when it was a line end or "}", to be read
// again by the next request; any other token cannot be given back and is
// left as read. For routines that read one token past their value.
void lex_unget_token(LEX* lf);

// Skips the rest of the current line, its line end included. A "}" met on
// the way is left to be read next; so is nothing at the end of the input.
void scan_to_eol(LEX* lf);

// Name of a token kind or request ("T_IDENT"), "??" for unknown values.
const char* lex_tok_to_str(int token);

// Set or clear LOPT_* bits; callers that change options for one read save
// `options` first and restore it afterwards.
void lex_set_option(LEX* lf, int option);
void lex_clear_option(LEX* lf, int option);

// Error-handler settings.
void lex_set_default_error_handler(LEX* lf);
void lex_set_error_handler_error_type(LEX* lf, int err_type);

// Counts the error and calls the lexer's handler with the formatted text,
// as handler(file, line, lf, "%s", text). Use through scan_err.
void lex_report_error(LEX* lf, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Reports an error that has no lexer (a file that could not be opened) through
// `handler`, or the default handler with `err_type` when handler is null.
void lex_report_error_no_lexer(LEX_ERROR_HANDLER* handler, int err_type, const char* file, int line,
                               const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// The lexer's default handler: a message "Config error: ..." naming the file,
// line and column and showing the line, of type `err_type`, through the
// daemon's messages (type MSG_ERROR_EXIT ends the daemon). With a null lexer
// the message has type MSG_ERROR_EXIT and no position.
void lex_default_error_handler(const char* file, int line, LEX* lc, const char* msg, ...);

#define scan_err(lc, ...) lex_report_error((lc), __FILE__, __LINE__, __VA_ARGS__)
#define scan_err0(lc, fmt) scan_err(lc, fmt)
#define scan_err1(lc, fmt, a1) scan_err(lc, fmt, a1)
#define scan_err2(lc, fmt, a1, a2) scan_err(lc, fmt, a1, a2)
#define scan_err3(lc, fmt, a1, a2, a3) scan_err(lc, fmt, a1, a2, a3)
#define scan_err4(lc, fmt, a1, a2, a3, a4) scan_err(lc, fmt, a1, a2, a3, a4)
#define scan_err5(lc, fmt, a1, a2, a3, a4, a5) scan_err(lc, fmt, a1, a2, a3, a4, a5)
#define scan_err6(lc, fmt, a1, a2, a3, a4, a5, a6) scan_err(lc, fmt, a1, a2, a3, a4, a5, a6)
