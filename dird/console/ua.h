// Console context (UAContext) and the control job records that console commands run under.
#pragma once

#include <cstdint>

#include "dird/dir_jcr.h"

struct BSOCK;

constexpr int MAX_CMD_ARGS = 30;

// One console session, or an internal context of the job engine (no
// connection: its output becomes job messages).
struct UAContext {
  BSOCK* sock;                       // the console connection; null for the job engine's contexts
  DIR_JCR* jcr;                      // the record commands run under
  B_DB* db;                          // open catalog of the context, null until a command opens it
  bool own_db;                       // db was opened by the context (close_db closes only such a handle)
  CATALOG* catalog;                  // Catalog resource in use
  CONSOLE* console;                  // named Console resource; null for the default console (all rights)
  POOLMEM* cmd;                      // the current command line
  POOLMEM* args;                     // copy of cmd cut into arguments
  char* arg_keys[MAX_CMD_ARGS];      // entry 0 is the command word
  char* arg_values[MAX_CMD_ARGS];    // value after "=", null without one
  int32_t arg_count;
  char** prompts;                    // selection list: item 0 the header
  int32_t max_prompts;
  int32_t num_prompts;
  bool auto_display;                 // show console messages after each command
  bool notified;                     // "You have messages." already sent
  bool automount;                    // mount after labelling
  bool quit;                         // end the session after this command
  bool verbose;
  bool batch;                        // no operator present: selections refuse to ask
  bool gui;                          // graphical front end
  uint32_t last_uint;                // last number or yes/no answer read
  int64_t last_int64;
};

// A zeroed context for `jcr` with `db` copied from it, buffers allocated,
// verbose and automount on. Free it with free_ua_context.
UAContext* new_ua_context(DIR_JCR* jcr);

// Frees the buffers and the prompt list, closes the connection when there
// is one. Does not close the catalog (its opener closes it first).
void free_ua_context(UAContext* ua);

// A new control record (one reference): defaults from the first Job
// resource, a placeholder authorization key, a name from `base_name` made
// without the one-name-a-second clock (create_control_job_name), type
// `job_type`, status 'R', JobId 0.
DIR_JCR* new_control_jcr(const char* base_name, int job_type);

// Formatted output to the console; without a connection the text becomes an
// info job message of the context's record. Output is never cut.
void bsendmsg(UAContext* ua, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Shows one reply line of a daemon session: a job message the daemon relays
// on it (a Storage daemon's changer steps, for one) as its text, any other
// line as it came. True when the line was such a job message.
bool show_daemon_reply(UAContext* ua, const char* msg);

// Text callback of the catalog listings and resource dumps: sends `text`
// unchanged to the console of `ctx` (a UAContext*).
void prtit(void* ctx, const char* text);
