// The console command table and its dispatcher.
#pragma once

struct UAContext;

// One row of the command table.
struct ua_cmdstruct {
  const char* key;                                 // command word
  int (*func)(UAContext* ua, const char* cmd);     // handler; its result is returned by do_a_command
  const char* help;                                // help text, shown in table order
};

extern const ua_cmdstruct commands[];
extern const int num_commands;

// Cuts ua->cmd into arg_keys/arg_values/arg_count (at most 30 words).
// False for an unterminated quote or too many words.
bool parse_ua_args(UAContext* ua);

// Runs one parsed command line: the first row whose word the typed word is
// a prefix of (case-insensitive), when the console's Command list allows
// that row's word (typing exactly "quit" always). An unknown or refused word is answered
// "<word>: is an invalid command." Returns the handler's result, or 1.
int do_a_command(UAContext* ua, const char* cmd);
