// Listings of catalog records for the console.
#include <string>

#include "cats/cats_private.h"
#include "cats/list_format.h"

// Builds the SELECT statements behind the console listings and hands them to list_query, which
// sends the result to the caller's callback. Filters come from nonzero ids or nonempty names in
// the record passed in, and VERT_LIST generally selects more columns than the other layouts. SQL
// text and parameter vector grow side by side, so each added placeholder needs its value pushed in
// the same order. Each function holds the lock until its output has been produced.
bool db_list_job_records(JCR* jcr, B_DB* mdb, JOB_DBR* jr, DB_LIST_HANDLER* sendit, void* ctx, e_list_type type) {
  DbLock l(mdb);
  const char* cols = type == VERT_LIST
                         ? "JobId,Job,Name,PriorJobId,Type,JobLevel,JobStatus,ClientId,PoolId,FileSetId,"
                           "SchedTime,StartTime,EndTime,RealEndTime,JobTDate,VolSessionId,VolSessionTime,"
                           "JobFiles,JobBytes,JobErrors,FirstIndex,LastIndex,PurgedFiles"
                         : "JobId,Name,StartTime,Type,JobLevel,JobFiles,JobBytes,JobStatus";
  // Stays empty when JobId, Job and Name are all unset, which lists every job. Otherwise the first
  // one set, in that order, is the only filter.
  std::string where;
  std::vector<Param> p;
  if (jr->JobId) {
    where = " WHERE JobId=?";
    p.push_back(jr->JobId);
  } else if (jr->Job[0]) {
    where = " WHERE Job=?";
    p.push_back(static_cast<const char*>(jr->Job));
  } else if (jr->Name[0]) {
    where = " WHERE Name=?";
    p.push_back(static_cast<const char*>(jr->Name));
  }
  std::string sql = std::string("SELECT ") + cols + " FROM Job" + where;
  // With JobIds 1 to 5 and a limit of 2, the inner query picks 5 and 4 and the outer one shows 4,
  // then 5.
  if (jr->limit > 0) {
    // The newest `limit` jobs, shown oldest first.
    sql = "SELECT * FROM (" + sql + " ORDER BY JobId DESC LIMIT ?) AS Newest ORDER BY JobId ASC";
    // Pushed after the filter value, because the LIMIT placeholder follows the WHERE clause in the
    // text.
    p.push_back(jr->limit);
  } else {
    sql += " ORDER BY JobId ASC";
  }
  return list_query(mdb, sql.c_str(), p, sendit, ctx, type);
}

// Prints two results in a row: one line per job name, then a grand total. The total is skipped if
// the first listing fails.
bool db_list_job_totals(JCR* jcr, B_DB* mdb, JOB_DBR* jr, DB_LIST_HANDLER* sendit, void* ctx) {
  DbLock l(mdb);
  return list_query(mdb,
                    "SELECT count(*) AS Jobs,sum(JobFiles) AS Files,sum(JobBytes) AS Bytes,Name AS Job "
                    "FROM Job GROUP BY Name ORDER BY Name",
                    {}, sendit, ctx, HORZ_LIST) &&
         list_query(mdb, "SELECT count(*) AS Jobs,sum(JobFiles) AS Files,sum(JobBytes) AS Bytes FROM Job", {},
                    sendit, ctx, HORZ_LIST);
}

// Joins each directory with its file name into a full path. The inner join leaves out File rows
// that lack a matching Path or Filename.
bool db_list_files_for_job(JCR* jcr, B_DB* mdb, uint32_t JobId, DB_LIST_HANDLER* sendit, void* ctx) {
  DbLock l(mdb);
  return list_query(mdb,
                    "SELECT Path.Path||Filename.Name AS Filename FROM File,Path,Filename WHERE File.JobId=? "
                    "AND File.PathId=Path.PathId AND File.FilenameId=Filename.FilenameId "
                    "ORDER BY File.FileIndex,File.FileId",
                    {JobId}, sendit, ctx, HORZ_LIST);
}

bool db_list_jobmedia_records(JCR* jcr, B_DB* mdb, uint32_t JobId, DB_LIST_HANDLER* sendit, void* ctx,
                              e_list_type type) {
  DbLock l(mdb);
  // The join condition already opens the WHERE clause, so the optional job filter below can be
  // added with AND.
  std::string sql =
      "SELECT JobMedia.JobMediaId,JobMedia.JobId,Media.VolumeName,JobMedia.FirstIndex,JobMedia.LastIndex,"
      "JobMedia.StartFile,JobMedia.EndFile,JobMedia.StartBlock,JobMedia.EndBlock FROM JobMedia,Media "
      "WHERE Media.MediaId=JobMedia.MediaId";
  std::vector<Param> p;
  // JobId 0 means no filter and lists the rows of all jobs.
  if (JobId) {
    sql += " AND JobMedia.JobId=?";
    p.push_back(JobId);
  }
  sql += " ORDER BY JobMedia.JobMediaId";
  return list_query(mdb, sql.c_str(), p, sendit, ctx, type);
}

bool db_list_pool_records(JCR* jcr, B_DB* mdb, POOL_DBR* pr, DB_LIST_HANDLER* sendit, void* ctx,
                          e_list_type type) {
  DbLock l(mdb);
  std::string sql = type == VERT_LIST
                        ? "SELECT * FROM Pool"
                        : "SELECT PoolId,Name,NumVols,MaxVols,MaxVolBytes,VolRetention,Recycle,PoolType,"
                          "LabelFormat FROM Pool";
  std::vector<Param> p;
  // An empty name lists every pool.
  if (pr->Name[0]) {
    sql += " WHERE Name=?";
    p.push_back(static_cast<const char*>(pr->Name));
  }
  sql += " ORDER BY PoolId";
  return list_query(mdb, sql.c_str(), p, sendit, ctx, type);
}

bool db_list_client_records(JCR* jcr, B_DB* mdb, DB_LIST_HANDLER* sendit, void* ctx, e_list_type type) {
  DbLock l(mdb);
  return list_query(mdb,
                    type == VERT_LIST ? "SELECT * FROM Client ORDER BY ClientId"
                                      : "SELECT ClientId,Name,FileRetention,JobRetention FROM Client "
                                        "ORDER BY ClientId",
                    {}, sendit, ctx, type);
}

bool db_list_media_records(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr, DB_LIST_HANDLER* sendit, void* ctx,
                           e_list_type type) {
  DbLock l(mdb);
  std::string sql = type == VERT_LIST
                        ? "SELECT * FROM Media"
                        : "SELECT MediaId,VolumeName,VolStatus,Enabled,VolBytes,VolFiles,VolRetention,Recycle,"
                          "Slot,InChanger,MediaType,LastWritten FROM Media";
  std::vector<Param> p;
  // A volume name takes precedence and is looked up in all pools.
  if (mr->VolumeName[0]) {
    sql += " WHERE VolumeName=?";
    p.push_back(static_cast<const char*>(mr->VolumeName));
  } else {
    // Without a name the listing is confined to one pool; a PoolId of 0 is compared like any other
    // value.
    sql += " WHERE PoolId=?";
    p.push_back(mr->PoolId);
  }
  sql += " ORDER BY MediaId";
  return list_query(mdb, sql.c_str(), p, sendit, ctx, type);
}
