// The status command: the Director's own report and the relays of the Storage and File daemons' reports.
#pragma once

struct UAContext;
struct STORE;
struct CLIENT;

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

// ".status dir current|last": machine-readable job status lines. Returns 1.
int qstatus_cmd(UAContext* ua, const char* cmd);

// Seconds a daemon has, once connected, for its handshake and its report.
constexpr int kStatusRelaySeconds = 20;
