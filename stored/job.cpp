// Job set-up, the wait for the File daemon and the job record's free hook.
#include "stored/job.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/bsock.h"
#include "lib/bsys.h"
#include "lib/edit.h"
#include "lib/events.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/names.h"
#include "lib/scan.h"
#include "lib/session_key.h"
#include "lib/smartall.h"
#include "stored/askdir.h"
#include "stored/authenticate.h"
#include "stored/device_use.h"
#include "stored/fd_cmds.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

// Prepares a job on the Director's connection, waits for its File daemon and releases the job
// record's resources. job_cmd checks the job line, claims the unique name and hands out a fresh
// key. run_cmd then sleeps on fd_connected_cond until handle_filed_connection, on another
// connection, has checked a peer against that key, attached its socket and set authenticated.
// These fields are shared between the threads under the job's lock, and the job line has to come
// before "run".
const char jobcmd[] =
    "JobId=%d job=%127s job_name=%127s client_name=%127s type=%d level=%d FileSet=%127s "
    "NoAttr=%d SpoolAttr=%d FileSetMD5=%127s SpoolData=%d WritePartAfterJob=%d "
    "PreferMountedVols=%d";
const char OKjob[] = "3000 OK Job SDid=%u SDtime=%u Authorization=%s\n";
const char BAD_job[] = "3915 Bad Job command. stat=%d CMD: %s\n";
const char Job_running[] = "3915 Job %s is already running.\n";

// Seconds, used when the storage resource is absent or its wait is 0: half an hour.
constexpr uint64_t default_client_connect_wait = 1800;

// Overwrites the key but keeps the buffer, which stored_free_jcr frees. A wiped key starts with a
// zero byte, so handle_filed_connection no longer regards the job as waiting.
bool wipe_key(JCR* jcr) {
  if (!jcr->sd_auth_key) return false;
  memset(jcr->sd_auth_key, 0, strlen(jcr->sd_auth_key));
  return true;
}

}  // namespace

bool job_cmd(JCR* jcr) {
  STORED_JCR* sjcr = stored_jcr(jcr);
  BSOCK* dir = jcr->dir_bsock;
  Dmsg(100, "<dird: %s", dir->msg);
  if (!sjcr || sjcr->job_line_seen) {
    // One job per session: a second job line would rewrite a job whose key
    // the File daemon may already hold.
    pm_strcpy(jcr->errmsg, dir->msg);
    bnet_fsend(dir, BAD_job, 0, jcr->errmsg);
    return false;
  }
  int JobId = 0, type = 0, level = 0, noattr = 0, spool_attr = 0, spool_data = 0;
  int write_part = 0, prefer_mounted = 0;
  char job[MAX_NAME_LENGTH], job_name[MAX_NAME_LENGTH], client[MAX_NAME_LENGTH];
  char fileset[MAX_NAME_LENGTH], fileset_md5[MAX_NAME_LENGTH];
  int n = bsscanf(dir->msg, jobcmd, &JobId, job, job_name, client, &type, &level, fileset,
                  &noattr, &spool_attr, fileset_md5, &spool_data, &write_part, &prefer_mounted);
  // The unique name becomes part of file names (bootstrap copies), so it
  // must be a plain name; a JobId is a catalog id, never negative.
  bool good = n == 13 && JobId > 0 && is_name_valid(job) && strchr(job, ' ') == nullptr;
  if (!good) {
    // The command text is copied first, because the reply passes through dir->msg too.
    pm_strcpy(jcr->errmsg, dir->msg);
    bnet_fsend(dir, BAD_job, n, jcr->errmsg);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    return false;
  }
  // The chain stays locked from the lookup until the name is stored; otherwise two sessions could
  // both find the same name free.
  lock_jcr_chain();
  JCR* other = get_jcr_by_full_name(job);
  if (other) {
    // Gives back the reference that the lookup took.
    b_free_jcr(other);
    unlock_jcr_chain();
    bnet_fsend(dir, Job_running, job);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    return false;
  }
  bstrncpy(jcr->Job, job, sizeof(jcr->Job));
  unlock_jcr_chain();
  sjcr->job_line_seen = true;
  jcr->JobId = (JobId_t)JobId;
  jcr->VolSessionId = newVolSessionId();
  jcr->VolSessionTime = sd_session_time;
  // Names arrive with their spaces encoded, since the scan stops at a blank, and are decoded only
  // afterwards. The unique job name is not decoded: it may not contain spaces.
  unbash_spaces(job_name);
  unbash_spaces(client);
  unbash_spaces(fileset);
  pm_strcpy(sjcr->job_name, job_name);
  pm_strcpy(jcr->client_name, client);
  pm_strcpy(sjcr->fileset_name, fileset);
  pm_strcpy(sjcr->fileset_md5, fileset_md5);
  jcr->JobType = type;
  jcr->JobLevel = level;
  sjcr->no_attributes = noattr != 0;
  sjcr->spool_attributes = spool_attr != 0;
  sjcr->spool_data = spool_data != 0;
  sjcr->write_part_after_job = write_part != 0;
  set_job_prefer_mounted_vols(jcr, prefer_mounted != 0);
  jcr->authenticated = false;
  num_jobs_run++;

  char key[SESSION_KEY_SIZE];
  if (!make_session_key(key, nullptr, 1)) {
    bnet_fsend(dir, "3915 Cannot make an authorization key.\n");
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    return false;
  }
  // The key is in place before the Director can pass it on: a File daemon
  // that connects at once finds it.
  jcr->lock();
  jcr->sd_auth_key = bstrdup(key);
  jcr->unlock();
  bnet_fsend(dir, OKjob, jcr->VolSessionId, jcr->VolSessionTime, key);
  Dmsg(100, ">dird: %s", dir->msg);
  // Clears the local copy; the job record keeps its own for the File daemon's hello.
  memset(key, 0, sizeof(key));
  generate_daemon_event(jcr, "JobStart");
  return true;
}

// Blocks the calling worker until the job has ended or the wait is over. The result is false on
// every path, including a job that ran.
bool run_cmd(JCR* jcr) {
  STORED_JCR* sjcr = stored_jcr(jcr);
  Dmsg(200, "Run_cmd: %s\n", jcr->dir_bsock->msg);
  if (!sjcr || !sjcr->job_line_seen) {
    // "run" without a job line has no job to run.
    bnet_fsend(jcr->dir_bsock, "3915 Run command without a job.\n");
    return false;
  }
  if (jcr->JobType == JOBTYPE_ARCHIVE || jcr->JobType == JOBTYPE_COPY ||
      jcr->JobType == JOBTYPE_MIGRATE) {
    // These job types run without waiting for a File daemon. Being marked authenticated, the job
    // also turns away one that connects.
    jcr->authenticated = true;
    wipe_key(jcr);
    do_mac(jcr);
    return false;
  }
  set_jcr_job_status(jcr, JOBSTAT_WAIT_FD);
  dir_send_job_status(jcr);
  uint64_t wait = this_storage && this_storage->client_connect_wait
                      ? this_storage->client_connect_wait
                      : default_client_connect_wait;
  Dmsg(100, "%s waiting %d sec for FD to contact SD\n", jcr->Job, (int)wait);
  timespec deadline{};
  // The deadline is absolute and computed once, so repeated wake-ups do not lengthen the wait.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += (time_t)wait;
  sjcr->lock();
  // Both conditions are tested again after each wake-up, as a condition wait may return without a
  // signal.
  while (!jcr->authenticated && !job_canceled(jcr)) {
    int rc = pthread_cond_timedwait(&sjcr->fd_connected_cond, &sjcr->mutex, &deadline);
    if (rc == ETIMEDOUT) break;
  }
  // Decided from the state and not from the timeout, so a File daemon attached just as the time
  // ran out still gets its job.
  bool run = jcr->authenticated && !job_canceled(jcr);
  // Wiped before the lock is released, so a File daemon arriving after the wait finds no key to
  // match.
  wipe_key(jcr);
  sjcr->unlock();
  if (run) {
    Dmsg(100, "Running job %s\n", jcr->Job);
    run_job(jcr);
  }
  return false;
}

// No pause before the look-up: the job's record exists before the Director
// tells the File daemon where to connect, and run_cmd's wait also sees a File
// daemon that authenticated before it began. A pause here would only delay
// the start of every job's data.
void handle_filed_connection(BSOCK* bs, const char* job_name) {
  JCR* found = get_jcr_by_full_name(job_name);
  STORED_JCR* jcr = stored_jcr(found);
  if (!jcr) {
    if (found) b_free_jcr(found);
    Jmsg(nullptr, MSG_FATAL, 0, "Job name not found: %s\n", job_name);
    bnet_close(bs);
    return;
  }
  Dmsg(110, "Found Job %s\n", job_name);
  // Copy the key under the lock; the job's record is not touched until the
  // new connection has proved it, so a wrong or second hello cannot harm
  // the job.
  char key[SESSION_KEY_SIZE] = "";
  jcr->lock();
  bool already = jcr->authenticated;
  bool waiting = !already && !jcr->file_bsock && jcr->sd_auth_key && jcr->sd_auth_key[0];
  if (waiting) bstrncpy(key, jcr->sd_auth_key, sizeof(key));
  jcr->unlock();
  if (already) {
    // The new peer has proved nothing: the message is the daemon's, not
    // one of the job's errors.
    Jmsg(nullptr, MSG_FATAL, 0, "Hey!!!! JobId %u Job %s already authenticated.\n", jcr->JobId,
         jcr->Job);
  }
  bool attached = false;
  if (waiting && authenticate_filed_connection(nullptr, bs, key)) {
    jcr->lock();
    if (!jcr->authenticated && !jcr->file_bsock && !job_canceled(jcr)) {
      jcr->file_bsock = bs;
      bs->jcr = jcr;
      jcr->authenticated = true;
      attached = true;
      pthread_cond_broadcast(&jcr->fd_connected_cond);
    }
    jcr->unlock();
    if (attached) Dmsg(110, "OK Authentication Job %s\n", jcr->Job);
  } else if (waiting) {
    Dmsg(100, "Authentication failed Job %s\n", jcr->Job);
    Jmsg(nullptr, MSG_FATAL, 0, "Unable to authenticate File daemon for Job %s\n", jcr->Job);
  }
  memset(key, 0, sizeof(key));
  if (!attached) bnet_close(bs);
  b_free_jcr(jcr);
}

void stored_free_jcr(JCR* jcr) {
  STORED_JCR* sjcr = stored_jcr(jcr);
  Dmsg(900, "stored_free_jcr JobId=%u\n", jcr->JobId);
  if (jcr->file_bsock) {
    bnet_close(jcr->file_bsock);
    jcr->file_bsock = nullptr;
  }
  if (jcr->sd_auth_key) {
    // The key is overwritten before its memory goes back to the allocator.
    wipe_key(jcr);
    bfree(jcr->sd_auth_key);
    jcr->sd_auth_key = nullptr;
  }
  if (jcr->bootstrap_file) {
    unlink(jcr->bootstrap_file);
    bfree(jcr->bootstrap_file);
    jcr->bootstrap_file = nullptr;
  }
  // The fields above belong to the general job record and are released even when there is no
  // storage part.
  if (!sjcr) return;
  free_bsr(sjcr->bsr);
  sjcr->bsr = nullptr;
  free_bsr(sjcr->director_bsr);
  sjcr->director_bsr = nullptr;
  free_dcr(sjcr->dcr);
  sjcr->dcr = nullptr;
  free_dcr(sjcr->read_dcr);
  sjcr->read_dcr = nullptr;
  free_job_reservations(jcr);
}
