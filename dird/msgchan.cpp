// Storage daemon conversation of a job: connection, job line, device reservations and the message thread.
#include "dird/msgchan.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dird/authenticate.h"
#include "dird/catreq.h"
#include "dird/dir_jcr.h"
#include "dird/dird_conf.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "lib/bnet.h"
#include "lib/bsock.h"
#include "lib/bsock_timer.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/scan.h"
#include "lib/smartall.h"

namespace {

// Carries a job's exchange with its Storage daemon, from connection to end status. The order of
// calls matters: connect_to_storage_daemon leaves an authenticated socket in jcr->store_bsock,
// start_storage_daemon_job sends the job line and reserves devices on it,
// start_storage_daemon_message_thread hands its reading to msg_thread, and
// wait_for_storage_daemon_termination joins that thread. The thread leaves status and counts in
// the job record and wakes the waiter through the record's own condition, under this one mutex
// shared by all jobs. Cancelling from a control record uses a separate, short session.
pthread_mutex_t end_wait_mutex = PTHREAD_MUTEX_INITIALIZER;

// A daemon answers a cancel at once; one that does not is given up on.
constexpr uint32_t kCancelReplyWait = 60;

// Guards mount_count, which different threads may raise and read.
std::mutex mount_lock;
int mount_count = 0;

// Names go on the wire with their blanks replaced.
void wire_name(POOL_MEM& out, const char* name) {
  // A null name is sent as an empty one. Blanks have to go because the fields of a command line
  // are separated by them.
  pm_strcpy(out.addr(), name ? name : "");
  bash_spaces(out.addr());
}

bool failed_status(int s) { return s == JOBSTAT_CANCELED || s == JOBSTAT_ERROR || s == JOBSTAT_FATAL; }

// The Storage daemon's side of the job has not begun to move data: it was
// never heard of, or it waits for its File daemon, a volume or a device.
bool storage_side_waits(int sd_status) {
  return sd_status == 0 || sd_status == JOBSTAT_WAIT_FD || sd_status == JOBSTAT_WAIT_MOUNT ||
         sd_status == JOBSTAT_WAIT_MEDIA || sd_status == JOBSTAT_WAIT_STORAGE;
}

// A job that failed here while its Storage daemon job waits (for a File
// daemon that will not come, for a volume nobody mounts) would keep its
// device there until that wait ends, which may be hours: the Storage daemon
// is asked on a session of its own to cancel it (the job's own session is
// not read during a job). That ends the job's own session, and with it the
// message thread. A job the Storage daemon runs ends with its File daemon's
// connection and is left alone.
void cancel_waiting_storage_job(DIR_JCR* jcr) {
  if (!failed_status(jcr->JobStatus) || !jcr->store_bsock || !storage_side_waits(jcr->SDJobStatus)) return;
  STORE* store = static_cast<STORE*>(jcr->store_bsock->res);
  if (!store) return;
  DIR_JCR* ctl = new_dir_jcr();
  bstrncpy(ctl->Job, "*StorageCancel*", sizeof(ctl->Job));
  ctl->JobType = JOBTYPE_SYSTEM;
  ctl->JobId = 0;
  ctl->wstore = store;  // not owned: ctl has no storage list
  set_jcr_job_status(ctl, JOBSTAT_RUNNING);
  bool canceled = false;
  // One attempt: the Storage daemon answered this job a moment ago.
  bool reached = cancel_storage_daemon_job(ctl, jcr->Job, 1, 0, 0, [&canceled](const char* line) {
    Dmsg(100, "<stored: %s", line);
    if (strncmp(line, "3000 ", 5) == 0) canceled = true;
  });
  ctl->wstore = nullptr;
  b_free_jcr(ctl);
  if (canceled) jcr->SDJobStatus = JOBSTAT_CANCELED;
  if (!reached) Jmsg(jcr, M_WARNING, 0, "Could not cancel Job %s on its Storage daemon.\n", jcr->Job);
}

// Reserves each storage of `list`; false after the job message.
bool reserve_storages(DIR_JCR* jcr, BSOCK* sd, alist* list, POOL* pool, int append) {
  POOL_MEM store_name, media_type, pool_name, pool_type, device_name;
  wire_name(pool_name, pool ? pool->hdr.name : "");
  wire_name(pool_type, pool ? pool->pool_type : "");
  STORE* store;
  POOL_MEM last_device;
  foreach_alist(store, list) {
    wire_name(store_name, store->hdr.name);
    wire_name(media_type, store->media_type);
    bnet_fsend(sd, "use storage=%s media_type=%s pool_name=%s pool_type=%s append=%d copy=0 stripe=0\n",
               store_name.c_str(), media_type.c_str(), pool_name.c_str(), pool_type.c_str(),
               append);
    STORE_DEVICE* dev;
    foreach_alist(dev, store->device) {
      wire_name(device_name, dev->hdr.name);
      // Kept with its blanks for the error text. After a refusal it names the last device offered,
      // which need not be the one the daemon objected to.
      pm_strcpy(last_device.addr(), dev->hdr.name);
      bnet_fsend(sd, "use device=%s\n", device_name.c_str());
    }
    // Ends the device list of this storage; the second signal after the loop ends the list of
    // storages. The daemon then gives one answer for the whole request.
    bnet_sig(sd, NETSIG_EOD);
  }
  bnet_sig(sd, NETSIG_EOD);
  char dev_name[MAX_NAME_LENGTH];
  if (bget_dirmsg(sd) > 0 && bsscanf(sd->msg, "3000 OK use device device=%127s\n", dev_name) == 1) {
    return true;
  }
  if (sd->msg[0] && sd->msglen > 0) {
    POOL_MEM reply;
    pm_strcpy(reply.addr(), sd->msg);
    Jmsg(jcr, M_FATAL, 0, "\n     Storage daemon didn't accept Device \"%s\" because:\n     %s",
         last_device.c_str(), reply.c_str());
  } else {
    Jmsg(jcr, M_FATAL, 0, "\n     Storage daemon didn't accept Device \"%s\" command.\n",
         last_device.c_str());
  }
  return false;
}

bool stop_reading(DIR_JCR* jcr) { return job_canceled(jcr); }

void* msg_thread(void* arg) {
  auto* jcr = static_cast<DIR_JCR*>(arg);
  BSOCK* sd = jcr->store_bsock;
  char job[MAX_NAME_LENGTH];
  bool end_seen = false;
  while (!stop_reading(jcr)) {
    // A negative result covers signals as well as a broken connection; either ends the reading,
    // and end_seen tells later whether the end line had come.
    if (bget_dirmsg(sd) < 0) break;
    int status = 0, files = 0;
    long long bytes = 0;
    if (bsscanf(sd->msg, "3010 Job %127s start\n", job) == 1) continue;
    // All four fields must be read before the record is touched. "3099 Job x end JobStatus=84
    // JobFiles=12 JobBytes=4096" stores 84, the character code of 'T', with 12 files and 4096
    // bytes.
    if (bsscanf(sd->msg, "3099 Job %127s end JobStatus=%d JobFiles=%d JobBytes=%lld\n", job,
                &status, &files, &bytes) == 4) {
      jcr->SDJobStatus = status;
      jcr->SDJobFiles = (uint32_t)files;
      jcr->SDJobBytes = (uint64_t)bytes;
      end_seen = true;
      break;
    }
  }
  // A connection that failed or closed before the end line leaves the
  // Storage daemon's side of the job failed, not unknown.
  if (is_bnet_error(sd) || (!end_seen && !job_canceled(jcr))) jcr->SDJobStatus = JOBSTAT_ERROR;
  // The batch ends here, on the thread that filled it.
  end_job_attributes(jcr);
  pthread_mutex_lock(&end_wait_mutex);
  // Set under the mutex, so the waiter cannot test the flag, miss this broadcast and then go to
  // sleep.
  jcr->sd_reader_done = true;
  pthread_cond_broadcast(&jcr->end_condition);
  pthread_mutex_unlock(&end_wait_mutex);
  // Comes last because the record may be gone once this reference is dropped.
  b_free_jcr(jcr);  // the reference the starter took for this thread
  return nullptr;
}

}  // namespace

bool connect_to_storage_daemon(DIR_JCR* jcr, int retry_interval, utime_t max_retry_time,
                               int verbose) {
  // An existing connection counts as success, so a second call does not open another session.
  if (jcr->store_bsock) return true;
  // A job with both kinds of storage talks to the daemon of its write storage.
  STORE* store = jcr->wstore ? jcr->wstore : jcr->rstore;
  if (!store) {
    Jmsg(jcr, M_FATAL, 0, "No Storage resource for the job.\n");
    return false;
  }
  BSOCK* sd = bnet_connect(jcr, retry_interval, max_retry_time, "Storage daemon", store->address,
                           nullptr, (int)store->sd_port, verbose);
  if (!sd) return false;
  sd->res = store;
  sd->jcr = jcr;  // lines on this connection speak only for this job
  // Stored before authentication, which is handed the job record and not the socket.
  jcr->store_bsock = sd;
  if (!authenticate_storage_daemon(jcr, store)) {
    bnet_close(sd);
    // Cleared along with the close, or the next call would take the dead socket for a working
    // connection.
    jcr->store_bsock = nullptr;
    return false;
  }
  return true;
}

bool start_storage_daemon_job(DIR_JCR* jcr, alist* rstore, alist* wstore) {
  BSOCK* sd = jcr->store_bsock;
  if (!sd) return false;
  POOL_MEM job_name, client_name, fileset_name;
  wire_name(job_name, jcr->job ? jcr->job->hdr.name : "");
  wire_name(client_name, jcr->client ? jcr->client->hdr.name : "");
  wire_name(fileset_name, jcr->fileset ? jcr->fileset->hdr.name : "");
  const char* fileset_md5 = "**Dummy**";
  if (jcr->fileset) {
    // The placeholder goes into the fileset record itself, so later readers see it too. An empty
    // value would leave the job line with a field that has no text.
    if (jcr->fileset->md5[0] == '\0') bstrncpy(jcr->fileset->md5, "**Dummy**", sizeof(jcr->fileset->md5));
    fileset_md5 = jcr->fileset->md5;
  }
  if (jcr->reschedule_count) {
    // An earlier attempt of this job may still be held by the Storage daemon.
    bnet_fsend(sd, "cancel Job=%s\n", jcr->Job);
    // Reads off the answers to the cancel, so that the next read gets the reply to the job line.
    // The loop also ends on an ordinary signal; the test below picks out a connection that has
    // stopped.
    while (bnet_recv(sd) >= 0) {
    }
    if (is_bnet_stop(sd)) {
      Jmsg(jcr, M_FATAL, 0, "<stored: bad response to cancel command: %s\n", bnet_strerror(sd));
      return false;
    }
  }
  char ed1[30];
  // A pool that does not catalog files asks the daemon to send no attributes. Without a pool they
  // are sent.
  bool no_attr = jcr->pool && !jcr->pool->catalog_files;
  bnet_fsend(sd,
             "JobId=%s job=%s job_name=%s client_name=%s type=%d level=%d FileSet=%s NoAttr=%d "
             "SpoolAttr=%d FileSetMD5=%s SpoolData=%d WritePartAfterJob=%d PreferMountedVols=%d\n",
             edit_int64(jcr->JobId, ed1), jcr->Job, job_name.c_str(), client_name.c_str(),
             jcr->JobType, jcr->JobLevel, fileset_name.c_str(), no_attr ? 1 : 0,
             jcr->job && jcr->job->spool_attributes ? 1 : 0, fileset_md5, jcr->spool_data ? 1 : 0,
             jcr->write_part_after_job ? 1 : 0,
             jcr->job && jcr->job->prefer_mounted_volumes ? 1 : 0);
  if (bget_dirmsg(sd) <= 0) {
    Jmsg(jcr, M_FATAL, 0, "<stored: bad response to Job command: %s\n", bnet_strerror(sd));
    return false;
  }
  char auth_key[101];
  uint32_t sid = 0, stime = 0;
  // The width of 100 leaves room for the terminator in the 101-byte buffer. A reply lacking one of
  // the three values is treated as a refusal.
  if (bsscanf(sd->msg, "3000 OK Job SDid=%u SDtime=%u Authorization=%100s\n", &sid, &stime,
              auth_key) != 3) {
    POOL_MEM reply;
    pm_strcpy(reply.addr(), sd->msg);
    Jmsg(jcr, M_FATAL, 0, "Storage daemon rejected Job command: %s\n", reply.c_str());
    return false;
  }
  jcr->VolSessionId = sid;
  jcr->VolSessionTime = stime;
  // A rescheduled job passes through here again, so the key of the earlier attempt is released
  // before the new one is stored.
  if (jcr->sd_auth_key) bfree(jcr->sd_auth_key);
  jcr->sd_auth_key = bstrdup(auth_key);

  if (rstore) {
    // For a migration type jcr->pool is where the data is written, so the read side has to name
    // rpool instead.
    POOL* rpool = is_migration_type(jcr->JobType) ? jcr->rpool : jcr->pool;
    if (!reserve_storages(jcr, sd, rstore, rpool, 0)) return false;
  }
  if (wstore) {
    if (!reserve_storages(jcr, sd, wstore, jcr->pool, 1)) return false;
  }
  return true;
}

bool start_storage_daemon_message_thread(DIR_JCR* jcr) {
  // Taken before the thread exists. Taken later, a thread that ended quickly could give up a
  // reference that was not yet its own.
  jcr->inc_use_count();
  jcr->sd_reader_done = false;
  jcr->sd_reader_thread = pthread_t{};
  // The condition lasts as long as the record and is initialised once, even when the job starts a
  // message thread again.
  if (!jcr->end_condition_ready) {
    pthread_cond_init(&jcr->end_condition, nullptr);
    jcr->end_condition_ready = true;
  }
  pthread_t tid;
  int err = pthread_create(&tid, nullptr, msg_thread, jcr);
  if (err != 0) {
    // No thread will run to give the reference back, so it is returned here.
    b_free_jcr(jcr);
    Jmsg(jcr, M_ABORT, 0, "Cannot create message thread: %s\n", strerror(err));
    return false;
  }
  // The joinable id is kept for the wait, which joins the thread.
  pthread_mutex_lock(&end_wait_mutex);
  jcr->sd_reader_thread = tid;
  pthread_mutex_unlock(&end_wait_mutex);
  // False does not mean that no thread was started: its id is stored by now, and
  // wait_for_storage_daemon_termination still has to join it.
  return !job_canceled(jcr) && !jcr->sd_reader_done;
}

void wait_for_storage_daemon_termination(DIR_JCR* jcr) {
  cancel_waiting_storage_job(jcr);
  int cancel_waits = 0;
  pthread_mutex_lock(&end_wait_mutex);
  bool have_thread = jcr->sd_reader_thread != pthread_t{};
  while (have_thread && !jcr->sd_reader_done) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    pthread_cond_timedwait(&jcr->end_condition, &end_wait_mutex, &deadline);
    if (job_canceled(jcr) && !jcr->sd_reader_done) {
      // Shutting the connection down ends the blocked read; the thread then
      // ends by itself (no signal, never cancelled while it holds the catalog).
      if (jcr->store_bsock) bnet_interrupt(jcr->store_bsock);
      if (++cancel_waits >= 6) break;
    }
  }
  pthread_t tid = jcr->sd_reader_thread;
  pthread_mutex_unlock(&end_wait_mutex);
  if (have_thread) {
    if (!jcr->sd_reader_done && jcr->store_bsock) bnet_interrupt(jcr->store_bsock);
    pthread_join(tid, nullptr);
    jcr->sd_reader_thread = pthread_t{};
  }
  set_jcr_job_status(jcr, job_attributes_failed(jcr) ? JOBSTAT_ERROR : JOBSTAT_OK);
  forget_job_catalog_state(jcr);
}

bool storage_daemon_message_thread_running(DIR_JCR* jcr) {
  pthread_mutex_lock(&end_wait_mutex);
  // False before a start and after the join, when the id is zero, and also between the thread's
  // end and its join, when the flag is set.
  bool running = jcr->sd_reader_thread != pthread_t{} && !jcr->sd_reader_done;
  pthread_mutex_unlock(&end_wait_mutex);
  return running;
}

void relay_cancel_command(BSOCK* bs, const char* job_name, const std::function<void(const char*)>& reply) {
  // Without the timer a daemon that stays silent would hold the read below, and with it the
  // caller, for good.
  btimer_t* timer = start_bsock_timer(bs, kCancelReplyWait);
  bnet_fsend(bs, "cancel Job=%s\n", job_name);
  while (bnet_recv(bs) >= 0) reply(bs->msg);
  // Stopped as soon as the replies end, so it cannot go off on a socket the caller is about to
  // close.
  stop_bsock_timer(timer);
  bnet_sig(bs, NETSIG_TERMINATE);
}

bool cancel_storage_daemon_job(DIR_JCR* ctl, const char* job_name, int retry_interval, utime_t max_retry_time,
                               int verbose, const std::function<void(const char*)>& reply) {
  if (!connect_to_storage_daemon(ctl, retry_interval, max_retry_time, verbose)) return false;
  Dmsg(200, "Connected to storage daemon\n");
  relay_cancel_command(ctl->store_bsock, job_name, reply);
  // relay_cancel_command leaves the socket open, so it is closed here. The pointer is cleared as
  // well, so that the control record can be used for another session and its cleanup does not meet
  // a closed socket.
  bnet_close(ctl->store_bsock);
  ctl->store_bsock = nullptr;
  return true;
}

void mount_request(JCR* jcr, BSOCK*, const char*) {
  // No daemon of this system sends one; the request is counted, not kept,
  // so that the queue holds no job record or connection.
  std::lock_guard<std::mutex> g(mount_lock);
  mount_count++;
  (void)jcr;
}

// Takes the lock for the read too, as a request may be raising the count at the same moment.
int mount_requests_queued() {
  std::lock_guard<std::mutex> g(mount_lock);
  return mount_count;
}
