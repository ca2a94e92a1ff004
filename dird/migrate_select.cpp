// Migration job selection: catalog queries by selection type over the read pool, and the start of one job per
// extra JobId chosen.
#include "dird/migrate_select.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <set>
#include <string>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_run.h"
#include "dird/dird_conf.h"
#include "lib/bregex.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"

namespace {

// Turns the Job resource's selection type into a list of distinct JobIds, keeps the last one for
// the calling job and starts a separate job for each of the others. select_migration_jobs drives
// this: find_migration_jobids takes a given RestoreJobId as it is, or asks by_selection_type and
// drops the ids that other running migration jobs hold. Rows arrive through handlers that collect
// into the idpkt or name set passed as ctx. A failed query leaves a fatal job message and ends in
// error, while an empty selection ends in nothing_to_do, so the caller can tell the two apart.
const char* kVolumeStates = "VolStatus in ('Full','Used','Error') AND Media.Enabled=1 AND Media.PoolId=Pool.PoolId";

std::string escaped(DIR_JCR* jcr, const char* text) {
  size_t len = strlen(text);
  // Escaping can at most double the text, and one byte more holds the terminator. A 7-character
  // name such as O'Brien gets 15 bytes; with its quote escaped it takes 8, and the resize below
  // cuts the string to that length.
  std::string out(2 * len + 1, '\0');
  db_escape_string(jcr, jcr->db, out.data(), text, (int)len);
  out.resize(strlen(out.c_str()));
  return out;
}

// `sql` with its "%s" replaced by `values` in order (already escaped); a
// value's own text is never searched again.
std::string fill(std::string sql, std::initializer_list<std::string> values) {
  size_t from = 0;
  for (const std::string& v : values) {
    size_t at = sql.find("%s", from);
    // Values beyond the last "%s" are ignored, which lets regex_find_jobids pass the same two
    // values to queries that use one or both.
    if (at == std::string::npos) break;
    sql.replace(at, 2, v);
    // The search resumes behind the inserted text. With the values "a%s" and "P" for "Name='%s'
    // AND Pool='%s'", the "%s" inside the first name is skipped and P lands in the pool's place.
    from = at + v.size();
  }
  return sql;
}

// The failure is already reported as fatal when this returns false, so callers pass it on without
// a message of their own.
bool run_query(DIR_JCR* jcr, const std::string& sql, DB_RESULT_HANDLER* handler, void* ctx) {
  if (db_sql_query(jcr->db, sql.c_str(), handler, ctx)) return true;
  Jmsg(jcr, MSG_FATAL, 0, "SQL failed. ERR=%s\n", db_strerror(jcr->db));
  return false;
}

// Rows with a null name are skipped. The set drops duplicates and also sorts, so the names are
// later tried in text order and not in the order of the query.
int unique_name_handler(void* ctx, int num_fields, char** row) {
  if (num_fields > 0 && row[0]) static_cast<std::set<std::string>*>(ctx)->insert(row[0]);
  return 0;
}

// Q5: the backup jobs on volume `mediaid`, replacing what `ids` held.
bool find_jobids_from_mediaid(DIR_JCR* jcr, const std::string& mediaid, idpkt* ids, const char* kind) {
  ids->ids.clear();
  // A job has a JobMedia row for each stretch it wrote, hence DISTINCT. StartTime is selected
  // because some databases demand that a DISTINCT query's sort column be in its list; the handler
  // reads just the first field.
  std::string sql =
      "SELECT DISTINCT Job.JobId,Job.StartTime FROM JobMedia,Job WHERE JobMedia.JobId=Job.JobId AND "
      "JobMedia.MediaId=" + mediaid + " AND Job.Type='B' ORDER by Job.StartTime";
  if (!run_query(jcr, sql, unique_dbid_handler, ids)) return false;
  // An empty list still returns true: it is an outcome, not a failure, and find_migration_jobids
  // later turns it into nothing_to_do.
  if (ids->ids.empty()) Jmsg(jcr, MSG_INFO, 0, "No %ss found to migrate.\n", kind);
  return true;
}

// Q1/Q2: one volume of the pool by `order`, then its backup jobs.
bool find_mediaid_then_jobids(DIR_JCR* jcr, POOL* pool, const char* order, idpkt* ids, const char* kind) {
  idpkt media;
  // Ascending order with LIMIT 1 gives the smallest or the oldest volume, depending on `order`.
  // The state condition leaves out volumes in Append, which may still be written to.
  std::string sql = std::string("SELECT MediaId FROM Media,Pool WHERE ") + kVolumeStates + " AND Pool.Name='" +
                    escaped(jcr, pool->hdr.name) + "' ORDER BY " + order + " ASC LIMIT 1";
  if (!run_query(jcr, sql, unique_dbid_handler, &media)) return false;
  if (media.ids.empty()) {
    Jmsg(jcr, MSG_INFO, 0, "No %ss found to migrate.\n", kind);
    return true;
  }
  if (media.ids.size() != 1) {
    Jmsg(jcr, MSG_FATAL, 0, "SQL error. Expected 1 MediaId got %d\n", (int)media.ids.size());
    return false;
  }
  return find_jobids_from_mediaid(jcr, media.ids[0], ids, kind);
}

// Client, Volume and Job selection: names from `name_sql` that the pattern
// matches, then the ids `id_sql` gives for each (name, then pool name).
bool regex_find_jobids(DIR_JCR* jcr, POOL* pool, const char* name_sql, const char* id_sql, idpkt* ids,
                       const char* kind) {
  const char* pattern = jcr->job->selection_pattern;
  // Checked before the catalog is touched, because without a pattern there is nothing to match the
  // names against.
  if (!pattern || !*pattern) {
    Jmsg(jcr, MSG_FATAL, 0, "No Migration %s selection pattern specified.\n", kind);
    return false;
  }
  const std::string pool_name = escaped(jcr, pool->hdr.name);
  std::set<std::string> names;
  std::string sql = fill(name_sql, {pool_name});
  // Calls db_sql_query directly instead of run_query so that the fatal message can say which kind
  // of name was being looked up.
  if (!db_sql_query(jcr->db, sql.c_str(), unique_name_handler, &names)) {
    Jmsg(jcr, MSG_FATAL, 0, "SQL to get %s failed. ERR=%s\n", kind, db_strerror(jcr->db));
    return false;
  }
  if (names.empty()) {
    Jmsg(jcr, MSG_INFO, 0, "Query of Pool \"%s\" returned no Jobs to migrate.\n", pool->hdr.name);
    return true;
  }
  regex_t re;
  int rc = b_regcomp(&re, pattern, 2);
  if (rc != 0) {
    char err[500];
    b_regerror(rc, &re, err, sizeof(err));
    Jmsg(jcr, MSG_FATAL, 0, "Could not compile regex pattern \"%s\" ERR=%s\n", pattern, err);
    return false;
  }
  std::vector<std::string> matched;
  for (const std::string& n : names) {
    regmatch_t pm[30];
    if (b_regexec(&re, n.c_str(), 30, pm, 0) == 0) matched.push_back(n);
  }
  // The matches were copied out first, so the compiled pattern can go before the id queries and
  // their early return has nothing left to release.
  b_regfree(&re);
  for (const std::string& n : matched) {
    // The ids of successive names pile up in `ids`, and a job found under two matching volumes is
    // kept once. The Volume query has a single "%s", so the pool name goes unused there.
    std::string q = fill(id_sql, {escaped(jcr, n.c_str()), pool_name});
    if (!run_query(jcr, q, unique_dbid_handler, ids)) return false;
  }
  if (ids->ids.empty()) Jmsg(jcr, MSG_INFO, 0, "No %ss found to migrate.\n", kind);
  return true;
}

// PoolOccupancy: above the high mark, the backup jobs of the pool's volumes,
// oldest volume first, until what stays is at or below the low mark. A job
// that spans volumes is counted, and its bytes taken off, once.
MigrationChoice pool_occupancy(DIR_JCR* jcr, POOL* pool, idpkt* out) {
  const std::string pool_name = escaped(jcr, pool->hdr.name);
  db_int64_ctx sum{};
  std::string sql =
      "SELECT SUM(VolBytes) FROM Media,Pool WHERE VolStatus in ('Full','Used','Error','Append') AND "
      "Media.Enabled=1 AND Media.PoolId=Pool.PoolId AND Pool.Name='" + pool_name + "'";
  if (!run_query(jcr, sql, db_int64_handler, &sum)) return MigrationChoice::error;
  // This total includes Append volumes, although the candidates below do not. A total equal to the
  // high mark already starts a migration.
  if (sum.count == 0 || sum.value < (int64_t)pool->migration_high_bytes) {
    Jmsg(jcr, MSG_INFO, 0, "No Volumes found to migrate.\n");
    return MigrationChoice::nothing_to_do;
  }
  idpkt media;
  sql = std::string("SELECT MediaId FROM Media,Pool WHERE ") + kVolumeStates + " AND Pool.Name='" + pool_name +
        "' ORDER BY LastWritten ASC";
  if (!run_query(jcr, sql, unique_dbid_handler, &media)) return MigrationChoice::error;
  if (media.ids.empty()) {
    Jmsg(jcr, MSG_INFO, 0, "No Volumes found to migrate.\n");
    return MigrationChoice::nothing_to_do;
  }
  int64_t remaining = sum.value;
  for (const std::string& mid : media.ids) {
    // Tested before a volume is taken, so a volume's jobs go together even when they overshoot the
    // mark. With a total of 120, a low mark of 60 and volumes whose jobs hold 30, 40 and 20, the
    // rest falls to 90 and then 50, and the third volume is left alone.
    if (remaining <= (int64_t)pool->migration_low_bytes) break;
    // The id is pasted unquoted into the next query, so it must consist of digits.
    if (!is_a_number(mid.c_str())) {
      Jmsg(jcr, MSG_FATAL, 0, "Invalid MediaId found.\n");
      return MigrationChoice::error;
    }
    idpkt jobs;
    if (!find_jobids_from_mediaid(jcr, mid, &jobs, "Volume")) return MigrationChoice::error;
    idpkt fresh;
    for (const std::string& id : jobs.ids) {
      // add doubles as the test: it is false for a job already taken from an earlier volume, which
      // keeps that job out of this round's byte count.
      if (out->add(id)) fresh.add(id);
    }
    // Without this an empty list would produce "IN ()", which many databases reject as a syntax
    // error.
    if (fresh.ids.empty()) continue;
    db_int64_ctx bytes{};
    if (!run_query(jcr, "SELECT SUM(JobBytes) FROM Job WHERE JobId IN (" + fresh.text() + ")", db_int64_handler,
                   &bytes)) {
      return MigrationChoice::error;
    }
    // What comes off is the size of the chosen jobs, not of the volume, so a job that continues on
    // a later volume is deducted in full here.
    remaining -= bytes.value;
  }
  return MigrationChoice::chosen;
}

// Picks backup jobs that ended at least migration_time seconds ago: with 3600 at 14:00:00, those
// that ended by 13:00:00. The job's own pool must also be the volume's pool. The query sets no
// order, so the position of the ids, and with it the one the calling job keeps, is up to the
// database.
MigrationChoice pool_time(DIR_JCR* jcr, POOL* pool, idpkt* out) {
  time_t cutoff = time(nullptr) - (time_t)pool->migration_time;
  struct tm tm {};
  // The cutoff is written as local time in year-to-second order, the form in which it is compared
  // with RealEndTime.
  localtime_r(&cutoff, &tm);
  char when[64];
  strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
  std::string sql =
      "SELECT DISTINCT Job.JobId from Pool,Job,Media,JobMedia WHERE Pool.Name='" + escaped(jcr, pool->hdr.name) +
      "' AND Media.PoolId=Pool.PoolId AND VolStatus in ('Full','Used','Error') AND Media.Enabled=1 AND "
      "Job.Type='B' AND JobMedia.JobId=Job.JobId AND Job.PoolId=Media.PoolId AND Job.RealEndTime<='" +
      std::string(when) + "'";
  if (!run_query(jcr, sql, unique_dbid_handler, out)) return MigrationChoice::error;
  if (out->ids.empty()) {
    Jmsg(jcr, MSG_INFO, 0, "No Volumes found to migrate.\n");
    return MigrationChoice::nothing_to_do;
  }
  return MigrationChoice::chosen;
}

// The two pool types return their own outcome because they can find nothing to do before there is
// a list. The others give a plain success, so chosen may still come with an empty `ids`; the
// caller has to check.
MigrationChoice by_selection_type(DIR_JCR* jcr, POOL* pool, idpkt* ids) {
  bool ok = true;
  switch (jcr->job->selection_type) {
    case 1: ok = find_mediaid_then_jobids(jcr, pool, "VolBytes", ids, "Smallest Volume"); break;
    case 2: ok = find_mediaid_then_jobids(jcr, pool, "LastWritten", ids, "Oldest Volume"); break;
    case 3: return pool_occupancy(jcr, pool, ids);
    case 4: return pool_time(jcr, pool, ids);
    case 5:
      ok = regex_find_jobids(jcr, pool, "SELECT DISTINCT Client.Name from Client,Pool,Job WHERE Pool.Name='%s' AND "
                             "Job.ClientId=Client.ClientId AND Job.PoolId=Pool.PoolId",
                             "SELECT DISTINCT Job.JobId,Job.StartTime FROM Job,Pool,Client WHERE Client.Name='%s' "
                             "AND Pool.Name='%s' AND Job.PoolId=Pool.PoolId AND Job.ClientId=Client.ClientId AND "
                             "Job.Type='B' ORDER by Job.StartTime",
                             ids, "Client");
      break;
    case 6:
      // The joined query text is a temporary that lives until the end of this whole statement, so
      // the pointer taken from it stays valid throughout the call.
      ok = regex_find_jobids(
          jcr, pool,
          (std::string("SELECT DISTINCT VolumeName FROM Media,Pool WHERE ") + kVolumeStates + " AND Pool.Name='%s'")
              .c_str(),
          "SELECT DISTINCT Job.JobId,Job.StartTime FROM Media,JobMedia,Job WHERE Media.VolumeName='%s' AND "
          "Media.MediaId=JobMedia.MediaId AND JobMedia.JobId=Job.JobId AND Job.Type='B' ORDER by Job.StartTime",
          ids, "Volume");
      break;
    case 7:
      // Backup jobs only: a job already migrated stays in the pool as 'M' with nothing left to read.
      ok = regex_find_jobids(jcr, pool, "SELECT DISTINCT Job.Name from Job,Pool WHERE Pool.Name='%s' AND Job.PoolId=Pool.PoolId",
                             "SELECT DISTINCT Job.JobId,Job.StartTime FROM Job,Pool WHERE Job.Name='%s' AND "
                             "Pool.Name='%s' AND Job.PoolId=Pool.PoolId AND Job.Type='B' ORDER by Job.StartTime",
                             ids, "Job");
      break;
    case 8: {
      const char* pattern = jcr->job->selection_pattern;
      if (!pattern || !*pattern) {
        Jmsg(jcr, MSG_FATAL, 0, "No Migration SQL selection pattern specified.\n");
        return MigrationChoice::error;
      }
      // The pattern is itself the complete query and runs as written, without a pool or job type
      // condition being added. Its first column has to be the JobId; find_migration_jobids rejects
      // values that are not numbers.
      ok = run_query(jcr, pattern, unique_dbid_handler, ids);
      break;
    }
    default:
      Jmsg(jcr, MSG_FATAL, 0, "Unknown Migration Selection Type.\n");
      return MigrationChoice::error;
  }
  return ok ? MigrationChoice::chosen : MigrationChoice::error;
}

// JobIds another Migration, Copy or Archive job is queued or running for.
std::set<std::string> jobids_in_migration(DIR_JCR* self) {
  std::set<std::string> busy;
  JCR* j;
  foreach_jcr(j) {
    auto* d = static_cast<DIR_JCR*>(j);
    // The calling job is left out, or an id in its own record would count as taken by somebody
    // else.
    if (d == self || !is_migration_type(d->JobType)) continue;
    // Both fields are looked at because a job given its JobId may not have read the earlier job's
    // record yet, while one that selected for itself has just that record. Zero means not set.
    if (d->RestoreJobId) busy.insert(std::to_string(d->RestoreJobId));
    if (d->prior_job_record.JobId) busy.insert(std::to_string(d->prior_job_record.JobId));
  }
  endeach_jcr(j);
  return busy;
}

}  // namespace

// Gives "4,9,12" for three ids and an empty string for none; pool_occupancy puts the result
// straight into an SQL list.
std::string idpkt::text() const {
  std::string t;
  for (const std::string& id : ids) {
    if (!t.empty()) t += ',';
    t += id;
  }
  return t;
}

// Ids are compared as text, so "7" and "07" would count as different.
bool idpkt::contains(const std::string& id) const {
  for (const std::string& have : ids) {
    if (have == id) return true;
  }
  return false;
}

// Appending keeps the order of discovery, on which select_migration_jobs relies when it takes the
// last id for itself.
bool idpkt::add(const std::string& id) {
  if (contains(id)) return false;
  ids.push_back(id);
  return true;
}

int unique_dbid_handler(void* ctx, int num_fields, char** row) {
  if (num_fields > 0 && row[0]) static_cast<idpkt*>(ctx)->add(row[0]);
  return 0;
}

MigrationChoice find_migration_jobids(DIR_JCR* jcr, POOL* read_pool, idpkt* out) {
  out->ids.clear();
  // A given JobId skips the selection and the check against other jobs. The jobs started by
  // select_migration_jobs name their JobId, so they do not select again.
  if (jcr->RestoreJobId) {
    out->add(std::to_string(jcr->RestoreJobId));
  } else {
    idpkt found;
    MigrationChoice c = by_selection_type(jcr, read_pool, &found);
    // Error and nothing_to_do have been reported where they arose and are passed up unchanged.
    if (c != MigrationChoice::chosen) return c;
    const std::set<std::string> busy = jobids_in_migration(jcr);
    for (const std::string& id : found.ids) {
      if (!busy.count(id)) out->add(id);
    }
  }
  if (out->ids.empty()) {
    Jmsg(jcr, MSG_INFO, 0, "No JobIds found to migrate.\n");
    return MigrationChoice::nothing_to_do;
  }
  for (const std::string& id : out->ids) {
    // The ids come from query results, possibly of a query written in the Job resource, and go on
    // into a console command line and a number conversion, so text that is not a number stops the
    // job here.
    if (!is_a_number(id.c_str())) {
      Jmsg(jcr, MSG_FATAL, 0, "Invalid JobId found.\n");
      return MigrationChoice::error;
    }
  }
  Jmsg(jcr, MSG_INFO, 0, "The following %u JobId%s were chosen to be migrated: %s\n", (unsigned)out->ids.size(),
       out->ids.size() > 1 ? "s" : "", out->text().c_str());
  return MigrationChoice::chosen;
}

MigrationChoice select_migration_jobs(DIR_JCR* jcr, POOL* read_pool) {
  idpkt ids;
  MigrationChoice c = find_migration_jobids(jcr, read_pool, &ids);
  if (c != MigrationChoice::chosen) return c;
  // Stops before the last id: for 4, 9 and 12, jobs are started for 4 and 9, and 12 stays with
  // this job. A single id starts nothing.
  for (size_t i = 0; i + 1 < ids.ids.size(); i++) {
    UAContext* ua = new_ua_context(jcr);
    ua->batch = true;
    ua->catalog = jcr->catalog;
    // The name is quoted so that one with blanks stays one argument.
    std::string line = std::string("run job=\"") + jcr->job->hdr.name + "\" jobid=" + ids.ids[i] + " yes";
    // The command text must be in place before parse_ua_args, which splits it into the arguments
    // run_cmd works from.
    pm_strcpy(ua->cmd, line.c_str());
    parse_ua_args(ua);
    int JobId = run_cmd(ua, ua->cmd);
    if (JobId != 0) {
      Jmsg(jcr, MSG_INFO, 0, "Migration JobId %d started.\n", JobId);
    } else {
      // Not fatal: the loop carries on with the remaining ids, and this job still handles its own.
      Jmsg(jcr, MSG_ERROR, 0, "Could not start migration job.\n");
    }
    close_db(ua);
    free_ua_context(ua);
  }
  // Cleared first so that the lookup starts from the JobId alone, without leftovers of an earlier
  // record. Once set, the JobId also shows other jobs, through jobids_in_migration, that this one
  // is taken.
  memset(&jcr->prior_job_record, 0, sizeof(jcr->prior_job_record));
  jcr->prior_job_record.JobId = (JobId_t)str_to_int64(ids.ids.back().c_str());
  if (!db_get_job_record(jcr, jcr->db, &jcr->prior_job_record)) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not get job record for JobId %s to migrate. ERR=%s", ids.ids.back().c_str(),
         db_strerror(jcr->db));
    return MigrationChoice::error;
  }
  Jmsg(jcr, MSG_INFO, 0, "Migration using JobId=%s Job=%s\n", ids.ids.back().c_str(), jcr->prior_job_record.Job);
  return MigrationChoice::chosen;
}
