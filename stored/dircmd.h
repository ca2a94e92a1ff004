// Connection dispatch of the Storage daemon and the Director command server.
#pragma once

class DEVICE;
struct BSOCK;
struct JCR;
struct STORED_JCR;

// Work-queue routine for every accepted connection (arg: the BSOCK, owned
// from here on). A "Hello Start Job" goes to the File daemon join; anything
// else must be a Director hello, followed by its command session. Returns
// null.
void* handle_connection_request(void* arg);

// Runs the Director command line in jcr->dir_bsock->msg from the command table (matched
// by prefix), after the session's authentication. A line that matches no command, or
// one a monitor Director may not use, is answered "3900 Invalid command". False when the
// session ends.
bool do_director_command(STORED_JCR* jcr);

// Director commands of this file: "setdebug=" and "cancel".
bool setdebug_cmd(JCR* jcr);
bool cancel_cmd(JCR* jcr);

// Wakes a canceled job wherever it waits on a device: the devices of its
// write and read DCRs when they are blocked (only in an operator wait when
// only_operator_waits), and the wait for a device release, where a job
// still reserving its device waits without a DCR. The job's DCRs are read
// under its lock and each device's blocked state under its mutex.
void wake_canceled_job(JCR* jcr, bool only_operator_waits);

// Routes the messages for the "director" destination of a job to its
// Director session as "Jmsg" lines. Only the session's own worker writes on
// the session; a message raised on another thread goes to the daemon's
// standard error instead (a cancel queues its message on the job).
void install_director_message_hook();

// One reply line on `dir` saying why the device cannot be used now.
void send_dir_busy_message(BSOCK* dir, DEVICE* dev);
