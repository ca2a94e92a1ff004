// Dot commands: the machine-oriented command set of graphical consoles (words beginning with '.').
#pragma once

struct UAContext;

// Runs one parsed command line whose first word begins with '.': the first
// row of the dot-command table the word is a prefix of (case-insensitive),
// in gui mode, when the console's Command list allows that row's word
// (".quit" typed exactly always). An unknown or refused word is answered
// with the line as received and ": is an invalid command."; a lone "." does
// nothing. The gui flag is as before afterwards. Returns the handler's
// result, or 1.
int do_a_dot_command(UAContext* ua, const char* cmd);
