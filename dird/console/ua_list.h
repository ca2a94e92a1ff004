// Console listings of the catalog (list, llist) and the console message spool (messages, gui, autodisplay).
#pragma once

#include <cstdint>

#include "cats/cats.h"

struct UAContext;

// True when the console may see catalog job `JobId`: its Job list allows
// the job's name and its Client list the job's client. A job without a row
// is seen only by a console whose lists allow every job.
bool jobid_allowed(UAContext* ua, uint32_t JobId);

// The catalog's job listing for `jr` (by JobId, unique name, name, or
// every job; the newest jr->limit rows), only the jobs the console may see.
void list_jobs(UAContext* ua, JOB_DBR* jr, e_list_type type);

// "list ..." as a table and "llist ..." one field per line: job, pool,
// client, volume, file and job-media rows, only those the console's Job,
// Client and Pool lists allow. Always 1.
int list_cmd(UAContext* ua, const char* cmd);
int llist_cmd(UAContext* ua, const char* cmd);

// "messages": sends and empties the console message spool, or "You have no
// messages." when none wait. Always 1.
int messagescmd(UAContext* ua, const char* cmd);

// The automatic display after a command: the spool's messages when some
// wait and the session's autodisplay is on; nothing otherwise. Always 1.
int qmessagescmd(UAContext* ua, const char* cmd);

// "gui on|off" and "autodisplay on|off": the session's switches. Always 1.
int gui_cmd(UAContext* ua, const char* cmd);
int autodisplay_cmd(UAContext* ua, const char* cmd);
