// Console selectors: resource lists under the access lists, argument-first lookups, catalog-record choices and levels.
#include "dird/console/ua_select.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_changer.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_list.h"
#include "dird/dir_jcr.h"
#include "lib/edit.h"
#include "lib/smartall.h"

namespace {

// A list of the resources of `type` (those `keep` accepts) that the access
// list `acl` allows; the chosen one looked up afresh by name, or null.
RES* select_resource(UAContext* ua, int type, int acl, const char* header, const char* automatic,
                     const char* msg, bool (*keep)(RES*) = nullptr) {
  // Only the name is carried from the list to the final lookup. The resource pointers from the
  // walk are not used once the lock is gone.
  char name[MAX_NAME_LENGTH];
  start_prompt(ua, header);
  {
    // The inner block ends the lock before do_prompt waits for the operator. Held any longer, it
    // would last as long as the operator takes to answer.
    ResLockGuard guard(__FILE__, __LINE__);
    for (RES* res = nullptr; (res = GetNextRes(type, res));) {
      if ((!keep || keep(res)) && acl_access_ok(ua, acl, res->name)) add_prompt(ua, res->name);
    }
  }
  if (do_prompt(ua, automatic, msg, name, sizeof(name)) < 0) return nullptr;
  return GetResWithName(type, name);
}

// The cast holds only for Job resources, so this filter may be passed to select_resource with
// DIR_RES_JOB and no other type.
bool is_restore_job(RES* res) { return ((JOB*)res)->JobType == JOBTYPE_RESTORE; }

// A running job's record from a "jobid", "job"/"jobname" or "ujobid"
// argument at `i`, or null after the reason was sent. The caller drops it.
DIR_JCR* running_job_from_arg(UAContext* ua, int i) {
  const char* key = ua->arg_keys[i];
  const char* val = ua->arg_values[i];
  if (strcasecmp(key, "jobid") == 0) {
    uint64_t id;
    // A missing value, text that is not a number, 0 and anything above UINT32_MAX are refused
    // before the cast. Without the bound, 4294967296 would narrow to 0 in a 32-bit JobId.
    if (!val || !parse_unsigned(val, UINT32_MAX, &id) || id == 0) {
      bsendmsg(ua, "Expecting jobid=nn command, got: %s\n", key);
      return nullptr;
    }
    JCR* jcr = get_jcr_by_id((JobId_t)id);
    if (!jcr) bsendmsg(ua, "JobId %s is not running.\n", val);
    return jcr ? dir_jcr(jcr) : nullptr;
  }
  // Every key other than jobid and ujobid takes the job name path, so callers must match the key
  // before they pass `i`.
  bool unique = strcasecmp(key, "ujobid") == 0;
  if (!val) {
    bsendmsg(ua, unique ? "Expecting ujobid=xxx, got: %s.\n" : "Expecting job=xxx, got: %s.\n", key);
    return nullptr;
  }
  // ujobid must give the full unique job name, while job and jobname are satisfied by a partial
  // one.
  JCR* jcr = unique ? get_jcr_by_full_name(val) : get_jcr_by_partial_name(val);
  if (!jcr) bsendmsg(ua, "Job \"%s\" is not running.\n", val);
  return jcr ? dir_jcr(jcr) : nullptr;
}

}  // namespace

// Tests Job, Client and FileSet in that order. The first refusal sets `kind`, which skips the
// later tests, so at most one message is sent. With `report` false the answer is the same but
// nothing is printed.
bool job_record_allowed(UAContext* ua, const JOB_DBR* jr, bool report) {
  const char* kind = nullptr;
  std::string name;
  if (!acl_access_ok(ua, ACL_JOB, jr->Name)) {
    kind = "Job";
    name = jr->Name;
  }
  // The job record holds only ids, so the client's name must be read from the catalog before the
  // list can judge it. A console allowed all clients skips this, and with it the refusal of jobs
  // that have no client record.
  if (!kind && !acl_all(ua, ACL_CLIENT)) {
    CLIENT_DBR cr{};
    cr.ClientId = jr->ClientId;
    // A client that cannot be named cannot be checked, so a zero ClientId or a failed lookup
    // counts as a refusal.
    if (!jr->ClientId || !db_get_client_record(ua->jcr, ua->db, &cr) || !acl_access_ok(ua, ACL_CLIENT, cr.Name)) {
      kind = "Client";
      name = jr->ClientId ? cr.Name : "";
    }
  }
  // Unlike a zero ClientId, a zero FileSetId passes: such a job has no FileSet to check. A nonzero
  // id whose record cannot be read is still refused.
  if (!kind && jr->FileSetId && !acl_all(ua, ACL_FILESET)) {
    FILESET_DBR fsr{};
    fsr.FileSetId = jr->FileSetId;
    if (!db_get_fileset_record(ua->jcr, ua->db, &fsr) || !acl_access_ok(ua, ACL_FILESET, fsr.FileSet)) {
      kind = "FileSet";
      name = fsr.FileSet;
    }
  }
  // `name` is a string of its own because the client and fileset records it was copied from are
  // already out of scope here.
  if (kind && report) bsendmsg(ua, "No authorization for %s \"%s\"\n", kind, name.c_str());
  return !kind;
}

POOL* select_pool_resource(UAContext* ua) {
  return (POOL*)select_resource(ua, DIR_RES_POOL, ACL_POOL, "The defined Pool resources are:\n", "Pool",
                                "Select Pool resource");
}

CLIENT* select_client_resource(UAContext* ua) {
  return (CLIENT*)select_resource(ua, DIR_RES_CLIENT, ACL_CLIENT, "The defined Client resources are:\n",
                                  "Client", "Select Client (File daemon) resource");
}

JOB* select_job_resource(UAContext* ua) {
  return (JOB*)select_resource(ua, DIR_RES_JOB, ACL_JOB, "The defined Job resources are:\n", "Job",
                               "Select Job resource");
}

// Uses the same Job access list as select_job_resource, with is_restore_job narrowing the choice
// to jobs of the restore type.
JOB* select_restore_job_resource(UAContext* ua) {
  return (JOB*)select_resource(ua, DIR_RES_JOB, ACL_JOB, "The defined Restore Job resources are:\n", "Job",
                               "Select Restore Job", is_restore_job);
}

FILESET* select_fileset_resource(UAContext* ua) {
  return (FILESET*)select_resource(ua, DIR_RES_FILESET, ACL_FILESET, "The defined FileSet resources are:\n",
                                   "FileSet", "Select FileSet resource");
}

STORE* select_storage_resource(UAContext* ua) {
  return (STORE*)select_resource(ua, DIR_RES_STORAGE, ACL_STORAGE, "The defined Storage resources are:\n",
                                 "Storage", "Select Storage resource");
}

// A pool argument with a value decides the outcome: if refused or unknown it gives null and the
// list is not offered. The access check comes before the lookup, so a refused name gets the same
// message whether or not the resource exists.
POOL* get_pool_resource(UAContext* ua) {
  int i = find_arg_with_value(ua, "pool");
  if (i < 0) return select_pool_resource(ua);
  if (!acl_access_ok(ua, ACL_POOL, ua->arg_values[i])) {
    bsendmsg(ua, "No authorization for Pool \"%s\"\n", ua->arg_values[i]);
    return nullptr;
  }
  POOL* pool = (POOL*)GetResWithName(DIR_RES_POOL, ua->arg_values[i]);
  if (!pool) bsendmsg(ua, "Error: Pool resource \"%s\" does not exist.\n", ua->arg_values[i]);
  return pool;
}

// client and fd are synonyms, and the first of either that has a value settles the result. One
// without a value is passed over, and the list is shown if no other follows.
CLIENT* get_client_resource(UAContext* ua) {
  for (int i = 1; i < ua->arg_count; i++) {
    if ((strcasecmp(ua->arg_keys[i], "client") == 0 || strcasecmp(ua->arg_keys[i], "fd") == 0) &&
        ua->arg_values[i]) {
      if (!acl_access_ok(ua, ACL_CLIENT, ua->arg_values[i])) {
        bsendmsg(ua, "No authorization for Client \"%s\"\n", ua->arg_values[i]);
        return nullptr;
      }
      CLIENT* client = (CLIENT*)GetResWithName(DIR_RES_CLIENT, ua->arg_values[i]);
      if (!client) bsendmsg(ua, "Error: Client resource %s does not exist.\n", ua->arg_values[i]);
      return client;
    }
  }
  return select_client_resource(ua);
}

CATALOG* get_catalog_resource(UAContext* ua) {
  for (int i = 1; i < ua->arg_count; i++) {
    if (strcasecmp(ua->arg_keys[i], "catalog") == 0 && ua->arg_values[i]) {
      if (!acl_access_ok(ua, ACL_CATALOG, ua->arg_values[i])) {
        bsendmsg(ua, "No authorization for Catalog \"%s\"\n", ua->arg_values[i]);
        return nullptr;
      }
      CATALOG* catalog = (CATALOG*)GetResWithName(DIR_RES_CATALOG, ua->arg_values[i]);
      if (!catalog) bsendmsg(ua, "Catalog resource \"%s\" does not exist.\n", ua->arg_values[i]);
      return catalog;
    }
  }
  // A gui context is not prompted. It gets the first Catalog resource or, if the access list
  // refuses that one, a message asking for a use command; further catalogs are not tried.
  if (ua->gui) {
    CATALOG* catalog;
    {
      ResLockGuard guard(__FILE__, __LINE__);
      catalog = (CATALOG*)GetNextRes(DIR_RES_CATALOG, nullptr);
    }
    if (!catalog) {
      bsendmsg(ua, "Could not find a Catalog resource\n");
      return nullptr;
    }
    if (!acl_access_ok(ua, ACL_CATALOG, catalog->hdr.name)) {
      bsendmsg(ua, "You must specify a \"use <catalog-name>\" command before continuing.\n");
      return nullptr;
    }
    return catalog;
  }
  return (CATALOG*)select_resource(ua, DIR_RES_CATALOG, ACL_CATALOG, "The defined Catalog resources are:\n",
                                   "Catalog", "Select Catalog resource");
}

// Scans the arguments in order and collects either a storage name in `name` or a running job's
// storage in `store`. If both are still empty after the loop, the operator chooses from the list.
STORE* get_storage_resource(UAContext* ua, bool use_default) {
  char name[MAX_NAME_LENGTH] = "";
  STORE* store = nullptr;
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    // With `use_default`, a word without a value is taken as the storage name unless it is one of
    // these keywords. For "LTO scan", LTO is stored and scan is skipped. The scan then goes on, so
    // a later storage=, sd= or job argument can still override the bare name.
    if (use_default && !ua->arg_values[i]) {
      if (strcasecmp(key, "scan") == 0 || strcasecmp(key, "barcode") == 0 || strcasecmp(key, "barcodes") == 0 ||
          strcasecmp(key, "slots") == 0) {
        continue;
      }
      if (name[0]) {
        bsendmsg(ua, "Storage name given twice.\n");
        return nullptr;
      }
      bstrncpy(name, key, sizeof(name));
      // A lone "?" clears the name and stops the scan, which leads to the selection list at the
      // end.
      if (name[0] == '?') {
        name[0] = '\0';
        break;
      }
      continue;
    }
    if (strcasecmp(key, "storage") == 0 || strcasecmp(key, "sd") == 0) {
      // An empty value is reached here only without `use_default`, since the branch above takes
      // bare words otherwise. It leaves `name` empty, so the list is shown.
      bstrncpy(name, ua->arg_values[i] ? ua->arg_values[i] : "", sizeof(name));
      break;
    }
    if (strcasecmp(key, "jobid") == 0 || strcasecmp(key, "job") == 0 || strcasecmp(key, "jobname") == 0 ||
        strcasecmp(key, "ujobid") == 0) {
      DIR_JCR* jcr = running_job_from_arg(ua, i);
      if (!jcr) return nullptr;
      // The storage pointer must be read before b_free_jcr gives up the reference to the job
      // record. If the job has no write storage, `store` stays null and any bare name seen earlier
      // is used, or else the list.
      store = jcr->wstore;
      b_free_jcr(jcr);
      break;
    }
  }
  // A storage named (or a running job's) that is refused or unknown ends
  // the command: another one is never put in its place.
  if (!store && name[0]) {
    if (!acl_access_ok(ua, ACL_STORAGE, name)) {
      bsendmsg(ua, "No authorization for Storage \"%s\"\n", name);
      return nullptr;
    }
    store = (STORE*)GetResWithName(DIR_RES_STORAGE, name);
    if (!store) bsendmsg(ua, "Storage resource \"%s\": not found\n", name);
    return store;
  }
  if (store) {
    // Storage reached through a running job passes the same access list as one given by name, so
    // naming a job opens no storage that the console is denied.
    if (acl_access_ok(ua, ACL_STORAGE, store->hdr.name)) return store;
    bsendmsg(ua, "No authorization for Storage \"%s\"\n", store->hdr.name);
    return nullptr;
  }
  return select_storage_resource(ua);
}

namespace {

// A drive or slot number from an argument or an answer: a whole unsigned
// number (an empty answer is 0); anything else is refused, so that no
// negative or wrapped number reaches a Storage daemon.
int device_number(UAContext* ua, const char* what, const char* text) {
  if (!*text) return 0;
  uint64_t v;
  // The INT32_MAX bound keeps the cast to int from going negative, which leaves -1 free to mean
  // refusal: 2147483647 is accepted and 2147483648 is not.
  if (!parse_unsigned(text, INT32_MAX, &v)) {
    bsendmsg(ua, "Invalid %s number: %s\n", what, text);
    return -1;
  }
  return (int)v;
}

}  // namespace

// Returns the drive number, or -1 when the number is invalid, the storage is no autochanger or no
// answer came. A drive argument is used first, even for a storage that is no autochanger.
int get_storage_drive(UAContext* ua, STORE* store) {
  int i = find_arg_with_value(ua, "drive");
  if (i > 0) return device_number(ua, "drive", ua->arg_values[i]);
  if (!store || !store->autochanger) return -1;
  // The changer's drive count is asked from its Storage daemon (the
  // context's write storage) once and kept in the resource; while it is not
  // known the operator names the drive.
  if (store->drives == 0 && ua->jcr && ua->jcr->wstore == store) {
    int n = get_num_drives_from_SD(ua);
    // A count of zero or less is not kept, so `drives` stays 0 and a later call asks the daemon
    // again.
    if (n > 0) store->drives = n;
  }
  // With a single drive there is nothing to choose, and drive numbers start at 0.
  if (store->drives == 1) return 0;
  if (!get_cmd(ua, "Enter autochanger drive[0]: ")) return -1;
  // An empty line becomes 0 in device_number, which matches the default shown in the prompt.
  return device_number(ua, "drive", ua->cmd);
}

// Follows the same steps as get_storage_drive, except that the changer is not queried, so without
// a slot argument the operator is asked. An empty answer gives slot 0.
int get_storage_slot(UAContext* ua, STORE* store) {
  int i = find_arg_with_value(ua, "slot");
  if (i > 0) return device_number(ua, "slot", ua->arg_values[i]);
  if (!store || !store->autochanger) return -1;
  if (!get_cmd(ua, "Enter autochanger slot: ")) return -1;
  return device_number(ua, "slot", ua->cmd);
}

// A mediatype argument is copied as typed, without comparing it to the configured types.
// `max_media` is the size of the caller's buffer and limits the copy on both paths.
bool get_media_type(UAContext* ua, char* MediaType, int max_media) {
  int i = find_arg_with_value(ua, "mediatype");
  if (i > 0) {
    bstrncpy(MediaType, ua->arg_values[i], max_media);
    return true;
  }
  start_prompt(ua, "Media Types defined in conf file:\n");
  {
    ResLockGuard guard(__FILE__, __LINE__);
    for (STORE* store = nullptr; (store = (STORE*)GetNextRes(DIR_RES_STORAGE, (RES*)store));) {
      if (store->media_type) add_prompt(ua, store->media_type);
    }
  }
  return do_prompt(ua, "Media Type", "Select the Media Type", MediaType, max_media) >= 0;
}

// Works on local records and assigns `*pr` only on success, so after a false return the caller's
// record is unchanged.
bool select_pool_dbr(UAContext* ua, POOL_DBR* pr) {
  for (int i = 1; i < ua->arg_count; i++) {
    if (strcasecmp(ua->arg_keys[i], "pool") == 0 && ua->arg_values[i]) {
      if (!acl_access_ok(ua, ACL_POOL, ua->arg_values[i])) {
        bsendmsg(ua, "No authorization for Pool \"%s\"\n", ua->arg_values[i]);
        return false;
      }
      POOL_DBR tmp{};
      bstrncpy(tmp.Name, ua->arg_values[i], sizeof(tmp.Name));
      if (!db_get_pool_record(ua->jcr, ua->db, &tmp)) {
        bsendmsg(ua, "Could not find Pool \"%s\": ERR=%s", ua->arg_values[i], db_strerror(ua->db));
        return false;
      }
      *pr = tmp;
      return true;
    }
  }
  int num_pools = 0;
  uint32_t* ids = nullptr;
  if (!db_get_pool_ids(ua->jcr, ua->db, &num_pools, &ids)) {
    bsendmsg(ua, "Error obtaining pool ids. ERR=%s\n", db_strerror(ua->db));
    return false;
  }
  if (num_pools <= 0) {
    // `ids` belongs to this function once the query succeeds, so it is released on this early
    // return as well as after the loop.
    bfree(ids);
    bsendmsg(ua, "No pools defined. Use the \"create\" command to create one.\n");
    return false;
  }
  start_prompt(ua, "Defined Pools:\n");
  for (int i = 0; i < num_pools; i++) {
    POOL_DBR opr{};
    opr.PoolId = ids[i];
    // Pools that are refused or whose record cannot be read are left out without a message, so the
    // operator sees only names that can be chosen.
    if (!db_get_pool_record(ua->jcr, ua->db, &opr) || !acl_access_ok(ua, ACL_POOL, opr.Name)) continue;
    add_prompt(ua, opr.Name);
  }
  bfree(ids);
  char name[MAX_NAME_LENGTH];
  if (do_prompt(ua, "Pool", "Select the Pool", name, sizeof(name)) < 0) return false;
  // Only names were put in the list, so the chosen record is read again. The fresh record has a
  // zero PoolId, which leaves the name as its key.
  POOL_DBR opr{};
  bstrncpy(opr.Name, name, sizeof(opr.Name));
  if (!db_get_pool_record(ua->jcr, ua->db, &opr)) {
    bsendmsg(ua, "Could not find Pool \"%s\": ERR=%s", name, db_strerror(ua->db));
    return false;
  }
  *pr = opr;
  return true;
}

// A name already in the record takes precedence and any pool argument is then ignored. Only an
// empty name leads to select_pool_dbr, which looks at the arguments before prompting.
bool get_pool_dbr(UAContext* ua, POOL_DBR* pr) {
  if (!pr->Name[0]) return select_pool_dbr(ua, pr);
  if (!acl_access_ok(ua, ACL_POOL, pr->Name)) {
    bsendmsg(ua, "No authorization for Pool \"%s\"\n", pr->Name);
    return false;
  }
  if (db_get_pool_record(ua->jcr, ua->db, pr)) return true;
  bsendmsg(ua, "Could not find Pool \"%s\": ERR=%s", pr->Name, db_strerror(ua->db));
  return false;
}

// Does not look at the arguments; get_client_dbr does that first. ClientId is cleared at once, so
// it reads 0 after a failure, while the other fields change only on success.
bool select_client_dbr(UAContext* ua, CLIENT_DBR* cr) {
  cr->ClientId = 0;
  int num_clients = 0;
  uint32_t* ids = nullptr;
  if (!db_get_client_ids(ua->jcr, ua->db, &num_clients, &ids)) {
    bsendmsg(ua, "Error obtaining client ids. ERR=%s\n", db_strerror(ua->db));
    return false;
  }
  if (num_clients <= 0) {
    bfree(ids);
    bsendmsg(ua, "No clients defined. You must run a job before using this command.\n");
    return false;
  }
  start_prompt(ua, "Defined Clients:\n");
  for (int i = 0; i < num_clients; i++) {
    CLIENT_DBR ocr{};
    ocr.ClientId = ids[i];
    if (!db_get_client_record(ua->jcr, ua->db, &ocr) || !acl_access_ok(ua, ACL_CLIENT, ocr.Name)) continue;
    add_prompt(ua, ocr.Name);
  }
  bfree(ids);
  char name[MAX_NAME_LENGTH];
  if (do_prompt(ua, "Client", "Select the Client", name, sizeof(name)) < 0) return false;
  CLIENT_DBR ocr{};
  bstrncpy(ocr.Name, name, sizeof(ocr.Name));
  if (!db_get_client_record(ua->jcr, ua->db, &ocr)) {
    bsendmsg(ua, "Could not find Client \"%s\": ERR=%s", name, db_strerror(ua->db));
    return false;
  }
  *cr = ocr;
  return true;
}

namespace {

// The client record named `name` when the Client list allows it; false
// after the refusal or the catalog's answer.
bool named_client_dbr(UAContext* ua, const char* name, CLIENT_DBR* cr) {
  if (!acl_access_ok(ua, ACL_CLIENT, name)) {
    bsendmsg(ua, "No authorization for Client \"%s\"\n", name);
    return false;
  }
  bstrncpy(cr->Name, name, sizeof(cr->Name));
  // Clears any id left in the caller's record, so that the lookup goes by the name just checked
  // and not by an older id.
  cr->ClientId = 0;
  if (db_get_client_record(ua->jcr, ua->db, cr)) return true;
  bsendmsg(ua, "Could not find Client \"%s\": ERR=%s", name, db_strerror(ua->db));
  return false;
}

}  // namespace

bool get_client_dbr(UAContext* ua, CLIENT_DBR* cr) {
  if (cr->Name[0]) {
    // A name already in the record passes the Client list like any other.
    std::string name = cr->Name;
    // The name is passed as a copy because named_client_dbr writes into cr->Name, which would
    // otherwise be both source and destination.
    return named_client_dbr(ua, name.c_str(), cr);
  }
  for (int i = 1; i < ua->arg_count; i++) {
    if ((strcasecmp(ua->arg_keys[i], "client") == 0 || strcasecmp(ua->arg_keys[i], "fd") == 0) &&
        ua->arg_values[i]) {
      return named_client_dbr(ua, ua->arg_values[i], cr);
    }
  }
  return select_client_dbr(ua, cr);
}

// A volume argument names the volume directly. Otherwise the operator picks a pool, sees its
// volumes and types an id or a name. Both ways meet at the same lookup and pool check.
bool select_media_dbr(UAContext* ua, MEDIA_DBR* mr) {
  *mr = MEDIA_DBR{};
  int i = find_arg_with_value(ua, "volume");
  if (i > 0) {
    bstrncpy(mr->VolumeName, ua->arg_values[i], sizeof(mr->VolumeName));
  } else {
    POOL_DBR pr{};
    if (!select_pool_dbr(ua, &pr)) return false;
    mr->PoolId = pr.PoolId;
    db_list_media_records(ua->jcr, ua->db, mr, prtit, ua, HORZ_LIST);
    if (!get_cmd(ua, "Enter MediaId or Volume name: ")) return false;
    uint64_t id;
    // An answer that is a whole number is taken as a MediaId: 12 means id 12, Vol12 a name. A
    // volume whose name is all digits therefore has to be given with the volume argument.
    if (parse_unsigned(ua->cmd, UINT32_MAX, &id)) {
      mr->MediaId = (uint32_t)id;
    } else {
      bstrncpy(mr->VolumeName, ua->cmd, sizeof(mr->VolumeName));
    }
  }
  if (!db_get_media_record(ua->jcr, ua->db, mr)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  // A volume named by its name or id must lie in a pool the console may use.
  POOL_DBR pr{};
  pr.PoolId = mr->PoolId;
  // The check applies only when a console is set in the context. A pool record that cannot be read
  // then counts as a refusal, since there is no name to test.
  if (ua->console && (!db_get_pool_record(ua->jcr, ua->db, &pr) || !acl_access_ok(ua, ACL_POOL, pr.Name))) {
    bsendmsg(ua, "No access to Pool \"%s\"\n", pr.Name);
    return false;
  }
  return true;
}

// The volume is chosen first and the pool record is read from its PoolId, so the two records
// belong together. Here the Pool list is consulted whether or not ua->console is set.
bool select_pool_and_media_dbr(UAContext* ua, POOL_DBR* pr, MEDIA_DBR* mr) {
  if (!select_media_dbr(ua, mr)) return false;
  *pr = POOL_DBR{};
  pr->PoolId = mr->PoolId;
  if (!db_get_pool_record(ua->jcr, ua->db, pr)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  if (!acl_access_ok(ua, ACL_POOL, pr->Name)) {
    bsendmsg(ua, "No access to Pool \"%s\"\n", pr->Name);
    return false;
  }
  return true;
}

// Returns the JobId, or 0 on failure. The first ujobid or jobid with a value decides alone; job
// and jobname are looked at only if neither is present, so "job=Save jobid=5" selects job 5.
int get_job_dbr(UAContext* ua, JOB_DBR* jr) {
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    if (!val) continue;
    if (strcasecmp(key, "ujobid") == 0) {
      *jr = JOB_DBR{};
      bstrncpy(jr->Job, val, sizeof(jr->Job));
    } else if (strcasecmp(key, "jobid") == 0) {
      *jr = JOB_DBR{};
      uint64_t id;
      // Unusable input becomes id 0. For jobid=abc both JobId and Job are then empty, so the test
      // below skips the lookup and the command ends with the not found message.
      if (!parse_unsigned(val, UINT32_MAX, &id)) id = 0;
      jr->JobId = (uint32_t)id;
    } else {
      continue;
    }
    // A job named but not found (or refused) ends the command.
    if ((jr->JobId || jr->Job[0]) && db_get_job_record(ua->jcr, ua->db, jr)) {
      return job_record_allowed(ua, jr, true) ? (int)jr->JobId : 0;
    }
    bsendmsg(ua, "Could not find Job \"%s\": ERR=%s", val, db_strerror(ua->db));
    return 0;
  }
  // Clears both unique keys but leaves the caller's other fields, because select_job_dbr hands
  // this record to list_jobs.
  jr->JobId = 0;
  jr->Job[0] = '\0';
  for (int i = 1; i < ua->arg_count; i++) {
    if ((strcasecmp(ua->arg_keys[i], "jobname") == 0 || strcasecmp(ua->arg_keys[i], "job") == 0) &&
        ua->arg_values[i]) {
      // A job name can cover many runs, so it does not select a record by itself; it goes into the
      // record given to the listing, and the operator then enters a JobId.
      bstrncpy(jr->Name, ua->arg_values[i], sizeof(jr->Name));
      break;
    }
  }
  return select_job_dbr(ua, jr);
}

int select_job_dbr(UAContext* ua, JOB_DBR* jr) {
  list_jobs(ua, jr, HORZ_LIST);
  if (!get_pint(ua, "Enter the JobId to select: ")) return 0;
  jr->JobId = ua->last_uint;
  if (!db_get_job_record(ua->jcr, ua->db, jr)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return 0;
  }
  // The operator may type any JobId, not just one from the listing, so the access check is made on
  // the record actually read.
  return job_record_allowed(ua, jr, true) ? (int)jr->JobId : 0;
}

// Searches `joblevels`, which ends at an entry with a null name, without regard to case. The first
// match sets the job's level; an unknown name returns false and leaves JobLevel as it was.
bool get_level_from_name(DIR_JCR* jcr, const char* level_name) {
  for (int i = 0; joblevels[i].level_name; i++) {
    if (strcasecmp(level_name, joblevels[i].level_name) == 0) {
      jcr->JobLevel = joblevels[i].level;
      return true;
    }
  }
  return false;
}
