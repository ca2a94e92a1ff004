// TLS contexts, handshakes, peer name checks and record I/O over OpenSSL.
#include "lib/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/alist.h"
#include "lib/bsock.h"
#include "lib/message.h"

// Sets up TLS on an already connected socket and then carries its reads and writes. A context made
// by new_tls_context() holds the certificates and the verification policy; tls_handshake() builds
// a connection from it, checks the peer and attaches the result to bs->tls, where tls_bsock_read()
// and tls_bsock_write() find it. The handshake leaves the socket non-blocking, so threads hold the
// connection's lock just for an OpenSSL call and wait for the socket outside it. A failed
// handshake frees its connection and leaves bs->tls as it was.
struct TLS_CONTEXT {
  SSL_CTX* ctx = nullptr;
  bool verify_peer = false;
  int (*pem_callback)(char*, int, const void*) = nullptr;
  const void* pem_userdata = nullptr;
};

// Belongs to the handshake until it succeeds, then to the socket through bs->tls;
// free_tls_connection() ends it.
struct TLS_CONNECTION {
  SSL* ssl = nullptr;
  std::mutex lock;  // OpenSSL allows one call at a time on an SSL object
};

namespace {

// A handshake that makes no progress for this long fails, so that a silent peer cannot
// hold a worker for ever even where no connection timer runs.
constexpr int kHandshakeSeconds = 600;

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call in a row
// gives the fallback text.
std::string openssl_errors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  if (out.empty()) out = "no OpenSSL error text";
  return out;
}

// OpenSSL hands back the TLS_CONTEXT registered as user data, from which the caller's own callback
// and data are taken. It is registered only when pem_callback is set, hence no null test.
int pem_trampoline(char* buf, int size, int /*rwflag*/, void* userdata) {
  auto* tc = static_cast<TLS_CONTEXT*>(userdata);
  return tc->pem_callback(buf, size, tc->pem_userdata);
}

// Waits until the socket is ready for what OpenSSL asked for. ms < 0 waits without limit.
bool wait_socket(int fd, int ssl_error, int ms) {
  pollfd p{};
  p.fd = fd;
  p.events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) return true;  // ready, or hung up: the next OpenSSL call tells which
    if (r == 0) {
      // poll() leaves errno alone on a timeout, so it is set here for the caller.
      errno = ETIMEDOUT;
      return false;
    }
    // A signal restarts the wait with the full `ms`; other failures return with the errno of
    // poll().
    if (errno != EINTR) return false;
  }
}

// A null list allows no name. Comparison ignores case.
bool name_in_list(const char* name, alist* list) {
  if (!list) return false;
  const char* allowed;
  foreach_alist(allowed, list) {
    if (allowed && strcasecmp(allowed, name) == 0) return true;
  }
  return false;
}

// True when one of the certificate subject's common names is in the list.
bool cn_allowed(X509* cert, alist* list) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!subject) return false;
  // A subject may hold several common names. Starting at -1 finds the first, and each call then
  // resumes after the index it is given.
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    // A failed conversion allocated nothing, so there is nothing to free before trying the next
    // name.
    if (len < 0) continue;
    // A name with an embedded NUL could pass as a shorter allowed name.
    bool ok = strlen(reinterpret_cast<char*>(utf8)) == static_cast<size_t>(len) &&
              name_in_list(reinterpret_cast<char*>(utf8), list);
    OPENSSL_free(utf8);
    if (ok) return true;
  }
  return false;
}

// An address literal is compared with the certificate's IP entries and anything else with its DNS
// names; a host name check alone would not match an IP entry.
bool host_matches(X509* cert, const char* host) {
  unsigned char tmp[16];
  if (inet_pton(AF_INET, host, tmp) == 1 || inet_pton(AF_INET6, host, tmp) == 1) {
    return X509_check_ip_asc(cert, host, 0) == 1;
  }
  return X509_check_host(cert, host, 0, 0, nullptr) == 1;
}

// Index of the allowed-name list attached to an SSL object for verify_callback.
int names_index() {
  // The static makes the index once for the whole process, even when several threads arrive
  // together.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Checks the peer's own certificate against the allowed names during the handshake, so
// that a refused peer gets a TLS alert instead of a connection that fails later.
int verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  if (!preverify_ok) return 0;
  // Depth 0 is the peer's own certificate; the CA certificates above it are not held to the
  // allowed names.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* list = ssl ? static_cast<alist*>(SSL_get_ex_data(ssl, names_index())) : nullptr;
  if (!list) return 1;
  if (cn_allowed(X509_STORE_CTX_get_current_cert(store), list)) return 1;
  // This code becomes the verify result, which tls_handshake() reads to word its error message.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The error is recorded first because the job message prints bs->errmsg.
void tls_fail(BSOCK* bs, const char* what, const std::string& detail) {
  bnet_set_error(bs, EPROTO, "%s: %s", what, detail.c_str());
  if (!bs->suppress_error_msgs) {
    Qmsg(bs->jcr, MSG_ERROR, 0, "TLS with %s %s:%d failed: %s\n", bs->who, bs->host, bs->port,
         bs->errmsg);
  }
}

// The checks run in order: context, connection, expected peer name, non-blocking mode, handshake,
// then verification of the result. bs->tls is set only after all of them pass, so no other code
// sees a half-made connection.
bool tls_handshake(TLS_CONTEXT* tc, BSOCK* bs, alist* verify_list, bool server) {
  if (!tc || !tc->ctx) {
    tls_fail(bs, "TLS handshake", "no TLS context");
    return false;
  }
  if (bs->tls) {
    tls_fail(bs, "TLS handshake", "TLS is already active");
    return false;
  }
  ERR_clear_error();
  auto* conn = new TLS_CONNECTION;
  conn->ssl = SSL_new(tc->ctx);
  if (!conn->ssl || SSL_set_fd(conn->ssl, bs->fd) != 1) {
    tls_fail(bs, "TLS set-up", openssl_errors());
    free_tls_connection(conn, false);
    return false;
  }
  if (tc->verify_peer) {
    if (verify_list) {
      // The list is borrowed, not copied, and must stay alive through the handshake.
      SSL_set_ex_data(conn->ssl, names_index(), verify_list);
    } else if (!server) {
      unsigned char tmp[16];
      bool ip = inet_pton(AF_INET, bs->host, tmp) == 1 || inet_pton(AF_INET6, bs->host, tmp) == 1;
      int r = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), bs->host)
                 : SSL_set1_host(conn->ssl, bs->host);
      if (r != 1) {
        tls_fail(bs, "TLS set-up", std::string("bad host name \"") + bs->host + "\"");
        free_tls_connection(conn, false);
        return false;
      }
    }
  }
  // Non-blocking, so that reads and writes of several threads can wait outside the lock.
  int fl = fcntl(bs->fd, F_GETFL);
  if (fl < 0 || fcntl(bs->fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    tls_fail(bs, "TLS set-up", strerror(errno));
    free_tls_connection(conn, false);
    return false;
  }
  // The limit covers the whole handshake, not each wait: after 590 seconds of exchanges, the next
  // wait gets 10 seconds, or 10000 ms.
  time_t deadline = time(nullptr) + kHandshakeSeconds;
  for (;;) {
    int r = server ? SSL_accept(conn->ssl) : SSL_connect(conn->ssl);
    if (r == 1) break;
    int e = SSL_get_error(conn->ssl, r);
    long left = static_cast<long>(deadline - time(nullptr));
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0 && !bs->timed_out &&
        wait_socket(bs->fd, e, static_cast<int>(left * 1000))) {
      continue;
    }
    // An interruption by a timer comes first, since OpenSSL may then report only a side effect.
    // Running out of time has no OpenSSL text, so it gets its own.
    std::string why = bs->timed_out ? std::string("interrupted")
                      : (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                          ? std::string("peer did not complete the handshake in time")
                          : openssl_errors();
    long vr = SSL_get_verify_result(conn->ssl);
    if (vr != X509_V_OK) {
      why += std::string(" (") +
             (vr == X509_V_ERR_APPLICATION_VERIFICATION ? "peer name is not an allowed name"
                                                        : X509_verify_cert_error_string(vr)) +
             ")";
    }
    tls_fail(bs, "TLS handshake", why);
    free_tls_connection(conn, false);
    return false;
  }
  if (tc->verify_peer) {
    X509* cert = SSL_get1_peer_certificate(conn->ssl);
    long vr = SSL_get_verify_result(conn->ssl);
    // The verify result is also X509_V_OK when the peer sent no certificate, so the certificate
    // itself must be tested too.
    bool ok = cert && vr == X509_V_OK;
    std::string why;
    if (!cert) {
      why = "peer presented no certificate";
    } else if (vr != X509_V_OK) {
      why = X509_verify_cert_error_string(vr);
    } else if (verify_list) {
      ok = cn_allowed(cert, verify_list);
      if (!ok) why = "certificate common name is not an allowed name";
    } else if (!server) {
      ok = host_matches(cert, bs->host);
      if (!ok) why = std::string("certificate does not match host name \"") + bs->host + "\"";
    }
    // SSL_get1_peer_certificate() gave us our own reference, released on success and failure
    // alike; null is accepted.
    X509_free(cert);
    if (!ok) {
      tls_fail(bs, "TLS peer verification", why);
      free_tls_connection(conn, false);
      return false;
    }
  }
  bs->tls = conn;
  return true;
}

}  // namespace

TLS_CONTEXT* new_tls_context(const char* ca_certfile, const char* ca_certdir,
                             const char* certfile, const char* keyfile,
                             int (*pem_callback)(char* buf, int size, const void* userdata),
                             const void* pem_userdata, const char* dhfile, bool verify_peer) {
  ERR_clear_error();
  auto* tc = new TLS_CONTEXT;
  tc->verify_peer = verify_peer;
  tc->pem_callback = pem_callback;
  tc->pem_userdata = pem_userdata;
  // Common exit for the failures below: the error text is collected and reported before the
  // half-built context is freed.
  auto fail = [tc](const char* what) -> TLS_CONTEXT* {
    Emsg(MSG_ERROR, 0, "%s: ERR=%s\n", what, openssl_errors().c_str());
    free_tls_context(tc);
    return nullptr;
  };
  tc->ctx = SSL_CTX_new(TLS_method());
  if (!tc->ctx) return fail("Error creating TLS context");
  SSL_CTX_set_min_proto_version(tc->ctx, TLS1_2_VERSION);
  // A peer closing without a TLS alert is reported as an end of stream; the framing
  // above tells a clean end from a cut message.
  SSL_CTX_set_options(tc->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a write be retried from a different buffer address; OpenSSL otherwise rejects such a
  // retry.
  SSL_CTX_set_mode(tc->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (pem_callback) {
    // Must be in place before the private key is loaded below, as that is when an encrypted key
    // asks for its password.
    SSL_CTX_set_default_passwd_cb(tc->ctx, pem_trampoline);
    SSL_CTX_set_default_passwd_cb_userdata(tc->ctx, tc);
  }
  bool have_ca = (ca_certfile && *ca_certfile) || (ca_certdir && *ca_certdir);
  if (have_ca) {
    // Empty strings are passed as null, so OpenSSL does not try to open a file or directory with
    // no name.
    if (SSL_CTX_load_verify_locations(tc->ctx, ca_certfile && *ca_certfile ? ca_certfile : nullptr,
                                      ca_certdir && *ca_certdir ? ca_certdir : nullptr) != 1) {
      return fail("Error loading certificate verification stores");
    }
  } else if (verify_peer) {
    ERR_clear_error();
    return fail("A CA certificate file or directory is needed to verify peers");
  }
  if (certfile && *certfile) {
    if (SSL_CTX_use_certificate_chain_file(tc->ctx, certfile) != 1) {
      return fail("Error loading certificate file");
    }
  }
  if (keyfile && *keyfile) {
    if (SSL_CTX_use_PrivateKey_file(tc->ctx, keyfile, SSL_FILETYPE_PEM) != 1) {
      return fail("Error loading private key");
    }
    if (SSL_CTX_check_private_key(tc->ctx) != 1) {
      return fail("Private key does not match the certificate");
    }
  }
  if (dhfile && *dhfile) {
    BIO* bio = BIO_new_file(dhfile, "r");
    if (!bio) return fail("Unable to open DH parameters file");
    EVP_PKEY* dh = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    if (!dh) return fail("Unable to load DH parameters from file");
    // On success the context takes over `dh`; only after a failure is it still ours to free.
    if (SSL_CTX_set0_tmp_dh_pkey(tc->ctx, dh) != 1) {
      EVP_PKEY_free(dh);
      return fail("Unable to set DH parameters");
    }
  } else {
    SSL_CTX_set_dh_auto(tc->ctx, 1);
  }
  // The second flag makes a server fail a client that sends no certificate; without it the
  // handshake itself would go through.
  SSL_CTX_set_verify(tc->ctx,
                     verify_peer ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                 : SSL_VERIFY_NONE,
                     verify_peer ? verify_callback : nullptr);
  return tc;
}

void free_tls_context(TLS_CONTEXT* tc) {
  if (!tc) return;
  if (tc->ctx) SSL_CTX_free(tc->ctx);
  delete tc;
}

bool bnet_tls_client(TLS_CONTEXT* ctx, BSOCK* bsock, alist* verify_list) {
  return tls_handshake(ctx, bsock, verify_list, false);
}

bool bnet_tls_server(TLS_CONTEXT* ctx, BSOCK* bsock, alist* verify_list) {
  return tls_handshake(ctx, bsock, verify_list, true);
}

// Returns the bytes read, 0 at the end of the stream, or -1 with errno set. The lock is dropped
// before waiting, so a thread blocked for input does not hold up a writer.
ssize_t tls_bsock_read(BSOCK* bs, void* buf, size_t n) {
  TLS_CONNECTION* c = bs->tls;
  for (;;) {
    size_t got = 0;
    int e;
    {
      std::lock_guard<std::mutex> guard(c->lock);
      // SSL_get_error() also looks at this thread's error queue, so an old entry would make a
      // plain "try again" look like a failure.
      ERR_clear_error();
      int r = SSL_read_ex(c->ssl, buf, n, &got);
      if (r == 1) return static_cast<ssize_t>(got);
      e = SSL_get_error(c->ssl, r);
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // A read can need the socket to be writable, and a write can need it readable, because TLS
    // exchanges its own records; hence both cases.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !bs->timed_out) {
      if (wait_socket(bs->fd, e, -1)) continue;
      return -1;
    }
    // A system call error without an errno is a peer that closed the connection, treated as the
    // end of the stream.
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (e != SSL_ERROR_SYSCALL) {
      Dmsg(100, "TLS read error: %s\n", openssl_errors().c_str());
      errno = EIO;
    }
    return -1;
  }
}

bool tls_bsock_write(BSOCK* bs, const void* buf, size_t n) {
  TLS_CONNECTION* c = bs->tls;
  const char* p = static_cast<const char*>(buf);
  // Loops until all `n` bytes are accepted; zero bytes succeed without calling OpenSSL. After a
  // wait the same `p` and `n` are offered again, as OpenSSL requires of a retry.
  while (n > 0) {
    size_t done = 0;
    int e;
    {
      std::lock_guard<std::mutex> guard(c->lock);
      ERR_clear_error();
      int r = SSL_write_ex(c->ssl, p, n, &done);
      if (r == 1) {
        p += done;
        n -= done;
        continue;
      }
      e = SSL_get_error(c->ssl, r);
    }
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !bs->timed_out) {
      if (wait_socket(bs->fd, e, -1)) continue;
      return false;
    }
    // With errno still 0 the caller could not tell what failed, so EIO stands in for it.
    if (e != SSL_ERROR_SYSCALL || errno == 0) {
      Dmsg(100, "TLS write error: %s\n", openssl_errors().c_str());
      errno = EIO;
    }
    return false;
  }
  return true;
}

// Null is ignored, and so is a null `ssl`, which a failed SSL_new() leaves behind. No other thread
// may be using the connection, since its lock is destroyed with it.
void free_tls_connection(TLS_CONNECTION* tls, bool send_close_notify) {
  if (!tls) return;
  if (tls->ssl) {
    if (send_close_notify) {
      ERR_clear_error();
      SSL_shutdown(tls->ssl);  // one try; the socket is non-blocking and closes next
    }
    SSL_free(tls->ssl);
  }
  delete tls;
}
