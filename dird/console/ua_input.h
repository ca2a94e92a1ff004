// Console input: answers to prompts, argument lookup and the numbered selection list.
#pragma once

#include <cstdint>

struct UAContext;

// Sends `prompt` and the prompt signal, reads one answer into ua->cmd
// (trailing blanks removed). False without a connection, when the connection
// stops, or for the answer "." (the operator cancelled).
bool get_cmd(UAContext* ua, const char* prompt);

// Reads a whole unsigned number (digits only, at most 4294967295) into
// last_uint and last_int64, asking again after any other answer. An empty
// answer to a prompt beginning "Enter slot" is 0. False when get_cmd fails.
bool get_pint(UAContext* ua, const char* prompt);

// Reads exactly "yes" or "no" (any case): last_uint 1 or 0. False when
// get_cmd fails.
bool get_yesno(UAContext* ua, const char* prompt);

// True when `val` is "yes" (*ret 1) or "no" (*ret 0), any case; else *ret 0.
bool is_yesno(const char* val, int* ret);

// The Enabled value of a volume (yes/true 1, no/false 0, archived 2, or the
// number 0, 1, 2); anything else is reported and gives -1.
int get_enabled(UAContext* ua, const char* val);

// Shows the retention `name` and lets the operator accept it, change it in
// memory ("mod") or refuse it. A "yes" argument accepts at once. False when
// refused or cancelled.
bool confirm_retention(UAContext* ua, int64_t* ret, const char* name);

// Parses `text` as a whole unsigned decimal number no larger than `max`:
// digits only, no sign, blank or fraction. False for anything else.
bool parse_unsigned(const char* text, uint64_t max, uint64_t* value);

// Argument lookup over the arguments after the command word (keywords
// compared case-insensitively). find_arg: index of `keyword` or -1;
// find_arg_with_value: the same, -1 also when it carries no value;
// find_arg_keyword: index in the null-terminated `list` of the first
// argument equal to one of its words, or -1.
int find_arg(UAContext* ua, const char* keyword);
int find_arg_with_value(UAContext* ua, const char* keyword);
int find_arg_keyword(UAContext* ua, const char** list);

// The selection list. start_prompt opens it with `header` (item 0, sent as
// text); add_prompt appends a choice unless an equal one is in it.
void start_prompt(UAContext* ua, const char* header);
void add_prompt(UAContext* ua, const char* prompt);

// Shows the list and reads a choice: its 0-based index, or -1 (cancel, empty
// list, or batch mode with more than one choice). One choice is taken
// without asking. `prompt` is copied into `result` (of `max_prompt` bytes)
// when given. The list is emptied in every case.
int do_prompt(UAContext* ua, const char* automatic, const char* msg, char* prompt, int max_prompt);

// A list of the null-terminated `list`'s keywords; the chosen index or -1.
int do_keyword_prompt(UAContext* ua, const char* msg, const char** list);
