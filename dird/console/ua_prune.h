// The console's prune command: Files, Jobs or a Volume by retention, after the operator confirms the period.
#pragma once

struct UAContext;

// "prune files|jobs|volume": the client's File or Job records, or the jobs
// of a volume, older than their retention. 0 when nothing was chosen or the
// period was refused, else 1.
int prunecmd(UAContext* ua, const char* cmd);
