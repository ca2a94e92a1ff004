// Restore jobs on the Director: the run with both daemons, the commands to the File daemon, the end and the report.
#include "dird/restore.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dird/backup.h"
#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "dird/msgchan.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/smartall.h"
#include "lib/version.h"

namespace {

const char OKstore[] = "2000 OK storage\n";
const char OKbootstrap[] = "2000 OK bootstrap\n";
const char OKrestore[] = "2000 OK restore\n";

// Decides in restore_cleanup whether the Storage daemon must be told to stop.
bool failed_status(int s) { return s == JOBSTAT_CANCELED || s == JOBSTAT_ERROR || s == JOBSTAT_FATAL; }

// The Replace rule of the restore: the run's, else the Job resource's, else always.
int replace_letter(const DIR_JCR* jcr) {
  return jcr->replace ? jcr->replace : jcr->job && jcr->job->replace ? jcr->job->replace : 'a';
}

}  // namespace

bool do_restore_init(DIR_JCR* jcr) {
  free_wstorage(jcr);
  return true;
}

// The commands go strictly one after another, and the first bad answer ends the exchange.
// do_restore calls this once the Storage daemon has its bootstrap and its message thread runs.
bool send_restore_commands(DIR_JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  STORE* store = jcr->rstore;
  if (!store) {
    Jmsg(jcr, M_FATAL, 0, "No Storage resource found for the restore.\n");
    return false;
  }
  // Port 0 means unset. The fallback is written into the Storage resource itself, so later users
  // of that resource see it too.
  if (store->sdd_port == 0) store->sdd_port = store->sd_port;
  // The File daemon connects to the Storage daemon itself: it must know
  // whether that storage wants TLS.
  bnet_fsend(fd, "storage address=%s port=%d ssl=%d\n", store->address, (int)store->sdd_port,
             !store->tls_enable ? 0 : store->tls_require ? 2 : 1);
  if (!response(jcr, fd, OKstore, "Storage", DISPLAY_ERROR)) return false;
  if (!send_bootstrap_file(jcr, fd) || !response(jcr, fd, OKbootstrap, "Bootstrap", DISPLAY_ERROR)) return false;
  if (!send_runscripts_commands(jcr)) return false;

  const int replace = replace_letter(jcr);
  // The run's own path wins over the Job resource's. With neither, "where=" is sent with an empty
  // value.
  const char* where = jcr->where ? jcr->where : jcr->job && jcr->job->where ? jcr->job->where : "";
  const bool prefix_links = jcr->job && jcr->job->prefix_links;
  std::string bashed = where;  // the job's own text keeps its blanks
  // The restore line separates its fields by blanks, so a blank inside the path would cut the
  // value short. bash_spaces works in place, hence the copy.
  bash_spaces(bashed.data());
  bnet_fsend(fd, "restore replace=%c prelinks=%d where=%s\n", replace, prefix_links ? 1 : 0, bashed.c_str());
  return response(jcr, fd, OKrestore, "Restore", DISPLAY_ERROR);
}

// The Storage daemon is made ready first, because the File daemon is then sent its address and
// connects to it. True means only that the cleanup has run: a restore that ended in error returns
// true as well, with the outcome in jcr->JobStatus.
bool do_restore(DIR_JCR* jcr) {
  free_wstorage(jcr);
  // Set before the start record is written, so that the catalog gets this level.
  jcr->job_record.JobLevel = LEVEL_FULL;
  if (!jcr->db || !db_update_job_start_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, M_FATAL, 0, "%s", jcr->db ? db_strerror(jcr->db) : "The job's catalog is not open.\n");
    return false;
  }
  // Tested before either daemon is contacted, so there is nothing to shut down on this path.
  if (!jcr->bootstrap_file) {
    Jmsg(jcr, M_FATAL, 0,
         "Cannot restore without a bootstrap file.\nYou probably ran a restore job directly. All restore jobs must\n"
         "be run using the restore command.\n");
    return false;
  }
  Jmsg(jcr, M_INFO, 0, "Start Restore Job %s\n", jcr->Job);

  set_jcr_job_status(jcr, JOBSTAT_WAIT_SD);
  if (!connect_to_storage_daemon(jcr, 10, this_director->sd_connect_timeout, 1)) return false;
  if (!start_storage_daemon_job(jcr, jcr->read_storages, nullptr)) return false;
  if (!send_bootstrap_to_storage_daemon(jcr)) return false;
  // Sent after the bootstrap, which tells the Storage daemon what to read.
  if (!bnet_fsend(jcr->store_bsock, "run\n")) return false;
  if (!start_storage_daemon_message_thread(jcr)) return false;

  set_jcr_job_status(jcr, JOBSTAT_WAIT_FD);
  // From here on the message thread is running, so a failure cannot simply return as the ones
  // above do: the job is set to error and the Storage daemon's end is awaited first.
  if (!connect_to_file_daemon(jcr, 10, this_director->fd_connect_timeout, 1) || !send_restore_commands(jcr)) {
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    wait_for_storage_daemon_termination(jcr);
    return false;
  }
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  // Blocks until the job ends; the status it yields becomes the TermCode.
  restore_cleanup(jcr, wait_for_job_termination(jcr));
  return true;
}

void restore_cleanup(DIR_JCR* jcr, int TermCode) {
  // Only the call that gets the claim goes on, so the end is recorded and reported once.
  if (!claim_job_end(jcr)) return;
  // A good end with files missing is no good restore: they were chosen.
  // Under any rule but always the File daemon rightly leaves existing files
  // alone, and does not say which: the shortfall is then only a warning.
  if (TermCode == JOBSTAT_OK && jcr->JobFiles < jcr->ExpectedFiles) {
    // With 10 files expected and 8 restored, rule 'a' turns the good end into an error; another
    // rule leaves TermCode at OK and the report shows the mismatch warning.
    if (replace_letter(jcr) == 'a') {
      Jmsg(jcr, M_ERROR, 0, "Restored %u of the %u files expected.\n", jcr->JobFiles, jcr->ExpectedFiles);
      TermCode = JOBSTAT_ERROR;
    } else {
      Jmsg(jcr, M_WARNING, 0, "Restored %u of the %u files expected; the Replace rule may have left the others.\n",
           jcr->JobFiles, jcr->ExpectedFiles);
    }
  }
  // TermCode is not used after this call: the steps below go by jcr->JobStatus.
  update_job_end(jcr, TermCode);
  // write_bsr_file sets the flag only for a name it generated; a bootstrap file named on the
  // console stays.
  if (jcr->unlink_bootstrap && jcr->bootstrap_file) {
    unlink(jcr->bootstrap_file);
    jcr->unlink_bootstrap = false;
  }
  if (failed_status(jcr->JobStatus) && jcr->store_bsock) {
    bnet_sig(jcr->store_bsock, NETSIG_TERMINATE);
    // Waits only while the message thread runs, as there is otherwise nothing to wait for.
    if (storage_daemon_message_thread_running(jcr)) wait_for_storage_daemon_termination(jcr);
  }
  // The report takes its times, files and bytes from this record. If the read fails, it is still
  // sent, with what the record in memory holds.
  if (jcr->db && !db_get_job_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, M_WARNING, 0, "Error getting job record for stats: %s", db_strerror(jcr->db));
  }

  char term_code[100], fd_term_msg[100], sd_term_msg[100], sdt[50], edt[50];
  char ec1[30], ec2[30], ec3[30];
  const char* term_msg;
  int msg_type = M_INFO;
  switch (jcr->JobStatus) {
    case JOBSTAT_OK:
      // Errors the File daemon counted are files it could not write whole.
      term_msg = jcr->job_record.JobFiles < jcr->ExpectedFiles ? "Restore OK -- warning file count mismatch"
                 : jcr->Errors                                  ? "Restore OK -- with warnings"
                                                                : "Restore OK";
      break;
    case JOBSTAT_FATAL:
    case JOBSTAT_ERROR:
      term_msg = "*** Restore Error ***";
      msg_type = M_ERROR;
      break;
    case JOBSTAT_CANCELED:
      term_msg = "Restore Canceled";
      break;
    default:
      // term_msg may point into term_code, so that buffer must live until the report is sent.
      term_msg = term_code;
      snprintf(term_code, sizeof(term_code), "Inappropriate term code: %c\n", jcr->JobStatus);
      break;
  }
  bstrftimes(sdt, sizeof(sdt), jcr->job_record.StartTime);
  bstrftimes(edt, sizeof(edt), jcr->job_record.EndTime);
  const utime_t RunTime = jcr->job_record.EndTime - jcr->job_record.StartTime;
  // KB here is 1000 bytes: 5,000,000 bytes in 50 seconds give 100.0 KB/s. A run time of 0, or an
  // end before the start, gives 0 instead of a division by zero or a negative rate.
  float kbps = RunTime <= 0 ? 0 : (float)((double)jcr->job_record.JobBytes / (1000.0 * (double)RunTime));
  if (kbps < 0.05) kbps = 0;
  jobstatus_to_ascii(jcr->FDJobStatus, fd_term_msg, sizeof(fd_term_msg));
  jobstatus_to_ascii(jcr->SDJobStatus, sd_term_msg, sizeof(sd_term_msg));
  // Each edited number has its own buffer (ec1 to ec3): all three texts must exist at once while
  // the message is formatted.
  Jmsg(jcr, msg_type, 0,
       "Wyvorn %s (%s): %s\n"
       "  JobId:                  %d\n"
       "  Job:                    %s\n"
       "  Client:                 %s\n"
       "  Start time:             %s\n"
       "  End time:               %s\n"
       "  Files Expected:         %s\n"
       "  Files Restored:         %s\n"
       "  Bytes Restored:         %s\n"
       "  Rate:                   %.1f KB/s\n"
       "  FD Errors:              %d\n"
       "  FD termination status:  %s\n"
       "  SD termination status:  %s\n"
       "  Termination:            %s\n\n",
       WYVORN_VERSION, WYVORN_BUILD_DATE, edt, (int)jcr->JobId, jcr->Job, jcr->client ? jcr->client->hdr.name : "", sdt, edt,
       edit_uint64_with_commas(jcr->ExpectedFiles, ec1), edit_uint64_with_commas(jcr->job_record.JobFiles, ec2),
       edit_uint64_with_commas(jcr->job_record.JobBytes, ec3), kbps, (int)jcr->Errors, fd_term_msg, sd_term_msg,
       term_msg);
}
