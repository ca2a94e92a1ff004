// Threaded listener: accepts connections on listen addresses and hands them to a work queue.
#pragma once

#include "lib/dlist.h"
#include "lib/workq.h"

// Seconds a new connection may take to send its first whole message before the
// listener drops it.
constexpr int BNET_FIRST_MESSAGE_SECONDS = 60;

// Seconds the called side gives a peer for the whole authentication exchange that
// follows its first message (CRAM-MD5 both ways and TLS). A peer that stops inside it
// holds its worker no longer than this.
constexpr int BNET_HANDSHAKE_SECONDS = 10;

// The limits in force: the constants above, or a lower value given in the environment
// variable WYVORN_TEST_NET_LIMIT_SECONDS (1 or more), which tests that run a daemon set
// to keep their waits short. A value can only lower a limit, never raise it.
int bnet_first_message_seconds();
int bnet_handshake_seconds();

// Connections accepted but without their whole first message; when a new one finds the
// room full, the oldest of them is closed to make room, so a flood of silent sockets
// cannot shut a speaking peer out.
constexpr int BNET_MAX_PENDING = 256;

// Workers that may run handshakes on top of the session limit, and connections with their
// first message in that may wait for a worker (beyond it they are refused). The workers
// are many so that a burst of peers that say their hello and stop (each holds its worker
// up to bnet_handshake_seconds()) still leaves one free for a speaking peer; they are
// started on demand and end when idle.
constexpr int BNET_HANDSHAKE_WORKERS = 128;
constexpr int BNET_MAX_QUEUED = 128;

// Listens on every address of addrs (IPADDR entries), accepts connections and, once a
// connection has sent its whole first message (or a signal, or closed), queues it as a
// BSOCK (who "client") on client_wq, where workers call handle_client_request(bsock); the
// handler owns the connection. At most max_clients handlers are past workq_begin_session
// at once; BNET_HANDSHAKE_WORKERS more may run handshakes meanwhile. A connection
// without a whole first message after bnet_first_message_seconds() (silent, or stopped
// inside it), one that announces a first message longer than any greeting, and one still
// waiting in the queue at that time are closed without taking a worker; evictions and
// refusals are reported as warnings, at most one report a minute. Runs until
// bnet_stop_thread_server(client_wq);
// then it closes the listen sockets, waits for the workers and returns true. Returns
// false at once when no address could be listened on (reported as daemon errors).
bool bnet_thread_server(dlist* addrs, int max_clients, workq_t* client_wq,
                        void* (*handle_client_request)(void* bsock));

// The same with another first-message time limit in seconds.
bool bnet_thread_server_timed(dlist* addrs, int max_clients, workq_t* client_wq,
                              void* (*handle_client_request)(void* bsock), int first_message_secs);

// Asks the server running with client_wq to stop; safe from any thread. Returns false
// when no server runs with that queue (one that has not started listening yet is not
// affected).
bool bnet_stop_thread_server(workq_t* client_wq);
