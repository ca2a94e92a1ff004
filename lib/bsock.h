// One network connection (BSOCK): message framing, signals, error state, TLS state and spool mode.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "lib/mem_pool.h"

struct JCR;
struct TLS_CONNECTION;

// Signals travel as a negative length with no body.
enum : int32_t {
  NETSIG_EOD = -1,          // end of data
  NETSIG_EOD_POLL = -2,     // end of data; the reader answers "1000 OK" and returns
  NETSIG_STATUS = -3,       // status request
  NETSIG_TERMINATE = -4,    // the peer ends the conversation
  NETSIG_POLL = -5,         // poll
  NETSIG_HEARTBEAT = -6,    // keep-alive
  NETSIG_HB_RESPONSE = -7,  // keep-alive answer, ignored like a keep-alive
  NETSIG_PROMPT = -8,       // console prompt
  NETSIG_BTIME = -9,        // time request
};

// Results of bnet_recv other than a message length.
constexpr int32_t BNET_SIGNAL = -1;   // a signal arrived; its code is in msglen
constexpr int32_t BNET_HARDEOF = -2;  // the peer closed, or the connection was shut down
constexpr int32_t BNET_ERROR = -3;    // read error, oversized or truncated message

// Largest message body a receiver accepts; a longer length closes the connection.
constexpr int32_t BNET_MAX_MSG_LEN = 4194304;

// Modes of bnet_set_buffer_size.
constexpr int BNET_SETBUF_READ = 1;
constexpr int BNET_SETBUF_WRITE = 2;
constexpr int BNET_SETBUF_RW = 3;

struct BSOCK {
  int fd = -1;                           // socket descriptor
  POOLMEM* msg = nullptr;                // message buffer (body of the last message, NUL-terminated)
  int32_t msglen = 0;                    // body length, or the signal code after BNET_SIGNAL
  char errmsg[512] = {0};                // text of the last error (fixed: any thread may set it)
  std::atomic<int> b_errno{0};           // errno of the last error, 0 for none
  std::mutex err_lock;                   // serialises writers of errmsg
  std::atomic<int> errors{0};            // count of errors on this connection
  std::atomic<bool> timed_out{false};    // a timer or bnet_interrupt stopped it
  std::atomic<bool> terminated{false};   // closed by the peer, a terminate signal or bnet_interrupt
  bool suppress_error_msgs = false;      // no job messages for errors
  bool spool = false;                    // bnet_send writes messages to spool_fd
  FILE* spool_fd = nullptr;              // spool file (owned by the spooler, not closed here)
  uint64_t read_seqno = 0;               // messages and signals read
  uint32_t in_msg_no = 0;                // messages read
  uint32_t out_msg_no = 0;               // messages written
  char* who = nullptr;                   // role of the peer ("Storage daemon", "client")
  char* host = nullptr;                  // host name or address text of the peer
  int port = 0;                          // peer port, host order
  JCR* jcr = nullptr;                    // job that uses the connection, for messages
  void* res = nullptr;                   // the caller's resource for the peer (not owned)
  TLS_CONNECTION* tls = nullptr;         // TLS state once a handshake succeeded
  sockaddr_storage peer_addr{};          // peer address
  socklen_t peer_addr_len = 0;
  std::mutex send_lock;                  // one whole frame at a time from any thread
  POOLMEM* tls_frame = nullptr;          // header and body copied for one TLS write
  char* rbuf = nullptr;                  // read-ahead bytes (bnet_set_read_ahead), owned
  size_t rpos = 0, rlen = 0;             // unread bytes are rbuf[rpos, rlen)
  std::string deferred;                  // frames of bnet_send_deferred not written yet (send_lock)
  uint32_t deferred_frames = 0;          // how many frames `deferred` holds
  int64_t deferred_since_ms = 0;         // monotonic time of its oldest frame
};

// Makes a connection object for an open socket; the object owns fd from now on.
// who and host are copied. peer may be null. Never fails (memory is checked by the pool).
BSOCK* init_bsock(JCR* jcr, int fd, const char* who, const char* host, int port,
                  const sockaddr* peer, socklen_t peer_len);

// Ends TLS, writes frames still deferred (when the connection is sound),
// closes the socket and frees the object. Null is allowed.
// No other thread may use the connection during or after the call.
void bnet_close(BSOCK* bsock);

// For a side that ends a conversation the peer may still be writing to:
// writes what is deferred, shuts the write side of a plain connection and
// discards what the peer still sends until it closes or `max_ms` pass.
// Closing at once would answer the peer's late bytes with a reset, which
// can destroy the last reply before the peer reads it. The connection is
// still to be closed with bnet_close. Does nothing on a TLS connection.
void bnet_linger_for_peer(BSOCK* bsock, int max_ms);

// Reads one whole message into msg (NUL-terminated) and returns its length (0 for an
// empty message), or BNET_SIGNAL with the code in msglen, or BNET_HARDEOF / BNET_ERROR
// (then is_bnet_stop). A length above BNET_MAX_MSG_LEN shuts the connection down.
int32_t bnet_recv(BSOCK* bsock);

// As bnet_recv, but skips keep-alive signals (-6, -7). Returns the length, BNET_SIGNAL
// with the code in msglen for any other signal, or a failure below -1.
int32_t bget_msg(BSOCK* bsock);

// Sends msglen bytes of msg as one message (a negative msglen sends that signal).
// In spool mode a message goes to spool_fd instead. False on error (reason in errmsg).
bool bnet_send(BSOCK* bsock);

// As bnet_send, but the frame may wait in the connection, with others sent
// this way, until 64 KiB gather, bnet_flush is called or any other frame is
// sent (which writes the waiting ones first, so the order stays as sent).
// A failure of the write that finally carries a frame shows in the call
// that makes it and in the connection's error state. TLS and spool mode send
// at once.
bool bnet_send_deferred(BSOCK* bsock);

// Writes the frames waiting from bnet_send_deferred; with max_age_ms above
// 0 only when the oldest has waited that long. False when the write fails or
// the connection already failed (then frames sent before may be lost).
bool bnet_flush(BSOCK* bsock, int max_age_ms = 0);

// Formats into msg, sets msglen and sends it as one message. Only the thread that owns
// the connection may call it (it uses msg). An argument may point into msg (e.g. echo
// the last message): the text is formatted apart and msg is replaced by the result.
bool bnet_fsend(BSOCK* bsock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends a signal. Safe from any thread: it touches neither msg nor msglen and never
// goes to the spool file.
bool bnet_sig(BSOCK* bsock, int32_t signal);

// Text of the connection's last error ("" when none).
const char* bnet_strerror(BSOCK* bsock);

// Records an error text (and errno value err) on the connection; safe from any thread.
void bnet_set_error(BSOCK* bsock, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Text for a signal code, e.g. "NETSIG_EOD"; "unknown" for others.
const char* bnet_sig_to_ascii(int32_t signal);

// True once the connection failed, was closed or was told to terminate.
bool is_bnet_stop(BSOCK* bsock);

// True once an error happened on the connection.
bool is_bnet_error(BSOCK* bsock);

// With true, errors on this connection no longer produce job messages.
void bnet_suppress_error_messages(BSOCK* bsock, bool flag);

// Sizes the socket's kernel buffers (mode BNET_SETBUF_READ/WRITE/RW) to size bytes,
// stepping down when the system refuses, and grows msg to hold size bytes.
// size 0 means 65536. False when no size could be set or size exceeds the message limit.
bool bnet_set_buffer_size(BSOCK* bsock, uint32_t size, int rw);

// From now on bnet_recv takes whatever the socket holds, up to 64 KiB, in one
// read and serves the following short messages from it: one system call for
// many small messages. Only for a connection whose TLS state is settled (with
// TLS it does nothing; no handshake may follow). Bytes read ahead are given to
// bnet_recv only, so nothing else may read the socket afterwards.
void bnet_set_read_ahead(BSOCK* bsock);

// Wakes a reader blocked on this connection from another thread: marks it timed out and
// terminated and shuts the socket down (the descriptor stays open until bnet_close).
void bnet_interrupt(BSOCK* bsock);

// Spool records have the wire framing: a 4-byte big-endian length, then that many bytes.
// Sends every record of spool_fd, from its start, as one message each (spool mode is off
// while it runs). update_size, when given, is called with the count of spool bytes sent
// since its last call; the calls add up to at most tsize. False on a read or send error.
bool bnet_despool_to_bsock(BSOCK* bsock, void (*update_size)(ssize_t size), ssize_t tsize);
