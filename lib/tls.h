// TLS contexts and TLS on a connection (OpenSSL): handshakes, peer name checks, record I/O.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct BSOCK;
class alist;

// A side's TLS need, exchanged inside the CRAM-MD5 challenge.
constexpr int TLS_NEED_NONE = 0;      // no TLS
constexpr int TLS_NEED_OK = 1;        // TLS when the peer wants it
constexpr int TLS_NEED_REQUIRED = 2;  // TLS or nothing

struct TLS_CONTEXT;     // certificates, keys and verification settings of one resource
struct TLS_CONNECTION;  // TLS state of one connection

// Makes a context from PEM files. ca_certfile and/or ca_certdir give the trusted CAs
// (at least one is needed when verify_peer is set); certfile and keyfile may be null for
// a client without a certificate. pem_callback/pem_userdata decrypt a protected key
// (null for none). dhfile holds Diffie-Hellman parameters (null: built-in groups).
// With verify_peer the peer must present a certificate signed by a trusted CA.
// Returns null on any failure, with the reason reported as a daemon error message.
TLS_CONTEXT* new_tls_context(const char* ca_certfile, const char* ca_certdir,
                             const char* certfile, const char* keyfile,
                             int (*pem_callback)(char* buf, int size, const void* userdata),
                             const void* pem_userdata, const char* dhfile, bool verify_peer);

// Frees a context. Null is allowed. Connections made with it must be closed first.
void free_tls_context(TLS_CONTEXT* ctx);

// Runs the client side of the handshake on an authenticated connection. When the context
// verifies peers, the peer's certificate must name one of verify_list (common names),
// or, without a list, the host the connection was made to (bsock->host).
// False on failure (reason in bsock->errmsg); the connection must then be closed.
bool bnet_tls_client(TLS_CONTEXT* ctx, BSOCK* bsock, alist* verify_list = nullptr);

// Runs the server side of the handshake. When the context verifies peers and verify_list
// (owned strings) is given, the peer certificate's common name must be one of them.
// False on failure (reason in bsock->errmsg); the connection must then be closed.
bool bnet_tls_server(TLS_CONTEXT* ctx, BSOCK* bsock, alist* verify_list);

// Record I/O for the connection layer (lib/bsock.cpp); any thread may call them, they
// serialise on the connection. tls_bsock_read returns bytes read (at most n), 0 at the
// end of the stream, -1 on error with errno set. tls_bsock_write writes all n bytes.
ssize_t tls_bsock_read(BSOCK* bsock, void* buf, size_t n);
bool tls_bsock_write(BSOCK* bsock, const void* buf, size_t n);

// Frees a connection's TLS state; with send_close_notify a TLS close alert is attempted.
void free_tls_connection(TLS_CONNECTION* tls, bool send_close_notify);
