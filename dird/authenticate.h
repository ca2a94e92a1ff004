// Director side of the peer handshakes: Storage daemon, File daemon and console.
#pragma once

struct BSOCK;
struct CONSOLE;
struct DIR_JCR;
struct JCR;
struct STORE;

// Seconds a calling-side handshake may take before the connection is shut down.
constexpr int AUTH_TIMEOUT = 600;

// Authenticates the Director to the Storage daemon on jcr->store_bsock with
// the password and TLS settings of `store`. Every failure is a fatal job
// message on `jcr`; the caller closes the connection on false.
bool authenticate_storage_daemon(JCR* jcr, STORE* store);

// Authenticates the Director to the File daemon on jcr->file_bsock with the
// password and TLS settings of the job's Client. Failures as above.
bool authenticate_file_daemon(DIR_JCR* jcr);

// The called side of a console's handshake on `ua_sock`. On success
// *console is the named Console resource, or null for the default console
// (all rights). Failures are daemon messages; a refused console is told
// "1999 You are not authorized." and the call returns after a 5 s pause.
// `timeout_secs` bounds the whole exchange (a silent console cannot hold its worker);
// 0 takes the listener's handshake limit, bnet_handshake_seconds().
bool authenticate_console(BSOCK* ua_sock, CONSOLE** console, int timeout_secs = 0);

