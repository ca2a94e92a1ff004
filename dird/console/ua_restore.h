// The console's restore command: choosing jobs and files, the bootstrap, and the run of a Restore job.
#pragma once

struct UAContext;

// Chooses what to restore from the command's keywords or the selection
// menu, writes the bootstrap and runs a Restore job for it. Every JobId,
// client, where and job passes the console's access lists; local list
// files ("<name") and tables ("?name") need the right to run SQL, and a
// list file must lie in the working directory. Returns 1 when the run
// command was started, 0 otherwise (the reason was sent).
int restore_cmd(UAContext* ua, const char* cmd);
