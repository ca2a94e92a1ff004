// The console server: listener on the Director's addresses and one session per console connection.
#pragma once

class dlist;
struct BSOCK;
struct UAContext;

// Most console sessions running at once (consoles still in their handshake
// do not count).
constexpr int MAX_CONSOLE_SESSIONS = 10;

// Starts the console listener thread on `addrs` (IPADDR list of the Director
// resource; the first call's list is kept for later calls). A thread that
// cannot be created is an abort message.
void start_UA_server(dlist* addrs);

// Stops the console listener (sessions that run finish their command).
void term_ua_server();

// At shut-down, after term_ua_server: closes the connection of every
// running console session and waits at most `max_wait_ms` for the sessions
// to end. True when none runs any more (the configuration may then go).
bool end_ua_sessions(int max_wait_ms);

// One console session on `bsock` (a BSOCK* the session owns): handshake, then,
// for an authenticated console only, its control record and the command loop
// until quit or a closed connection.
void* handle_UA_client_request(void* bsock);

// The console handshake on ua->sock; on success ua->console is the named
// Console resource (null for the default console).
bool authenticate_user_agent(UAContext* ua);
