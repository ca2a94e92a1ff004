// Connection dispatch of the Storage daemon and the Director command server.
#pragma once

class DEVICE;
struct BSOCK;
struct JCR;

// Work-queue routine for every accepted connection (arg: the BSOCK, owned
// from here on). A "Hello Start Job" goes to the File daemon join; anything
// else must be a Director hello, followed by its command session. Returns
// null.
void* handle_connection_request(void* arg);

// Director commands of this file: "setdebug=" and "cancel".
bool setdebug_cmd(JCR* jcr);
bool cancel_cmd(JCR* jcr);

// Routes the messages for the "director" destination of a job to its
// Director session as "Jmsg" lines. Only the session's own worker writes on
// the session; a message raised on another thread (a cancel from another
// session) goes to the daemon's standard error instead.
void install_director_message_hook();

// One reply line on `dir` saying why the device cannot be used now.
void send_dir_busy_message(BSOCK* dir, DEVICE* dev);
