// Restore jobs on the Director: the run with both daemons, the commands to the File daemon, the end and the report.
#pragma once

struct DIR_JCR;

// Prepares a Restore job: it writes nothing, so any write storage is dropped. True.
bool do_restore_init(DIR_JCR* jcr);

// Runs the restore: the Storage daemon reads the volumes of the job's
// bootstrap file, the File daemon writes the files. True when the job
// reached its cleanup through the File daemon's end line; false (cleanup
// left to the caller) when it failed before. A job without a bootstrap
// file fails at once.
bool do_restore(DIR_JCR* jcr);

// Sends the File daemon the storage line (with the read storage's real TLS
// need), the bootstrap, the RunScripts and the restore line, checking each
// answer. False after the failure was reported.
bool send_restore_commands(DIR_JCR* jcr);

// Ends the job with `TermCode`, deletes a bootstrap file made for it and
// sends the report. A job reported good that brought back fewer files than
// its bootstrap selects ends in error.
void restore_cleanup(DIR_JCR* jcr, int TermCode);
