// Delete, create and add: catalog records changed directly by the console, under the access lists.
#include "dird/console/ua_catalog_maint.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_label.h"
#include "dird/console/ua_label_name.h"
#include "dird/console/ua_select.h"
#include "dird/dird.h"
#include "dird/next_vol.h"
#include "dird/pool_record.h"
#include "dird/purge.h"
#include "lib/message.h"

namespace {

// The most JobIds one "delete jobid=" command may name.
constexpr size_t kMaxDeleteJobs = 10000;

// Parses a JobId list ("3", "3,5-7") into `ids`; false, with the reason
// sent, for a piece that is not a JobId or a range that is reversed or
// makes the list too long.
bool parse_jobid_list(UAContext* ua, const char* text, std::vector<uint32_t>* ids) {
  std::string s = text;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string piece = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t dash = piece.find('-');
    uint64_t first, last;
    bool ok = dash == std::string::npos
                  ? parse_unsigned(piece.c_str(), UINT32_MAX, &first) && (last = first, true)
                  : parse_unsigned(piece.substr(0, dash).c_str(), UINT32_MAX, &first) &&
                        parse_unsigned(piece.substr(dash + 1).c_str(), UINT32_MAX, &last);
    if (!ok || first == 0 || last < first) {
      bsendmsg(ua, "Invalid JobId: %s\n", piece.c_str());
      return false;
    }
    if (last - first + 1 > kMaxDeleteJobs - ids->size()) {
      bsendmsg(ua, "Too many JobIds: at most %d may be deleted at once.\n", (int)kMaxDeleteJobs);
      return false;
    }
    for (uint64_t id = first; id <= last; id++) ids->push_back((uint32_t)id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// True when the console may delete job `JobId`: it has a row whose Job
// and Client names the lists allow, and it is not running.
bool may_delete_job(UAContext* ua, uint32_t JobId) {
  JOB_DBR jr{};
  jr.JobId = JobId;
  if (!db_get_job_record(ua->jcr, ua->db, &jr)) {
    bsendmsg(ua, "JobId %u is not in the catalog.\n", (unsigned)JobId);
    return false;
  }
  CLIENT_DBR cr{};
  cr.ClientId = jr.ClientId;
  bool client_ok = !ua->console || (jr.ClientId && db_get_client_record(ua->jcr, ua->db, &cr) &&
                                    acl_access_ok(ua, ACL_CLIENT, cr.Name));
  if (!acl_access_ok(ua, ACL_JOB, jr.Name) || !client_ok) {
    bsendmsg(ua, "No authorization for JobId %u.\n", (unsigned)JobId);
    return false;
  }
  if (job_is_running(ua, JobId)) {
    bsendmsg(ua, "JobId %u is running: it is not deleted.\n", (unsigned)JobId);
    return false;
  }
  return true;
}

// Deletes the jobs of the first "jobid" argument with a value (asked for
// when there is none), after the operator confirms their count.
void delete_job(UAContext* ua) {
  std::vector<uint32_t> ids;
  int i = find_arg_with_value(ua, "jobid");
  if (i > 0) {
    if (!parse_jobid_list(ua, ua->arg_values[i], &ids)) return;
  } else {
    if (!get_pint(ua, "Enter JobId to delete: ")) return;
    if (ua->last_uint == 0) {
      bsendmsg(ua, "Invalid JobId: 0\n");
      return;
    }
    ids.push_back(ua->last_uint);
  }
  std::vector<uint32_t> allowed;
  for (uint32_t id : ids) {
    if (may_delete_job(ua, id)) allowed.push_back(id);
  }
  if (allowed.empty()) {
    bsendmsg(ua, "No Jobs deleted.\n");
    return;
  }
  if (find_arg(ua, "yes") < 0) {
    bsendmsg(ua, "\nThis command will delete %d Job(s) and their records from the catalog.\n", (int)allowed.size());
    if (!get_yesno(ua, "Are you sure you want to delete these Jobs? (yes/no): ") || ua->last_uint != 1) {
      bsendmsg(ua, "Nothing done.\n");
      return;
    }
  }
  for (uint32_t id : allowed) {
    // Checked again: a job started since the question keeps its records.
    if (job_is_running(ua, id)) {
      bsendmsg(ua, "JobId %u is running: it is not deleted.\n", (unsigned)id);
      continue;
    }
    purge_files_from_job(ua, id);
    purge_job_from_catalog(ua, id);
    bsendmsg(ua, "Job %u and associated records deleted from the catalog.\n", (unsigned)id);
  }
}

void delete_volume(UAContext* ua) {
  POOL_DBR pr{};
  MEDIA_DBR mr{};
  if (!select_pool_and_media_dbr(ua, &pr, &mr)) return;
  bsendmsg(ua, "\nThis command will delete volume %s\nand all Jobs saved on that volume from the Catalog\n",
           mr.VolumeName);
  if (!get_yesno(ua, "Are you sure you want to delete this Volume? (yes/no): ") || ua->last_uint != 1) return;
  // Read again: a job may have started on the volume while the operator
  // answered, and its LastWritten tells whether one wrote it since.
  MEDIA_DBR now{};
  now.MediaId = mr.MediaId;
  if (!db_get_media_record(ua->jcr, ua->db, &now)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return;
  }
  if (volume_in_use(&now)) {
    bsendmsg(ua, "Volume \"%s\" is in use by a running job and cannot be deleted.\n", now.VolumeName);
    return;
  }
  if (!db_delete_media_record(ua->jcr, ua->db, &now)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return;
  }
  change_pool_volume_count(ua, now.PoolId, -1);
}

int count_cb(void* ctx, int, char** row) {
  *static_cast<long*>(ctx) = row[0] ? atol(row[0]) : 0;
  return 0;
}

void delete_pool(UAContext* ua) {
  POOL_DBR pr{};
  if (!get_pool_dbr(ua, &pr)) return;
  // The pool's volumes would be left pointing at a pool that is gone.
  long vols = 0;
  std::string sql = "SELECT count(*) FROM Media WHERE PoolId=" + std::to_string(pr.PoolId);
  if (!db_sql_query(ua->db, sql.c_str(), count_cb, &vols)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return;
  }
  if (vols > 0) {
    bsendmsg(ua, "Pool \"%s\" still has %ld Volume(s): it is not deleted.\n", pr.Name, vols);
    return;
  }
  if (!get_yesno(ua, "Are you sure you want to delete this Pool? (yes/no): ") || ua->last_uint != 1) return;
  if (!db_delete_pool_record(ua->jcr, ua->db, &pr)) bsendmsg(ua, "%s", db_strerror(ua->db));
}

// Asks until the answer is a legal volume name of at most 117 characters;
// false when the operator cancels.
bool get_volume_name(UAContext* ua, const char* prompt, std::string* name) {
  for (;;) {
    if (!get_cmd(ua, prompt)) return false;
    if (!is_volume_name_legal(ua, ua->cmd)) continue;
    size_t len = strlen(ua->cmd);
    if (len > 117) {
      bsendmsg(ua, "Volume name too long.\n");
      continue;
    }
    if (len == 0) {
      bsendmsg(ua, "Volume name must be at least one character long.\n");
      continue;
    }
    *name = ua->cmd;
    return true;
  }
}

}  // namespace

int delete_cmd(UAContext* ua, const char*) {
  static const char* keywords[] = {"volume", "pool", "jobid", nullptr};
  if (!open_client_db(ua)) return 1;
  int item = find_arg_keyword(ua, keywords);
  bool from_menu = item < 0;
  if (from_menu) {
    bsendmsg(ua, "In general it is not a good idea to delete either a\nPool or a Volume since they may contain data.\n\n");
    item = do_keyword_prompt(ua, "Choose catalog item to delete", keywords);
    if (item < 0) {
      bsendmsg(ua, "Nothing done.\n");
      return 1;
    }
  }
  switch (item) {
    case 0: delete_volume(ua); break;
    case 1: delete_pool(ua); break;
    case 2:
      if (from_menu) {
        delete_job(ua);
        break;
      }
      // One pass for each "jobid" argument: a handled one is blanked so
      // that the next pass finds the next.
      for (int i; (i = find_arg(ua, "jobid")) > 0;) {
        delete_job(ua);
        ua->arg_keys[i][0] = 0;
      }
      break;
  }
  return 1;
}

int create_cmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 1;
  POOL* pool = get_pool_resource(ua);
  if (!pool) return 1;
  switch (create_pool(ua->jcr, ua->db, pool, POOL_OP_CREATE)) {
    case -1: bsendmsg(ua, "%s", db_strerror(ua->db)); break;
    case 0: bsendmsg(ua, "Error: Pool %s already exists.\nUse update to change it.\n", pool->hdr.name); break;
    default: bsendmsg(ua, "Pool %s created.\n", pool->hdr.name); break;
  }
  return 1;
}

int add_cmd(UAContext* ua, const char*) {
  bsendmsg(ua, "You probably don't want to be using this command since it\n"
               "creates database records without labeling the Volumes.\n"
               "You probably want to use the \"label\" command.\n\n");
  if (!open_client_db(ua)) return 1;
  POOL_DBR pr{};
  if (!get_pool_dbr(ua, &pr)) return 1;
  Dmsg(120, "id=%d Num=%d Max=%d type=%s\n", (int)pr.PoolId, (int)pr.NumVols, (int)pr.MaxVols, pr.PoolType);
  if (pr.MaxVols > 0 && pr.NumVols >= pr.MaxVols) {
    // A full pool gets no more volumes here: its maximum is changed with
    // the pool's resource and "update pool". The answers are only kept in
    // this copy of the record, until the operator gives up.
    bsendmsg(ua, "Pool already has maximum volumes=%d\n", (int)pr.MaxVols);
    while (get_pint(ua, "Enter new maximum (zero for unlimited): ")) pr.MaxVols = ua->last_uint;
    return 1;
  }
  MEDIA_DBR mr{};
  STORE* store = get_storage_resource(ua, false);
  if (store) {
    bstrncpy(mr.MediaType, store->media_type ? store->media_type : "", sizeof(mr.MediaType));
  } else if (!get_media_type(ua, mr.MediaType, sizeof(mr.MediaType))) {
    return 1;
  }
  int max = pr.MaxVols > 0 ? (int)(pr.MaxVols - pr.NumVols) : 1000;
  int num;
  for (;;) {
    char prompt[100];
    snprintf(prompt, sizeof(prompt), "Enter number of Volumes to create. 0=>fixed name. Max=%d: ", max);
    if (!get_pint(ua, prompt)) return 1;
    if (ua->last_uint <= (uint32_t)max) {
      num = (int)ua->last_uint;
      break;
    }
    bsendmsg(ua, "The number must be between 0 and %d\n", max);
  }
  std::string name;
  if (!get_volume_name(ua, num == 0 ? "Enter Volume name: " : "Enter base volume name: ", &name)) return 1;
  int start = 1;
  bool numbered = num > 0;
  if (numbered) {
    for (;;) {
      if (!get_pint(ua, "Enter the starting number: ")) return 1;
      if (ua->last_uint > 0 && ua->last_uint <= 1000000000u) {
        start = (int)ua->last_uint;
        break;
      }
      bsendmsg(ua, "Start number must be greater than zero.\n");
    }
  } else {
    num = 1;
  }
  int slot = 0, inchanger = 0;
  if (store && store->autochanger) {
    if (!get_pint(ua, "Enter slot (0 for none): ")) return 1;
    slot = (int)ua->last_uint;
    if (!get_yesno(ua, "InChanger? yes/no: ")) return 1;
    inchanger = (int)ua->last_uint;
  }
  // The pool may have filled while the operator answered: the count is
  // taken in the catalog before any record is made.
  switch (reserve_pool_volumes(ua, pr.PoolId, num)) {
    case -1: return 1;
    case 0: {
      POOL_DBR now{};
      now.PoolId = pr.PoolId;
      if (!db_get_pool_record(ua->jcr, ua->db, &now)) {
        bsendmsg(ua, "%s", db_strerror(ua->db));
        return 1;
      }
      pr = now;
      if (pr.NumVols >= pr.MaxVols) {
        bsendmsg(ua, "Pool already has maximum volumes=%d\n", (int)pr.MaxVols);
      } else {
        bsendmsg(ua, "Pool %s has room for only %d more Volumes.\n", pr.Name, (int)(pr.MaxVols - pr.NumVols));
      }
      return 1;
    }
  }
  set_pool_dbr_defaults_in_media_dbr(&mr, &pr);
  mr.PoolId = pr.PoolId;
  mr.LabelType = pr.LabelType;
  mr.Enabled = 1;
  bstrncpy(mr.VolStatus, "Append", sizeof(mr.VolStatus));
  mr.StorageId = store ? (uint32_t)store->StorageId : 0;
  int created = 0;
  for (int i = start; i < start + num; i++) {
    MEDIA_DBR vol = mr;
    if (numbered) {
      snprintf(vol.VolumeName, sizeof(vol.VolumeName), "%s%04d", name.c_str(), i);
    } else {
      bstrncpy(vol.VolumeName, name.c_str(), sizeof(vol.VolumeName));
    }
    vol.Slot = slot > 0 ? slot + (i - start) : 0;
    vol.InChanger = inchanger;
    Dmsg(200, "Create Volume %s\n", vol.VolumeName);
    if (!db_create_media_record(ua->jcr, ua->db, &vol)) {
      bsendmsg(ua, "%s", db_strerror(ua->db));
      break;
    }
    created++;
  }
  // The count follows the records that exist, also when a later one failed.
  Dmsg(200, "Update pool record.\n");
  if (created < num && !change_pool_volume_count(ua, pr.PoolId, created - num)) return 1;
  if (created > 0) bsendmsg(ua, "%d Volumes created in pool %s\n", created, pr.Name);
  return 1;
}
