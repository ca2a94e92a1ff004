// Job records: create, get, start and end updates, and the searches for earlier jobs.
#include <cstring>
#include <ctime>
#include <string>

#include "cats/cats_private.h"

namespace {

// Reads and writes rows of the Job table, and searches it for the earlier job that a new one
// builds on. Each db_ function takes the lock, binds values from the caller's JOB_DBR and returns
// false on failure. A job's row is inserted first, which yields the JobId that the start and end
// updates then require. JOB_COLUMNS and read_job form a pair: the macro fixes the column order and
// the reader consumes it by position, so a change to one needs the same change in the other. The
// searches rank jobs by time, with the higher JobId winning a tie.
#define JOB_COLUMNS                                                                       \
  "JobId,Job,Name,Type,JobLevel,JobStatus,ClientId,PoolId,FileSetId,PriorJobId,SchedTime," \
  "StartTime,EndTime,RealEndTime,JobTDate,VolSessionId,VolSessionTime,JobFiles,JobErrors,"  \
  "JobBytes,FirstIndex,LastIndex,PurgedFiles"

// A null or empty column gives a space, and the unsigned cast keeps bytes above 127 from turning
// negative.
int32_t letter(const char* f) { return f && *f ? static_cast<unsigned char>(*f) : ' '; }

void read_job(char** r, JOB_DBR* jr) {
  // The caller's limit is no column of the table, so it is carried across the memset that clears
  // the rest of the record.
  int32_t limit = jr->limit;
  memset(jr, 0, sizeof(*jr));
  jr->limit = limit;
  int i = 0;
  jr->JobId = static_cast<uint32_t>(row_u64(r[i++]));
  row_str(jr->Job, sizeof(jr->Job), r[i++]);
  row_str(jr->Name, sizeof(jr->Name), r[i++]);
  jr->JobType = letter(r[i++]);
  jr->JobLevel = letter(r[i++]);
  jr->JobStatus = letter(r[i++]);
  jr->ClientId = static_cast<uint32_t>(row_u64(r[i++]));
  jr->PoolId = static_cast<uint32_t>(row_u64(r[i++]));
  jr->FileSetId = static_cast<uint32_t>(row_u64(r[i++]));
  jr->PriorJobId = static_cast<uint32_t>(row_u64(r[i++]));
  jr->SchedTime = text_to_time(r[i++]);
  // The index stays put here, because the next line reads the same column again as a time; the end
  // time below is handled the same way.
  row_str(jr->StartTimeText, sizeof(jr->StartTimeText), r[i]);
  jr->StartTime = text_to_time(r[i++]);
  row_str(jr->EndTimeText, sizeof(jr->EndTimeText), r[i]);
  jr->EndTime = text_to_time(r[i++]);
  jr->RealEndTime = text_to_time(r[i++]);
  jr->JobTDate = row_u64(r[i++]);
  jr->VolSessionId = static_cast<uint32_t>(row_u64(r[i++]));
  jr->VolSessionTime = static_cast<uint32_t>(row_u64(r[i++]));
  jr->JobFiles = static_cast<uint32_t>(row_u64(r[i++]));
  jr->JobErrors = static_cast<uint32_t>(row_u64(r[i++]));
  jr->JobBytes = row_u64(r[i++]);
  jr->FirstIndex = static_cast<uint32_t>(row_u64(r[i++]));
  jr->LastIndex = static_cast<uint32_t>(row_u64(r[i++]));
  jr->PurgedFiles = static_cast<int32_t>(row_i64(r[i++]));
}

// A letter as a one-character text parameter.
struct Letter {
  char s[2];
  // Code 0 is stored as a space, which matches what letter() returns for an empty column.
  explicit Letter(int32_t c) : s{static_cast<char>(c ? c : ' '), 0} {}
};

// The first column of the first row as text, into `out`.
bool first_text(B_DB* mdb, const char* sql, const std::vector<Param>& p, std::string& out, bool* found) {
  // A NULL column comes out as empty text, so only `found` tells a NULL value from a missing row.
  return run_one(mdb, sql, p, [&out](char** r) { out = r[0] ? r[0] : ""; }, found);
}

}  // namespace

bool db_create_job_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr) {
  DbLock l(mdb);
  if (!jr->Job[0]) return set_error(mdb, "Cannot create a job without its unique name");
  // One buffer per time, so that no conversion writes over the text of another in the same
  // parameter list.
  char t1[50], t2[50], t3[50], t4[50];
  Letter type(jr->JobType), level(jr->JobLevel), status(jr->JobStatus);
  // The first nonzero of JobTDate, SchedTime and the current clock wins: with JobTDate 0 and
  // SchedTime 1000 the row gets 1000.
  uint64_t tdate = jr->JobTDate ? jr->JobTDate : static_cast<uint64_t>(jr->SchedTime ? jr->SchedTime : time(nullptr));
  if (jr->RealEndTime == 0) jr->RealEndTime = jr->EndTime;
  int64_t id = 0;
  // The values bind by position and must follow the column list. PurgedFiles is not in the list,
  // so the table's own default applies to it.
  if (!run_insert(mdb,
                  "INSERT INTO Job (Job,Name,Type,JobLevel,JobStatus,ClientId,PoolId,FileSetId,"
                  "PriorJobId,SchedTime,StartTime,EndTime,RealEndTime,JobTDate,VolSessionId,"
                  "VolSessionTime,JobFiles,JobErrors,JobBytes,FirstIndex,LastIndex) VALUES "
                  "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING JobId",
                  {jr->Job, jr->Name, type.s, level.s, status.s, jr->ClientId, jr->PoolId,
                   jr->FileSetId, jr->PriorJobId, time_param(jr->SchedTime, t1, 50),
                   time_param(jr->StartTime, t2, 50), time_param(jr->EndTime, t3, 50),
                   time_param(jr->RealEndTime, t4, 50), tdate, jr->VolSessionId, jr->VolSessionTime,
                   jr->JobFiles, jr->JobErrors, jr->JobBytes, jr->FirstIndex, jr->LastIndex},
                  &id))
    return false;
  // The new id and the date actually stored go back to the caller only once the insert has
  // succeeded.
  jr->JobId = static_cast<uint32_t>(id);
  jr->JobTDate = tdate;
  return true;
}

// Both statements select JOB_COLUMNS, so read_job can decode either result. A row that is found
// replaces everything in the record except limit.
bool db_get_job_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr) {
  DbLock l(mdb);
  return get_by_id_or_name(mdb, "Job", "SELECT " JOB_COLUMNS " FROM Job WHERE JobId=?", jr->JobId,
                           "SELECT " JOB_COLUMNS " FROM Job WHERE Job=?", jr->Job,
                           [jr](char** r) { read_job(r, jr); });
}

// Every listed column is overwritten from the record, so the caller must have them all filled in:
// a PoolId left at 0 replaces the stored one.
bool db_update_job_start_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr) {
  DbLock l(mdb);
  if (jr->JobId == 0) return set_error(mdb, "Cannot update a job without its JobId");
  char t1[50], t2[50];
  Letter type(jr->JobType), level(jr->JobLevel), status(jr->JobStatus);
  // The fallback here is StartTime, not SchedTime as on creation, and the chosen value is not
  // copied back into the record.
  uint64_t tdate = jr->JobTDate ? jr->JobTDate : static_cast<uint64_t>(jr->StartTime);
  int64_t changed = 0;
  if (!run(mdb,
           "UPDATE Job SET Job=?,Name=?,Type=?,JobLevel=?,JobStatus=?,SchedTime=?,StartTime=?,"
           "JobTDate=?,ClientId=?,PoolId=?,FileSetId=?,PriorJobId=? WHERE JobId=?",
           {jr->Job, jr->Name, type.s, level.s, status.s, time_param(jr->SchedTime, t1, 50),
            time_param(jr->StartTime, t2, 50), tdate, jr->ClientId, jr->PoolId, jr->FileSetId,
            jr->PriorJobId, jr->JobId},
           nullptr, &changed))
    return false;
  // An UPDATE that matches no row is no SQL error, so an unknown JobId shows up only in the count
  // of changed rows.
  if (changed != 1) return set_error(mdb, "No Job found for JobId %u", jr->JobId);
  return true;
}

// Writes the results of a run and leaves name, client, pool and JobTDate alone. PriorJobId is
// among the columns written, so the record must still carry it.
bool db_update_job_end_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr) {
  DbLock l(mdb);
  if (jr->JobId == 0) return set_error(mdb, "Cannot update a job without its JobId");
  char t1[50], t2[50];
  // A record whose RealEndTime is 0 takes its end time, so that selections
  // by age see every finished job.
  if (jr->RealEndTime == 0) jr->RealEndTime = jr->EndTime;
  Letter status(jr->JobStatus);
  int64_t changed = 0;
  if (!run(mdb,
           "UPDATE Job SET JobStatus=?,EndTime=?,RealEndTime=?,JobFiles=?,JobBytes=?,JobErrors=?,"
           "VolSessionId=?,VolSessionTime=?,FirstIndex=?,LastIndex=?,PriorJobId=? WHERE JobId=?",
           {status.s, time_param(jr->EndTime, t1, 50), time_param(jr->RealEndTime, t2, 50),
            jr->JobFiles, jr->JobBytes, jr->JobErrors, jr->VolSessionId, jr->VolSessionTime,
            jr->FirstIndex, jr->LastIndex, jr->PriorJobId, jr->JobId},
           nullptr, &changed))
    return false;
  if (changed != 1) return set_error(mdb, "No Job found for JobId %u", jr->JobId);
  return true;
}

// Puts the JobId of the newest matching job with status T or W into the record and leaves its
// other fields as they were.
bool db_find_last_jobid(JCR* jcr, B_DB* mdb, const char* Name, JOB_DBR* jr) {
  DbLock l(mdb);
  bool found = false;
  std::string id;
  bool ok;
  // Level C looks for a job of type V and level V, by client and by name, with the record's own
  // name standing in for a missing one.
  if (jr->JobLevel == 'C') {
    std::string name = Name && *Name ? Name : jr->Name;
    ok = first_text(mdb,
                    "SELECT JobId FROM Job WHERE Type='V' AND JobLevel='V' AND JobStatus IN ('T','W') "
                    "AND Name=? AND ClientId=? ORDER BY StartTime DESC,JobId DESC LIMIT 1",
                    {name, jr->ClientId}, id, &found);
  } else if (Name && *Name) {
    // A given name is enough by itself here; the client is not compared.
    std::string name = Name;
    ok = first_text(mdb,
                    "SELECT JobId FROM Job WHERE Type='B' AND JobStatus IN ('T','W') AND Name=? "
                    "ORDER BY StartTime DESC,JobId DESC LIMIT 1",
                    {name}, id, &found);
  } else {
    ok = first_text(mdb,
                    "SELECT JobId FROM Job WHERE Type='B' AND JobStatus IN ('T','W') AND ClientId=? "
                    "ORDER BY StartTime DESC,JobId DESC LIMIT 1",
                    {jr->ClientId}, id, &found);
  }
  // A failed query and an empty result are kept apart, since only the latter gets the message
  // below.
  if (!ok) return false;
  if (!found) return set_error(mdb, "No earlier Job found to verify against");
  jr->JobId = static_cast<uint32_t>(row_u64(id.c_str()));
  return true;
}

// Finds the time from which a backup must pick up changes. With a Full dated 100, a Differential
// 200 and an Incremental 300, level D yields 100 and other levels yield 300.
bool db_find_job_start_time(JCR* jcr, B_DB* mdb, JOB_DBR* jr, POOLMEM*& stime, utime_t* tdate) {
  DbLock l(mdb);
  // Cleared before the searches, so a failure leaves empty text and not the result of an earlier
  // call.
  pm_strcpy(stime, "");
  bool found = false;
  std::string full_start, full_tdate;
  if (!run_one(mdb,
               "SELECT StartTime,JobTDate FROM Job WHERE Type='B' AND JobLevel='F' "
               "AND JobStatus IN ('T','W') AND Name=? AND ClientId=? AND FileSetId=? "
               "ORDER BY JobTDate DESC,JobId DESC LIMIT 1",
               {jr->Name, jr->ClientId, jr->FileSetId},
               [&](char** r) {
                 full_start = r[0] ? r[0] : "";
                 full_tdate = r[1] ? r[1] : "0";
               },
               &found))
    return false;
  if (!found) return set_error(mdb, "No prior Full backup Job record found.\n");
  // The Full is the starting answer, and it stands for level D or when the second search finds no
  // row.
  std::string since = full_start, since_tdate = full_tdate;
  if (jr->JobLevel != 'D') {
    // Incremental (and Since): the newest good job of any level since that Full.
    if (!run_one(mdb,
                 "SELECT StartTime,JobTDate FROM Job WHERE Type='B' AND JobLevel IN ('F','D','I') "
                 "AND JobStatus IN ('T','W') AND Name=? AND ClientId=? AND FileSetId=? "
                 "AND JobTDate>=? ORDER BY JobTDate DESC,JobId DESC LIMIT 1",
                 {jr->Name, jr->ClientId, jr->FileSetId, static_cast<int64_t>(row_i64(full_tdate.c_str()))},
                 [&](char** r) {
                   since = r[0] ? r[0] : "";
                   since_tdate = r[1] ? r[1] : "0";
                 },
                 &found))
      return false;
  }
  pm_strcpy(stime, since.c_str());
  if (tdate) *tdate = (utime_t)row_i64(since_tdate.c_str());
  return true;
}

// True means a Full or Differential with status A, E or f started after stime, and JobLevel then
// holds the newest one's level. False covers both a failed query and no such job, with JobLevel
// untouched.
bool db_find_failed_job_since(JCR* jcr, B_DB* mdb, JOB_DBR* jr, const char* stime, int& JobLevel) {
  DbLock l(mdb);
  bool found = false;
  std::string level;
  if (!first_text(mdb,
                  "SELECT JobLevel FROM Job WHERE Type='B' AND JobLevel IN ('F','D') AND Name=? "
                  "AND ClientId=? AND FileSetId=? AND JobStatus IN ('A','E','f') AND StartTime>? "
                  "ORDER BY StartTime DESC,JobId DESC LIMIT 1",
                  {jr->Name, jr->ClientId, jr->FileSetId, stime && *stime ? Param(stime) : Param::null()},
                  level, &found))
    return false;
  if (!found) return false;
  JobLevel = letter(level.c_str());
  return true;
}
