// RunScripts on the Director: the scripts of a job that run before or after it on the Director itself.
#pragma once

class alist;
struct DIR_JCR;

// Runs, in list order, the scripts of `runscripts` (RUNSCRIPT*, may be
// null) that run on the Director at `label`: "BeforeJob" takes the scripts
// whose `when` includes before; "AfterJob" those whose `when` includes
// after and whose on_success / on_failure matches the job's status. The
// command's %-codes (%c client, %d Director, %i JobId, %j unique job name,
// %l level, %n Job name, %t type, %% a percent) are filled in per word and
// the program runs without a shell. A failing script is reported; one with
// abort_on_error that runs before the job fails it. Scripts with a client
// target are the File daemon's and are left out here. Returns false when a
// script failed.
bool run_scripts(DIR_JCR* jcr, alist* runscripts, const char* label);
