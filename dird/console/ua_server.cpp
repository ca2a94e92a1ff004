// Console server: listener thread, per-connection session and its command loop.
#include "dird/console/ua_server.h"

#include <pthread.h>

#include <cstring>

#include "dird/authenticate.h"
#include "dird/dir_jcr.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/message.h"
#include "lib/workq.h"

namespace {

dlist* kept_addrs = nullptr;
// Never destroyed: the detached listener may still be winding its queue
// down while the process exits.
workq_t& console_workq = *new workq_t;

void* connect_thread(void* arg) {
  pthread_detach(pthread_self());
  bnet_thread_server(static_cast<dlist*>(arg), MAX_CONSOLE_SESSIONS, &console_workq,
                     handle_UA_client_request);
  return nullptr;
}

// The command loop of an authenticated session.
void command_loop(UAContext* ua) {
  while (!ua->quit) {
    int32_t n = bnet_recv(ua->sock);
    if (n < 0) {
      if (is_bnet_stop(ua->sock)) break;
      bnet_sig(ua->sock, NETSIG_POLL);  // a signal from the console runs no command
      continue;
    }
    pm_strcpy(ua->cmd, ua->sock->msg);
    parse_ua_args(ua);
    if (ua->arg_count > 0 && ua->arg_keys[0][0] == '.') {
      // Dot commands come with the graphical front ends' command set.
      bsendmsg(ua, "%s: is not available yet.\n", ua->arg_keys[0]);
    } else {
      do_a_command(ua, ua->cmd);
    }
    if (ua->quit) break;
    if (acl_access_ok(ua, ACL_COMMAND, "messages", 8) && !ua->auto_display && !ua->gui &&
        !ua->notified && console_msg_pending) {
      bsendmsg(ua, "You have messages.\n");
      ua->notified = true;
    }
    bnet_sig(ua->sock, NETSIG_EOD);
  }
}

}  // namespace

void start_UA_server(dlist* addrs) {
  if (!kept_addrs) kept_addrs = addrs;
  pthread_t tid;
  int err = pthread_create(&tid, nullptr, connect_thread, kept_addrs);
  if (err != 0) Emsg(MSG_ABORT, 0, "Cannot create UA thread: %s\n", strerror(err));
}

void term_ua_server() { bnet_stop_thread_server(&console_workq); }

bool authenticate_user_agent(UAContext* ua) {
  CONSOLE* cons = nullptr;
  bool ok = authenticate_console(ua->sock, &cons);
  ua->console = cons;
  return ok;
}

void* handle_UA_client_request(void* arg) {
  auto* sock = static_cast<BSOCK*>(arg);
  DIR_JCR* jcr = new_control_jcr("*Console*", JOBTYPE_CONSOLE);
  UAContext* ua = new_ua_context(jcr);
  ua->sock = sock;
  if (authenticate_user_agent(ua)) command_loop(ua);
  close_db(ua);
  free_ua_context(ua);
  b_free_jcr(jcr);
  return nullptr;
}
