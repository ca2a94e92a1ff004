// Table of the Director's job kinds: the init, run and cleanup entry points the job lifecycle calls.
#pragma once

struct DIR_JCR;

// One job kind. `init` runs at set-up before the job is queued (false: the
// job is queued with an error status and ends without running); `run` on a
// queue worker (true when the job reached its cleanup through a good end);
// `cleanup` writes the end of the job's catalog record and its report, once
// (see claim_job_end).
struct JobKind {
  int job_type;                                // JOBTYPE_* letter
  const char* name;                            // "Backup", "Admin", ... for messages
  bool (*init)(DIR_JCR* jcr);
  bool (*run)(DIR_JCR* jcr);
  void (*cleanup)(DIR_JCR* jcr, int status);
  bool prepared_at_setup;                      // setup_job calls `init` for this kind
};

// The kind for a job type, or null for a type the Director does not run.
const JobKind* find_job_kind(int job_type);

// Automatic pruning after a good job.
void do_autoprune(DIR_JCR* jcr);

// The hook for job events ("JobInit", "JobRun", "NewVolume", "VolumePurged");
// no event handler is configured in this Director, so it returns 1.
int generate_job_event(DIR_JCR* jcr, const char* event);

// The daemon's script events ("JobStart", "JobEnd", "Exit"); this Director
// has no script engine, so nothing receives them (said at debug level 200).
void generate_daemon_event(DIR_JCR* jcr, const char* event);
