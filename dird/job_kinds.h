// Table of the Director's job kinds: the init, run and cleanup entry points the job lifecycle calls.
#pragma once

// The job and daemon event hooks the job lifecycle raises.
#include "lib/events.h"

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

