// Table of the Director's job kinds; a job type not in it fails loudly in the job lifecycle.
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

const JobKind kinds[] = {
    {JOBTYPE_BACKUP, "Backup", do_backup_init, do_backup, backup_cleanup, true},
    {JOBTYPE_ADMIN, "Admin", do_admin_init, do_admin, admin_cleanup, true},
    {JOBTYPE_RESTORE, "Restore", do_restore_init, do_restore, restore_cleanup, true},
    {JOBTYPE_VERIFY, "Verify", do_verify_init, do_verify, verify_cleanup, true},
    // Copy and Archive run through the migration routines; what a copy does
    // differently at its end (the earlier job kept) is decided there.
    {JOBTYPE_MIGRATE, "Migration", do_migration_init, do_migration, migration_cleanup, true},
    {JOBTYPE_COPY, "Copy", do_migration_init, do_migration, migration_cleanup, true},
    {JOBTYPE_ARCHIVE, "Archive", do_migration_init, do_migration, migration_cleanup, true},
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
