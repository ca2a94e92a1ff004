// Administrative console commands: catalog choice, session, help and version, reload, jobs enabled, wait and cancel.
#pragma once

struct UAContext;

// Each takes the context and the command line and returns 1.
int use_cmd(UAContext* ua, const char* cmd);        // "use catalog=..."
int automount_cmd(UAContext* ua, const char* cmd);  // automount on|off
int quit_cmd(UAContext* ua, const char* cmd);       // ends the session (also "exit")
int help_cmd(UAContext* ua, const char* cmd);       // the command table's words and help texts
int version_cmd(UAContext* ua, const char* cmd);
int time_cmd(UAContext* ua, const char* cmd);
int trace_cmd(UAContext* ua, const char* cmd);      // trace on|off
int python_cmd(UAContext* ua, const char* cmd);     // no script engine: "Nothing done."
int reload_cmd(UAContext* ua, const char* cmd);
int enable_cmd(UAContext* ua, const char* cmd);
int disable_cmd(UAContext* ua, const char* cmd);
int setip_cmd(UAContext* ua, const char* cmd);      // a named console registers its address as its Client's
int var_cmd(UAContext* ua, const char* cmd);        // variable expansion of the rest of the line

// Waits until no job runs, or until the job named by "jobid", "job"/
// "jobname" or "ujobid" ends and reports its status. "timeout=<seconds>"
// limits the wait; a console that goes away ends it.
int wait_cmd(UAContext* ua, const char* cmd);

// Cancels the job named by "jobid", "job" or "ujobid", or one chosen from
// the running jobs the console may see. A job that is not running is
// reported; its daemons are told only when the Job list allows the name.
int cancel_cmd(UAContext* ua, const char* cmd);
