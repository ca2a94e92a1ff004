// The event hooks of both daemons: daemon events ("JobStart", "JobEnd",
// "Exit") for a script engine and job events ("JobInit", "JobRun",
// "NewVolume", "VolumePurged") for an event handler.
#pragma once

struct JCR;

// Raises a daemon event for a job (null for the daemon itself). No script
// engine is built into these daemons, so nothing receives it; the event is
// said at debug level 200.
void generate_daemon_event(JCR* jcr, const char* event);

// Raises a job event; no event handler is configured in these daemons, so
// it is said at debug level 200 and the result is 1.
int generate_job_event(JCR* jcr, const char* event);
