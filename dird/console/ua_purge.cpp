// The purge command: files of a job or client, jobs of a client or volume, and whole volumes, through the purge routines.
#include "dird/console/ua_purge.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dird/console/ua.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/purge.h"
#include "lib/edit.h"

namespace {

// Deletes catalog records at the operator's request, whatever their retention. purgecmd takes its
// target from the words after the command, or prompts when none of its keywords is there, and
// picks a client, a job or a volume. The client purges gather JobIds with collect, then hand them
// one at a time to the purge routines; volume purges go through purge_volume. The del_ctx lists
// carry the state between gathering and deleting, so a query that fails leads to no deletion. The
// catalog must be open first, which purgecmd sees to.
constexpr size_t MAX_PURGE_IDS = 1000000;

const char* catalog_name(CLIENT* client) { return client->catalog ? client->catalog->hdr.name : ""; }

// The client's catalog id, found or made. False when neither works.
bool client_id(UAContext* ua, CLIENT* client, char* id_text) {
  // The client is looked up by name alone. id_text needs room for a 64-bit number as text, at most
  // 21 bytes with sign and terminator; both callers pass 50.
  CLIENT_DBR cr{};
  bstrncpy(cr.Name, client->hdr.name, sizeof(cr.Name));
  if (!db_create_client_record(ua->jcr, ua->db, &cr)) return false;
  edit_int64(cr.ClientId, id_text);
  return true;
}

// Counts and collects the JobIds (and PurgedFiles flags) of `query`. False
// after the catalog's error was shown.
bool collect(UAContext* ua, const char* query, bool with_flags, del_ctx* del) {
  // The query runs twice. The first pass counts, so that an empty result ends with true and an
  // empty list, and the vector can be reserved in one step. The reserve is rows + 1, capped at
  // MAX_PURGE_IDS: 500 rows reserve 501 entries, 2000000 rows reserve 1000000.
  int64_t rows = 0;
  if (!db_sql_query(ua->db, query, file_count_handler, &rows)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  if (rows == 0) return true;
  del->JobId.reserve((size_t)rows + 1 < MAX_PURGE_IDS ? (size_t)rows + 1 : MAX_PURGE_IDS);
  // The handler must fit the columns selected: with_flags belongs to a query that returns
  // PurgedFiles after JobId, the other handler to one that returns JobId alone.
  if (!db_sql_query(ua->db, query, with_flags ? job_delete_handler : file_delete_handler, del)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  return true;
}

// A "jobid" on the line picks one job of the volume: it must be a whole number.
bool jobid_argument_ok(UAContext* ua) {
  int i = find_arg_with_value(ua, "jobid");
  uint64_t id;
  // The UINT32_MAX bound lets jobid_on_volume convert the same text with strtoul and cast it
  // without loss: 4294967295 passes, 4294967296 is refused.
  if (i < 0 || parse_unsigned(ua->arg_values[i], UINT32_MAX, &id)) return true;
  bsendmsg(ua, "Invalid JobId: %s\n", ua->arg_values[i]);
  return false;
}

// A "jobid" on the line must name one of the volume's jobs (a JobMedia row
// ties them) that the console may use; true when there is none.
bool jobid_on_volume(UAContext* ua, const MEDIA_DBR* mr) {
  int i = find_arg_with_value(ua, "jobid");
  if (i < 0) return true;
  JOB_DBR jr{};
  jr.JobId = (uint32_t)strtoul(ua->arg_values[i], nullptr, 10);
  std::string query = "SELECT count(*) FROM JobMedia WHERE MediaId=" + std::to_string(mr->MediaId) +
                      " AND JobId=" + std::to_string(jr.JobId);
  int64_t rows = 0;
  if (!db_sql_query(ua->db, query.c_str(), count_handler, &rows)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  // Both checks count: the JobMedia rows tie the job to this volume, and the job record supplies
  // what job_record_allowed needs below.
  if (rows == 0 || !db_get_job_record(ua->jcr, ua->db, &jr)) {
    bsendmsg(ua, "JobId %u is not a job of Volume \"%s\": nothing purged.\n", (unsigned)jr.JobId, mr->VolumeName);
    return false;
  }
  return job_record_allowed(ua, &jr, true);
}

void purge_volume(UAContext* ua) {
  MEDIA_DBR mr;
  // The order of the chain matters: the jobid text is checked before the operator is asked for a
  // volume, and mr must be filled by select_media_dbr before jobid_on_volume reads its MediaId.
  if (jobid_argument_ok(ua) && select_media_dbr(ua, &mr) && jobid_on_volume(ua, &mr)) purge_jobs_from_volume(ua, &mr);
}

}  // namespace

int purge_files_from_client(UAContext* ua, CLIENT* client) {
  char id[50];
  if (!client_id(ua, client, id)) return 0;
  bsendmsg(ua, "Begin purging files for Client \"%s\"\n", client->hdr.name);
  std::string query = std::string("SELECT JobId FROM Job WHERE ClientId=") + id + " AND PurgedFiles=0";
  del_ctx del{{}, {}, MAX_PURGE_IDS};
  if (!collect(ua, query.c_str(), false, &del)) return 1;
  if (del.JobId.empty()) {
    bsendmsg(ua, "No Files found for client %s to purge from %s catalog.\n", client->hdr.name, catalog_name(client));
    return 1;
  }
  int purged = 0;
  for (uint32_t JobId : del.JobId) {
    if (job_is_running(ua, JobId)) continue;  // a running job keeps its records
    purge_files_from_job(ua, JobId);
    purged++;
  }
  bsendmsg(ua, "%d Files for client \"%s\" purged from %s catalog.\n", purged, client->hdr.name,
           catalog_name(client));
  return 1;
}

int purge_jobs_from_client(UAContext* ua, CLIENT* client) {
  char id[50];
  if (!client_id(ua, client, id)) return 0;
  bsendmsg(ua, "Begin purging jobs from Client \"%s\"\n", client->hdr.name);
  std::string query = std::string("SELECT JobId, PurgedFiles FROM Job WHERE ClientId=") + id;
  del_ctx del{{}, {}, MAX_PURGE_IDS};
  if (!collect(ua, query.c_str(), true, &del)) return 1;
  if (del.JobId.empty()) {
    bsendmsg(ua, "No Jobs found for client %s to purge from %s catalog.\n", client->hdr.name, catalog_name(client));
    return 1;
  }
  int purged = 0;
  for (size_t i = 0; i < del.JobId.size(); i++) {
    if (job_is_running(ua, del.JobId[i])) continue;  // a running job keeps its records
    // JobId and PurgedFiles are read with the same index, so the handler must append to both for a
    // row. File records go before the job record; a job whose flag is set has had its files purged
    // and skips that step.
    if (del.PurgedFiles[i] == 0) purge_files_from_job(ua, del.JobId[i]);
    purge_job_from_catalog(ua, del.JobId[i]);
    purged++;
  }
  bsendmsg(ua, "%d Jobs for client %s purged from %s catalog.\n", purged, client->hdr.name, catalog_name(client));
  return 1;
}

void purge_files_from_volume(UAContext*, MEDIA_DBR*) {}

// The words come from ua, not from the second argument. find_arg_keyword and do_keyword_prompt
// give a position in the keyword table, so the case numbers below must follow the order of these
// arrays.
int purgecmd(UAContext* ua, const char*) {
  static const char* keywords[] = {"files", "jobs", "volume", nullptr};
  static const char* files_keywords[] = {"Job", "JobId", "Client", "Volume", nullptr};
  static const char* jobs_keywords[] = {"Client", "Volume", nullptr};
  bsendmsg(ua,
           "\nThis command is can be DANGEROUS!!!\n\n"
           "It purges (deletes) all Files from a Job,\n"
           "JobId, Client or Volume; or it purges (deletes)\n"
           "all Jobs from a Client or Volume without regard\n"
           "for retention periods. Normally you should use the\n"
           "PRUNE command, which respects retention periods.\n");
  if (!open_db(ua)) return 1;
  switch (find_arg_keyword(ua, keywords)) {
    case 0:
      switch (find_arg_keyword(ua, files_keywords)) {
        case 0:
        case 1: {
          JOB_DBR jr{};
          if (get_job_dbr(ua, &jr)) {
            // The client purges test for a running job themselves; this path calls
            // purge_files_from_job directly and so has to test here.
            if (job_is_running(ua, jr.JobId)) {
              bsendmsg(ua, "JobId %u is running: its records are not purged.\n", (unsigned)jr.JobId);
            } else {
              purge_files_from_job(ua, jr.JobId);
            }
          }
          return 1;
        }
        case 2:
          if (CLIENT* client = get_client_resource(ua)) purge_files_from_client(ua, client);
          return 1;
        case 3: {
          MEDIA_DBR mr;
          if (select_media_dbr(ua, &mr)) purge_files_from_volume(ua, &mr);
          return 1;
        }
      }
      return 1;
    case 1:
      switch (find_arg_keyword(ua, jobs_keywords)) {
        case 0:
          if (CLIENT* client = get_client_resource(ua)) purge_jobs_from_client(ua, client);
          return 1;
        case 1:
          purge_volume(ua);
          return 1;
      }
      return 1;
    case 2:
      // Each "volume" on the line in turn: select_media_dbr reads the first
      // one left, which is then blanked.
      for (int i = 1; i < ua->arg_count; i++) {
        // The scan starts at 1 because entry 0 is the command word itself.
        if (strcasecmp(ua->arg_keys[i], "volume") != 0) continue;
        purge_volume(ua);
        *ua->arg_keys[i] = '\0';
        bsendmsg(ua, "\n");
      }
      return 1;
  }
  // Reached when none of the three keywords was on the line. The menu does not ask for a second
  // item: "files" and "jobs" both go on to a client, and purging the files of a single job needs
  // the words on the line.
  switch (do_keyword_prompt(ua, "Choose item to purge", keywords)) {
    case 0:
      if (CLIENT* client = get_client_resource(ua)) purge_files_from_client(ua, client);
      break;
    case 1:
      if (CLIENT* client = get_client_resource(ua)) purge_jobs_from_client(ua, client);
      break;
    case 2:
      purge_volume(ua);
      break;
  }
  return 1;
}
