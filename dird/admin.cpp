// Admin jobs: init, run, cleanup and the Admin job report.
#include "dird/admin.h"

#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "lib/btime.h"
#include "lib/version.h"

// Takes an Admin job through set-up, run and end. do_admin goes straight from the running status
// to admin_cleanup with an OK code, and the report's wording follows jcr->JobStatus as it stands
// after the catalog read, not the code passed in.
bool do_admin_init(DIR_JCR* jcr) {
  free_rstorage(jcr);
  return true;
}

bool do_admin(DIR_JCR* jcr) {
  jcr->job_record.JobId = jcr->JobId;
  if (!jcr->fname) jcr->fname = get_pool_memory(PM_FNAME);
  Jmsg(jcr, MSG_INFO, 0, "Start Admin JobId %d, Job=%s\n", (int)jcr->JobId, jcr->Job);
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  admin_cleanup(jcr, JOBSTAT_OK);
  return true;
}

void admin_cleanup(DIR_JCR* jcr, int TermCode) {
  // Whoever claims the end first does the work; a later call returns here and sends no second
  // report.
  if (!claim_job_end(jcr)) return;
  Dmsg(100, "Enter admin_cleanup %d\n", TermCode);
  update_job_end(jcr, TermCode);
  // The read comes after update_job_end, so the times printed below are those of the finished
  // record.
  if (!jcr->db || !db_get_job_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, MSG_WARNING, 0, "Error getting job record for stats: %s\n",
         jcr->db ? db_strerror(jcr->db) : "no catalog");
    // Set ahead of the switch, so a failed read turns the report into an Admin Error.
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
  }

  int msg_type = MSG_INFO;
  char term_code[100];
  const char* term_msg = term_code;
  switch (jcr->JobStatus) {
    case JOBSTAT_OK:
      term_msg = "Admin OK";
      break;
    case JOBSTAT_ERROR:
    case JOBSTAT_FATAL:
      term_msg = "*** Admin Error ***";
      msg_type = MSG_ERROR;
      break;
    case JOBSTAT_CANCELED:
      term_msg = "Admin Canceled";
      break;
    default:
      snprintf(term_code, sizeof(term_code), "Inappropriate term code: %c\n", jcr->JobStatus);
      break;
  }
  char sdt[50], edt[50];
  bstrftime(sdt, sizeof(sdt), jcr->job_record.StartTime);
  bstrftime(edt, sizeof(edt), jcr->job_record.EndTime);
  Jmsg(jcr, msg_type, 0,
       "Wyvorn " WYVORN_VERSION " (" WYVORN_BUILD_DATE "): %s\n"
       "  JobId:                  %d\n"
       "  Job:                    %s\n"
       "  Start time:             %s\n"
       "  End time:               %s\n"
       "  Termination:            %s\n\n",
       edt, (int)jcr->JobId, jcr->Job, sdt, edt, term_msg);
  Dmsg(100, "Leave admin_cleanup()\n");
}
