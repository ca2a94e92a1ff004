// Console listings of catalog rows under the access lists, and the console message spool with its display switches.
#include "dird/console/ua_list.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_lookahead.h"
#include "dird/console/ua_select.h"
#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/job.h"
#include "dird/next_vol.h"
#include "lib/bsock.h"
#include "lib/bsys.h"
#include "lib/edit.h"
#include "lib/locks.h"
#include "lib/message.h"

namespace {

// Columns of the job table in each layout; the same as the catalog's own
// job listing, so that a console restricted by its lists sees the same table.
const char* kJobColumns[2] = {
    "JobId,Name,StartTime,Type,JobLevel,JobFiles,JobBytes,JobStatus",
    "JobId,Job,Name,PriorJobId,Type,JobLevel,JobStatus,ClientId,PoolId,FileSetId,SchedTime,StartTime,EndTime,"
    "RealEndTime,JobTDate,VolSessionId,VolSessionTime,JobFiles,JobBytes,JobErrors,FirstIndex,LastIndex,PurgedFiles"};
const char* kPoolColumns[2] = {
    "PoolId,Name,NumVols,MaxVols,MaxVolBytes,VolRetention,Recycle,PoolType,LabelFormat", "*"};
const char* kClientColumns[2] = {"ClientId,Name,FileRetention,JobRetention", "*"};

// True when the lists hide some catalog jobs: those of a refused Job,
// Client or FileSet.
bool lists_limit_jobs(UAContext* ua) { return acl_limits_jobs(ua) || !acl_all(ua, ACL_FILESET); }

int job_rows_cb(void* ctx, int n, char** row) {
  uint64_t id, client, fileset;
  if (n < 4 || !row[0] || !parse_unsigned(row[0], UINT32_MAX, &id)) return 0;
  JOB_DBR jr{};
  jr.JobId = (uint32_t)id;
  bstrncpy(jr.Name, row[1] ? row[1] : "", sizeof(jr.Name));
  if (row[2] && parse_unsigned(row[2], UINT32_MAX, &client)) jr.ClientId = (uint32_t)client;
  if (row[3] && parse_unsigned(row[3], UINT32_MAX, &fileset)) jr.FileSetId = (uint32_t)fileset;
  static_cast<std::vector<JOB_DBR>*>(ctx)->push_back(jr);
  return 0;
}

// Quoted, escaped text for an SQL statement of the context's catalog.
std::string sql_text(UAContext* ua, const char* text) {
  std::string esc(2 * strlen(text) + 1, '\0');
  db_escape_string(ua->jcr, ua->db, esc.data(), text, (int)strlen(text));
  esc.resize(strlen(esc.c_str()));
  return "'" + esc + "'";
}

// The JobIds of the jobs matching `jr` (as the catalog's job listing
// selects them) that the console may see, oldest first, the newest
// jr->limit of them when a limit is set.
std::vector<uint32_t> allowed_jobids(UAContext* ua, const JOB_DBR* jr) {
  std::string sql = "SELECT Job.JobId,Job.Name,Job.ClientId,Job.FileSetId FROM Job";
  if (jr->JobId) {
    sql += " WHERE Job.JobId=" + std::to_string(jr->JobId);
  } else if (jr->Job[0]) {
    sql += " WHERE Job.Job=" + sql_text(ua, jr->Job);
  } else if (jr->Name[0]) {
    sql += " WHERE Job.Name=" + sql_text(ua, jr->Name);
  }
  sql += " ORDER BY Job.JobId ASC";
  std::vector<JOB_DBR> rows;
  std::vector<uint32_t> ids;
  if (!db_sql_query(ua->db, sql.c_str(), job_rows_cb, &rows)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return ids;
  }
  for (const JOB_DBR& row : rows) {
    if (job_record_allowed(ua, &row, false)) ids.push_back(row.JobId);
  }
  if (jr->limit > 0 && ids.size() > (size_t)jr->limit) ids.erase(ids.begin(), ids.end() - jr->limit);
  return ids;
}

std::string id_list(const std::vector<uint32_t>& ids) {
  std::string s;
  for (uint32_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

}  // namespace

bool jobid_allowed(UAContext* ua, uint32_t JobId) {
  if (!lists_limit_jobs(ua)) return true;
  JOB_DBR jr{};
  jr.JobId = JobId;
  return !allowed_jobids(ua, &jr).empty();
}

void list_jobs(UAContext* ua, JOB_DBR* jr, e_list_type type) {
  if (!lists_limit_jobs(ua)) {
    db_list_job_records(ua->jcr, ua->db, jr, prtit, ua, type);
    return;
  }
  std::vector<uint32_t> ids = allowed_jobids(ua, jr);
  if (ids.empty()) return;
  std::string sql = std::string("SELECT ") + kJobColumns[type] + " FROM Job WHERE JobId IN (" + id_list(ids) +
                    ") ORDER BY JobId ASC";
  db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, type);
}

namespace {

void list_job_totals(UAContext* ua, JOB_DBR* jr) {
  if (!lists_limit_jobs(ua)) {
    db_list_job_totals(ua->jcr, ua->db, jr, prtit, ua);
    return;
  }
  JOB_DBR all{};
  std::string in = " WHERE JobId IN (" + id_list(allowed_jobids(ua, &all)) + ")";
  if (in == " WHERE JobId IN ()") in = " WHERE 0=1";
  std::string sql = "SELECT count(*) AS Jobs,sum(JobFiles) AS Files,sum(JobBytes) AS Bytes,Name AS Job FROM Job" +
                    in + " GROUP BY Name ORDER BY Name";
  if (db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, HORZ_LIST)) {
    sql = "SELECT count(*) AS Jobs,sum(JobFiles) AS Files,sum(JobBytes) AS Bytes FROM Job" + in;
    db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, HORZ_LIST);
  }
}

// Rows of `table` (whose id column is `id_col`) whose name the list of kind
// `acl` allows; the catalog's own listing `all` when every name is allowed.
template <typename ListAll>
void list_named_rows(UAContext* ua, int acl, const char* table, const char* id_col, const char* cols, e_list_type type,
                     ListAll all) {
  if (acl_all(ua, acl)) {
    all();
    return;
  }
  std::vector<JOB_DBR> rows;  // id and name only
  std::string sql = std::string("SELECT ") + id_col + ",Name,NULL,NULL FROM " + table + " ORDER BY " + id_col;
  if (!db_sql_query(ua->db, sql.c_str(), job_rows_cb, &rows)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return;
  }
  std::vector<uint32_t> ids;
  for (const JOB_DBR& row : rows) {
    if (acl_access_ok(ua, acl, row.Name)) ids.push_back(row.JobId);
  }
  if (ids.empty()) return;
  sql = std::string("SELECT ") + cols + " FROM " + table + " WHERE " + id_col + " IN (" + id_list(ids) + ") ORDER BY " +
        id_col;
  db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, type);
}

// The JobId of a "jobid" or "ujobid" argument at `i`, or 0.
uint32_t jobid_of_arg(UAContext* ua, int i) {
  const char* val = ua->arg_values[i];
  if (!val) return 0;
  if (strcasecmp(ua->arg_keys[i], "ujobid") == 0) {
    JOB_DBR jr{};
    bstrncpy(jr.Job, val, sizeof(jr.Job));
    if (!db_get_job_record(ua->jcr, ua->db, &jr)) return 0;
    return jr.JobId;
  }
  if (strcasecmp(ua->arg_keys[i], "jobid") == 0) {
    uint64_t id;
    if (parse_unsigned(val, UINT32_MAX, &id)) return (uint32_t)id;
  }
  return 0;
}

bool is_job_arg(UAContext* ua, int i) {
  return ua->arg_values[i] && (strcasecmp(ua->arg_keys[i], "ujobid") == 0 || strcasecmp(ua->arg_keys[i], "jobid") == 0);
}

// The volumes of the pool `pr` when the Pool list allows it.
void list_pool_volumes(UAContext* ua, POOL_DBR* pr, e_list_type type) {
  if (!acl_access_ok(ua, ACL_POOL, pr->Name)) return;
  MEDIA_DBR mr{};
  mr.PoolId = pr->PoolId;
  db_list_media_records(ua->jcr, ua->db, &mr, prtit, ua, type);
}

// "list media|volume|volumes ...": true when the command ends here.
bool list_media(UAContext* ua, int at, e_list_type type) {
  bool by_job = false;
  for (int j = at + 1; j < ua->arg_count; j++) {
    if (!is_job_arg(ua, j)) continue;
    by_job = true;
    uint32_t JobId = jobid_of_arg(ua, j);
    if (!JobId || !jobid_allowed(ua, JobId)) continue;
    POOLMEM* names = get_pool_memory(PM_MESSAGE);
    names[0] = 0;
    int n = db_get_job_volume_names(ua->jcr, ua->db, JobId, names);
    bsendmsg(ua, "Jobid %d used %d Volume(s): %s\n", (int)JobId, n, names);
    free_pool_memory(names);
  }
  if (by_job) return false;
  if (ua->arg_values[at]) {
    MEDIA_DBR mr{};
    bstrncpy(mr.VolumeName, ua->arg_values[at], sizeof(mr.VolumeName));
    POOL_DBR pr{};
    if (!acl_all(ua, ACL_POOL)) {
      // A volume is seen only through a pool the console may use.
      MEDIA_DBR found = mr;
      if (!db_get_media_record(ua->jcr, ua->db, &found)) return true;
      pr.PoolId = found.PoolId;
      if (!db_get_pool_record(ua->jcr, ua->db, &pr) || !acl_access_ok(ua, ACL_POOL, pr.Name)) return true;
    }
    db_list_media_records(ua->jcr, ua->db, &mr, prtit, ua, type);
    return true;
  }
  if (find_arg(ua, "pool") >= 0) {
    POOL_DBR pr{};
    if (!get_pool_dbr(ua, &pr)) {
      bsendmsg(ua, "No Pool specified.\n");
      return true;
    }
    list_pool_volumes(ua, &pr, type);
    return true;
  }
  int num = 0;
  uint32_t* ids = nullptr;
  if (!db_get_pool_ids(ua->jcr, ua->db, &num, &ids)) {
    bsendmsg(ua, "Error obtaining pool ids. ERR=%s\n", db_strerror(ua->db));
    return true;
  }
  for (int k = 0; k < num; k++) {
    POOL_DBR pr{};
    pr.PoolId = ids[k];
    if (!db_get_pool_record(ua->jcr, ua->db, &pr) || !acl_access_ok(ua, ACL_POOL, pr.Name)) continue;
    bsendmsg(ua, "Pool: %s\n", pr.Name);
    list_pool_volumes(ua, &pr, type);
  }
  if (ids) bfree(ids);
  return true;
}

// "list nextvol": the volume each run of a Job's schedule in the coming
// days would write. The volumes are previewed on a job record of their own,
// so that the listing changes nothing in the catalog and leaves the
// session's control record and catalog as they are.
void list_nextvol(UAContext* ua) {
  const int days = lookahead_days(ua);
  JOB* job = nullptr;
  int i = find_arg_with_value(ua, "job");
  if (i >= 0) {
    job = (JOB*)GetResWithName(DIR_RES_JOB, ua->arg_values[i]);
    if (job && !acl_access_ok(ua, ACL_JOB, job->hdr.name)) job = nullptr;
    if (!job) Jmsg(ua->jcr, MSG_ERROR, 0, "%s is not a job name.\n", ua->arg_values[i]);
  }
  if (!job) job = select_job_resource(ua);
  if (!job) return;
  bool found = false;
  DIR_JCR* rec = new_control_jcr("*List*", JOBTYPE_CONSOLE);
  time_t runtime;
  for (RUN* run = nullptr; (run = find_next_run(run, job, &runtime, days));) {
    if (!complete_jcr_for_job(rec, job, run->pool)) {
      b_free_jcr(rec);
      return;  // the failure has been reported
    }
    POOL_DBR pr{};
    pr.PoolId = rec->job_record.PoolId;
    const char* pool_name = db_get_pool_record(ua->jcr, ua->db, &pr) ? pr.Name : "*UnknownPool*";
    USTORE us;
    get_job_storage(&us, job, run);
    MEDIA_DBR mr{};
    mr.PoolId = rec->job_record.PoolId;
    if (us.store) {
      set_wstorage(rec, &us);
      mr.StorageId = (uint32_t)us.store->StorageId;
    }
    const char* level = level_to_str(run->level ? run->level : job->JobLevel);
    if (preview_next_volume_for_append(rec, &mr, 1)) {
      bsendmsg(ua, "The next Volume to be used by Job \"%s\" (%s, %s) will be %s\n", job->hdr.name, pool_name,
               level, mr.VolumeName);
      found = true;
    } else {
      bsendmsg(ua, "Could not find next Volume for Job %s (%s, %s).\n", job->hdr.name, pool_name, level);
    }
    db_close_database(rec, rec->db);
    rec->db = nullptr;
  }
  b_free_jcr(rec);
  if (!found) bsendmsg(ua, "Could not find next Volume for Job %s.\n", job->hdr.name);
}

int do_list_cmd(UAContext* ua, e_list_type type) {
  if (!open_client_db(ua)) return 1;
  JOB_DBR jr{};
  Dmsg(20, "list: %s\n", ua->cmd);
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    if (strcasecmp(key, "jobs") == 0) {
      int l = find_arg_with_value(ua, "limit");
      uint64_t limit;
      if (l > 0 && parse_unsigned(ua->arg_values[l], INT32_MAX, &limit)) jr.limit = (int32_t)limit;
      list_jobs(ua, &jr, type);
    } else if (strcasecmp(key, "jobtotals") == 0) {
      list_job_totals(ua, &jr);
    } else if (strcasecmp(key, "jobid") == 0) {
      uint64_t id;
      if (val && parse_unsigned(val, UINT32_MAX, &id) && id >= 1) {
        jr.JobId = (uint32_t)id;
        list_jobs(ua, &jr, type);
      }
    } else if ((strcasecmp(key, "job") == 0 || strcasecmp(key, "jobname") == 0) && val) {
      jr.JobId = 0;
      bstrncpy(jr.Name, val, sizeof(jr.Name));
      list_jobs(ua, &jr, type);
    } else if (strcasecmp(key, "ujobid") == 0 && val) {
      jr.JobId = 0;
      bstrncpy(jr.Job, val, sizeof(jr.Job));
      list_jobs(ua, &jr, type);
    } else if (strcasecmp(key, "files") == 0) {
      for (int j = i + 1; j < ua->arg_count; j++) {
        if (!is_job_arg(ua, j)) continue;
        uint32_t JobId = jobid_of_arg(ua, j);
        if (JobId >= 1 && jobid_allowed(ua, JobId)) db_list_files_for_job(ua->jcr, ua->db, JobId, prtit, ua);
      }
    } else if (strcasecmp(key, "jobmedia") == 0) {
      bool done = false;
      for (int j = i + 1; j < ua->arg_count; j++) {
        if (!is_job_arg(ua, j)) continue;
        done = true;
        uint32_t JobId = jobid_of_arg(ua, j);
        // JobId 0 would list every job's stretches: an unknown job lists none.
        if (JobId >= 1 && jobid_allowed(ua, JobId)) db_list_jobmedia_records(ua->jcr, ua->db, JobId, prtit, ua, type);
      }
      if (!done) {
        if (!lists_limit_jobs(ua)) {
          db_list_jobmedia_records(ua->jcr, ua->db, 0, prtit, ua, type);
        } else {
          JOB_DBR all{};
          for (uint32_t JobId : allowed_jobids(ua, &all)) {
            db_list_jobmedia_records(ua->jcr, ua->db, JobId, prtit, ua, type);
          }
        }
      }
    } else if (strcasecmp(key, "pool") == 0 || strcasecmp(key, "pools") == 0) {
      POOL_DBR pr{};
      if (val) {
        bstrncpy(pr.Name, val, sizeof(pr.Name));
        if (acl_access_ok(ua, ACL_POOL, val)) db_list_pool_records(ua->jcr, ua->db, &pr, prtit, ua, type);
      } else {
        list_named_rows(ua, ACL_POOL, "Pool", "PoolId", kPoolColumns[type], type,
                        [&] { db_list_pool_records(ua->jcr, ua->db, &pr, prtit, ua, type); });
      }
    } else if (strcasecmp(key, "clients") == 0) {
      list_named_rows(ua, ACL_CLIENT, "Client", "ClientId", kClientColumns[type], type,
                      [&] { db_list_client_records(ua->jcr, ua->db, prtit, ua, type); });
    } else if (strcasecmp(key, "media") == 0 || strcasecmp(key, "volume") == 0 || strcasecmp(key, "volumes") == 0) {
      if (list_media(ua, i, type)) return 1;
    } else if (strcasecmp(key, "nextvol") == 0 || strcasecmp(key, "nextvolume") == 0) {
      list_nextvol(ua);
      return 1;
    } else if (strcasecmp(key, "limit") == 0 || strcasecmp(key, "days") == 0) {
      // qualifies another keyword
    } else {
      bsendmsg(ua, "Unknown list keyword: %s\n", key);
    }
  }
  return 1;
}

// Releases the spool's write lock when the session's thread is cancelled
// while holding it.
void con_lock_release(void*) {
  if (rwl_writeunlock(&con_lock) != 0) Emsg(MSG_ABORT, 0, "Write lock unlock failure. ERR=%s\n", strerror(errno));
}

// The spool's lines, each whole (with its newline when it has one).
std::vector<std::string> spool_lines() {
  std::vector<std::string> lines;
  char buf[2000];
  bool open_line = false;
  rewind(con_fd);
  while (bfgets(buf, sizeof(buf), con_fd)) {
    if (open_line) {
      lines.back() += buf;
    } else {
      lines.emplace_back(buf);
    }
    open_line = lines.back().back() != '\n';
  }
  return lines;
}

// A spool message begins with "<dd-Mon> <hh:mm> <daemon>: " (a daemon's
// message: 0) or "<dd-Mon> <hh:mm> <daemon> JobId <n>: " (n); any other
// line continues the message before it (-1).
int64_t spool_line_jobid(const std::string& line) {
  if (line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) || line[2] != '-') {
    return -1;
  }
  const size_t date_end = line.find(' ');
  if (date_end == std::string::npos || line.size() < date_end + 7 || line[date_end + 3] != ':' ||
      line[date_end + 6] != ' ') {
    return -1;
  }
  const size_t name_end = line.find(' ', date_end + 7);
  if (name_end == std::string::npos) return -1;
  if (line[name_end - 1] == ':') return 0;
  if (line.compare(name_end + 1, 6, "JobId ") != 0) return -1;
  const size_t colon = line.find(':', name_end + 7);
  uint64_t id;
  if (colon == std::string::npos || !parse_unsigned(line.substr(name_end + 7, colon - name_end - 7).c_str(),
                                                    UINT32_MAX, &id)) {
    return -1;
  }
  return (int64_t)id;
}

void con_lock_read_release(void*) {
  if (rwl_readunlock(&con_lock) != 0) Emsg(MSG_ABORT, 0, "Read lock unlock failure. ERR=%s\n", strerror(errno));
}

// For a console that may see only some jobs: the messages of those jobs are
// sent and taken from the spool; every other message stays there, in its
// order, for the consoles that may see it. The catalog is asked outside the
// spool's lock (a message written meanwhile must not wait on it): a message
// of a job first met in the second pass stays in the spool. False when
// none was sent.
bool do_allowed_messages(UAContext* ua) {
  std::map<uint32_t, bool> allowed;
  int err = rwl_readlock(&con_lock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Read lock lock failure. ERR=%s\n", strerror(err));
  pthread_cleanup_push(con_lock_read_release, nullptr);
  if (con_fd) {
    for (const std::string& line : spool_lines()) {
      const int64_t id = spool_line_jobid(line);
      if (id > 0) allowed[(uint32_t)id] = false;
    }
  }
  pthread_cleanup_pop(0);
  err = rwl_readunlock(&con_lock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Read lock unlock failure. ERR=%s\n", strerror(err));
  if (!allowed.empty() && !open_db(ua)) return true;
  for (auto& [id, ok] : allowed) ok = jobid_allowed(ua, id);

  std::string kept;
  bool sent = false;
  err = rwl_writelock(&con_lock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Write lock lock failure. ERR=%s\n", strerror(err));
  pthread_cleanup_push(con_lock_release, nullptr);
  if (con_fd) {
    const std::vector<std::string> lines = spool_lines();
    bool show = false;
    for (const std::string& line : lines) {
      const int64_t id = spool_line_jobid(line);
      if (id >= 0) {
        auto it = allowed.find((uint32_t)id);
        show = id > 0 && it != allowed.end() && it->second;
      }
      if (!show) {
        kept += line;
        continue;
      }
      sent = true;
      if (ua->sock) {
        ua->sock->msg = check_pool_memory_size(ua->sock->msg, (int32_t)line.size() + 1);
        memcpy(ua->sock->msg, line.c_str(), line.size() + 1);
        ua->sock->msglen = (int32_t)line.size();
        bnet_send(ua->sock);
      }
    }
    if (!lines.empty()) {
      fflush(con_fd);
      if (ftruncate(fileno(con_fd), 0) != 0) Dmsg(50, "truncate of the console spool failed\n");
      rewind(con_fd);
      fputs(kept.c_str(), con_fd);
      fflush(con_fd);
    }
  }
  // What stays is not this console's: it is not told of it again.
  console_msg_pending = !kept.empty();
  ua->notified = !kept.empty();
  pthread_cleanup_pop(0);
  err = rwl_writeunlock(&con_lock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Write lock unlock failure. ERR=%s\n", strerror(err));
  return sent;
}

// Sends and empties the spool (for a console limited to some jobs: only
// their messages). False when that console was sent none.
bool do_messages(UAContext* ua) {
  if (lists_limit_jobs(ua)) return do_allowed_messages(ua);
  int err = rwl_writelock(&con_lock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Write lock lock failure. ERR=%s\n", strerror(err));
  pthread_cleanup_push(con_lock_release, nullptr);
  if (con_fd) {
    char line[2000];
    bool read_any = false;
    rewind(con_fd);
    while (bfgets(line, sizeof(line), con_fd)) {
      read_any = true;
      if (ua->sock) {
        int len = (int)strlen(line);
        ua->sock->msg = check_pool_memory_size(ua->sock->msg, len + 1);
        memcpy(ua->sock->msg, line, (size_t)len + 1);
        ua->sock->msglen = len;
        bnet_send(ua->sock);
      }
    }
    if (read_any) {
      fflush(con_fd);
      if (ftruncate(fileno(con_fd), 0) != 0) Dmsg(50, "truncate of the console spool failed\n");
      rewind(con_fd);
    }
  }
  console_msg_pending = false;
  ua->notified = false;
  pthread_cleanup_pop(0);
  err = rwl_writeunlock(&con_lock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Write lock unlock failure. ERR=%s\n", strerror(err));
  return true;
}

// True for "on", false for "off" (any case); neither is reported.
bool on_off(UAContext* ua, bool* on) {
  const char* word = ua->arg_count > 1 ? ua->arg_keys[1] : "";
  if (strcasecmp(word, "on") == 0) {
    *on = true;
  } else if (strcasecmp(word, "off") == 0) {
    *on = false;
  } else {
    bsendmsg(ua, "ON or OFF keyword missing.\n");
    return false;
  }
  return true;
}

}  // namespace

int list_cmd(UAContext* ua, const char*) { return do_list_cmd(ua, HORZ_LIST); }
int llist_cmd(UAContext* ua, const char*) { return do_list_cmd(ua, VERT_LIST); }

int messagescmd(UAContext* ua, const char*) {
  const bool sent = console_msg_pending && do_messages(ua);
  if (!sent && ua->sock) bnet_fsend(ua->sock, "You have no messages.\n");
  return 1;
}

int qmessagescmd(UAContext* ua, const char*) {
  if (console_msg_pending && ua->auto_display) do_messages(ua);
  return 1;
}

int gui_cmd(UAContext* ua, const char*) {
  bool on;
  if (on_off(ua, &on)) {
    ua->gui = on;
    if (ua->jcr) ua->jcr->gui = on;
  }
  return 1;
}

int autodisplay_cmd(UAContext* ua, const char*) {
  bool on;
  if (on_off(ua, &on)) ua->auto_display = on;
  return 1;
}
