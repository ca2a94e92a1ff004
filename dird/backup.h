// Backup jobs on the Director: set-up, the run with both daemons, the File daemon's end line, the report and the WriteBootstrap file.
#pragma once

struct DIR_JCR;

// Prepares a Backup job: FileSet row, level and since time, pool and its
// row, write storages. False (with a job message) when it cannot run.
bool do_backup_init(DIR_JCR* jcr);

// Runs the backup with the Storage daemon and the File daemon. True when it
// ended 'T' and its report was sent; false leaves the cleanup to the caller.
bool do_backup(DIR_JCR* jcr);

// Ends the job's catalog record with `TermCode`, writes the WriteBootstrap
// file of a good job and sends the job report. A failed job's Storage daemon
// session is told to terminate so that it frees its reservation.
void backup_cleanup(DIR_JCR* jcr, int TermCode);

// Reads the File daemon's end-of-job line and waits for the Storage daemon;
// returns the job's final status letter.
int wait_for_job_termination(DIR_JCR* jcr);

// Writes the Job's WriteBootstrap file for a good job that wrote data: a Full
// replaces the file through a temporary file, other levels append; a
// "|program" destination gets the text on its input. Failures are error
// messages and make the job 'E'.
void update_bootstrap_file(DIR_JCR* jcr);
