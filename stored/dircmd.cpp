// Connection dispatch and the Director command table of the Storage daemon.
#include "stored/dircmd.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/bsock_timer.h"
#include "lib/bsys.h"
#include "lib/events.h"
#include "lib/jcr.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "lib/scan.h"
#include "stored/authenticate.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/device_cmds.h"
#include "stored/device_use.h"
#include "stored/fd_cmds.h"
#include "stored/job.h"
#include "stored/sd_jcr.h"
#include "stored/status.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

const char derrmsg[] = "3900 Invalid command\n";
const char invalid_cmd[] = "3997 Invalid command for a Director with Monitor directive enabled.\n";
const char OKsetdebug[] = "3000 OK setdebug=%d\n";
const char BADsetdebug[] = "3991 Bad setdebug command: %s\n";

bool label_cmd(JCR* jcr) { return device_cmd(jcr, "label"); }
bool relabel_cmd(JCR* jcr) { return device_cmd(jcr, "relabel"); }
bool mount_cmd(JCR* jcr) { return device_cmd(jcr, "mount"); }
bool unmount_cmd(JCR* jcr) { return device_cmd(jcr, "unmount"); }
bool release_cmd(JCR* jcr) { return device_cmd(jcr, "release"); }
bool readlabel_cmd(JCR* jcr) { return device_cmd(jcr, "readlabel"); }
bool changer_cmd(JCR* jcr) { return device_cmd(jcr, "autochanger"); }

// The Director's "bootstrap": the file arrives on the Director session; no
// end-of-data signal follows the reply.
bool dir_bootstrap_cmd(JCR* jcr) { return get_bootstrap_file(jcr, jcr->dir_bsock); }

struct DirCommand {
  const char* cmd;          // matched as a prefix of the line, case-sensitive
  bool (*func)(JCR* jcr);   // false ends the session
  bool monitor_access;      // a monitor Director may use it
};

const DirCommand director_command_table[] = {
    {"JobId=", job_cmd, false},
    {"autochanger", changer_cmd, false},
    {"bootstrap", dir_bootstrap_cmd, false},
    {"cancel", cancel_cmd, false},
    {"label", label_cmd, false},
    {"mount", mount_cmd, false},
    {"readlabel", readlabel_cmd, false},
    {"release", release_cmd, false},
    {"relabel", relabel_cmd, false},
    {"setdebug=", setdebug_cmd, false},
    {"status", status_cmd, true},
    {".status", qstatus_cmd, true},
    {"unmount", unmount_cmd, false},
    {"use storage=", use_cmd, false},
    {"run", run_cmd, false},
};

const DirCommand* find_command(const char* line) {
  for (const DirCommand& row : director_command_table) {
    if (strncmp(row.cmd, line, strlen(row.cmd)) == 0) return &row;
  }
  return nullptr;
}

// Ends a Director session. The terminate signal tells the Director that
// this side ended it; a Director that closed or signalled the end itself
// is sent nothing more.
void end_session(JCR* jcr, bool peer_ended = false) {
  generate_daemon_event(jcr, "JobEnd");
  dequeue_messages(jcr);
  if (!peer_ended) {
    bnet_sig(jcr->dir_bsock, NETSIG_TERMINATE);
    // The Director may still be sending the rest of the request we refused.
    bnet_linger_for_peer(jcr->dir_bsock, 1000);
  }
  b_free_jcr(jcr);
}

// True when the device is blocked in a state that a cancel ends. A mutex
// that stays held means an operation under way, not an operator wait (that
// wait lets the mutex go); the state is then taken as last seen.
bool blocked_for_cancel(DEVICE* dev, bool only_operator_waits) {
  bool locked = lock_device_mutex_for(dev, DEVICE_MUTEX_WAIT_SECS);
  int blocked = dev->dev_blocked;
  if (locked) V(dev->mutex);
  if (!only_operator_waits) return blocked != BST_NOT_BLOCKED;
  return blocked == BST_UNMOUNTED || blocked == BST_WAITING_FOR_SYSOP ||
         blocked == BST_UNMOUNTED_WAITING_FOR_SYSOP;
}

}  // namespace

bool do_director_command(STORED_JCR* jcr) {
  BSOCK* bs = jcr->dir_bsock;
  const DirCommand* row = find_command(bs->msg);
  if (!row) {
    bnet_fsend(bs, derrmsg);
    return false;
  }
  if (!row->monitor_access && jcr->director && jcr->director->monitor) {
    Dmsg(100, "Command \"%s\" is invalid.\n", row->cmd);
    bnet_fsend(bs, invalid_cmd);
    bnet_sig(bs, NETSIG_EOD);
    bnet_fsend(bs, derrmsg);
    return false;
  }
  Dmsg(200, "Do command: %s\n", row->cmd);
  if (!row->func(jcr)) {
    Dmsg(190, "Command %s reqeusts quit\n", row->cmd);
    return false;
  }
  return true;
}

void* handle_connection_request(void* arg) {
  BSOCK* bs = static_cast<BSOCK*>(arg);
  // The listener hands over whole first messages; the timer keeps any other caller's
  // peer from holding this worker past the first-message limit too.
  btimer_t* first_timer = start_bsock_timer(bs, (uint32_t)bnet_first_message_seconds());
  int32_t first_len = bnet_recv(bs);
  stop_bsock_timer(first_timer);
  if (first_len <= 0) {
    Emsg(MSG_ERROR, 0, "Connection request failed.\n");
    bnet_close(bs);
    return nullptr;
  }
  if (bs->msglen < 25 || bs->msglen > 103) {
    Emsg(MSG_ERROR, 0, "Invalid connection. Len=%d\n", bs->msglen);
    bnet_close(bs);
    return nullptr;
  }
  Dmsg(110, "Conn: %s", bs->msg);
  char name[MAX_NAME_LENGTH];
  if (bsscanf(bs->msg, "Hello Start Job %127s", name) == 1) {
    handle_filed_connection(bs, name);
    return nullptr;
  }

  Dmsg(110, "Start Dir Job\n");
  STORED_JCR* jcr = new_jcr<STORED_JCR>(stored_free_jcr);
  jcr->dir_bsock = bs;
  jcr->job_thread_id = pthread_self();
  bs->jcr = jcr;
  if (!jcr->fd_cond_inited) {
    Jmsg(jcr, MSG_FATAL, 0, "Unable to init job cond variable: ERR=%s\n", "pthread_cond_init");
    end_session(jcr);
    return nullptr;
  }
  if (!authenticate_director(jcr)) {
    Jmsg(jcr, MSG_FATAL, 0, "Unable to authenticate Director\n");
    end_session(jcr);
    return nullptr;
  }
  // Only now does the session count against the worker limit: a peer still in its
  // handshake cannot keep an authenticated Director waiting.
  if (!workq_begin_session()) {
    end_session(jcr);
    return nullptr;
  }
  Dmsg(90, "Message channel init completed.\n");
  bool peer_ended = false;
  for (;;) {
    if (bnet_recv(bs) <= 0) {
      peer_ended = true;
      break;
    }
    Dmsg(199, "<dird: %s\n", bs->msg);
    while (!device_init_finished) bmicrosleep(1, 0);
    if (!do_director_command(jcr)) break;
  }
  end_session(jcr, peer_ended);
  return nullptr;
}

bool setdebug_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  int level = 0, trace = 0;
  if (bsscanf(dir->msg, "setdebug=%d trace=%d", &level, &trace) != 2 || level < 0) {
    POOL_MEM line(PM_MESSAGE);
    pm_strcpy(line.addr(), dir->msg);
    bnet_fsend(dir, BADsetdebug, line.c_str());
    return false;
  }
  debug_level = level;
  set_trace(trace);
  return bnet_fsend(dir, OKsetdebug, level);
}

bool cancel_cmd(JCR* cjcr) {
  BSOCK* dir = cjcr->dir_bsock;
  STORED_JCR* me = stored_jcr(cjcr);
  char job[MAX_NAME_LENGTH];
  if (bsscanf(dir->msg, "cancel Job=%127s", job) != 1) {
    bnet_fsend(dir, "3903 Error scanning cancel command.\n");
  } else {
    JCR* found = get_jcr_by_full_name(job);
    STORED_JCR* jcr = stored_jcr(found);
    // A Director acts only on the jobs it started here: another Director's
    // job is reported as not found, so its existence is not revealed.
    if (jcr && (jcr == me || jcr->JobId == 0 || !me || jcr->director != me->director)) {
      b_free_jcr(found);
      found = nullptr;
      jcr = nullptr;
    } else if (found && !jcr) {
      b_free_jcr(found);
      found = nullptr;
    }
    if (!jcr) {
      bnet_fsend(dir, "3904 Job %s not found.\n", job);
    } else {
      // Queued before the job is woken: only the job's own thread may
      // write to its Director connection, and it delivers its queue before
      // its session ends.
      Qmsg(jcr, MSG_INFO, 0, "Job marked to be canceled.\n");
      set_jcr_job_status(jcr, JOBSTAT_CANCELED);
      // The waiter tests the status under this lock, so it cannot miss
      // the wake-up.
      jcr->lock();
      if (jcr->fd_cond_inited) pthread_cond_broadcast(&jcr->fd_connected_cond);
      jcr->unlock();
      if (jcr->file_bsock) {
        bnet_sig(jcr->file_bsock, NETSIG_TERMINATE);
        bnet_interrupt(jcr->file_bsock);
      }
      wake_canceled_job(jcr, true);
      bnet_fsend(dir, "3000 Job %s marked to be canceled.\n", jcr->Job);
      b_free_jcr(jcr);
    }
  }
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

void wake_canceled_job(JCR* jcr, bool only_operator_waits) {
  // Devices live as long as the daemon; only the DCRs go with the job.
  DEVICE* devs[2] = {nullptr, nullptr};
  if (SD_JCR* sjcr = sd_jcr(jcr)) {
    sjcr->lock();
    if (sjcr->dcr) devs[0] = sjcr->dcr->dev;
    if (sjcr->read_dcr) devs[1] = sjcr->read_dcr->dev;
    sjcr->unlock();
  }
  for (DEVICE* dev : devs) {
    if (dev && blocked_for_cancel(dev, only_operator_waits)) pthread_cond_broadcast(&dev->sysop_cond);
  }
  // A job still reserving its device has no DCR yet; it waits for a device
  // release and looks at its status when woken.
  wake_device_release_waiters();
}

namespace {

void send_to_director(JCR* jcr, const char*, int type, utime_t mtime, const char* msg) {
  STORED_JCR* sjcr = stored_jcr(jcr);
  // Nothing goes to a peer that has not authenticated as a Director.
  if (!sjcr || !sjcr->director || !jcr->dir_bsock ||
      !pthread_equal(jcr->job_thread_id, pthread_self())) {
    fprintf(stderr, "%s", msg);
    return;
  }
  const char* job = jcr->Job[0] ? jcr->Job : "*System*";
  bnet_fsend(jcr->dir_bsock, "Jmsg Job=%s type=%d level=%lld %s", job, type, (long long)mtime,
             msg);
}

}  // namespace

void install_director_message_hook() { set_director_msg_hook(send_to_director); }

void send_dir_busy_message(BSOCK* dir, DEVICE* dev) {
  switch (dev->dev_blocked) {
    case BST_NOT_BLOCKED:
      if (dev->can_read()) {
        bnet_fsend(dir, "3936 Device %s is busy reading.\n", dev->print_name);
      } else {
        bnet_fsend(dir, "3937 Device %s is busy with %d writer(s).\n", dev->print_name,
                   dev->num_writers);
      }
      break;
    case BST_UNMOUNTED:
      bnet_fsend(dir, "3931 Device %s is BLOCKED. user unmounted.\n", dev->print_name);
      break;
    case BST_WAITING_FOR_SYSOP:
      bnet_fsend(dir, "3933 Device %s is BLOCKED waiting for media.\n", dev->print_name);
      break;
    case BST_DOING_ACQUIRE:
      bnet_fsend(dir, "3934 Device %s is being initialized.\n", dev->print_name);
      break;
    case BST_WRITING_LABEL:
      bnet_fsend(dir, "3935 Device %s is blocked labeling a Volume.\n", dev->print_name);
      break;
    case BST_UNMOUNTED_WAITING_FOR_SYSOP:
      bnet_fsend(dir, "3932 Device %s is BLOCKED. user unmounted during wait for media/mount.\n",
                 dev->print_name);
      break;
    default:
      bnet_fsend(dir, "3935 Device %s is blocked for unknown reason.\n", dev->print_name);
      break;
  }
}
