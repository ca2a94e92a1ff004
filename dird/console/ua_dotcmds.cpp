// Dot commands: name lists, resource defaults, backups of a client, job status lines; plain output that never prompts.
#include "dird/console/ua_dotcmds.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "cats/sql_cmds.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_admin.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_list.h"
#include "dird/console/ua_status.h"
#include "dird/job.h"
#include "lib/edit.h"
#include "lib/message.h"

namespace {

// Sends the name of every resource of `type` the access list `acl` allows
// (acl < 0: every one), in configuration order.
void send_names(UAContext* ua, int type, int acl) {
  // Names are copied as strings under the lock and sent after it is released, so a slow console
  // can't hold up other users of the configuration, and the sending needs no resource pointer.
  std::vector<std::string> names;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    for (RES* res = nullptr; (res = GetNextRes(type, res));) {
      // The negative `acl` is tested first, so it never reaches acl_access_ok as a list number.
      if (acl < 0 || acl_access_ok(ua, acl, res->name)) names.emplace_back(res->name);
    }
  }
  for (const std::string& name : names) bsendmsg(ua, "%s\n", name.c_str());
}

int jobscmd(UAContext* ua, const char*) {
  send_names(ua, DIR_RES_JOB, ACL_JOB);
  return 1;
}

int filesetscmd(UAContext* ua, const char*) {
  send_names(ua, DIR_RES_FILESET, ACL_FILESET);
  return 1;
}

int clientscmd(UAContext* ua, const char*) {
  send_names(ua, DIR_RES_CLIENT, ACL_CLIENT);
  return 1;
}

int poolscmd(UAContext* ua, const char*) {
  send_names(ua, DIR_RES_POOL, ACL_POOL);
  return 1;
}

int storagecmd(UAContext* ua, const char*) {
  send_names(ua, DIR_RES_STORAGE, ACL_STORAGE);
  return 1;
}

int msgscmd(UAContext* ua, const char*) {
  // -1 skips the access check: every Messages resource is named, whatever the console's lists say.
  send_names(ua, DIR_RES_MESSAGES, -1);
  return 1;
}

int typescmd(UAContext* ua, const char*) {
  // A fixed list, independent of the configuration and of access lists.
  for (const char* t : {"Backup", "Restore", "Admin", "Verify", "Migrate"}) bsendmsg(ua, "%s\n", t);
  return 1;
}

int levelscmd(UAContext* ua, const char*) {
  // Also fixed. It mixes backup levels with the verify levels (Catalog, InitCatalog,
  // VolumeToCatalog) without saying which job type each belongs to.
  for (const char* l : {"Incremental", "Full", "Differential", "Catalog", "InitCatalog", "VolumeToCatalog"})
    bsendmsg(ua, "%s\n", l);
  return 1;
}

int qhelp_cmd(UAContext* ua, const char*) {
  // Walks the table of ordinary commands; the rows of dot_commands below are not taken into
  // account.
  for (int i = 0; i < num_commands; i++) bsendmsg(ua, "%s %s\n", commands[i].key, commands[i].help);
  return 1;
}

// The waiting console messages, or nothing when none wait.
int getmsgscmd(UAContext* ua, const char* cmd) {
  if (console_msg_pending) messagescmd(ua, cmd);
  return 1;
}

// Called by db_sql_query for each result row, with the UAContext that backupscmd passed as `ctx`.
// Returning 0 lets the query continue.
int client_backups_handler(void* ctx, int num_fields, char** row) {
  auto* ua = static_cast<UAContext*>(ctx);
  const char* f[8];
  // A missing column or an SQL NULL becomes an empty text, so a line has eight cells even when the
  // row has fewer fields.
  for (int i = 0; i < 8; i++) f[i] = i < num_fields && row[i] ? row[i] : "";
  bsendmsg(ua, "| %s | %s | %s | %s | %s | %s | %s | %s |\n", f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
  return 0;
}

// Opens the catalog first, since both the escaping and the query need ua->db; open_client_db picks
// it from the same "client" argument.
int backupscmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 1;
  // The form is strict: the command word, then client=, then fileset=, in that order and in lower
  // case. Anything else, or a refused name, ends without a message. The null tests come before the
  // access checks, which are given the values.
  if (ua->arg_count != 3 || strcmp(ua->arg_keys[1], "client") != 0 || strcmp(ua->arg_keys[2], "fileset") != 0 ||
      !ua->arg_values[1] || !ua->arg_values[2] || !acl_access_ok(ua, ACL_CLIENT, ua->arg_values[1]) ||
      !acl_access_ok(ua, ACL_FILESET, ua->arg_values[2])) {
    return 1;
  }
  const std::string client = ua->arg_values[1], fileset = ua->arg_values[2];
  // Escaping can at worst double each character, and one byte is added for the terminator: a name
  // of 5 characters gets 11 bytes.
  std::vector<char> esc_client(2 * client.size() + 1), esc_fileset(2 * fileset.size() + 1);
  db_escape_string(ua->jcr, ua->db, esc_client.data(), client.c_str(), (int)client.size());
  db_escape_string(ua->jcr, ua->db, esc_fileset.data(), fileset.c_str(), (int)fileset.size());
  POOL_MEM query;
  // client_backups serves as the format, so the client must come before the file set, matching its
  // placeholders.
  Mmsg(query, client_backups, esc_client.data(), esc_fileset.data());
  if (!db_sql_query(ua->db, query.c_str(), client_backups_handler, ua)) {
    bsendmsg(ua, "Query failed: %s. ERR=%s\n", query.c_str(), db_strerror(ua->db));
  }
  return 1;
}

// Building a std::string from a null pointer is undefined behaviour, so optional texts pass
// through here before being appended.
const char* text_or_empty(const char* s) { return s ? s : ""; }
// Takes any resource type through void*. The cast relies on the RES header being the first member
// of each resource structure.
const char* name_or_empty(const void* res) { return res ? static_cast<const RES*>(res)->name : ""; }

// The name=value lines of one resource, formatted under the resource lock.
std::vector<std::string> resource_defaults(UAContext* ua, const char* kind, const char* name) {
  // An unknown kind, an unknown name and a refused name all return this list empty, so the caller
  // can't tell them apart. Kinds are compared in lower case only.
  std::vector<std::string> out;
  // One buffer serves all the number edits, because each result is copied into a line before the
  // next edit overwrites it.
  char ed[50];
  auto add = [&out](std::string line) { out.push_back(std::move(line)); };
  // Held until the return, since the lines also follow pointers to other resources, such as a
  // job's client and that client's catalog.
  ResLockGuard guard(__FILE__, __LINE__);
  if (strcmp(kind, "job") == 0) {
    JOB* job = acl_access_ok(ua, ACL_JOB, name) ? (JOB*)GetResWithName(DIR_RES_JOB, name) : nullptr;
    if (!job) return out;
    USTORE store;
    get_job_storage(&store, job, nullptr);
    add(std::string("job=") + job->hdr.name);
    add(std::string("pool=") + name_or_empty(job->pool));
    add(std::string("messages=") + name_or_empty(job->messages));
    add(std::string("client=") + name_or_empty(job->client));
    add(std::string("storage=") + name_or_empty(store.store));
    add(std::string("where=") + text_or_empty(job->where));
    add(std::string("level=") + level_to_str(job->JobLevel));
    add(std::string("type=") + job_type_to_str(job->JobType));
    add(std::string("fileset=") + name_or_empty(job->fileset));
    // Flags are normalised, so the reader of the output sees 0 or 1 whatever non-zero value is
    // stored.
    add("enabled=" + std::to_string(job->enabled ? 1 : 0));
    // Two steps can be null here: the job's client, tested on this line, and the client's catalog,
    // handled by name_or_empty.
    add(std::string("catalog=") + (job->client ? name_or_empty(job->client->catalog) : ""));
  } else if (strcmp(kind, "client") == 0) {
    CLIENT* client = acl_access_ok(ua, ACL_CLIENT, name) ? (CLIENT*)GetResWithName(DIR_RES_CLIENT, name) : nullptr;
    if (!client) return out;
    add(std::string("client=") + client->hdr.name);
    add(std::string("address=") + text_or_empty(client->address));
    add("fdport=" + std::to_string(client->fd_port));
    add(std::string("file_retention=") + edit_int64(client->file_retention, ed));
    add(std::string("job_retention=") + edit_int64(client->job_retention, ed));
    add("autoprune=" + std::to_string(client->autoprune ? 1 : 0));
    add(std::string("catalog=") + name_or_empty(client->catalog));
  } else if (strcmp(kind, "storage") == 0) {
    STORE* store = acl_access_ok(ua, ACL_STORAGE, name) ? (STORE*)GetResWithName(DIR_RES_STORAGE, name) : nullptr;
    if (!store) return out;
    add(std::string("storage=") + store->hdr.name);
    add(std::string("address=") + text_or_empty(store->address));
    add("enabled=" + std::to_string(store->enabled ? 1 : 0));
    add(std::string("media_type=") + text_or_empty(store->media_type));
    add("sdport=" + std::to_string(store->sd_port));
    // The first device with its keyword, each further one a line of its own.
    add(std::string("device=") + (store->device && store->device->size() > 0 ? name_or_empty(store->device->get(0)) : ""));
    // Starts at 1 because the first device is already in the "device=" line. Devices d1, d2 and d3
    // give the lines "device=d1", ",d2" and ",d3". Without a device list the loop doesn't run.
    for (int i = 1; store->device && i < store->device->size(); i++) {
      add(std::string(",") + name_or_empty(store->device->get(i)));
    }
  } else if (strcmp(kind, "pool") == 0) {
    POOL* pool = acl_access_ok(ua, ACL_POOL, name) ? (POOL*)GetResWithName(DIR_RES_POOL, name) : nullptr;
    if (!pool) return out;
    add(std::string("pool=") + pool->hdr.name);
    add(std::string("pool_type=") + text_or_empty(pool->pool_type));
    add(std::string("label_format=") + text_or_empty(pool->label_format));
    add("use_volume_once=" + std::to_string(pool->use_volume_once ? 1 : 0));
    add("purge_oldest_volume=" + std::to_string(pool->purge_oldest_volume ? 1 : 0));
    add("recycle_oldest_volume=" + std::to_string(pool->recycle_oldest_volume ? 1 : 0));
    add("recycle_current_volume=" + std::to_string(pool->recycle_current_volume ? 1 : 0));
    add("max_volumes=" + std::to_string(pool->max_volumes));
    add(std::string("vol_retention=") + edit_int64(pool->vol_retention, ed));
    add(std::string("vol_use_duration=") + edit_int64(pool->vol_use_duration, ed));
    add("max_vol_jobs=" + std::to_string(pool->max_vol_jobs));
    add("max_vol_files=" + std::to_string(pool->max_vol_files));
    add(std::string("max_vol_bytes=") + edit_uint64(pool->max_vol_bytes, ed));
    add("auto_prune=" + std::to_string(pool->auto_prune ? 1 : 0));
    add("recycle=" + std::to_string(pool->recycle ? 1 : 0));
  }
  return out;
}

int defaultscmd(UAContext* ua, const char*) {
  // Needs exactly one argument with a value: ".defaults job=nightly" passes kind "job" and name
  // "nightly". Any other form is ignored silently. The lines come back as copies, so they are sent
  // without the resource lock.
  if (ua->arg_count != 2 || !ua->arg_values[1]) return 1;
  // Each line is a message of its own, without a line end.
  for (const std::string& line : resource_defaults(ua, ua->arg_keys[1], ua->arg_values[1]))
    bsendmsg(ua, "%s", line.c_str());
  return 1;
}

// One row of the table: the full command word, also used for the access check, and its handler,
// whose result do_a_dot_command returns.
struct DotCommand {
  const char* key;
  int (*func)(UAContext* ua, const char* cmd);
};

// Searched in this order: a prefix picks the first row it fits (".e" is
// ".exit", ".m" ".messages").
const DotCommand dot_commands[] = {
    {".backups", backupscmd}, {".clients", clientscmd}, {".defaults", defaultscmd}, {".exit", quit_cmd},
    {".filesets", filesetscmd}, {".help", qhelp_cmd}, {".jobs", jobscmd}, {".levels", levelscmd},
    {".messages", getmsgscmd}, {".msgs", msgscmd}, {".pools", poolscmd}, {".quit", quit_cmd},
    {".status", qstatus_cmd}, {".storage", storagecmd}, {".types", typescmd},
};

}  // namespace

// Finds the row first, then checks the right, then runs the handler with gui switched on. An
// unknown word and a refused one end in the same message, so the answer doesn't reveal which it
// was.
int do_a_dot_command(UAContext* ua, const char* cmd) {
  Dmsg(1400, "Dot command: %s\n", cmd);
  if (ua->arg_count == 0) return 1;
  const char* word = ua->arg_keys[0];
  const size_t len = strlen(word);
  // A lone "." is a prefix of every row and would otherwise run the first one, ".backups".
  if (len == 1) return 1;
  const DotCommand* row = nullptr;
  for (const DotCommand& d : dot_commands) {
    // Compares only as many characters as were typed: ".st" selects ".status", which stands before
    // ".storage", and ".sto" is needed for the latter. A word longer than the key, such as
    // ".jobsx", differs at the key's terminator and doesn't match.
    if (strncasecmp(word, d.key, len) == 0) {
      row = &d;
      break;
    }
  }
  // The old value is put back on both ways out below; a new return in between would have to do the
  // same.
  const bool gui = ua->gui;
  ua->gui = true;
  // As for the other commands, the Command list names table words: the
  // right is checked on the word the typed prefix selected.
  if (row && (strcmp(word, ".quit") == 0 || acl_access_ok(ua, ACL_COMMAND, row->key))) {
    int result = row->func(ua, cmd);
    ua->gui = gui;
    return result;
  }
  ua->gui = gui;
  bsendmsg(ua, "%s: is an invalid command.\n", cmd);
  return 1;
}
