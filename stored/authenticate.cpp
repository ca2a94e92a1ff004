// Authentication of Directors and File daemons on their connections.
#include "stored/authenticate.h"

#include <cstring>

#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/bsock_timer.h"
#include "lib/bsys.h"
#include "lib/cram_md5.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/refusal_delay.h"
#include "lib/scan.h"
#include "lib/tls.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

// Proves the identity of a connecting Director or File daemon by a shared secret and settles
// whether the connection goes over to TLS. Both entry paths collect their TLS settings in a
// TlsSide and hand it with the secret to exchange(), which runs the two CRAM-MD5 halves and then
// tls_agree(). The Director path first has to find the secret by the name in the hello, and it
// sends the final reply itself. The File daemon path gets its key from the caller and only returns
// the result.
const char help_line[] =
    "Please see the \"Authorization Errors\" section of the operator manual for help.\n";
const char OK_hello[] = "3000 OK Hello\n";
const char Sorry[] = "3999 No go\n";

const char* peer_of(BSOCK* bs) { return bs->host ? bs->host : "*unknown*"; }

// The TLS settings one side of an exchange brings.
struct TlsSide {
  bool enable;
  bool require;
  bool verify_peer;
  // Handed to the TLS negotiation only when verify_peer is set; otherwise a null list goes in its
  // place.
  alist* allowed_cn;
  TLS_CONTEXT* ctx;
};

// A side with enable off reports no need even if require is set. tls_agree() compares these values
// by size, so they must keep the order none, OK, required.
int tls_need_of(const TlsSide& t) {
  if (!t.enable) return TLS_NEED_NONE;
  return t.require ? TLS_NEED_REQUIRED : TLS_NEED_OK;
}

// The TLS agreement after CRAM-MD5: own need `local`, the peer's `remote`.
bool tls_agree(JCR* jcr, BSOCK* bs, const TlsSide& t, int local, int remote) {
  // Fails when this side requires TLS and the peer offers none. A peer that answers OK passes, so
  // required against OK goes on to negotiate.
  if (local != TLS_NEED_OK && remote < local && remote != TLS_NEED_OK) {
    Jmsg(jcr, MSG_FATAL, 0,
         "Authorization problem: Remote server did not advertise required TLS support.\n");
    return false;
  }
  // The mirror case: TLS is off here and the peer requires it. Off here against OK there passes
  // both tests and the connection stays unencrypted.
  if (local != TLS_NEED_OK && local < remote && remote != TLS_NEED_OK) {
    Jmsg(jcr, MSG_FATAL, 0, "Authorization problem: Remote server requires TLS.\n");
    return false;
  }
  // Negotiates only when both sides named some need, so OK against none also stays plain. A
  // missing context counts as a failed negotiation, not as a reason to go on without TLS.
  if (local > 0 && remote > 0) {
    if (!t.ctx || !bnet_tls_server(t.ctx, bs, t.verify_peer ? t.allowed_cn : nullptr)) {
      Jmsg(jcr, MSG_FATAL, 0, "TLS negotiation failed.\n");
      return false;
    }
  }
  return true;
}

// Challenge first, then answer the peer's challenge, then agree on TLS.
// `what` names the failing step's debug texts ("cram_auth"/"cram-auth").
bool exchange(JCR* jcr, BSOCK* bs, const char* secret, const TlsSide& t, bool dir_texts,
              bool* password_ok) {
  int local = tls_need_of(t);
  int remote = TLS_NEED_NONE;
  bool compatible = true;
  *password_ok = false;
  // One timer spans both CRAM-MD5 halves and the TLS negotiation, so a silent peer cannot hold the
  // session open. Every path runs down to the stop call; an early return would leave the timer
  // armed on the connection.
  btimer_t* timer = start_bsock_timer(bs, (uint32_t)bnet_handshake_seconds());
  bool ok = cram_md5_challenge(bs, secret, local, compatible);
  if (!ok) {
    Dmsg(50, dir_texts ? "cram_auth failed with %s\n" : "cram-auth failed with %s\n",
         peer_of(bs));
  } else {
    ok = cram_md5_respond(bs, secret, &remote, &compatible);
    if (!ok) {
      Dmsg(50, dir_texts ? "cram_get_auth failed with %s\n" : "cram-get-auth failed with %s\n",
           peer_of(bs));
    }
  }
  if (ok) {
    *password_ok = true;
    ok = tls_agree(jcr, bs, t, local, remote);
  }
  stop_bsock_timer(timer);
  return ok;
}

}  // namespace

bool authenticate_director(JCR* jcr) {
  STORED_JCR* sjcr = stored_jcr(jcr);
  BSOCK* dir = jcr->dir_bsock;
  DIRECTOR_RES* director = nullptr;
  bool ok = false;
  // Checked before any parsing. The shortest hello, with a one-letter name, has 24 characters, so
  // 25 leaves room for one more after it; a negative length is refused here too.
  if (dir->msglen < 25 || dir->msglen > 500) {
    Jmsg(nullptr, MSG_FATAL, 0, "Bad Hello command from Director at %s. Len=%d.\n",
         peer_of(dir), dir->msglen);
  } else {
    POOL_MEM name(PM_NAME);
    name.check_size(dir->msglen + 1);
    // The name field is at most 127 characters wide, so the buffer of the
    // message's size always holds it.
    if (bsscanf(dir->msg, "Hello Director %127s calling", name.c_str()) != 1) {
      // At most 100 characters of the bad message are quoted.
      char shown[101];
      bstrncpy(shown, dir->msg, sizeof(shown));
      Jmsg(nullptr, MSG_FATAL, 0, "Bad Hello command from Director at %s: %s\n", peer_of(dir),
           shown);
    } else {
      // The %127s field ends at white space, so a name with spaces arrives encoded and must be
      // decoded before it is compared with the configured names.
      unbash_spaces(name.c_str());
      for (RES* r = GetNextRes(SD_RES_DIRECTOR, nullptr); r; r = GetNextRes(SD_RES_DIRECTOR, r)) {
        if (strcmp(r->name, name.c_str()) == 0) {
          director = reinterpret_cast<DIRECTOR_RES*>(r);
          break;
        }
      }
      if (!director) {
        Dmsg(50, "Connection from unknown Director %s at %s rejected.\n", name.c_str(),
             peer_of(dir));
        Jmsg(nullptr, MSG_FATAL, 0, "Connection from unknown Director %s at %s rejected.\n%s",
             name.c_str(), peer_of(dir), help_line);
      } else {
        TlsSide t{director->tls_enable != 0, director->tls_require != 0,
                  director->tls_verify_peer != 0, director->tls_allowed_cn,
                  director->tls_context};
        bool password_ok = false;
        ok = exchange(jcr, dir, director->password, t, true, &password_ok);
        // Stays quiet when the secret was right and only TLS failed.
        if (!password_ok) {
          Jmsg(nullptr, MSG_FATAL, 0, "Incorrect password given by Director.\n%s", help_line);
        }
      }
    }
  }
  if (ok) {
    // The resource is recorded only after the whole exchange succeeded. A failed send of the
    // greeting still returns false, but without the refusal below.
    if (sjcr) sjcr->director = director;
    return bnet_fsend(dir, OK_hello);
  }
  Dmsg(50, "Unable to authenticate Director at %s.\n", peer_of(dir));
  Jmsg(nullptr, MSG_ERROR, 0, "Unable to authenticate Director at %s.\n", peer_of(dir));
  // The refusal and the end of the session reach the peer after the pause; this worker
  // is free at once, so a stream of failed logins cannot take the workers Directors need.
  bnet_refuse_later(dir, Sorry, NETSIG_TERMINATE, BNET_REFUSAL_DELAY_MS);
  return false;
}

bool authenticate_filed_connection(JCR* msg_jcr, BSOCK* fd, const char* key) {
  // These all-off settings stay in force when there is no Storage resource, and a peer that
  // requires TLS is then turned away.
  TlsSide t{false, false, false, nullptr, nullptr};
  if (this_storage) {
    t = TlsSide{this_storage->tls_enable != 0, this_storage->tls_require != 0,
                this_storage->tls_verify_peer != 0, this_storage->tls_allowed_cn,
                this_storage->tls_context};
  }
  bool password_ok = false;
  // A null or empty key fails here before anything is exchanged with the peer.
  bool ok = key && key[0] && exchange(msg_jcr, fd, key, t, false, &password_ok);
  if (!ok) {
    Jmsg(msg_jcr, MSG_FATAL, 0, "Incorrect authorization key from File daemon at %s rejected.\n%s",
         peer_of(fd), help_line);
  }
  return ok;
}

bool authenticate_filed(JCR* jcr) {
  jcr->authenticated = authenticate_filed_connection(jcr, jcr->file_bsock, jcr->sd_auth_key);
  return jcr->authenticated;
}
