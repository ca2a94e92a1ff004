// RunScript records: a command run before or after a job, and their lists.
#pragma once

class alist;

// When a script runs.
enum {
  SCRIPT_After = 1,
  SCRIPT_Before = 2,
  SCRIPT_Any = 3,
};

struct RUNSCRIPT {
  char* command;                     // owned; null until set
  char* target;                      // owned; "" Director, "%c" the job's client, else a Client
  bool on_success;
  bool on_failure;
  bool abort_on_error;
  int when;                          // SCRIPT_After, SCRIPT_Before, SCRIPT_Any
  bool client_short_form;            // made by a client shortcut directive

  // Back to the defaults of a new script: runs on the Director after a good
  // job, not on failure. With free_strings the owned strings are freed first,
  // else they are forgotten (they belong to another script).
  void reset_default(bool free_strings = false);
  // Replace the owned command or target with a copy of `s`.
  void set_command(const char* s);
  void set_target(const char* s);
};

// A new script with the defaults (free it with free_runscript).
RUNSCRIPT* new_runscript();
// A deep copy of `src`.
RUNSCRIPT* copy_runscript(const RUNSCRIPT* src);
void free_runscript(RUNSCRIPT* script);
// Frees every script of a list (which does not own them) and the list.
void free_runscripts(alist* runscripts);
