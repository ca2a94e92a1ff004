// Director daemon: its main routine, resource checks, configuration reload and shut-down.
#pragma once

#include <cstdint>

struct DIRECTOR;
struct JCR;
struct DIR_JCR;

extern DIRECTOR* this_director;        // the Director resource of the running configuration
extern char* config_file;            // configuration file path (owned)
extern int32_t fd_connect_time_limit;  // seconds, from the Director resource
extern int32_t sd_connect_time_limit;

// The Director's main routine: options, configuration, checks, servers and
// the scheduling loop. Never returns; it ends in terminate_dird.
[[noreturn]] void WyvornMain(int argc, char* argv[]);

// Stops the Director once and exits with `sig` as the exit code; a second
// call exits at once with code 1. Runs on a thread, never in a signal handler.
[[noreturn]] void terminate_dird(int sig);

// Checks the configuration now in the registry (exactly one Director, a
// Messages resource, Jobs with their JobDefs inheritance and required
// directives, TLS contexts, the catalogs). Catalog records for Pools,
// Storages and Counters are written only when every other check passed.
// True when the configuration is usable; each fault is reported.
bool check_resources();

// Re-reads the configuration file. A file that does not parse or check is
// reported and the running configuration stays; the configuration being
// replaced lives on until the last job that started under it ends.
// Returns true when the new configuration was taken.
bool reload_config(int sig);

// At start-up, before any job runs: every Job row of this configuration's
// Jobs still in a running state ('C', 'R' or waiting), left so by an
// earlier run of the Director that was killed, is marked failed ('f') with
// a message. A catalog that cannot be opened is reported and passed over.
void fail_unfinished_jobs();

// The script engine's SQL hook: runs `cmd` on the job's catalog when it has one.
void dir_sql_query(JCR* jcr, const char* cmd);

// Slots of the reload table now holding a replaced configuration (tests).
int reload_slots_in_use();

// Makes `to` hold every replaced configuration that `from` holds, so that
// none is freed while `to` lives: for a job record built from `from`'s
// resources (a rescheduled job). Takes the job lock.
void hold_configuration_of(DIR_JCR* from, DIR_JCR* to);

// A hold on the configuration in force, for a thread that reads resources
// without a job record of its own: a console session from its handshake
// until its control record is gone. A reload keeps the configuration it
// replaces while a hold taken before it lasts, as it does for running jobs.
struct ConfigHold {
  uint32_t reload_slots = 0;  // bit i: the replaced configuration in reload slot i is held
};

// Starts and ends a hold; each takes the job lock. A hold is released once.
void hold_configuration(ConfigHold* hold);
void release_configuration(ConfigHold* hold);
