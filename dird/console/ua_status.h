// The status command: the Director's own report and the relays of the Storage and File daemons' reports.
#pragma once

struct UAContext;
struct STORE;
struct CLIENT;
struct DIR_JCR;
struct FILESET;
struct JOB;

// "status [dir|director|all|client[=name]|storage[=name]]", or a choice of
// daemon when no argument is given. Returns 1.
int status_cmd(UAContext* ua, const char* cmd);

// The Director's report: version, start time, memory, the jobs its
// schedules start within "days" (default 1, at most 50) with the volume
// each backup would write (previewed: the catalog is left as it is), the
// running and the recently terminated jobs the console may see.
void do_director_status(UAContext* ua);

// Relays the "status" report of one Storage daemon or File daemon. A daemon
// has 15 seconds to accept the connection and the relay limit below to
// finish its report; either failure is reported to the console.
void do_storage_status(UAContext* ua, STORE* store);
void do_client_status(UAContext* ua, CLIENT* client);

// The Director's report, then every Storage daemon and every File daemon the
// console may use (one relay per address and port). The daemons are asked
// all at once, so unreachable ones cost one time limit together; their
// reports are shown in configuration order, Storage daemons first.
void do_all_status(UAContext* ua);

// A job the console may see by its Job resource and the client and file set
// it runs (or is to run) with; a client or file set not yet known is not
// judged.
bool job_resources_allowed(UAContext* ua, const JOB* job, const CLIENT* client, const FILESET* fileset);

// A running job (JobId not 0, Job resource known) the console may see and
// act on: the running-jobs list, `.status dir current` and `cancel`.
bool running_job_shown(UAContext* ua, DIR_JCR* jcr);

// ".status dir current|last": machine-readable job status lines. Returns 1.
int qstatus_cmd(UAContext* ua, const char* cmd);

// Seconds a daemon has, once connected, for its handshake and its report.
constexpr int kStatusRelaySeconds = 20;
