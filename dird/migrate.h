// Migration, Copy and Archive jobs: the data of one earlier Backup job copied between Storage daemon devices into
// the pool's next pool, owned by a new backup job record. Migration and Archive then release the earlier job; a
// Copy keeps it, so that the catalog holds both.
#pragma once

#include "dird/dir_jcr.h"

// Set-up: the selection, the bootstrap of the earlier job, the new job's
// record and the read and write storages. False on error (reported); true
// when the job may run, possibly with nothing to migrate (no mig_jcr).
bool do_migration_init(DIR_JCR* jcr);

// Runs the copy through the Storage daemon and ends the job with
// end_good_migration (migration_cleanup alone without a new job record).
// True when it ended 'T' or there was nothing to do; false leaves the
// cleanup to the caller and the earlier job untouched.
bool do_migration(DIR_JCR* jcr);

// The end of a job whose Storage daemon reported 'T': migration_cleanup
// with 'T', then for a Migration or Archive that the cleanup found complete
// the purge of the earlier job's File and JobMedia rows. Needs mig_jcr.
void end_good_migration(DIR_JCR* jcr);

// End of the job: both catalog rows, the checks that the new job holds all
// the earlier job's files on volumes, and the report. The earlier job is
// marked migrated only when those checks pass, and never by a Copy.
void migration_cleanup(DIR_JCR* jcr, int TermCode);

// Makes the job's write storages those of `pool`'s next pool. False with a
// fatal message when the pool has no next pool or that pool no storage.
bool set_migration_wstorage(DIR_JCR* jcr, POOL* pool);

// True when two Storage resources reach the same device: the same address,
// Storage daemon port and first device name.
bool same_storage(const STORE* a, const STORE* b);
