// Administrative console commands: use, automount, quit, help, version, time, trace, python, reload, enable and disable, setip, var, wait, cancel.
#include "dird/console/ua_admin.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_list.h"
#include "dird/console/ua_select.h"
#include "dird/console/ua_status.h"
#include "dird/dird.h"
#include "dird/expand.h"
#include "dird/job.h"
#include "lib/alist.h"
#include "lib/bnet.h"
#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/scan.h"
#include "lib/smartall.h"
#include "lib/version.h"

// The old catalog handle is closed before the choice, so the context never keeps a handle that
// belongs to another catalog. When nothing is chosen, ua->catalog stays as it was and open_db
// works with the previous catalog.
int use_cmd(UAContext* ua, const char*) {
  close_db(ua);
  CATALOG* catalog = get_catalog_resource(ua);
  if (catalog) ua->catalog = catalog;
  if (open_db(ua)) {
    bsendmsg(ua, "Using Catalog name=%s DB=%s\n", ua->catalog->hdr.name, ua->catalog->db_name);
  }
  return 1;
}

namespace {

// The on/off word: the only argument, or the answer to the question; false
// when the operator cancelled. Anything but "off" means on.
bool on_off(UAContext* ua, bool* on) {
  const char* word;
  // Two arguments means the command word plus one more, as in "automount off". With another count
  // the operator is asked, and get_cmd leaves the answer in ua->cmd.
  if (ua->arg_count == 2) {
    word = ua->arg_keys[1];
  } else {
    if (!get_cmd(ua, "Turn on or off? ")) return false;
    word = ua->cmd;
  }
  *on = strcasecmp(word, "off") != 0;
  return true;
}

}  // namespace

int automount_cmd(UAContext* ua, const char*) {
  bool on;
  // The flag is read only after on_off returned true; a cancelled question leaves it unset and the
  // setting as it was.
  if (on_off(ua, &on)) ua->automount = on;
  return 1;
}

int trace_cmd(UAContext* ua, const char*) {
  bool on;
  if (on_off(ua, &on)) set_trace(on ? 1 : 0);
  return 1;
}

// Only marks the session as finished. The connection stays usable until the command has returned.
int quit_cmd(UAContext* ua, const char*) {
  ua->quit = true;
  return 1;
}

int help_cmd(UAContext* ua, const char*) {
  bsendmsg(ua, "  Command    Description\n  =======    ===========\n");
  for (int i = 0; i < num_commands; i++) bsendmsg(ua, "  %-10s %s\n", commands[i].key, commands[i].help);
  bsendmsg(ua, "\nWhen at a prompt, entering a period cancels the command.\n\n");
  return 1;
}

int version_cmd(UAContext* ua, const char*) {
  bsendmsg(ua, "%s Version: %s (%s)\n", my_name, WYVORN_VERSION, WYVORN_RELEASE_DATE);
  return 1;
}

int time_cmd(UAContext* ua, const char*) {
  time_t now = time(nullptr);
  struct tm tm;
  // localtime_r fills the caller's own struct, so sessions running at once do not share the static
  // buffer of localtime.
  localtime_r(&now, &tm);
  char text[100];
  strftime(text, sizeof(text), "%d-%b-%Y %H:%M:%S", &tm);
  bsendmsg(ua, "%s\n", text);
  return 1;
}

int python_cmd(UAContext* ua, const char*) {
  // The Director has no script engine: there is nothing to restart.
  bsendmsg(ua, "Nothing done.\n");
  return 1;
}

int reload_cmd(UAContext*, const char*) {
  reload_config(1);
  return 1;
}

namespace {

// Switches a Job resource in memory; nothing is written to the configuration here. The job comes
// from "job=<name>" or from the operator's selection, and both ways pass the same access check
// below before the field changes.
void do_en_disable_cmd(UAContext* ua, bool setting) {
  JOB* job = nullptr;
  int i = find_arg_with_value(ua, "job");
  // Index 0 is the command word, so a usable argument has an index above 0.
  if (i > 0) {
    job = (JOB*)GetResWithName(DIR_RES_JOB, ua->arg_values[i]);
    if (!job) {
      bsendmsg(ua, "Job \"%s\" not found.\n", ua->arg_values[i]);
      return;
    }
  } else {
    job = select_job_resource(ua);
    if (!job) return;
  }
  if (!acl_access_ok(ua, ACL_JOB, job->hdr.name)) {
    bsendmsg(ua, "Unauthorized command from this console.\n");
    return;
  }
  {
    ResLockGuard guard(__FILE__, __LINE__);
    job->enabled = setting;
  }
  bsendmsg(ua, "Job \"%s\" %sabled\n", job->hdr.name, setting ? "en" : "dis");
}

}  // namespace

int enable_cmd(UAContext* ua, const char*) {
  do_en_disable_cmd(ua, true);
  return 1;
}

int disable_cmd(UAContext* ua, const char*) {
  do_en_disable_cmd(ua, false);
  return 1;
}

namespace {

// Makes `address` the client's address.
void set_client_address(CLIENT* client, const char* address) {
  char* old = client->address;
  if (old && strcmp(old, address) == 0) return;
  // A job or relay thread may be reading the old text without the lock (a
  // connection that retries for minutes): it stays allocated, with the
  // resource, and is used again when the client comes back to it.
  if (!client->retired_addresses) client->retired_addresses = new alist(4, owned_by_alist);
  char* fresh = nullptr;
  for (int i = 0; !fresh && i < client->retired_addresses->size(); i++) {
    if (strcmp((char*)client->retired_addresses->get(i), address) == 0) {
      fresh = (char*)client->retired_addresses->remove(i);
    }
  }
  if (!fresh) fresh = bstrdup(address);
  if (old) client->retired_addresses->append(old);
  __atomic_store_n(&client->address, fresh, __ATOMIC_RELEASE);
}

}  // namespace

int setip_cmd(UAContext* ua, const char*) {
  if (!ua->console || !ua->sock || !acl_access_ok(ua, ACL_CLIENT, ua->console->hdr.name)) {
    bsendmsg(ua, "Unauthorized command from this console.\n");
    return 1;
  }
  ResLockGuard guard(__FILE__, __LINE__);
  CLIENT* client = (CLIENT*)GetResWithName(DIR_RES_CLIENT, ua->console->hdr.name);
  if (!client) {
    bsendmsg(ua, "Client \"%s\" not found.\n", ua->console->hdr.name);
    return 1;
  }
  char buf[1024];
  sockaddr_to_ascii((const sockaddr*)&ua->sock->peer_addr, buf, sizeof(buf));
  set_client_address(client, buf);
  bsendmsg(ua, "Client \"%s\" address set to %s\n", client->hdr.name, client->address);
  return 1;
}

int var_cmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 1;
  // The expansion takes the raw command line, because ua->args is cut into arguments. Text from
  // the first space on is used without its leading spaces: "var   a b" expands "a b", and a bare
  // "var" expands an empty text.
  const char* text = strchr(ua->cmd, ' ');
  std::string var = text ? text : "";
  size_t first = var.find_first_not_of(' ');
  var = first == std::string::npos ? "" : var.substr(first);
  Dmsg(100, "Var=%s:\n", var.c_str());
  POOLMEM* out = get_pool_memory(PM_FNAME);
  variable_expansion(ua->jcr, var.data(), out);
  bsendmsg(ua, "%s\n", out);
  free_pool_memory(out);
  return 1;
}

namespace {

// True when the console's connection was closed by the console (nothing
// more can be answered there). Looks without taking any data.
bool console_gone(UAContext* ua) {
  // A context without a connection has nobody who could leave, so its waits end only by the job or
  // the deadline.
  if (!ua->sock) return false;
  if (is_bnet_stop(ua->sock)) return true;
  pollfd p{ua->sock->fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  // A readable socket means either typed input or the end of the stream. Peeking tells them apart:
  // 0 is an orderly close, while waiting bytes give 1 and stay queued for the next read.
  return recv(ua->sock->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Sleeps up to `ms` in short steps; false when the deadline passed or the
// console went away first.
bool wait_step(UAContext* ua, int ms, std::chrono::steady_clock::time_point deadline, bool* timed_out) {
  // Both conditions are tested before each 100 ms sleep, so 200 ms means two tests and a timeout
  // of 0 ends the wait at once. The console is tested first; when it is gone, timed_out stays
  // false, which is how wait_cmd tells the two endings apart.
  for (int slept = 0; slept < ms; slept += 100) {
    if (console_gone(ua)) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      *timed_out = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Control records carry JobId 0 (see new_control_jcr) and are not counted; otherwise a waiting
// console would wait for its own record.
bool any_job_running() {
  JCR* jcr;
  bool running = false;
  foreach_jcr(jcr) {
    if (jcr->JobId != 0) running = true;
  }
  endeach_jcr(jcr);
  return running;
}

// The lookup hands out a reference, which is dropped at once because only the existence of the
// record matters. Keeping it would leak one reference with each poll.
bool job_registered(JobId_t JobId) {
  JCR* jcr = get_jcr_by_id(JobId);
  if (!jcr) return false;
  b_free_jcr(jcr);
  return true;
}

int status_handler(void* ctx, int, char** row) {
  *static_cast<char*>(ctx) = row[0] && row[0][0] ? row[0][0] : '?';
  return 0;
}

// The running job named by the first "jobid", "jobname"/"job" or "ujobid"
// argument: its JobId, or 0.
JobId_t waited_job(UAContext* ua) {
  // The first matching argument decides, even when its value is bad: later ones are not tried. A
  // "jobid" is only parsed, not looked up, so the id of a job that has already ended is accepted
  // and wait_cmd goes straight on to its status.
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    if (strcasecmp(key, "jobid") == 0) {
      uint64_t id;
      return val && parse_unsigned(val, UINT32_MAX, &id) ? (JobId_t)id : 0;
    }
    bool partial = strcasecmp(key, "jobname") == 0 || strcasecmp(key, "job") == 0;
    if (partial || strcasecmp(key, "ujobid") == 0) {
      if (!val) return 0;
      JCR* jcr = partial ? get_jcr_by_partial_name(val) : get_jcr_by_full_name(val);
      if (!jcr) return 0;
      JobId_t id = jcr->JobId;
      b_free_jcr(jcr);
      return id;
    }
  }
  return 0;
}

}  // namespace

int wait_cmd(UAContext* ua, const char*) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  int t = find_arg(ua, "timeout");
  if (t > 0) {
    uint64_t secs;
    if (!ua->arg_values[t] || !parse_unsigned(ua->arg_values[t], INT32_MAX, &secs)) {
      bsendmsg(ua, "Invalid timeout: %s\n", ua->arg_values[t] ? ua->arg_values[t] : "");
      return 1;
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  }
  bool timed_out = false;
  bool has_job_arg = false;
  for (int i = 1; i < ua->arg_count; i++) {
    if (i != t) has_job_arg = true;
  }
  if (!has_job_arg) {
    bool going = wait_step(ua, 200, deadline, &timed_out);
    while (going && any_job_running()) going = wait_step(ua, 1000, deadline, &timed_out);
    if (timed_out) bsendmsg(ua, "Wait timed out.\n");
    return 1;
  }
  if (!open_client_db(ua)) {
    bsendmsg(ua, "ERR: Can't open db\n");
    return 1;
  }
  JobId_t JobId = waited_job(ua);
  // A job the console may not see is not found either.
  if (JobId == 0 || !jobid_allowed(ua, JobId)) {
    bsendmsg(ua, "ERR: Job was not found\n");
    return 1;
  }
  bool going = wait_step(ua, 200, deadline, &timed_out);
  while (going && job_registered(JobId)) going = wait_step(ua, 1000, deadline, &timed_out);
  if (timed_out) {
    bsendmsg(ua, "Wait timed out.\n");
    return 1;
  }
  if (!going) return 1;  // the console went away
  char status = '?';
  char query[100];
  snprintf(query, sizeof(query), "SELECT JobStatus FROM Job WHERE JobId='%u'", (unsigned)JobId);
  db_sql_query(ua->db, query, status_handler, &status);
  char text[200];
  jobstatus_to_ascii(status, text, sizeof(text));
  bsendmsg(ua, "JobId=%u\n", (unsigned)JobId);
  bsendmsg(ua, "JobStatus=%s (%c)\n", text, status);
  if (ua->gui) {
    int exit_status = status == 'T' ? 0 : status == 'e' ? 1 : (status == 'A' || status == 'E' || status == 'f') ? 2 : 3;
    bsendmsg(ua, "ExitStatus=%i\n", exit_status);
  }
  return 1;
}

namespace {

// The Job resource a unique job name "<Job>.<date>_<time>" (or a Job name)
// belongs to: the longest Job name it begins with, followed by "." or its end.
JOB* job_of_name(const char* name) {
  JOB* best = nullptr;
  size_t best_len = 0;
  ResLockGuard guard(__FILE__, __LINE__);
  for (JOB* job = nullptr; (job = (JOB*)GetNextRes(DIR_RES_JOB, (RES*)job));) {
    size_t n = strlen(job->hdr.name);
    // The character after the match must be "." or the end, so "Back" does not claim "Backup.x".
    // Of "Backup" and "Backup.Full", the name "Backup.Full.x" belongs to the longer. Reading
    // name[n] stays inside the string because n characters have just matched.
    if (n > best_len && strncmp(name, job->hdr.name, n) == 0 && (name[n] == '.' || name[n] == '\0')) {
      best = job;
      best_len = n;
    }
  }
  return best;
}

// True when the Client list allows the client of a running job (a record
// without a client has none to refuse).
bool client_allowed(UAContext* ua, DIR_JCR* jcr) {
  return !jcr->client || acl_access_ok(ua, ACL_CLIENT, jcr->client->hdr.name);
}

// Cancels `jcr` (whose reference is dropped) when the Job list allows it,
// the Client list its client and the FileSet list its file set.
int cancel_record(UAContext* ua, DIR_JCR* jcr, const char* name_for_acl) {
  int ret = 0;
  if (!acl_access_ok(ua, ACL_JOB, name_for_acl)) {
    bsendmsg(ua, "Unauthorized command from this console.\n");
  } else if (!client_allowed(ua, jcr)) {
    bsendmsg(ua, "No authorization for Client \"%s\"\n", jcr->client->hdr.name);
  } else if (jcr->fileset && !acl_access_ok(ua, ACL_FILESET, jcr->fileset->hdr.name)) {
    bsendmsg(ua, "No authorization for FileSet \"%s\"\n", jcr->fileset->hdr.name);
  } else {
    ret = cancel_job(ua, jcr) ? 1 : 0;
  }
  b_free_jcr(jcr);
  return ret;
}

}  // namespace

int cancel_cmd(UAContext* ua, const char*) {
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    bool by_id = strcasecmp(key, "jobid") == 0;
    bool by_name = strcasecmp(key, "job") == 0;
    bool by_unique = strcasecmp(key, "ujobid") == 0;
    if (!by_id && !by_name && !by_unique) continue;
    if (!val) break;
    JCR* found = nullptr;
    if (by_id) {
      uint64_t id;
      if (parse_unsigned(val, UINT32_MAX, &id) && id != 0) found = get_jcr_by_id((JobId_t)id);
      if (!found) {
        bsendmsg(ua, "JobId %s is not running. Use Job name to cancel inactive jobs.\n", val);
        return 1;
      }
    } else {
      found = by_name ? get_jcr_by_partial_name(val) : get_jcr_by_full_name(val);
    }
    if (found) {
      DIR_JCR* jcr = dir_jcr(found);
      return cancel_record(ua, jcr, jcr->job ? jcr->job->hdr.name : jcr->Job);
    }
    // Not running here: its daemons may still hold it. They are told under
    // the given name, but only when the Job list allows the Job it names.
    bsendmsg(ua, "Warning Job %s is not running. Continuing anyway ...\n", val);
    JOB* job = job_of_name(val);
    if (ua->console && !job) {
      bsendmsg(ua, "Unauthorized command from this console.\n");
      return 1;
    }
    DIR_JCR* jcr = new_dir_jcr();
    bstrncpy(jcr->Job, val, sizeof(jcr->Job));
    return cancel_record(ua, jcr, job ? job->hdr.name : val);
  }

  // No job named: choose one of the running jobs the console may see.
  int running = 0;
  std::vector<std::string> allowed;
  JCR* walk;
  foreach_jcr(walk) {
    DIR_JCR* jcr = dir_jcr(walk);
    if (jcr->JobId == 0) continue;
    running++;
    if (running_job_shown(ua, jcr)) {
      char ed[50];
      allowed.push_back(std::string("JobId=") + edit_uint64(jcr->JobId, ed) + " Job=" + jcr->Job);
    }
  }
  endeach_jcr(walk);
  if (allowed.empty()) {
    bsendmsg(ua, running ? "None of your jobs are running.\n" : "No Jobs running.\n");
    return 1;
  }
  start_prompt(ua, "Select Job:\n");
  for (const std::string& item : allowed) add_prompt(ua, item.substr(0, 1000).c_str());
  char choice[1001];
  if (do_prompt(ua, "Job", "Choose Job to cancel", choice, sizeof(choice)) < 0) return 1;
  if (allowed.size() == 1) {
    if (!get_yesno(ua, "Confirm cancel (yes/no): ") || ua->last_uint != 1) return 1;
  }
  int id = 0;
  char name[MAX_NAME_LENGTH];
  if (bsscanf(choice, "JobId=%d Job=%127s", &id, name) != 2) return 1;
  JCR* jcr = get_jcr_by_full_name(name);
  if (!jcr) {
    bsendmsg(ua, "Job \"%s\" not found.\n", name);
    return 1;
  }
  cancel_job(ua, dir_jcr(jcr));
  b_free_jcr(jcr);
  return 1;
}
