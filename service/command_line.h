// The Windows command line of the shell: its option words and its split into
// the arguments of the daemon's main routine.
#pragma once

#include <string>

constexpr int SHELL_MAX_ARGS = 100;  // entries of the argument vector, entry 0 included

// The argument vector handed to the daemon. The entries point into `text`,
// so the record must outlive the daemon's use of them (the shell keeps it for
// the process's life).
struct SHELL_ARGS {
  std::string text;              // the split copy of the command line
  int argc = 1;
  char* argv[SHELL_MAX_ARGS] = {};
};

// A command line that does not begin with a double quote but whose first
// blank-delimited word ends with one (a program path quoted only at its
// end): the text after that quote. Otherwise cmd itself.
const char* skip_stray_program_quote(const char* cmd);

// Splits cmd (already past skip_stray_program_quote) into out: entry 0 is
// program_name, then at most 99 words. The first word is dropped when it
// begins with "/" (the option word); a quoted word runs to the next double
// quote, an unquoted one to the next blank (a tab does not end it).
void split_command_line(const char* cmd, const char* program_name, SHELL_ARGS* out);

// What the option words ask for.
enum class ShellAction {
  RUN,      // no option word, "/debug" only, or "/run": the daemon runs
  SERVICE,  // "/service"
  INSTALL,  // "/install"
  REMOVE,   // "/remove"
  ABOUT,    // "/about" (tray programs only)
  STATUS,   // "/status" (tray programs only)
  KILL,     // "/kill"
  HELP,     // "/help"
  BAD,      // any other word beginning with "/"
};

struct SHELL_OPTIONS {
  ShellAction action = ShellAction::RUN;
  bool debug = false;          // "/debug" came before the action
  const char* rest = nullptr;  // INSTALL: the text after "/install"
};

// Scans the leading option words of cmd. Words match in any letter case over
// the option's length, so a longer word that begins with one matches it.
SHELL_OPTIONS scan_options(const char* cmd, bool has_tray);
