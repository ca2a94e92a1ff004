// Table of the Director's job kinds; kinds not built yet fail loudly through one seam.
#include "dird/job_kinds.h"

#include "dird/admin.h"
#include "dird/backup.h"
#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "dird/migrate.h"
#include "dird/prune.h"
#include "dird/restore.h"
#include "dird/verify.h"
#include "dird/console/ua.h"

namespace {

const char* kind_name(DIR_JCR* jcr) {
  const JobKind* kind = find_job_kind(jcr->JobType);
  return kind ? kind->name : "Unknown";
}

// Backup, Restore, Verify and Migration jobs plug in here as their code
// lands; until then such a job ends with an error that says so.
bool kind_not_available(DIR_JCR* jcr) {
  Jmsg(jcr, MSG_FATAL, 0, "%s jobs are not available yet in this Director.\n", kind_name(jcr));
  set_jcr_job_status(jcr, JOBSTAT_ERROR);
  return false;
}

// End of a job whose kind has no cleanup of its own: the end record only.
void end_record_cleanup(DIR_JCR* jcr, int status) {
  if (!claim_job_end(jcr)) return;
  update_job_end(jcr, status);
}

const JobKind kinds[] = {
    {JOBTYPE_BACKUP, "Backup", do_backup_init, do_backup, backup_cleanup, true},
    {JOBTYPE_ADMIN, "Admin", do_admin_init, do_admin, admin_cleanup, true},
    {JOBTYPE_RESTORE, "Restore", do_restore_init, do_restore, restore_cleanup, true},
    {JOBTYPE_VERIFY, "Verify", do_verify_init, do_verify, verify_cleanup, true},
    {JOBTYPE_MIGRATE, "Migration", do_migration_init, do_migration, migration_cleanup, true},
    // A copy must keep the earlier job, which the migration's end purges:
    // Copy and Archive stay refused until their own ends exist.
    {JOBTYPE_COPY, "Copy", kind_not_available, kind_not_available, end_record_cleanup, false},
    {JOBTYPE_ARCHIVE, "Archive", kind_not_available, kind_not_available, end_record_cleanup, false},
};

}  // namespace

const JobKind* find_job_kind(int job_type) {
  for (const JobKind& k : kinds) {
    if (k.job_type == job_type) return &k;
  }
  return nullptr;
}

void do_autoprune(DIR_JCR* jcr) {
  CLIENT* client = jcr->client;
  if (!client) return;
  bool jobs = (jcr->job && jcr->job->prune_jobs) || client->autoprune;
  bool files = (jcr->job && jcr->job->prune_files) || client->autoprune;
  if (!jobs && !files) return;
  // The context has no connection: what it says becomes the job's messages.
  UAContext* ua = new_ua_context(jcr);
  if (jobs) {
    bsendmsg(ua, "Begin pruning Jobs.\n");
    prune_jobs(ua, client, jcr->JobType);
  }
  if (files) {
    bsendmsg(ua, "Begin pruning Files.\n");
    prune_files(ua, client);
  }
  bsendmsg(ua, "End auto prune.\n\n");
  free_ua_context(ua);
}
