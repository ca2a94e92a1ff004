// Option words and argument splitting of the Windows command line.
#include "service/command_line.h"

#include <strings.h>

#include <cstring>

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

char* skip_blanks_and_tabs(char* p) {
  while (is_blank_or_tab(*p)) p++;
  return p;
}

bool word_is(const char* p, const char* option) { return strncasecmp(p, option, strlen(option)) == 0; }

// Past an option word of len characters and the character after it, never
// past the end of the text.
const char* after_option(const char* p, size_t len) {
  // For "/debug /kill" and len 6 this gives 7, so the scan goes on at "/kill"; for "/debug" at the
  // end it gives 6 and stops on the terminator.
  size_t have = strnlen(p, len + 1);
  return p + have;
}

}  // namespace

const char* skip_stray_program_quote(const char* cmd) {
  if (cmd[0] == '"') return cmd;
  const char* end = strchr(cmd, ' ');
  size_t len = end ? (size_t)(end - cmd) : strlen(cmd);
  // For wyvorn.exe" /service the first word is 11 characters long and ends in a quote, so the
  // result is " /service".
  if (len > 0 && cmd[len - 1] == '"') return cmd + len;
  return cmd;
}

void split_command_line(const char* cmd, const char* program_name, SHELL_ARGS* out) {
  // The text must reach its final size before pointers into it are taken; a later append could
  // move it.
  out->text = cmd;
  out->text.push_back('\0');  // room for the end mark of the last word
  for (char*& a : out->argv) a = nullptr;
  out->argv[0] = const_cast<char*>(program_name);
  out->argc = 1;

  char* p = skip_blanks_and_tabs(out->text.data());
  bool quoted = false;
  if (*p == '"') {
    quoted = true;
    p++;
  } else if (*p == '/') {
    while (*p && *p != ' ') p++;
    p = skip_blanks_and_tabs(p);
    if (*p == '"') {
      quoted = true;
      p++;
    }
  }
  // Traced: /run "my conf" -f drops /run, then stores my conf and -f, giving argc 3. An empty pair
  // of quotes gives an empty argument.
  while (out->argc < SHELL_MAX_ARGS && *p) {
    char* word = p;
    p = quoted ? strchr(p, '"') : strchr(p, ' ');
    if (p) {
      *p++ = '\0';
    } else {
      // The last word has no delimiter, or its closing quote is missing: it takes the remaining
      // text.
      p = word + strlen(word);
    }
    out->argv[out->argc++] = word;
    p = skip_blanks_and_tabs(p);
    quoted = *p == '"';
    if (quoted) p++;
  }
}

SHELL_OPTIONS scan_options(const char* cmd, bool has_tray) {
  SHELL_OPTIONS o;
  const char* p = cmd;
  for (;;) {
    while (*p && (unsigned char)*p <= ' ') p++;
    // Plain arguments or the end of the text leave the action at RUN.
    if (*p != '/') return o;
    if (word_is(p, "/debug")) {
      o.debug = true;
      // Only this option continues the scan, so it takes effect only when it stands before the
      // action word.
      p = after_option(p, 6);
    } else if (word_is(p, "/service")) {
      o.action = ShellAction::SERVICE;
      return o;
    } else if (word_is(p, "/run")) {
      return o;
    } else if (word_is(p, "/install")) {
      o.action = ShellAction::INSTALL;
      // Skips the 8 characters of "/install"; the blank after it stays in rest.
      o.rest = p + 8;
      return o;
    } else if (word_is(p, "/remove")) {
      o.action = ShellAction::REMOVE;
      return o;
    } else if (has_tray && word_is(p, "/about")) {
      // Without a tray this word falls through to BAD.
      o.action = ShellAction::ABOUT;
      return o;
    } else if (has_tray && word_is(p, "/status")) {
      o.action = ShellAction::STATUS;
      return o;
    } else if (word_is(p, "/kill")) {
      o.action = ShellAction::KILL;
      return o;
    } else if (word_is(p, "/help")) {
      o.action = ShellAction::HELP;
      return o;
    } else {
      o.action = ShellAction::BAD;
      return o;
    }
  }
}
