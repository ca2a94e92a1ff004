// Threaded listener: accepts connections on listen addresses and hands them to a work queue.
#pragma once

#include "lib/dlist.h"
#include "lib/workq.h"

// Seconds a new connection may take to send its first whole message before the
// listener drops it.
constexpr int BNET_FIRST_MESSAGE_SECONDS = 60;

// Listens on every address of addrs (IPADDR entries), accepts connections and, once a
// connection has sent its whole first message (or a signal, or closed), queues it as a
// BSOCK (who "client") on client_wq, run by at most max_clients workers calling
// handle_client_request(bsock); the handler owns the connection. A connection without a
// whole first message after BNET_FIRST_MESSAGE_SECONDS (silent, or stopped inside it)
// is closed without taking a worker. Runs until bnet_stop_thread_server(client_wq);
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
