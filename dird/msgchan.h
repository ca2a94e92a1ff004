// The Director's conversation with a job's Storage daemon: connect, job line, reservations, message thread.
#pragma once

#include <functional>

#include "lib/base.h"

class alist;
struct BSOCK;
struct DIR_JCR;
struct JCR;

// Opens and authenticates jcr->store_bsock to the job's write storage (or
// its read storage without one). True when the job has an authenticated
// connection; on false the connection is closed and the reason reported.
bool connect_to_storage_daemon(DIR_JCR* jcr, int retry_interval, utime_t max_retry_time,
                               int verbose);

// Sends the job line and reserves the read storages, then the write
// storages (lists of STORE, either may be null). False, after a fatal job
// message, when the Storage daemon refused any of it.
bool start_storage_daemon_job(DIR_JCR* jcr, alist* rstore, alist* wstore);

// Starts the job's Storage daemon message thread, which holds one reference
// to the record while it runs. False when the job was canceled first or the
// thread ended before it was seen running.
bool start_storage_daemon_message_thread(DIR_JCR* jcr);

// Waits for the message thread to end and joins it. A job that failed here
// while its Storage daemon job still waits (for its File daemon, a volume or
// a device) has that job canceled first, on a session of its own. A canceled
// job's read is interrupted by shutting its connection down; the wait gives
// up after six 5-second waits of a canceled job. Then the job status becomes 'T', or 'E'
// when file attributes failed to reach the catalog (earlier failures stay).
void wait_for_storage_daemon_termination(DIR_JCR* jcr);

// True while the job's Storage daemon message thread runs.
bool storage_daemon_message_thread_running(DIR_JCR* jcr);

// Sends "cancel Job=<job_name>" on `bs` (a fresh session with a File or
// Storage daemon), hands each reply line to `reply` until a signal, a
// broken connection or a minute without an answer, then sends the
// terminate signal. The caller closes `bs`.
void relay_cancel_command(BSOCK* bs, const char* job_name, const std::function<void(const char*)>& reply);

// Opens a session of `ctl` (a control record without a Storage daemon
// connection, its write storage chosen) to that Storage daemon, asks it to
// cancel the job named `job_name` (relay_cancel_command) and closes the
// session. False, with the reason as a message of `ctl`, when no session
// could be opened.
bool cancel_storage_daemon_job(DIR_JCR* ctl, const char* job_name, int retry_interval, utime_t max_retry_time,
                               int verbose, const std::function<void(const char*)>& reply);

// Queues a mount request line from a daemon; nothing consumes the queue.
void mount_request(JCR* jcr, BSOCK* bs, const char* text);

// Mount requests queued since start-up.
int mount_requests_queued();
