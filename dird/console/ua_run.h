// The console's run command: a job from a Job resource and keyword overrides, confirmed by the operator.
#pragma once

struct UAContext;

// Builds a job from the command's Job and keywords (every name checked
// against the console's access lists), shows its summary and asks
// "OK to run? (yes/mod/no): " unless the context is in batch mode or "yes"
// was given, then queues it. Returns the JobId, or 0 when no job was
// queued (the reason was sent).
int run_cmd(UAContext* ua, const char* cmd);
