// Choice of the earlier Backup jobs a Migration, Copy or Archive job moves: one given JobId, or the Job resource's
// selection type applied to the read pool through catalog queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dird/dir_jcr.h"

// A list of distinct ids in the order first seen, as the text "1,2,3".
struct idpkt {
  std::vector<std::string> ids;
  std::string text() const;
  bool contains(const std::string& id) const;
  // Appends `id` unless it is already in the list; true when it was added.
  bool add(const std::string& id);
};

// Row handler of db_sql_query: the row's first field into the idpkt `ctx`
// unless already there. Returns 0.
int unique_dbid_handler(void* ctx, int num_fields, char** row);

enum class MigrationChoice { error, nothing_to_do, chosen };

// The JobIds the job's selection type picks in `read_pool` (or the one given
// by RestoreJobId), without those already queued or running under another
// Migration, Copy or Archive job. Reports each outcome with Jmsg; error on any failed
// query or bad resource setting (reported as fatal).
MigrationChoice find_migration_jobids(DIR_JCR* jcr, POOL* read_pool, idpkt* out);

// The whole selection step of a migration's set-up: finds the JobIds, starts
// one more job of this Job resource for each but the last ("run" through a
// console context without a connection), and reads the last into
// jcr->prior_job_record. Returns the outcome as find_migration_jobids does.
MigrationChoice select_migration_jobs(DIR_JCR* jcr, POOL* read_pool);
