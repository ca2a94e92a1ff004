// The restore command: keywords and menu, JobId lists, date selection, single files and directories, the tree, the run.
#include "dird/console/ua_restore.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cats/cats.h"
#include "cats/sql_cmds.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_run.h"
#include "dird/console/ua_select.h"
#include "dird/console/ua_tree.h"
#include "dird/dird_conf.h"
#include "dird/restore_bsr.h"
#include "lib/berrno.h"
#include "lib/bsys.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/parse_conf.h"

namespace {

// Turns a restore request into a bootstrap file and starts a Restore job with it. Keywords or the
// menu lead either to a list of JobIds, from which files are picked in a directory tree, or to
// single files and directories found by query; both ways fill bsr. restore_cmd then completes and
// writes bsr, and start_restore_job builds the run command. This struct is the shared state: query
// handlers receive it as their context and leave results in found, JobId, JobTDate and JobIds, so
// a caller must reset found or JobTDate before a query whose outcome it tests.
struct RESTORE_CTX {
  uint64_t JobTDate = 0;
  // The sum of JobFiles over the selected jobs, used as the size given to new_tree.
  uint32_t total_files = 0;
  // Serves two purposes: the job of the last accepted file row, and the number that count_handler
  // reads from a count query.
  uint32_t JobId = 0;
  std::string client_name;
  std::string JobIds;            // comma-separated numbers, each checked
  STORE* store = nullptr;
  POOL* pool = nullptr;
  uint32_t files_selected = 0;
  RBSR* bsr = nullptr;
  bool found = false;
  bool all = false;
  UAContext* ua = nullptr;
  std::map<uint32_t, bool> job_allowed;  // Job-list verdicts of JobIds met in rows
  // Frees the list on the many early returns of restore_cmd, which therefore need no cleanup of
  // their own.
  ~RESTORE_CTX() { free_bsr(bsr); }
};

// Runs in parallel with kNeedsValue: position k in one describes position k in the other, so a new
// keyword needs an entry in both. Some words have no branch in the scan of restore_cmd and are
// accepted there because other steps look them up in the argument list, such as client, fileset,
// where, yes and done.
const char* kKeywords[] = {"jobid", "current", "before", "file", "directory", "select", "pool", "all", "client",
                           "storage", "fileset", "where", "yes", "bootstrap", "done"};
const bool kNeedsValue[] = {true, false, true, true, true, false, true, false, true,
                            true, true, true, false, true, false};

// The position of a line, counted from 0, is the item number that menu_item switches on: the list
// of directories is 10, and "Cancel" is 11 and falls to the default case. Moving a line means
// renumbering the cases.
const char* kMenu[] = {"List last 20 Jobs run",
                       "List Jobs where a given File is saved",
                       "Enter list of comma separated JobIds to select",
                       "Enter SQL list command",
                       "Select the most recent backup for a client",
                       "Select backup for a client before a specified time",
                       "Enter a list of files to restore",
                       "Enter a list of files to restore before a specified time",
                       "Find the JobIds of the most recent backup for a client",
                       "Find the JobIds for a backup for a client before a specified time",
                       "Enter a list of directories to restore for found JobIds",
                       "Cancel"};

// The buffer allows for two characters per input character plus the terminator, so a 4-character
// name gets 9 bytes. The resize then cuts the string at the terminator; without it the unused zero
// bytes would stay part of the result.
std::string esc(UAContext* ua, const std::string& text) {
  std::string out(text.size() * 2 + 1, '\0');
  db_escape_string(ua->jcr, ua->db, out.data(), text.c_str(), int(text.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vasprintf allocates as much as the text needs, so a long JobId list is not cut short. A
// formatting failure gives an empty string. Text arguments that go inside quotes in a statement
// must have passed through esc first, since nothing is escaped here.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  const int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  std::string out = n >= 0 ? text : "";
  free(text);
  return out;
}

std::string now_text() {
  char dt[MAX_TIME_LENGTH];
  return bstrutime(dt, sizeof(dt), utime_t(time(nullptr)));
}

// For queries whose failure the operator should see with the statement itself. A true result says
// nothing about rows; callers learn that from what the handler stored.
bool run_query(UAContext* ua, const std::string& sql, DB_RESULT_HANDLER* handler, void* ctx) {
  if (db_sql_query(ua->db, sql.c_str(), handler, ctx)) return true;
  bsendmsg(ua, "Query failed: %s. ERR=%s\n", sql.c_str(), db_strerror(ua->db));
  return false;
}

// Free SQL in this command hangs on the same right as the console's sqlquery command, so a console
// without that command cannot reach it by way of restore.
bool may_run_sql(UAContext* ua) { return acl_access_ok(ua, ACL_COMMAND, "sqlquery"); }

// The gui switch is turned on for the listing and put back afterwards, so that the session keeps
// its own setting.
void list_query(UAContext* ua, const std::string& sql) {
  const bool gui = ua->gui;
  ua->gui = true;
  if (!db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, HORZ_LIST)) {
    bsendmsg(ua, "%s\n", db_strerror(ua->db));
  }
  ua->gui = gui;
}

// May the console restore job `JobId`? Asked once per job; a refused job's
// rows are dropped.
bool job_allowed(RESTORE_CTX* rx, uint32_t JobId) {
  auto it = rx->job_allowed.find(JobId);
  if (it != rx->job_allowed.end()) return it->second;
  JOB_DBR jr{};
  jr.JobId = JobId;
  // A job without a catalog record counts as refused; jr was zeroed, so the message then shows an
  // empty name. Because the verdict is stored below, a job with thousands of file rows gives this
  // message once.
  bool ok = db_get_job_record(rx->ua->jcr, rx->ua->db, &jr) && job_record_allowed(rx->ua, &jr, false);
  if (!ok) bsendmsg(rx->ua, "No authorization for JobId=%u (Job \"%s\"). Not selected.\n", JobId, jr.Name);
  rx->job_allowed[JobId] = ok;
  return ok;
}

int id_list_handler(void* ctx, int num_fields, char** row) {
  uint64_t id = 0;
  if (num_fields > 0 && row[0] && parse_unsigned(row[0], UINT32_MAX, &id)) {
    static_cast<std::vector<uint32_t>*>(ctx)->push_back(uint32_t(id));
  }
  return 0;
}

// "List last 20 Jobs run": the newest 20 good backups, of those the
// console may restore when its lists do not allow every job.
void list_last_jobs(UAContext* ua) {
  // With no limits on jobs or FileSets the ready-made statement will do. Otherwise the rows must
  // be checked one by one, which needs the full job record and not just the name.
  if (!acl_limits_jobs(ua) && acl_all(ua, ACL_FILESET)) {
    list_query(ua, uar_list_jobs);
    return;
  }
  std::vector<uint32_t> ids;
  if (!run_query(ua,
                 "SELECT JobId FROM Job WHERE JobStatus IN ('T','W') AND Type='B' "
                 "ORDER BY StartTime DESC,JobId DESC",
                 id_list_handler, &ids)) {
    return;
  }
  std::string kept;
  int n = 0;
  for (uint32_t id : ids) {
    JOB_DBR jr{};
    jr.JobId = id;
    if (!db_get_job_record(ua->jcr, ua->db, &jr) || !job_record_allowed(ua, &jr, false)) continue;
    kept += (kept.empty() ? "" : ",") + std::to_string(id);
    // Counting comes after the access check, so refused jobs do not use up the 20 places. A LIMIT
    // in the SQL would count them: if 15 of the newest 20 were refused, just 5 would be listed.
    if (++n == 20) break;
  }
  if (kept.empty()) return;
  // An IN list does not fix the order of the rows, so the newest-first order has to be asked for
  // again.
  list_query(ua, "SELECT Job.JobId,Client.Name AS Client,Job.StartTime,Job.JobLevel,Job.JobFiles,Job.JobBytes "
                 "FROM Client,Job WHERE Client.ClientId=Job.ClientId AND Job.JobId IN (" + kept +
                 ") ORDER BY Job.StartTime DESC,Job.JobId DESC");
}

// Expects JobId in the first column and FileIndex in the second. The INT32_MAX bound keeps the
// cast to int32_t exact. A row of a refused job returns before found is set, so a file that exists
// in refused jobs alone is reported as not found.
int jobid_fileindex_handler(void* ctx, int num_fields, char** row) {
  RESTORE_CTX* rx = static_cast<RESTORE_CTX*>(ctx);
  uint64_t JobId = 0, fi = 0;
  if (num_fields < 2 || !row[0] || !row[1] || !parse_unsigned(row[0], UINT32_MAX, &JobId) ||
      !parse_unsigned(row[1], INT32_MAX, &fi) || JobId == 0) {
    return 0;
  }
  if (!job_allowed(rx, uint32_t(JobId))) return 0;
  rx->JobId = uint32_t(JobId);
  add_findex(rx->bsr, uint32_t(JobId), int32_t(fi));
  rx->files_selected++;
  rx->found = true;
  return 0;
}

// Puts the number from the first column into JobId, which here is a file count and not a job.
int count_handler(void* ctx, int num_fields, char** row) {
  RESTORE_CTX* rx = static_cast<RESTORE_CTX*>(ctx);
  if (num_fields > 0 && row[0]) rx->JobId = uint32_t(strtoul(row[0], nullptr, 10));
  rx->found = true;
  return 0;
}

// Takes JobTDate from the second column. The last row wins, and with no rows the 0 set by the
// caller stays and means that nothing was found.
int last_full_handler(void* ctx, int num_fields, char** row) {
  RESTORE_CTX* rx = static_cast<RESTORE_CTX*>(ctx);
  if (num_fields > 1 && row[1]) rx->JobTDate = strtoull(row[1], nullptr, 10);
  return 0;
}

// JobIds in the order the query gives them; each appended once, as a number.
int jobid_handler(void* ctx, int num_fields, char** row) {
  RESTORE_CTX* rx = static_cast<RESTORE_CTX*>(ctx);
  uint64_t id = 0;
  if (num_fields < 1 || !row[0] || !parse_unsigned(row[0], UINT32_MAX, &id) || id == 0) return 0;
  const std::string text = std::to_string(id);
  // Compares with the last whole number in the list, not with the end of the text: after "5,112" a
  // 12 is added, while a second 112 is dropped. Repeats are caught when they follow each other
  // directly.
  if (!rx->JobIds.empty()) {
    const size_t last = rx->JobIds.rfind(',');
    if (rx->JobIds.substr(last == std::string::npos ? 0 : last + 1) == text) return 0;
    rx->JobIds += ",";
  }
  rx->JobIds += text;
  return 0;
}

// Unlike the handlers above, this one gets the UAContext itself as context. The names become
// choices of the prompt that select_backups_before_date has started.
int fileset_handler(void* ctx, int num_fields, char** row) {
  if (num_fields > 0 && row[0]) add_prompt(static_cast<UAContext*>(ctx), row[0]);
  return 0;
}

// Parses a typed JobId list into numbers; false after "Invalid JobId in list.".
bool parse_jobid_list(UAContext* ua, const std::string& text, std::vector<uint32_t>* ids) {
  ids->clear();
  size_t at = 0;
  // The "<=" gives a text that ends in a comma one more, empty part, which is refused, as is an
  // empty text. For "4, 7" the parts are "4" and " 7"; at then becomes 5, past the size of 4, and
  // the loop ends.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(at, comma - at);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    uint64_t id = 0;
    if (!parse_unsigned(part.c_str(), UINT32_MAX, &id) || id == 0) {
      bsendmsg(ua, "Invalid JobId in list.\n");
      return false;
    }
    if (ids->empty() || ids->back() != uint32_t(id)) ids->push_back(uint32_t(id));
    at = comma + 1;
  }
  return true;
}

// The client of the restore: the "client" argument (it must pass the Client
// list), else the operator's choice. False when none is chosen.
bool determine_client(UAContext* ua, RESTORE_CTX* rx) {
  // A client chosen earlier, for example by select_backups_before_date, is kept, so later steps do
  // not ask again.
  if (!rx->client_name.empty()) return true;
  const int i = find_arg_with_value(ua, "client");
  if (i >= 0) {
    if (!acl_access_ok(ua, ACL_CLIENT, ua->arg_values[i])) {
      bsendmsg(ua, "No authorization for Client \"%s\"\n", ua->arg_values[i]);
      return false;
    }
    rx->client_name = ua->arg_values[i];
    return true;
  }
  CLIENT_DBR cr{};
  if (!get_client_dbr(ua, &cr)) return false;
  rx->client_name = cr.Name;
  return true;
}

// Adds the matches of one full file name to bsr. It returns true even when the query fails,
// because run_query has already told the operator.
bool insert_file_into_findex_list(UAContext* ua, RESTORE_CTX* rx, std::string file, const std::string& date) {
  while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) file.pop_back();
  // Every client's names are kept with "/": a backslash is part of a name.
  const size_t sep = file.rfind('/');
  // The path keeps its final slash: "/etc/hosts" becomes "/etc/" and "hosts". A name without a
  // slash goes wholly into the path and leaves the name empty.
  const std::string path = sep == std::string::npos ? file : file.substr(0, sep + 1);
  const std::string name = sep == std::string::npos ? "" : file.substr(sep + 1);
  std::string sql;
  // With JobIds the search stays inside those jobs; without them it covers the client's jobs up to
  // the date. The order of the arguments must match the placeholders of each statement.
  if (!rx->JobIds.empty()) {
    sql = format(uar_jobids_fileindex, rx->JobIds.c_str(), esc(ua, date).c_str(), esc(ua, path).c_str(),
                 esc(ua, name).c_str(), esc(ua, rx->client_name).c_str());
  } else {
    sql = format(uar_jobid_fileindex, esc(ua, date).c_str(), esc(ua, path).c_str(), esc(ua, name).c_str(),
                 esc(ua, rx->client_name).c_str());
  }
  // found may still be true from the entry before, so it is cleared to make the message below
  // speak of this file.
  rx->found = false;
  if (!run_query(ua, sql, jobid_fileindex_handler, rx)) return true;
  if (!rx->found) bsendmsg(ua, "No database record found for: %s\n", file.c_str());
  return true;
}

bool insert_dir_into_findex_list(UAContext* ua, RESTORE_CTX* rx, std::string dir) {
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  // There is no search by date for directories: the statement needs a JobId list, and an empty one
  // would leave it malformed.
  if (rx->JobIds.empty()) {
    bsendmsg(ua, "No JobId specified cannot continue.\n");
    return false;
  }
  // The folder and all below it; the catalog's folder names end with "/".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string folder = esc(ua, dir);
  // The folder fills two placeholders of the statement and is therefore passed twice.
  const std::string sql = format(uar_jobid_fileindex_from_dir, rx->JobIds.c_str(), folder.c_str(), folder.c_str(),
                                 esc(ua, rx->client_name).c_str());
  rx->found = false;
  if (!run_query(ua, sql, jobid_fileindex_handler, rx)) return false;
  if (!rx->found) bsendmsg(ua, "No database record found for: %s\n", dir.c_str());
  return true;
}

// An entry takes one of three forms: "<name" reads entries from a file in the working directory,
// "?name" takes JobId and FileIndex pairs from a catalog table, and anything else is a literal
// file or directory name.
void insert_one_file_or_dir(UAContext* ua, RESTORE_CTX* rx, const std::string& entry, const std::string& date,
                            bool dir) {
  if (entry[0] == '<' || entry[0] == '?') {
    // Lists from the Director's own files and tables name what SQL could.
    if (!may_run_sql(ua)) {
      bsendmsg(ua, "SQL query not authorized.\n");
      return;
    }
  }
  if (entry[0] == '<') {
    const char* wd = working_directory.load();
    std::string path;
    if (!wd || !working_directory_file(wd, entry.c_str() + 1, &path)) {
      bsendmsg(ua, "File %s must be a file name in the working directory.\n", entry.c_str() + 1);
      return;
    }
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, which could lead out of the
    // working directory. O_CLOEXEC keeps the descriptor from programs the Director starts.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!fp) {
      berrno be;
      bsendmsg(ua, "Cannot open file %s: ERR=%s\n", path.c_str(), be.bstrerror());
      // After a successful fdopen the stream owns the descriptor and fclose closes both, so a
      // separate close is needed just when fdopen failed. It follows the message because close may
      // change errno.
      if (fd >= 0) close(fd);
      return;
    }
    char line[5000];
    int n = 0;
    // The lines still carry their line ends, which the insert functions strip. A line that fails
    // is reported by number and reading goes on with the next.
    while (bfgets(line, sizeof(line), fp)) {
      n++;
      const bool ok = dir ? insert_dir_into_findex_list(ua, rx, line)
                          : insert_file_into_findex_list(ua, rx, line, date);
      if (!ok) bsendmsg(ua, "Error occurred on line %d of %s\n", n, path.c_str());
    }
    fclose(fp);
    return;
  }
  if (entry[0] == '?') {
    const std::string table = entry.substr(1);
    bool plain = !table.empty();
    // A table name cannot be quoted like a text value, so it is limited to letters, digits and "_"
    // before it goes into the statement: "my_list" passes, "a;b" does not.
    for (char c : table) plain = plain && (isalnum(uint8_t(c)) || c == '_');
    if (!plain) {
      bsendmsg(ua, "No table found: %s\n", table.c_str());
      return;
    }
    rx->found = false;
    // A failed query has already been reported by run_query; the message below is for one that ran
    // but gave no accepted row.
    if (run_query(ua, format(uar_jobid_fileindex_from_table, table.c_str()), jobid_fileindex_handler, rx) &&
        !rx->found) {
      bsendmsg(ua, "No table found: %s\n", table.c_str());
    }
    return;
  }
  if (dir) {
    insert_dir_into_findex_list(ua, rx, entry);
  } else {
    insert_file_into_findex_list(ua, rx, entry, date);
  }
}

// Collects the chain of backups in temporary tables. The Full comes first; its JobTDate is the
// lower bound handed to uar_dif, and the JobTDate read again after that step is the bound for
// uar_inc. If the Full has 100 and the last row after uar_dif has 200, uar_inc starts from 200.
// The JobIds found at the end replace those in rx.
bool select_backups_before_date(UAContext* ua, RESTORE_CTX* rx, const std::string& date) {
  // The destructor clears both tables on whichever return is taken, so the early exits below need
  // no cleanup.
  struct TempTables {
    UAContext* ua;
    ~TempTables() {
      db_sql_query(ua->db, uar_del_temp, nullptr, nullptr);
      db_sql_query(ua->db, uar_del_temp1, nullptr, nullptr);
    }
  } temp{ua};
  // Tables left in this catalog session would get in the way of the create statements. The results
  // are ignored because normally there is nothing to remove.
  db_sql_query(ua->db, uar_del_temp, nullptr, nullptr);
  db_sql_query(ua->db, uar_del_temp1, nullptr, nullptr);
  for (const char* sql : {uar_create_temp, uar_create_temp1}) {
    if (!db_sql_query(ua->db, sql, nullptr, nullptr)) bsendmsg(ua, "%s\n", db_strerror(ua->db));
  }
  CLIENT_DBR cr{};
  if (!get_client_dbr(ua, &cr)) return false;
  rx->client_name = cr.Name;
  FILESET_DBR fsr{};
  const int i = find_arg_with_value(ua, "FileSet");
  bool have_fileset = false;
  if (i >= 0) {
    bstrncpy(fsr.FileSet, ua->arg_values[i], sizeof(fsr.FileSet));
    have_fileset = db_get_fileset_record(ua->jcr, ua->db, &fsr);
    if (!have_fileset) bsendmsg(ua, "Error getting FileSet \"%s\": ERR=%s\n", fsr.FileSet, db_strerror(ua->db));
  }
  // Also reached when the FileSet argument was given but has no catalog record, so a mistyped name
  // leads to the prompt and not to an end.
  if (!have_fileset) {
    start_prompt(ua, "The defined FileSet resources are:\n");
    const std::string id = std::to_string(cr.ClientId);
    db_sql_query(ua->db, format(uar_sel_fileset, id.c_str(), id.c_str()).c_str(), fileset_handler, ua);
    char name[CATS_NAME_LENGTH];
    if (do_prompt(ua, "FileSet", "Select FileSet resource", name, sizeof(name)) < 0) {
      bsendmsg(ua, "No FileSet found for client \"%s\".\n", cr.Name);
      return false;
    }
    // Clears what the failed lookup may have left, so that the second one goes by the chosen name
    // alone.
    fsr = FILESET_DBR{};
    bstrncpy(fsr.FileSet, name, sizeof(fsr.FileSet));
    // A missing record is not fatal, because the statements below use the name in fsr and no other
    // field of it.
    if (!db_get_fileset_record(ua->jcr, ua->db, &fsr)) {
      bsendmsg(ua, "Error getting FileSet record: %s\n", db_strerror(ua->db));
      bsendmsg(ua, "This probably means you modified the FileSet.\nContinuing anyway.\n");
    }
  }
  std::string pool_clause;
  // An empty clause means any pool. A pool with PoolId 3 gives "AND Media.PoolId=3 "; the final
  // space separates it from the text that follows in the statement.
  if (rx->pool) {
    POOL_DBR pr{};
    bstrncpy(pr.Name, rx->pool->hdr.name, sizeof(pr.Name));
    if (db_get_pool_record(ua->jcr, ua->db, &pr)) {
      pool_clause = format("AND Media.PoolId=%u ", pr.PoolId);
    } else {
      bsendmsg(ua, "Pool \"%s\" not found, using any pool.\n", pr.Name);
    }
  }
  const std::string id = std::to_string(cr.ClientId);
  const std::string d = esc(ua, date), fs = esc(ua, fsr.FileSet);
  if (!db_sql_query(ua->db,
                    format(uar_last_full, id.c_str(), id.c_str(), d.c_str(), fs.c_str(), pool_clause.c_str()).c_str(),
                    nullptr, nullptr) ||
      !db_sql_query(ua->db, uar_full, nullptr, nullptr)) {
    bsendmsg(ua, "%s\n", db_strerror(ua->db));
    return false;
  }
  rx->JobTDate = 0;
  db_sql_query(ua->db, uar_sel_all_temp1, last_full_handler, rx);
  if (rx->JobTDate == 0) {
    bsendmsg(ua, "No Full backup before %s found.\n", date.c_str());
    return false;
  }
  std::string tdate = std::to_string(rx->JobTDate);
  db_sql_query(ua->db, format(uar_dif, tdate.c_str(), d.c_str(), id.c_str(), fs.c_str(), pool_clause.c_str()).c_str(),
               nullptr, nullptr);
  // Cleared again so that the test below judges the rows now in the table and not the value of the
  // previous step.
  rx->JobTDate = 0;
  db_sql_query(ua->db, uar_sel_all_temp, last_full_handler, rx);
  if (rx->JobTDate == 0) {
    bsendmsg(ua, "No Full backup before %s found.\n", date.c_str());
    return false;
  }
  tdate = std::to_string(rx->JobTDate);
  db_sql_query(ua->db, format(uar_inc, tdate.c_str(), d.c_str(), id.c_str(), fs.c_str(), pool_clause.c_str()).c_str(),
               nullptr, nullptr);
  rx->JobIds.clear();
  db_sql_query(ua->db, uar_sel_jobid_temp, jobid_handler, rx);
  if (rx->JobIds.empty()) {
    bsendmsg(ua, "No jobs found.\n");
    return false;
  }
  list_query(ua, uar_list_temp);
  return true;
}

// Loads the files of the jobs in rx.JobIds into a tree, lets the operator mark them and moves the
// marked ones to bsr. The result of parse_jobid_list is not tested since select_from_jobids has
// already rebuilt the list from checked numbers.
bool build_directory_tree(UAContext* ua, RESTORE_CTX* rx) {
  TREE_CTX tree{};
  tree.root = new_tree(rx->total_files);
  tree.node = tree_root_node(tree.root);
  tree.ua = ua;
  tree.all = rx->all;
  std::vector<uint32_t> ids;
  parse_jobid_list(ua, rx->JobIds, &ids);
  if (!ids.empty()) {
    rx->found = false;
    // Only the first job is counted, to give the tree figures to work with. A count of 1000 gives
    // an estimate of 1250 and a delta of 20; below 50 files the delta is 0.
    db_sql_query(ua->db, format(uar_count_files, std::to_string(ids[0]).c_str()).c_str(), count_handler, rx);
    if (rx->found) {
      tree.file_estimate = int32_t(rx->JobId + rx->JobId / 4);
      tree.delta_count = int32_t(rx->JobId / 50);
    }
  }
  for (uint32_t id : ids) {
    bsendmsg(ua, "\nBuilding directory tree for JobId %u ...  ", id);
    if (!db_sql_query(ua->db, format(uar_sel_files, std::to_string(id).c_str()).c_str(), insert_tree_handler, &tree)) {
      bsendmsg(ua, "%s", db_strerror(ua->db));
    }
  }
  bool ok = true;
  char ed[EDIT_BUF_SIZE];
  if (tree.inserted > 0) {
    edit_uint64_with_commas(uint64_t(tree.inserted), ed);
    if (ids.size() == 1) {
      bsendmsg(ua, rx->all ? "\n1 Job, %s files inserted into the tree and marked for extraction.\n"
                           : "\n1 Job, %s files inserted into the tree.\n", ed);
    } else {
      bsendmsg(ua, rx->all ? "\n%d Jobs, %s files inserted into the tree and marked for extraction.\n"
                           : "\n%d Jobs, %s files inserted into the tree.\n", int(ids.size()), ed);
    }
    // With "done" on the line the operator is not asked, so the marks set while loading stand as
    // they are.
    if (find_arg(ua, "done") < 0) ok = user_select_files_from_tree(&tree);
    if (ok) {
      const size_t count = tree_node_count(tree.root);
      for (size_t k = 0; k < count; k++) {
        const TREE_NODE* n = tree_node_at(tree.root, k);
        // A directory may be marked for itself through extract_dir without extract. It goes into
        // bsr as well but is not counted as a selected file.
        if (!n->extract && !n->extract_dir) continue;
        add_findex(rx->bsr, n->JobId, n->FileIndex);
        if (n->extract && n->type != TN_NEWDIR) rx->files_selected++;
      }
    }
  } else {
    bsendmsg(ua, "\nThere were no files inserted into the tree, so file selection\n"
                 "is not possible.Most likely your retention policy pruned the files\n");
    // The File records may be pruned while the job still exists. Whole jobs can then still be
    // restored, without a choice of files; last_uint is 1 for a yes.
    if (get_yesno(ua, "\nDo you want to restore all the files? (yes|no): ") && ua->last_uint == 1) {
      for (uint32_t id : ids) add_findex_all(rx->bsr, id);
    } else {
      ok = false;
    }
  }
  // bsr was given numbers and not nodes, so the tree can be freed on success and on refusal alike.
  free_tree(tree.root);
  return ok;
}

// Step from a chosen JobId list to the file selection: every JobId a number
// whose job exists and passes the Job list.
bool select_from_jobids(UAContext* ua, RESTORE_CTX* rx) {
  std::vector<uint32_t> ids;
  if (!parse_jobid_list(ua, rx->JobIds, &ids)) return false;
  std::string kept;
  rx->total_files = 0;
  for (uint32_t id : ids) {
    JOB_DBR jr{};
    jr.JobId = id;
    // An unknown JobId stops the whole selection, while a refused one further down is merely left
    // out and the rest go on.
    if (!db_get_job_record(ua->jcr, ua->db, &jr)) {
      bsendmsg(ua, "Unable to get Job record for JobId=%u: ERR=%s\n", id, db_strerror(ua->db));
      return false;
    }
    if (!job_record_allowed(ua, &jr, false)) {
      bsendmsg(ua, "No authorization for JobId=%u (Job \"%s\"). Not selected.\n", id, jr.Name);
      continue;
    }
    rx->job_allowed[id] = true;
    if (!kept.empty()) kept += ",";
    kept += std::to_string(id);
    rx->total_files += jr.JobFiles;
  }
  // From here on the list holds checked numbers and no longer the operator's text, which is what
  // lets build_directory_tree use it in statements.
  rx->JobIds = kept;
  if (kept.empty()) {
    bsendmsg(ua, "No Jobs selected.\n");
    return false;
  }
  bsendmsg(ua, kept.find(',') != std::string::npos ? "You have selected the following JobIds: %s\n"
                                                   : "You have selected the following JobId: %s\n",
           kept.c_str());
  if (!build_directory_tree(ua, rx)) {
    bsendmsg(ua, "Restore not done.\n");
    return false;
  }
  return true;
}

// Reads a date at the prompt until str_to_utime accepts it.
bool ask_date(UAContext* ua, std::string* date) {
  bsendmsg(ua, "The restored files will the most current backup\nBEFORE the date you specify below.\n\n");
  for (;;) {
    if (!get_cmd(ua, "Enter date as YYYY-MM-DD HH:MM:SS :")) return false;
    // str_to_utime gives 0 for text it cannot read. The text itself is kept, not the number,
    // because the statements take the date as text.
    if (str_to_utime(ua->cmd) != 0) {
      *date = ua->cmd;
      return true;
    }
    bsendmsg(ua, "Improper date format.\n");
  }
}

// What comes after a menu choice: menu shows it again, jobids sends rx.JobIds through
// select_from_jobids, files means that bsr has been filled by entries and the tree is skipped, and
// end leaves the command.
enum class Next { menu, jobids, files, end };

// Reads entries at `prompt` until an empty answer; false when cancelled.
bool read_entries(UAContext* ua, RESTORE_CTX* rx, const char* prompt, const std::string& date, bool dir) {
  for (;;) {
    if (!get_cmd(ua, prompt)) return false;
    std::string entry = ua->cmd;
    if (entry.empty()) return true;
    if (dir && entry[0] != '<' && entry.back() != '/' && entry.back() != '\\') entry += "/";
    insert_one_file_or_dir(ua, rx, entry, date, dir);
  }
}

Next menu_item(UAContext* ua, RESTORE_CTX* rx, int item, std::string* date) {
  switch (item) {
    case 0:
      if (!may_run_sql(ua)) {
        bsendmsg(ua, "SQL query not authorized.\n");
        return Next::end;
      }
      list_last_jobs(ua);
      return Next::menu;
    case 1: {
      if (!determine_client(ua, rx)) return Next::end;
      if (!get_cmd(ua, "Enter Filename (no path):")) return Next::end;
      list_query(ua, format(uar_file, esc(ua, rx->client_name).c_str(), esc(ua, ua->cmd).c_str()));
      return Next::menu;
    }
    case 2:
      if (!get_cmd(ua, "Enter JobId(s), comma separated, to restore: ")) return Next::end;
      // Stored as typed; select_from_jobids checks it before use.
      rx->JobIds = ua->cmd;
      return Next::jobids;
    case 3:
      if (!may_run_sql(ua)) {
        bsendmsg(ua, "SQL query not authorized.\n");
        return Next::end;
      }
      if (!get_cmd(ua, "Enter SQL list command: ")) return Next::end;
      // The typed statement runs as it is, which is why the right to sqlquery is tested first.
      list_query(ua, ua->cmd);
      return Next::menu;
    case 4:
    case 8:
      *date = now_text();
      if (!select_backups_before_date(ua, rx, *date)) return Next::end;
      // Items 4 and 8 make the same selection. Item 4 goes on to the tree, while item 8 returns to
      // the menu with rx.JobIds filled, ready for item 10. Items 5 and 9 form the same pair with a
      // date asked first.
      return item == 4 ? Next::jobids : Next::menu;
    case 5:
    case 9:
      if (!ask_date(ua, date) || !select_backups_before_date(ua, rx, *date)) return Next::end;
      return item == 5 ? Next::jobids : Next::menu;
    case 6:
    case 7:
      if (item == 6) {
        *date = now_text();
      } else if (!ask_date(ua, date)) {
        return Next::end;
      }
      if (!determine_client(ua, rx)) return Next::end;
      bsendmsg(ua, "Enter file names with paths, or < to enter a filename\n"
                   "containing a list of file names with paths, and terminate\nthem with a blank line.\n");
      // If item 8 or 9 was chosen before, rx.JobIds is still set and the files are searched in
      // those jobs alone.
      return read_entries(ua, rx, "Enter full filename: ", *date, false) ? Next::files : Next::end;
    case 10: {
      if (!rx->JobIds.empty()) {
        bsendmsg(ua, "You have already seleted the following JobIds: %s\n", rx->JobIds.c_str());
      } else {
        if (!get_cmd(ua, "Enter JobId(s), comma separated, to restore: ")) return Next::end;
        rx->JobIds = ua->cmd;
      }
      if (rx->JobIds.empty() || rx->JobIds[0] == '.') return Next::end;
      std::vector<uint32_t> ids;
      if (!parse_jobid_list(ua, rx->JobIds, &ids)) return Next::end;
      std::string kept;
      for (uint32_t id : ids) {
        // Refused jobs are dropped here. If none remain, the list is empty and
        // insert_dir_into_findex_list turns down the directories entered.
        if (!job_allowed(rx, id)) continue;
        kept += (kept.empty() ? "" : ",") + std::to_string(id);
      }
      rx->JobIds = kept;
      *date = now_text();
      if (!determine_client(ua, rx)) return Next::end;
      bsendmsg(ua, "Enter full directory names or start the name\nwith a < to indicate it is a filename "
                   "containing a list\nof directories and terminate them with a blank line.\n");
      return read_entries(ua, rx, "Enter directory name: ", *date, true) ? Next::files : Next::end;
    }
    default:
      return Next::end;
  }
}

// The Restore job's run, as a structured request: the words are set
// directly, so no name can add keywords. The same words, quoted, are kept
// as the command text for the log.
int start_restore_job(UAContext* ua, RESTORE_CTX* rx, JOB* job) {
  // The values are copied into strings of their own. This is required, since the where value
  // points into the arguments of the present command and those are overwritten below.
  std::vector<std::pair<std::string, std::string>> words = {
      {"job", job->hdr.name},
      {"client", rx->client_name},
      {"storage", rx->store ? rx->store->hdr.name : ""},
      {"bootstrap", ua->jcr && ua->jcr->bootstrap_file ? ua->jcr->bootstrap_file : ""},
  };
  const int w = find_arg_with_value(ua, "where");
  if (w >= 0) words.emplace_back("where", ua->arg_values[w]);
  words.emplace_back("files", std::to_string(rx->files_selected));
  words.emplace_back("catalog", ua->catalog ? ua->catalog->hdr.name : "");
  const bool yes = find_arg(ua, "yes") >= 0;
  std::string text = "run";
  // Counts the bytes for the argument buffer: 4 for "run" with its terminator, then key and value
  // with a terminator each, and 4 for "yes". The pair job and "R1" takes 3 + 2 + 2 = 7.
  size_t size = 4;
  for (const auto& [k, v] : words) {
    text += " " + k + "=\"" + v + "\"";
    size += k.size() + v.size() + 2;
  }
  if (yes) text += " yes";
  size += 4;
  pm_strcpy(ua->cmd, text.c_str());
  ua->args = check_pool_memory_size(ua->args, int32_t(size));
  // Taken after the buffer has been resized, because growing it may move it. The argument arrays
  // hold pointers into this buffer, so it must not be resized again before run_cmd has used them.
  char* at = ua->args;
  auto put = [&at](const std::string& s) {
    memcpy(at, s.c_str(), s.size() + 1);
    char* word = at;
    at += s.size() + 1;
    return word;
  };
  // The old arguments are replaced from here on. At most 9 entries are written: "run", seven pairs
  // and "yes".
  ua->arg_count = 0;
  ua->arg_keys[ua->arg_count] = put("run");
  ua->arg_values[ua->arg_count++] = nullptr;
  for (const auto& [k, v] : words) {
    ua->arg_keys[ua->arg_count] = put(k);
    ua->arg_values[ua->arg_count++] = put(v);
  }
  if (yes) {
    ua->arg_keys[ua->arg_count] = put("yes");
    ua->arg_values[ua->arg_count++] = nullptr;
  }
  run_cmd(ua, ua->cmd);
  return 1;
}

}  // namespace

int restore_cmd(UAContext* ua, const char*) {
  const int where = find_arg_with_value(ua, "where");
  // The target directory is checked before any lookup or prompt, so a forbidden one costs the
  // operator no selection work.
  if (where >= 0 && !acl_access_ok(ua, ACL_WHERE, ua->arg_values[where])) {
    bsendmsg(ua, "Forbidden \"where\" specified.\n");
    return 0;
  }
  JOB* restore_job = nullptr;
  int restore_jobs = 0;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    JOB* job = nullptr;
    while ((job = reinterpret_cast<JOB*>(GetNextRes(DIR_RES_JOB, reinterpret_cast<RES*>(job))))) {
      if (job->JobType != JOBTYPE_RESTORE) continue;
      // The first Restore job is remembered and the rest are counted; further down a single one is
      // used directly, and with several the operator chooses.
      if (!restore_job) restore_job = job;
      restore_jobs++;
    }
  }
  if (!restore_job) {
    bsendmsg(ua, "No Restore Job Resource found in wyvorn-dir.conf.\n"
                 "You must create at least one before running this command.\n");
    return 0;
  }
  // The catalog is opened only when there is a job to restore with.
  if (!open_client_db(ua)) return 0;
  RESTORE_CTX rx;
  rx.ua = ua;
  rx.bsr = new_bsr();
  std::string date;
  Next next = Next::menu;
  std::vector<std::string> typed_jobids;
  // Every keyword is read; only "file" and "directory" end the scan.
  bool scan_ended = false;
  for (int i = 1; i < ua->arg_count && !scan_ended; i++) {
    int k = -1;
    for (int j = 0; j < int(sizeof(kKeywords) / sizeof(kKeywords[0])); j++) {
      if (strcasecmp(ua->arg_keys[i], kKeywords[j]) == 0) k = j;
    }
    if (k < 0) {
      bsendmsg(ua, "Unknown keyword: %s\n", ua->arg_keys[i]);
      return 0;
    }
    const char* value = ua->arg_values[i];
    // The branches below use value without testing it, so a keyword that needs one must be turned
    // away here.
    if (kNeedsValue[k] && !value) {
      bsendmsg(ua, "Missing value for keyword: %s\n", ua->arg_keys[i]);
      return 0;
    }
    const std::string key = kKeywords[k];
    if (key == "jobid") {
      // Collected rather than used at once, because their meaning depends on what follows: with a
      // file or directory they limit the search, alone they lead to the tree.
      typed_jobids.push_back(value);
    } else if (key == "current") {
      date = now_text();
    } else if (key == "before") {
      if (str_to_utime(value) == 0) {
        bsendmsg(ua, "Improper date format: %s\n", value);
        return 0;
      }
      date = value;
    } else if (key == "select") {
      // Keywords take effect from left to right. A "before" or "pool" has to stand ahead of
      // "select" to count in its search; with no date so far the present time is used.
      if (date.empty()) date = now_text();
      if (!select_backups_before_date(ua, &rx, date)) return 0;
      next = Next::jobids;
    } else if (key == "pool") {
      POOL* pool;
      {
        ResLockGuard guard(__FILE__, __LINE__);
        pool = reinterpret_cast<POOL*>(GetResWithName(DIR_RES_POOL, value));
      }
      if (!pool) {
        bsendmsg(ua, "Error: Pool resource \"%s\" does not exist.\n", value);
        return 0;
      }
      if (!acl_access_ok(ua, ACL_POOL, value)) {
        bsendmsg(ua, "Error: Pool resource \"%s\" access not allowed.\n", value);
        return 0;
      }
      rx.pool = pool;
    } else if (key == "all") {
      rx.all = true;
    } else if (key == "file" || key == "directory") {
      if (date.empty()) date = now_text();
      if (!determine_client(ua, &rx)) return 0;
      std::string entry = value;
      if (!typed_jobids.empty()) {
        std::string all_ids;
        for (const std::string& t : typed_jobids) all_ids += (all_ids.empty() ? "" : ",") + t;
        std::vector<uint32_t> ids;
        if (!parse_jobid_list(ua, all_ids, &ids)) return 0;
        for (uint32_t id : ids) {
          if (job_allowed(&rx, id)) rx.JobIds += (rx.JobIds.empty() ? "" : ",") + std::to_string(id);
        }
        // JobIds given and all refused: the file is not looked for in other jobs.
        if (rx.JobIds.empty()) {
          bsendmsg(ua, "No Jobs selected.\n");
          return 0;
        }
      }
      // The scan ends after this one entry, and the menu and the tree are both passed over.
      insert_one_file_or_dir(ua, &rx, entry, date, key == "directory");
      next = Next::files;
      scan_ended = true;
    }
  }
  // JobIds typed alone are joined as text and checked later by select_from_jobids. After a
  // "select" this step is skipped and the jobs it found stand.
  if (next == Next::menu && !typed_jobids.empty()) {
    rx.JobIds.clear();
    for (const std::string& t : typed_jobids) rx.JobIds += (rx.JobIds.empty() ? "" : ",") + t;
    next = Next::jobids;
  }
  if (next == Next::menu) {
    bsendmsg(ua, "\nFirst you select one or more JobIds that contain files\nto be restored. You will be presented "
                 "several methods\nof specifying the JobIds. Then you will be allowed to\nselect which files from "
                 "those JobIds are to be restored.\n\n");
    while (next == Next::menu) {
      start_prompt(ua, "To select the JobIds, you have the following choices:\n");
      for (const char* item : kMenu) add_prompt(ua, item);
      const int item = do_prompt(ua, "", "Select item", nullptr, 0);
      if (item < 0) return 0;
      next = menu_item(ua, &rx, item, &date);
    }
  }
  if (next == Next::end) return 0;
  if (next == Next::jobids && !select_from_jobids(ua, &rx)) return 0;
  // Empty when no entry matched, when the matching jobs were refused or when nothing was marked in
  // the tree.
  if (!rx.bsr->findex) {
    bsendmsg(ua, "No files selected to be restored.\n");
    return 0;
  }
  // Must come before the bootstrap is written, which works from the completed list.
  if (!complete_bsr(ua, rx.bsr)) {
    bsendmsg(ua, "Unable to construct a valid BSR. Cannot continue.\n");
    return 0;
  }
  const uint32_t written = write_bsr_file(ua, rx.JobIds.c_str(), rx.bsr, &rx.store);
  if (written == 0) {
    bsendmsg(ua, "No files selected to be restored.\n");
    return 0;
  }
  // The count of the bootstrap writer is exact, and holds the chosen files
  // no volume holds; the tree's count may miss files the catalog selected by
  // other ways.
  rx.files_selected = written;
  char ed[EDIT_BUF_SIZE];
  if (written == 1) {
    bsendmsg(ua, "\n1 file selected to be restored.\n\n");
  } else {
    bsendmsg(ua, "\n%s files selected to be restored.\n\n", edit_uint64_with_commas(written, ed));
  }
  JOB* job = restore_jobs == 1 ? restore_job : select_restore_job_resource(ua);
  if (!job) return 0;
  // The way through typed JobIds does not ask for a client, so the name is settled here. One given
  // on the line must pass the Client list, as in determine_client.
  if (rx.client_name.empty()) {
    const int c = find_arg_with_value(ua, "client");
    if (c >= 0) {
      if (!acl_access_ok(ua, ACL_CLIENT, ua->arg_values[c])) {
        bsendmsg(ua, "No authorization for Client \"%s\"\n", ua->arg_values[c]);
        return 0;
      }
      rx.client_name = ua->arg_values[c];
    } else {
      CLIENT_DBR cr{};
      if (get_client_dbr(ua, &cr)) rx.client_name = cr.Name;
    }
  }
  return start_restore_job(ua, &rx, job);
}
