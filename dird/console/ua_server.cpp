// Console server: listener thread, per-connection session and its command loop.
#include "dird/console/ua_server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "dird/authenticate.h"
#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_dotcmds.h"
#include "dird/console/ua_list.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/message.h"
#include "lib/workq.h"

namespace {

dlist* kept_addrs = nullptr;
// Never destroyed: the detached listener may still be winding its queue
// down while the process exits.
workq_t& console_workq = *new workq_t;

// Connections of the sessions running now; end_ua_sessions closes them.
std::mutex g_sessions_mutex;
std::condition_variable g_sessions_done;
std::set<BSOCK*> g_sessions;
int g_sessions_running = 0;  // sessions not yet through with their clean-up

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
      do_a_dot_command(ua, ua->cmd);
    } else {
      do_a_command(ua, ua->cmd);
    }
    if (ua->quit) break;
    if (acl_access_ok(ua, ACL_COMMAND, "messages", 8)) {
      if (ua->auto_display) {
        pm_strcpy(ua->cmd, "messages");
        qmessagescmd(ua, ua->cmd);
        ua->notified = false;
      } else if (!ua->gui && !ua->notified && console_msg_pending) {
        bsendmsg(ua, "You have messages.\n");
        ua->notified = true;
      }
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

bool end_ua_sessions(int max_wait_ms) {
  std::unique_lock<std::mutex> lk(g_sessions_mutex);
  // A session waiting for its next command sees its connection end.
  for (BSOCK* sock : g_sessions) shutdown(sock->fd, SHUT_RDWR);
  return g_sessions_done.wait_for(lk, std::chrono::milliseconds(max_wait_ms), [] { return g_sessions_running == 0; });
}

bool authenticate_user_agent(UAContext* ua) {
  CONSOLE* cons = nullptr;
  bool ok = authenticate_console(ua->sock, &cons);
  ua->console = cons;
  return ok;
}

void* handle_UA_client_request(void* arg) {
  auto* sock = static_cast<BSOCK*>(arg);
  // The control record, and so its job name, is made only for an authenticated console,
  // and only that console's session counts against the session limit.
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = sock;
  {
    std::lock_guard<std::mutex> lk(g_sessions_mutex);
    g_sessions.insert(sock);
    g_sessions_running++;
  }
  // The Console resource the handshake finds is used until the session
  // ends; a session waiting for its slot, or not yet holding its control
  // record, is counted by no job record, so it holds the configuration
  // itself for the whole session.
  ConfigHold hold;
  hold_configuration(&hold);
  DIR_JCR* jcr = nullptr;
  if (authenticate_user_agent(ua) && workq_begin_session()) {
    jcr = new_control_jcr("*Console*", JOBTYPE_CONSOLE);
    ua->jcr = jcr;
    command_loop(ua);
  }
  {
    std::lock_guard<std::mutex> lk(g_sessions_mutex);
    g_sessions.erase(sock);  // the connection is closed below
  }
  close_db(ua);
  free_ua_context(ua);
  if (jcr) b_free_jcr(jcr);
  release_configuration(&hold);
  std::lock_guard<std::mutex> lk(g_sessions_mutex);
  if (--g_sessions_running == 0) g_sessions_done.notify_all();
  return nullptr;
}
