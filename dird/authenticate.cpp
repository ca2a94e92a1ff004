// Director side of the peer handshakes: CRAM-MD5 both ways, TLS agreement and the hello reply.
#include "dird/authenticate.h"

#include <cstring>

#include "dird/dir_jcr.h"
#include "lib/base.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/bsock_timer.h"
#include "lib/cram_md5.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/refusal_delay.h"
#include "lib/scan.h"
#include "lib/tls.h"
#include "lib/version.h"

namespace {

// Proves the Director and a peer to each other by CRAM-MD5 over a shared password, settles whether
// the connection goes over to TLS, and ends with a one-line verdict. Towards the Storage and File
// daemons the Director is the caller: both public functions pack a resource's settings into a
// PeerSide and share one sequence of hello, answer, own challenge, TLS and reply. Towards a
// console it is the called side, so it reads the hello, finds the password by name and challenges
// first. A timer bounds each exchange and is disarmed on every return.
const char kHelpLine[] =
    "For help, see the section \"Authorization Errors\" of the Director's manual.\n";
// Compared with the whole reply in calling_side, newline included, so 14 bytes must arrive; the
// two daemons differ in the leading number.
const char kSdHelloOk[] = "3000 OK Hello\n";
const char kFdHelloOk[] = "2000 OK Hello\n";
const char kVersion[] = WYVORN_VERSION;
const char kReleaseDate[] = WYVORN_RELEASE_DATE;

// `enable` outranks `require`: a resource with require set but enable off still yields
// TLS_NEED_NONE.
int local_tls_need(bool enable, bool require) {
  if (!enable) return TLS_NEED_NONE;
  return require ? TLS_NEED_REQUIRED : TLS_NEED_OK;
}

// The Director's own name with its blanks replaced, as sent in the hello.
void director_wire_name(char out[MAX_NAME_LENGTH]) {
  // Held until the name has been copied out, since the resource belongs to the shared
  // configuration.
  ResLockGuard guard(__FILE__, __LINE__);
  auto* dir = (DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr);
  bstrncpy(out, dir && dir->hdr.name ? dir->hdr.name : my_name, MAX_NAME_LENGTH);
  // The peer reads the name as one word, so a blank inside it would break the hello line.
  bash_spaces(out);
}

// What the calling side needs to know of its peer, and the texts it reports.
struct PeerSide {
  // The pointers are borrowed from the Store or Client resource and are not freed here.
  const char* password;
  bool tls_enable;
  bool tls_require;
  TLS_CONTEXT* tls_context;
  const char* ok_reply;
  // Selects the wording of the job messages; the steps of the handshake are the same for both
  // daemons.
  bool is_storage;
};

// Steps shared by the Storage daemon and File daemon handshakes; the timer
// is armed by the caller and disarmed on every way out by the guard there.
bool calling_side(JCR* jcr, BSOCK* bs, const PeerSide& peer) {
  char dirname[MAX_NAME_LENGTH];
  director_wire_name(dirname);
  if (!bnet_fsend(bs, "Hello Director %s calling\n", dirname)) {
    if (peer.is_storage) {
      Jmsg(jcr, M_FATAL, 0, "Error sending Hello to Storage daemon. ERR=%s\n", bnet_strerror(bs));
    } else {
      Jmsg(jcr, M_FATAL, 0, "Error sending Hello to File daemon on \"%s:%d\". ERR=%s\n",
           bs->host, bs->port, bnet_strerror(bs));
    }
    return false;
  }
  int tls_local = local_tls_need(peer.tls_enable, peer.tls_require);
  int tls_remote = TLS_NEED_NONE;
  bool compatible = true;
  // The caller answers the peer's challenge first and then sends its own; authenticate_console
  // does the reverse, so the two ends do not wait on each other. `compatible` is filled by the
  // answer and handed to the challenge, which is skipped if the answer failed.
  bool auth_ok = cram_md5_respond(bs, peer.password, &tls_remote, &compatible) &&
                 cram_md5_challenge(bs, peer.password, tls_local, compatible);
  if (!auth_ok) {
    if (peer.is_storage) {
      Jmsg(jcr, M_FATAL, 0,
           "Director unable to authenticate with Storage daemon on \"%s:%d\". Possible causes:\n"
           "Passwords or names not the same or\n"
           "Maximum Concurrent Jobs exceeded on the SD or\n"
           "SD networking messed up (restart daemon).\n%s",
           bs->host, bs->port, kHelpLine);
    } else {
      Jmsg(jcr, M_FATAL, 0,
           "Unable to authenticate with File daemon on \"%s:%d\". Possible causes:\n"
           "Passwords or names not the same or\n"
           "Maximum Concurrent Jobs exceeded on the FD or\n"
           "FD networking messed up (restart daemon).\n%s",
           bs->host, bs->port, kHelpLine);
    }
    return false;
  }
  // Fails just when one end requires TLS and the other has none; TLS_NEED_OK on either end accepts
  // whatever the other wants. Local required with remote none stops here, while local required
  // with remote OK goes on to the negotiation below.
  if (tls_remote < tls_local && tls_remote != TLS_NEED_OK && tls_local != TLS_NEED_OK) {
    if (peer.is_storage) {
      Jmsg(jcr, M_FATAL, 0,
           "Authorization problem: Remote server did not advertise required TLS support.\n");
    } else {
      Jmsg(jcr, M_FATAL, 0,
           "Authorization problem: FD \"%s:%s\" did not advertise required TLS support.\n",
           bs->who, bs->host);
    }
    return false;
  }
  // The mirror case: the peer requires TLS and this side has it switched off.
  if (tls_remote > tls_local && tls_remote != TLS_NEED_OK && tls_local != TLS_NEED_OK) {
    if (peer.is_storage) {
      Jmsg(jcr, M_FATAL, 0, "Authorization problem: Remote server requires TLS.\n");
    } else {
      Jmsg(jcr, M_FATAL, 0, "Authorization problem: FD on \"%s:%d\" requires TLS.\n", bs->host,
           bs->port);
    }
    return false;
  }
  // Two ends that are both merely willing also use TLS. A missing context counts as a failed
  // negotiation, so the connection does not carry on unencrypted after both agreed.
  if (tls_local >= TLS_NEED_OK && tls_remote >= TLS_NEED_OK) {
    if (!peer.tls_context || !bnet_tls_client(peer.tls_context, bs)) {
      if (peer.is_storage) {
        Jmsg(jcr, M_FATAL, 0, "TLS negotiation failed with SD on \"%s:%d\"\n", bs->host, bs->port);
      } else {
        Jmsg(jcr, M_FATAL, 0, "TLS negotiation failed with FD on \"%s:%d\".\n", bs->host,
             bs->port);
      }
      return false;
    }
  }
  // Read after the TLS step, so the verdict arrives over the encrypted connection when one was
  // agreed. Zero and negative results, meaning no text came, are failures too.
  if (bnet_recv(bs) <= 0) {
    if (peer.is_storage) {
      Jmsg(jcr, M_FATAL, 0, "bdird<stored: \"%s:%s\" bad response to Hello command: ERR=%s\n",
           bs->who, bs->host, bnet_strerror(bs));
    } else {
      Jmsg(jcr, M_FATAL, 0, "Bad response from File daemon on \"%s:%d\" to Hello command: ERR=%s\n",
           bs->host, bs->port, bnet_strerror(bs));
    }
    return false;
  }
  // The whole reply, its end included, must be the OK line: a longer one is a refusal.
  if (bs->msglen != (int32_t)strlen(peer.ok_reply) || strcmp(bs->msg, peer.ok_reply) != 0) {
    if (peer.is_storage) {
      Jmsg(jcr, M_FATAL, 0, "Storage daemon on \"%s:%d\" rejected Hello command\n", bs->host,
           bs->port);
    } else {
      Jmsg(jcr, M_FATAL, 0, "File daemon on \"%s:%d\" rejected Hello command\n", bs->host,
           bs->port);
    }
    return false;
  }
  return true;
}

// Disarms a connection timer on every way out of a handshake.
struct TimerGuard {
  btimer_t* timer;
  ~TimerGuard() { stop_bsock_timer(timer); }
};

}  // namespace

bool authenticate_storage_daemon(JCR* jcr, STORE* store) {
  BSOCK* sd = jcr->store_bsock;
  if (!sd || !store) return false;
  // Armed before the hello goes out, so the limit covers the whole exchange, TLS included.
  TimerGuard timer{start_bsock_timer(sd, AUTH_TIMEOUT)};
  PeerSide peer{store->password, store->tls_enable, store->tls_require, store->tls_context,
                kSdHelloOk, true};
  return calling_side(jcr, sd, peer);
}

bool authenticate_file_daemon(DIR_JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  CLIENT* client = jcr->client;
  // Checked before the timer is armed, as there is no connection to watch without a socket.
  if (!fd || !client) return false;
  TimerGuard timer{start_bsock_timer(fd, AUTH_TIMEOUT)};
  PeerSide peer{client->password, client->tls_enable, client->tls_require, client->tls_context,
                kFdHelloOk, false};
  return calling_side(jcr, fd, peer);
}

// `*console_out` is null both for a refusal and for the default console, so the caller must go by
// the return value to tell them apart.
bool authenticate_console(BSOCK* ua, CONSOLE** console_out, int timeout_secs) {
  *console_out = nullptr;
  if (timeout_secs <= 0) timeout_secs = bnet_handshake_seconds();
  TimerGuard timer{start_bsock_timer(ua, (uint32_t)timeout_secs)};
  // A negative length from a failed or timed-out read falls below the lower bound and is refused
  // with the malformed ones.
  int32_t len = bnet_recv(ua);
  // "Hello %127s calling\n" is 16 characters at least and 142 at most.
  if (len < 16 || len > 142) {
    Emsg(M_ERROR, 0, "UA Hello from %s:%s:%d is invalid. Len=%d\n", ua->who, ua->host, ua->port,
         len);
    return false;
  }
  char name[MAX_NAME_LENGTH];
  if (bsscanf(ua->msg, "Hello %127s calling\n", name) != 1) {
    // Shortens what is logged to 100 characters, as the text comes from a peer not yet
    // authenticated.
    ua->msg[100] = '\0';
    Emsg(M_ERROR, 0, "UA Hello from %s:%s:%d is invalid. Got: %s\n", ua->who, ua->host, ua->port,
         ua->msg);
    return false;
  }
  name[MAX_NAME_LENGTH - 1] = '\0';

  // Copies of the chosen resource's settings, taken under the resource lock.
  POOL_MEM password;
  bool tls_enable = false, tls_require = false;
  TLS_CONTEXT* tls_context = nullptr;
  alist* verify_list = nullptr;
  CONSOLE* cons = nullptr;
  // Stays false for an unknown name and for a resource without a password; neither can then
  // authenticate.
  bool known = false;
  {
    // The lock ends with this block, before the network exchange, so a slow console does not hold
    // up other users of the configuration.
    ResLockGuard guard(__FILE__, __LINE__);
    // This reserved name is checked against the Director's own password and leaves `cons` null,
    // which the caller sees as the default console.
    if (strcmp(name, "*UserAgent*") == 0) {
      auto* dir = (DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr);
      if (dir && dir->password) {
        known = true;
        pm_strcpy(password.addr(), dir->password);
        tls_enable = dir->tls_enable;
        tls_require = dir->tls_require;
        tls_context = dir->tls_context;
        // The list of allowed names reaches the TLS step only when peer verification is on;
        // otherwise it stays null.
        if (dir->tls_verify_peer) verify_list = dir->tls_allowed_cn;
      }
    } else {
      // Undoes the blank replacement of the hello, so that the name matches the resource as
      // configured.
      unbash_spaces(name);
      cons = (CONSOLE*)GetResWithName(DIR_RES_CONSOLE, name);
      if (cons && cons->password) {
        known = true;
        pm_strcpy(password.addr(), cons->password);
        tls_enable = cons->tls_enable;
        tls_require = cons->tls_require;
        tls_context = cons->tls_context;
        if (cons->tls_verify_peer) verify_list = cons->tls_allowed_cn;
      }
    }
  }

  bool auth_ok = false;
  if (known) {
    int tls_local = local_tls_need(tls_enable, tls_require);
    int tls_remote = TLS_NEED_NONE;
    bool compatible = true;
    // The called side challenges first and answers second, the counterpart of the order in
    // calling_side.
    auth_ok = cram_md5_challenge(ua, password.c_str(), tls_local, compatible) &&
              cram_md5_respond(ua, password.c_str(), &tls_remote, &compatible);
    if (auth_ok) {
      // Same rule as in calling_side: a required end and an end without TLS cannot agree.
      if (tls_remote < tls_local && tls_remote != TLS_NEED_OK && tls_local != TLS_NEED_OK) {
        Emsg(M_FATAL, 0,
             "Authorization problem: Remote client did not advertise required TLS support.\n");
        auth_ok = false;
      } else if (tls_remote > tls_local && tls_remote != TLS_NEED_OK &&
                 tls_local != TLS_NEED_OK) {
        Emsg(M_FATAL, 0, "Authorization problem: Remote client requires TLS.\n");
        auth_ok = false;
      } else if (tls_local >= TLS_NEED_OK && tls_remote >= TLS_NEED_OK) {
        if (!tls_context || !bnet_tls_server(tls_context, ua, verify_list)) {
          Emsg(M_ERROR, 0, "TLS negotiation failed.\n");
          auth_ok = false;
        }
      }
    }
  }
  if (auth_ok) {
    *console_out = cons;
    // The result is that of the send, so an authenticated console that can no longer be reached
    // still gives false.
    return bnet_fsend(ua, "1000 OK: %s Version: %s (%s)\n", my_name, kVersion, kReleaseDate);
  }
  Emsg(M_ERROR, 0, "Unable to authenticate console \"%s\" at %s:%s:%d.\n", name, ua->who,
       ua->host, ua->port);
  // The console hears of its refusal after the pause; this worker is free at once, so a
  // stream of failed logins cannot take the workers good consoles need.
  bnet_refuse_later(ua, "1999 You are not authorized.\n", 0, BNET_REFUSAL_DELAY_MS);
  return false;
}
