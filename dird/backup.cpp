// Backup jobs on the Director: set-up, the run with both daemons, the File daemon's end line, the report and the WriteBootstrap file.
#include "dird/backup.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dird/bsr_writer.h"
#include "dird/catreq.h"
#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "dird/msgchan.h"
#include "dird/recycle.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/scan.h"
#include "lib/smartall.h"
#include "lib/version.h"

namespace {

// Carries a backup job from set-up to its final report. Set-up settles level, pool and write
// storage; the run then starts the Storage daemon's side before the File daemon's, because the
// File daemon is told which storage address to use. Once the backup command is accepted, the wait
// gathers the results of both daemons into the job's DIR_JCR, which all steps share. The cleanup
// closes the catalog row, checks the volumes, writes the bootstrap and reports, and its checks may
// still turn a good job into a failed one. When do_backup returns false, the cleanup is left to
// the caller.
const char OKbackup[] = "2000 OK backup\n";
const char OKstore[] = "2000 OK storage\n";
// Must match the argument list in wait_for_job_termination field by field; the byte counts need
// unsigned long long for %llu.
const char EndJob[] =
    "2800 End Job TermCode=%d JobFiles=%u ReadBytes=%llu JobBytes=%llu Errors=%u VSS=%d Encrypt=%d\n";
const char OldEndJob[] = "2800 End Job TermCode=%d JobFiles=%u ReadBytes=%llu JobBytes=%llu Errors=%u\n";

// The three endings that count as failure; a job still running or waiting is not among them.
bool failed_status(int s) { return s == JOBSTAT_CANCELED || s == JOBSTAT_ERROR || s == JOBSTAT_FATAL; }

}  // namespace

// The order matters: the pool overrides come before the pool's row and storage are looked up,
// because both are taken from jcr->pool.
bool do_backup_init(DIR_JCR* jcr) {
  // A backup only writes, so read storage is dropped from the job.
  free_rstorage(jcr);
  if (!get_or_create_fileset_record(jcr)) return false;
  get_level_since_time(jcr, jcr->since, sizeof(jcr->since));
  apply_pool_overrides(jcr);
  jcr->job_record.PoolId = (uint32_t)get_or_create_pool_record(jcr, jcr->pool->hdr.name);
  // Zero stands for a pool row that could be neither found nor created.
  if (jcr->job_record.PoolId == 0) return false;
  copy_wstorage(jcr, jcr->pool->storage, "Pool resource");
  if (!jcr->wstore) {
    Jmsg(jcr, M_FATAL, 0, "No Storage specification found in Job or Pool.\n");
    return false;
  }
  // Left to the end, so a job that fails its own set-up starts no clones.
  create_clones(jcr);
  return true;
}

// Failures up to the start of the message thread return at once; later ones go through bail_out,
// which also waits for the Storage daemon's side to finish.
bool do_backup(DIR_JCR* jcr) {
  char ed1[50];
  Jmsg(jcr, M_INFO, 0, "Start Backup JobId %s, Job=%s\n", edit_uint64(jcr->JobId, ed1), jcr->Job);
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  if (!jcr->db || !db_update_job_start_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, M_FATAL, 0, "%s", jcr->db ? db_strerror(jcr->db) : "The job's catalog is not open.\n");
    return false;
  }

  set_jcr_job_status(jcr, JOBSTAT_WAIT_SD);
  if (!connect_to_storage_daemon(jcr, 10, this_director->sd_connect_timeout, 1)) return false;
  // The null argument is the read storage, which a backup does not have.
  if (!start_storage_daemon_job(jcr, nullptr, jcr->write_storages)) return false;
  if (!bnet_fsend(jcr->store_bsock, "run\n")) return false;
  // From here on the Storage daemon's messages are handled by a thread of their own while this one
  // talks to the File daemon.
  if (!start_storage_daemon_message_thread(jcr)) return false;

  // Declared ahead of the first goto, since C++ does not allow a jump to bail_out to skip an
  // initialised declaration.
  BSOCK* fd;
  STORE* store;
  set_jcr_job_status(jcr, JOBSTAT_WAIT_FD);
  if (!connect_to_file_daemon(jcr, 10, this_director->fd_connect_timeout, 1)) goto bail_out;
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  fd = jcr->file_bsock;
  if (!send_include_list(jcr) || !send_exclude_list(jcr) || !send_level_command(jcr)) goto bail_out;

  store = jcr->wstore;
  // A port of 0 means none was set for the File daemon's use, so the general one serves: with
  // sdd_port 0 and sd_port 9103 the line says port=9103.
  if (store->sdd_port == 0) store->sdd_port = store->sd_port;
  // ssl is 0 with TLS off, 1 when it is enabled and 2 when it is also required.
  bnet_fsend(fd, "storage address=%s port=%d ssl=%d\n", store->address, (int)store->sdd_port,
             !store->tls_enable ? 0 : store->tls_require ? 2 : 1);
  if (!response(jcr, fd, OKstore, "Storage", DISPLAY_ERROR)) goto bail_out;
  if (!send_runscripts_commands(jcr)) goto bail_out;

  // Taken anew after both daemons are connected and the scripts sent, so the elapsed time and rate
  // in the report leave out that waiting.
  jcr->start_time = time(nullptr);
  jcr->job_record.StartTime = jcr->start_time;
  if (!db_update_job_start_record(jcr, jcr->db, &jcr->job_record)) Jmsg(jcr, M_FATAL, 0, "%s", db_strerror(jcr->db));

  bnet_fsend(fd, "backup\n");
  if (!response(jcr, fd, OKbackup, "backup", DISPLAY_ERROR)) goto bail_out;

  // The cleanup runs here only for a good end; any other status returns false with the job still
  // to be cleaned up.
  if (wait_for_job_termination(jcr) == JOBSTAT_OK) {
    backup_cleanup(jcr, JOBSTAT_OK);
    return true;
  }
  return false;

bail_out:
  // Set before the wait, so the job already counts as failed while the Storage daemon's side winds
  // down.
  set_jcr_job_status(jcr, JOBSTAT_ERROR);
  wait_for_storage_daemon_termination(jcr);
  return false;
}

// Collects the File daemon's end line first, then waits for the Storage daemon, and combines the
// three statuses. Values from the end line reach the job only after that wait.
int wait_for_job_termination(DIR_JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  bool seen = false;
  int32_t TermCode = 0;
  uint32_t JobFiles = 0, Errors = 0;
  unsigned long long ReadBytes = 0, JobBytes = 0;
  int VSS = 0, Encrypt = 0;
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  // A negative result ends the loop, be it a signal, a closed connection or an error;
  // is_bnet_error below tells an error apart.
  while (fd && bget_dirmsg(fd) >= 0) {
    int n = 0;
    // The seven-value form is tried first. A line that stops after Errors fails it and must give
    // exactly five values in the second scan, with VSS and Encrypt set back to 0 beforehand. Once
    // an end line is taken, a further one is reported as unexpected.
    if (!seen && ((n = bsscanf(fd->msg, EndJob, &TermCode, &JobFiles, &ReadBytes, &JobBytes, &Errors, &VSS,
                               &Encrypt)) == 7 ||
                  (VSS = Encrypt = 0,
                   bsscanf(fd->msg, OldEndJob, &TermCode, &JobFiles, &ReadBytes, &JobBytes, &Errors) == 5))) {
      seen = true;
      // TermCode is the status letter sent as a number: TermCode=84 is 'T'.
      set_jcr_job_status(jcr, TermCode);
    } else {
      Jmsg(jcr, M_WARNING, 0, "Unexpected Client Job message: %s\n", fd->msg);
    }
    // Looks at the job's status rather than the line just read, so a cancel or failure set
    // elsewhere also ends the reading at the next message.
    if (failed_status(jcr->JobStatus)) break;
  }
  if (fd && is_bnet_error(fd))
    Jmsg(jcr, M_FATAL, 0, "Network error with FD during %s: ERR=%s\n", job_type_to_str(jcr->JobType),
         bnet_strerror(fd));
  if (fd) bnet_sig(fd, NETSIG_TERMINATE);
  // A File daemon that failed before it reached the Storage daemon leaves
  // that job waiting for it: the wait cancels it.
  wait_for_storage_daemon_termination(jcr);

  if (seen) {
    jcr->JobFiles = JobFiles;
    jcr->Errors = Errors;
    jcr->ReadBytes = ReadBytes;
    jcr->JobBytes = JobBytes;
    jcr->VSS = VSS != 0;
    jcr->Encrypt = Encrypt != 0;
    // A network error on the connection overrides the code received, so even a reported 'T'
    // becomes an error.
    jcr->FDJobStatus = (fd && is_bnet_error(fd)) ? JOBSTAT_ERROR : TermCode;
  } else {
    // Without an end line the counters keep their former values and the File daemon's side counts
    // as failed.
    Jmsg(jcr, M_FATAL, 0, "No Job status returned from FD.\n");
    jcr->FDJobStatus = JOBSTAT_ERROR;
  }
  // The first status that is not good wins, in the order job, File daemon, Storage daemon. With
  // 'T', 'T' and 'E' the result is 'E'; SDJobStatus may be read here because the wait above is
  // over.
  if (jcr->JobStatus != JOBSTAT_OK) return jcr->JobStatus;
  if (jcr->FDJobStatus != JOBSTAT_OK) return jcr->FDJobStatus;
  return jcr->SDJobStatus;
}

void update_bootstrap_file(DIR_JCR* jcr) {
  // Only a good job that wrote data and names a destination gets this far. JobBytes comes from the
  // job record, which backup_cleanup reads back from the catalog before calling here.
  if (jcr->JobStatus != JOBSTAT_OK || jcr->job_record.JobBytes == 0 || !jcr->db || !jcr->job || !jcr->job->write_bootstrap ||
      !jcr->job->write_bootstrap[0])
    return;
  std::string where = expand_job_text(jcr, jcr->job->write_bootstrap);
  VOL_PARAMS* vols = nullptr;
  int count = db_get_job_volume_parameters(jcr, jcr->db, jcr->JobId, &vols);
  if (count <= 0) {
    Jmsg(jcr, M_ERROR, 0, "Could not get Job Volume Parameters to update Bootstrap file. ERR=%s\n",
         db_strerror(jcr->db));
    // Missing volume rows fail the job only if the Storage daemon wrote files. With the count at 0
    // just the comment line is formatted.
    if (jcr->SDJobFiles != 0) set_jcr_job_status(jcr, JOBSTAT_ERROR);
    count = 0;
  }
  char now[50];
  bstrftimes(now, sizeof(now), time(nullptr));
  // Holds pointers, not copies, so `now` and the job's strings must outlive the formatting below.
  BSR_JOB_INFO info{now, jcr->job_record.Job, level_to_str(jcr->JobLevel), jcr->since, jcr->VolSessionId,
                    jcr->VolSessionTime};
  POOLMEM* text = get_pool_memory(PM_MESSAGE);
  text[0] = 0;
  format_bootstrap(text, info, vols, count);
  // The array was allocated by the catalog call and belongs to this function; it is no longer
  // needed once the text is made.
  if (vols) bfree(vols);
  POOLMEM* err = get_pool_memory(PM_MESSAGE);
  bool open_failed = false;
  // A Full starts the file afresh and other levels append, so after a Full and two Incrementals it
  // holds three sections, in the order the jobs ran.
  if (!write_bootstrap_text(where.c_str(), jcr->JobLevel == LEVEL_FULL, text, err, &open_failed)) {
    // Drops the leading bar, so the message names the program itself.
    const char* name = where[0] == '|' ? where.c_str() + 1 : where.c_str();
    if (open_failed)
      Jmsg(jcr, M_ERROR, 0, "Could not open WriteBootstrap file:\n%s: ERR=%s\n", name, err);
    else
      Jmsg(jcr, M_ERROR, 0, "Error writing WriteBootstrap file:\n%s: ERR=%s\n", name, err);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
  }
  free_pool_memory(err);
  free_pool_memory(text);
}

// Ends the job in a fixed order: catalog row, checks, bootstrap, corrected row, report. Each check
// may change JobStatus, and the steps after it rely on the result.
void backup_cleanup(DIR_JCR* jcr, int TermCode) {
  char sdt[50], edt[50], schedt[50];
  // One buffer for each edited number: all the results are still in use when the single report
  // call formats them.
  char ec1[30], ec2[30], ec3[30], ec4[30], ec5[30], compress[50];
  char ec6[30], ec7[30], ec8[30], elapsed[50];
  char term_code[100], fd_term_msg[100], sd_term_msg[100];
  const char* term_msg;
  int msg_type = M_INFO;
  CLIENT_DBR cr{};
  MEDIA_DBR mr{};

  // The claim is granted once, so a second call for the same job neither rewrites its end nor
  // reports again.
  if (!claim_job_end(jcr)) return;
  update_job_end(jcr, TermCode);
  // Reads the row back, as the bootstrap step and the report take their figures and times from
  // job_record.
  if (!jcr->db || !db_get_job_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, M_WARNING, 0, "Error getting job record for stats: %s", jcr->db ? db_strerror(jcr->db) : "no catalog");
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
  }
  bstrncpy(cr.Name, jcr->client ? jcr->client->hdr.name : "", sizeof(cr.Name));
  // Only a warning: the client row supplies nothing but the name and system text shown in the
  // report.
  if (!jcr->db || !db_get_client_record(jcr, jcr->db, &cr))
    Jmsg(jcr, M_WARNING, 0, "Error getting client record for stats: %s", jcr->db ? db_strerror(jcr->db) : "no catalog");
  job_volume_name(jcr, mr.VolumeName);
  // The volume's name is kept by the Storage daemon conversation, which is
  // over by now; the MediaId of the last volume named to it stays on the job.
  if (!mr.VolumeName[0]) mr.MediaId = jcr->MediaId;
  if (!jcr->db || !db_get_media_record(jcr, jcr->db, &mr)) {
    Jmsg(jcr, M_WARNING, 0, "Error getting Media record for Volume \"%s\": ERR=%s", mr.VolumeName,
         jcr->db ? db_strerror(jcr->db) : "no catalog");
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
  }

  // The data of a volume recycled under the job is gone whatever the
  // daemons say.
  if (!job_volumes_intact(jcr)) set_jcr_job_status(jcr, JOBSTAT_ERROR);

  // Comes after the volume check, so a job that check has failed writes no bootstrap; comes before
  // the comparison below, as a failed write makes the job 'E' as well. A job ended with 'T' whose
  // volume was recycled thus has its row written a second time, now with 'E'.
  update_bootstrap_file(jcr);
  // A check above may have failed the job after its end was written: the
  // catalog must say what the report says.
  if (jcr->JobStatus != TermCode && jcr->db) update_job_end_record(jcr);

  // The message type follows the ending: errors are sent as M_ERROR, while a cancelled job stays
  // at M_INFO. A good job with errors on either daemon or with failed clones is marked as having
  // warnings.
  switch (jcr->JobStatus) {
    case JOBSTAT_OK:
      term_msg = (jcr->Errors || jcr->SDErrors || jcr->failed_clones) ? "Backup OK -- with warnings" : "Backup OK";
      break;
    case JOBSTAT_FATAL:
    case JOBSTAT_ERROR:
      term_msg = "*** Backup Error ***";
      msg_type = M_ERROR;
      break;
    case JOBSTAT_CANCELED:
      term_msg = "Backup Canceled";
      break;
    default:
      term_msg = term_code;
      snprintf(term_code, sizeof(term_code), "Inappropriate term code: %c\n", jcr->JobStatus);
      break;
  }
  if (failed_status(jcr->JobStatus) && jcr->store_bsock) {
    // The Storage daemon drops the job and frees its reservation; the message
    // thread then ends with the connection.
    bnet_sig(jcr->store_bsock, NETSIG_TERMINATE);
    // Waits only while the message thread runs; without it nothing would be left to end.
    if (storage_daemon_message_thread_running(jcr)) wait_for_storage_daemon_termination(jcr);
  }

  POOLMEM* volumes = get_pool_memory(PM_MESSAGE);
  volumes[0] = 0;
  if (!jcr->db || db_get_job_volume_names(jcr, jcr->db, jcr->JobId, volumes) <= 0) {
    // Clears whatever the failed call may have left in the buffer. The message is limited to good
    // jobs with data, since other jobs may rightly have no volumes.
    volumes[0] = 0;
    if (jcr->db && jcr->JobStatus == JOBSTAT_OK && jcr->job_record.JobBytes > 0)
      Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
  }

  bstrftimes(schedt, sizeof(schedt), jcr->job_record.SchedTime);
  bstrftimes(sdt, sizeof(sdt), jcr->job_record.StartTime);
  bstrftimes(edt, sizeof(edt), jcr->job_record.EndTime);
  utime_t RunTime = jcr->job_record.EndTime - jcr->job_record.StartTime;
  // Guards against dividing by zero when a job starts and ends within the same second. 50,000,000
  // bytes in 20 seconds give 2500.0 KB/s, a KB being 1000 bytes.
  float kbps = RunTime <= 0 ? 0 : (float)((double)jcr->job_record.JobBytes / (1000.0 * (double)RunTime));
  if (jcr->ReadBytes == 0) {
    bstrncpy(compress, "None", sizeof(compress));
  } else {
    // The share saved between reading and sending: 1000 bytes read and 400 sent give 60.0 %. Data
    // that grew gives a negative value and, like any saving under 0.5, is shown as "None".
    double compression = 100.0 - ((double)jcr->JobBytes / (double)jcr->ReadBytes) * 100.0;
    if (compression < 0.5) bstrncpy(compress, "None", sizeof(compress));
    else snprintf(compress, sizeof(compress), "%.1f %%", compression);
  }
  jobstatus_to_ascii(jcr->FDJobStatus, fd_term_msg, sizeof(fd_term_msg));
  jobstatus_to_ascii(jcr->SDJobStatus, sd_term_msg, sizeof(sd_term_msg));

  // The arguments must follow the format line by line. The FD figures come from the catalog row
  // and the SD figures from the job in memory, so a difference between the daemons shows up in the
  // report.
  Jmsg(jcr, msg_type, 0,
       "Wyvorn %s (%s): %s\n"
       "  JobId:                  %d\n"
       "  Job:                    %s\n"
       "  Backup Level:           %s%s\n"
       "  Client:                 \"%s\" %s\n"
       "  FileSet:                \"%s\" %s\n"
       "  Pool:                   \"%s\" (From %s)\n"
       "  Storage:                \"%s\" (From %s)\n"
       "  Scheduled time:         %s\n"
       "  Start time:             %s\n"
       "  End time:               %s\n"
       "  Elapsed time:           %s\n"
       "  Priority:               %d\n"
       "  FD Files Written:       %s\n"
       "  SD Files Written:       %s\n"
       "  FD Bytes Written:       %s (%sB)\n"
       "  SD Bytes Written:       %s (%sB)\n"
       "  Rate:                   %.1f KB/s\n"
       "  Software Compression:   %s\n"
       "  VSS:                    %s\n"
       "  Encryption:             %s\n"
       "  Volume name(s):         %s\n"
       "  Volume Session Id:      %d\n"
       "  Volume Session Time:    %d\n"
       "  Last Volume Bytes:      %s (%sB)\n"
       "  Non-fatal FD errors:    %d\n"
       "  SD Errors:              %d\n"
       "  FD termination status:  %s\n"
       "  SD termination status:  %s\n"
       "  Termination:            %s\n\n",
       WYVORN_VERSION, WYVORN_BUILD_DATE, edt, (int)jcr->job_record.JobId, jcr->job_record.Job, level_to_str(jcr->JobLevel),
       jcr->since, cr.Name, cr.Uname, jcr->fileset ? jcr->fileset->hdr.name : "",
       jcr->fileset_create_time, jcr->pool ? jcr->pool->hdr.name : "", jcr->pool_origin ? jcr->pool_origin : "",
       jcr->wstore ? jcr->wstore->hdr.name : "", jcr->write_storage_origin ? jcr->write_storage_origin : "", schedt,
       sdt, edt, edit_utime(RunTime, elapsed, sizeof(elapsed)), jcr->JobPriority,
       edit_uint64_with_commas(jcr->job_record.JobFiles, ec1), edit_uint64_with_commas(jcr->SDJobFiles, ec2),
       edit_uint64_with_commas(jcr->job_record.JobBytes, ec3), edit_uint64_with_suffix(jcr->job_record.JobBytes, ec4),
       edit_uint64_with_commas(jcr->SDJobBytes, ec5), edit_uint64_with_suffix(jcr->SDJobBytes, ec6), (double)kbps,
       compress, jcr->VSS ? "yes" : "no", jcr->Encrypt ? "yes" : "no", volumes, (int)jcr->VolSessionId,
       (int)jcr->VolSessionTime, edit_uint64_with_commas(mr.VolBytes, ec7), edit_uint64_with_suffix(mr.VolBytes, ec8),
       (int)jcr->Errors, (int)jcr->SDErrors, fd_term_msg, sd_term_msg, term_msg);
  free_pool_memory(volumes);
}
