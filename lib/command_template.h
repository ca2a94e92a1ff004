// Command templates: split an administrator's command line into words and fill in %-codes.
#ifndef WYVORN_LIB_COMMAND_TEMPLATE_H
#define WYVORN_LIB_COMMAND_TEMPLATE_H

#include <functional>
#include <string>
#include <vector>

#include "lib/mem_pool.h"

// Every external program (mail, operator, alert, changer, mount, RunScript,
// FileSet "|program", WriteBootstrap "|program") is started from a template.
// The template is split into words first and %-codes are filled in inside the
// words afterwards; the program then runs without a shell (see lib/bpipe.h).
// A substituted value therefore always stays inside the one word it was
// written in: a client or volume name with blanks, quotes or ";" can never
// add, remove or reshape words. An administrator who wants the shell writes
// it out ("sh -c '...'"); such a template runs exactly as written, and inside
// the script it is the shell that reads the substituted text.
//
// Splitting rules (a subset of the shell's):
// - blanks, tabs and line ends separate words;
// - '...' keeps everything up to the next ' literally;
// - "..." keeps everything literally except \" \\ \$ \` (the character
//   itself) and backslash-newline (dropped);
// - outside quotes a backslash takes the next character literally;
// - adjacent quoted and plain pieces form one word; "" is an empty word;
// - the unquoted shell operators | ; & < > ` are refused, because without a
//   shell they would silently become plain arguments.
// There is no globbing, variable expansion or command substitution.

// Splits `tmpl` into `words` (cleared first) by the rules above.
// Fails (false, reason in `errmsg`) on an unterminated quote, a trailing
// backslash, an unquoted shell operator or a template without words.
bool split_command_template(const char* tmpl, std::vector<std::string>& words,
                            POOLMEM*& errmsg);

// Called for each %-code: stores the code's value in `out` and returns true,
// or returns false for a code it does not know (then "%" and the code are
// kept as written).
using command_code_fn = std::function<bool(char code, std::string& out)>;

// Splits `tmpl` and then replaces the %-codes inside each word: "%%" is one
// "%", a "%" at the end of a word stays, any other "%c" is `subst`'s value
// for c. A value becomes part of its word only, and an empty value leaves an
// empty argument. `subst` may be empty (no codes known). Fails as
// split_command_template does; `argv` is cleared first.
bool build_command(const char* tmpl, const command_code_fn& subst,
                   std::vector<std::string>& argv, POOLMEM*& errmsg);

// The %-codes of `text` filled in as one text, for messages, names and
// paths (never for a program's words: build_command keeps each value inside
// its word). The codes read as in build_command: "%%" is one "%", a "%" at
// the end stays, a code `subst` does not know stays as written.
std::string expand_text_codes(const char* text, const command_code_fn& subst);

#endif  // WYVORN_LIB_COMMAND_TEMPLATE_H
