// The status command: the Director's report with its schedule lookahead, and the daemon status relays.
#include "dird/console/ua_status.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dird/authenticate.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_daemon.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_lookahead.h"
#include "dird/console/ua_select.h"
#include "dird/console/ua_status_filter.h"
#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/job.h"
#include "dird/next_vol.h"
#include "lib/bnet.h"
#include "lib/bsock.h"
#include "lib/bsock_timer.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/smartall.h"
#include "lib/version.h"

namespace {

// Answers the console's status commands from two sources: the Director's own memory and
// configuration, and the reports that other daemons send over a socket. The Director's report
// collects scheduled runs under the resource lock, releases it, then sorts, previews volumes and
// prints. Daemon reports go through one relay routine, which either writes to the console at once
// or, on a worker thread, fills a string that the console thread prints after joining. The
// machine-readable variant shares the helper that copies the terminated-jobs list, and both forms
// check a job's name against the console's access list before printing its line.
constexpr int kConnectSeconds = 15;

// One run a schedule will start, as the report lists it.
struct ScheduledRun {
  // The pointers refer to configuration resources and are not owned here. level and priority
  // already have the Run entry's overrides applied, so later code need not look at the Run again.
  JOB* job;
  int level;
  int priority;
  time_t runtime;
  POOL* pool;      // the Run entry's pool override, or null
  STORE* store;    // the storage the run would use
};

// Admin and Restore jobs have no meaningful level, so the listings print blanks in that column for
// them.
bool levelless(int job_type) { return job_type == JOBTYPE_ADMIN || job_type == JOBTYPE_RESTORE; }

// The job name of a unique name: everything from its last '.' removed three
// times (the date and time). A name with fewer dots keeps what is left.
std::string job_name_of(const char* unique) {
  // Example: "My.Job.day_hh.mm.ss" loses ".ss", then ".mm", then ".day_hh", which leaves "My.Job".
  // Cutting from the right is what keeps dots that belong to the job name itself.
  std::string name = unique;
  for (int i = 0; i < 3; i++) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) break;
    name.erase(dot);
  }
  return name;
}

// The volume a scheduled backup would write now, previewed on the record
// `rec`, or "*unknown*".
std::string preview_volume(DIR_JCR* rec, const ScheduledRun& sr) {
  // This stays the answer when the record cannot be completed for the job or when the preview
  // finds no volume, so one failing job does not stop the list.
  std::string volume = "*unknown*";
  if (!complete_jcr_for_job(rec, sr.job, sr.pool)) return volume;
  MEDIA_DBR mr{};
  mr.PoolId = rec->job_record.PoolId;
  // A run with a storage gets it set both on the record and in the media request, so the preview
  // looks for a volume in that storage.
  if (sr.store) {
    USTORE us{sr.store, "run override"};
    set_wstorage(rec, &us);
    mr.StorageId = (uint32_t)sr.store->StorageId;
  }
  if (preview_next_volume_for_append(rec, &mr, 1)) volume = mr.VolumeName;
  // The same record serves the next scheduled run, so the closed catalog handle must not stay in
  // it.
  db_close_database(rec, rec->db);
  rec->db = nullptr;
  return volume;
}

}  // namespace

bool job_resources_allowed(UAContext* ua, const JOB* job, const CLIENT* client, const FILESET* fileset) {
  return acl_access_ok(ua, ACL_JOB, job->hdr.name) && (!client || acl_access_ok(ua, ACL_CLIENT, client->hdr.name)) &&
         (!fileset || acl_access_ok(ua, ACL_FILESET, fileset->hdr.name));
}

bool running_job_shown(UAContext* ua, DIR_JCR* jcr) {
  return jcr->JobId != 0 && jcr->job && job_resources_allowed(ua, jcr->job, jcr->client, jcr->fileset);
}

namespace {

void list_scheduled_jobs(UAContext* ua) {
  const int days = lookahead_days(ua);
  std::vector<ScheduledRun> runs;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    JOB* job;
    foreach_res(job, DIR_RES_JOB) {
      if (!job->enabled || !job_resources_allowed(ua, job, job->client, job->fileset)) continue;
      time_t runtime;
      for (RUN* run = nullptr; (run = find_next_run(run, job, &runtime, days));) {
        USTORE us;
        get_job_storage(&us, job, run);
        runs.push_back({job, run->level ? run->level : job->JobLevel, run->Priority ? run->Priority : job->Priority,
                        runtime, run->pool, us.store});
      }
    }
  }
  std::stable_sort(runs.begin(), runs.end(), [](const ScheduledRun& a, const ScheduledRun& b) {
    return a.runtime != b.runtime ? a.runtime < b.runtime : a.priority < b.priority;
  });
  if (runs.empty()) {
    bsendmsg(ua, "No Scheduled Jobs.\n");
  } else {
    bsendmsg(ua, "\nScheduled Jobs:\n");
    bsendmsg(ua, "Level          Type     Pri  Scheduled          Name               Volume\n");
    bsendmsg(ua, "===================================================================================\n");
  }
  // The previews run on a record of their own: the session's control
  // record and catalog stay as they are.
  DIR_JCR* rec = runs.empty() ? nullptr : new_control_jcr("*Status*", JOBTYPE_CONSOLE);
  for (const ScheduledRun& sr : runs) {
    std::string volume = sr.job->JobType == JOBTYPE_BACKUP ? preview_volume(rec, sr) : "";
    char when[50];
    bstrftime_nc(when, sizeof(when), (utime_t)sr.runtime);
    bsendmsg(ua, "%-14s %-8s %3d  %-18s %-18s %s\n", levelless(sr.job->JobType) ? " " : level_to_str(sr.level),
             job_type_to_str(sr.job->JobType), sr.priority, when, sr.job->hdr.name, volume.c_str());
  }
  if (rec) b_free_jcr(rec);
  bsendmsg(ua, "====\n");
}

// What a running job is doing, for the running-jobs list.
std::string job_phrase(DIR_JCR* jcr) {
  // The phrase is chosen in two steps: the job's own status picks a text, then a waiting state
  // reported by the Storage daemon replaces it. A job that is "is running" for the Director can so
  // be shown as waiting for a mount.
  char text[300];
  const char* client = jcr->client ? jcr->client->hdr.name : "";
  // The write storage is preferred and the read storage is used when there is none. A job with
  // neither gives an empty name, since %s must not be handed a null pointer.
  STORE* store = jcr->wstore ? jcr->wstore : jcr->rstore;
  const char* storage = store ? store->hdr.name : "";
  switch (jcr->JobStatus) {
    case JOBSTAT_CANCELED: bstrncpy(text, "has been canceled", sizeof(text)); break;
    case JOBSTAT_BLOCKED: bstrncpy(text, "is blocked", sizeof(text)); break;
    case JOBSTAT_CREATED: bstrncpy(text, "is waiting execution", sizeof(text)); break;
    case JOBSTAT_DIFFERENCES: bstrncpy(text, "has verify differences", sizeof(text)); break;
    case JOBSTAT_ERROR: bstrncpy(text, "has erred", sizeof(text)); break;
    case JOBSTAT_WAIT_FD: snprintf(text, sizeof(text), "is waiting on Client %s", client); break;
    case JOBSTAT_RUNNING: bstrncpy(text, "is running", sizeof(text)); break;
    case JOBSTAT_WAIT_SD: snprintf(text, sizeof(text), "is waiting on Storage %s", storage); break;
    case JOBSTAT_OK: bstrncpy(text, "has terminated", sizeof(text)); break;
    case JOBSTAT_WAIT_CLIENT: bstrncpy(text, "is waiting on max Client jobs", sizeof(text)); break;
    case JOBSTAT_WAIT_MAX_JOBS: bstrncpy(text, "is waiting on max total jobs", sizeof(text)); break;
    case JOBSTAT_NONFATAL: bstrncpy(text, "has errors", sizeof(text)); break;
    case JOBSTAT_FATAL: bstrncpy(text, "has a fatal error", sizeof(text)); break;
    case JOBSTAT_WAIT_JOB_LIMIT: bstrncpy(text, "is waiting on max Job jobs", sizeof(text)); break;
    case JOBSTAT_WAIT_PRIORITY:
      bstrncpy(text, "is waiting for higher priority jobs to finish", sizeof(text));
      break;
    case JOBSTAT_WAIT_STORAGE: bstrncpy(text, "is waiting on max Storage jobs", sizeof(text)); break;
    case JOBSTAT_WAIT_START_TIME: bstrncpy(text, "is waiting for its start time", sizeof(text)); break;
    // A status without a phrase is shown as its raw character, so a newly added code still appears
    // in the list.
    default: snprintf(text, sizeof(text), "is in unknown state %c", jcr->JobStatus); break;
  }
  // What the Storage daemon last said tells more.
  switch (jcr->SDJobStatus) {
    case JOBSTAT_WAIT_FD:
      snprintf(text, sizeof(text), "is waiting for Client %s to connect to Storage %s", client,
               jcr->wstore ? jcr->wstore->hdr.name : "");
      break;
    case JOBSTAT_WAIT_MOUNT: bstrncpy(text, "is waiting for a mount request", sizeof(text)); break;
    case JOBSTAT_WAIT_MEDIA: bstrncpy(text, "is waiting for an appendable Volume", sizeof(text)); break;
    default: break;
  }
  return text;
}

void list_running_jobs(UAContext* ua) {
  bsendmsg(ua, "\nRunning Jobs:\n");
  int njobs = 0;
  JCR* j;
  foreach_jcr(j) {
    if (j->JobId != 0) {
      njobs++;
    } else if (j->JobType == JOBTYPE_CONSOLE) {
      char when[50];
      bstrftime_nc(when, sizeof(when), j->start_time);
      bsendmsg(ua, "Console connected at %s\n", when);
    }
  }
  endeach_jcr(j);
  if (njobs == 0) {
    bsendmsg(ua, "No Jobs running.\n====\n");
    return;
  }
  bsendmsg(ua, " JobId Level   Name                       Status\n");
  bsendmsg(ua, "======================================================================\n");
  foreach_jcr(j) {
    DIR_JCR* jcr = dir_jcr(j);
    if (!running_job_shown(ua, jcr)) continue;
    char level[8];
    bstrncpy(level, levelless(jcr->JobType) ? "      " : level_to_str(jcr->JobLevel), sizeof(level));
    bsendmsg(ua, "%6d %-6s  %-20s %s\n", (int)jcr->JobId, level, jcr->Job, job_phrase(jcr).c_str());
  }
  endeach_jcr(j);
  bsendmsg(ua, "====\n");
}

// A copy of the terminated-jobs list: the console is written to without the
// list's lock, which ending jobs need.
std::vector<LAST_JOB> terminated_jobs() {
  std::vector<LAST_JOB> jobs;
  lock_last_jobs_list();
  LAST_JOB* je;
  // Entries are copied by value, because the list may change as soon as the lock is released. The
  // copy keeps the list's order, which the "last" query relies on.
  foreach_dlist(je, last_jobs) jobs.push_back(*je);
  unlock_last_jobs_list();
  return jobs;
}

// Gives the short word for the Status column, which is seven characters wide; the longest word,
// "Created", just fits. Fatal and ordinary errors share one word.
const char* termination_word(int status) {
  switch (status) {
    case JOBSTAT_OK: return "OK";
    case JOBSTAT_ERROR:
    case JOBSTAT_FATAL: return "Error";
    case JOBSTAT_CANCELED: return "Cancel";
    case JOBSTAT_CREATED: return "Created";
    case JOBSTAT_DIFFERENCES: return "Diffs";
    default: return "Other";
  }
}

// The terminated-jobs list holds no client or file set: a console whose
// Client or FileSet list is limited has each of its jobs judged by the
// catalog's record of it.
bool terminated_needs_catalog(UAContext* ua) { return !acl_all(ua, ACL_CLIENT) || !acl_all(ua, ACL_FILESET); }

// Judges terminated jobs for one report. For a console that needs the
// catalog it opens one quietly (the report keeps its shape) and, when it
// did, closes it again at the end: the session's later commands choose
// their catalog as before.
class TerminatedJudge {
 public:
  explicit TerminatedJudge(UAContext* ua) : ua_(ua), catalog_(terminated_needs_catalog(ua)) {
    if (!catalog_ || ua->db) return;
    chosen_ = ua->catalog;
    job_catalog_ = ua->jcr->catalog;
    opened_ = open_db_quietly(ua);
    if (!opened_) ua->catalog = chosen_;
  }
  ~TerminatedJudge() {
    if (!opened_) return;
    close_db(ua_);
    ua_->catalog = chosen_;
    ua_->jcr->catalog = job_catalog_;
  }
  TerminatedJudge(const TerminatedJudge&) = delete;
  TerminatedJudge& operator=(const TerminatedJudge&) = delete;

  // True when the console may see `je`. Judged by the catalog, the job must
  // be there under the same unique name and pass the Client and FileSet
  // lists; a job the catalog does not hold, or no catalog, shows nothing.
  bool allowed(const LAST_JOB& je) const {
    if (!acl_access_ok(ua_, ACL_JOB, job_name_of(je.Job).c_str())) return false;
    if (!catalog_) return true;
    if (je.JobId == 0 || !ua_->db) return false;
    JOB_DBR jr{};
    jr.JobId = je.JobId;
    return db_get_job_record(ua_->jcr, ua_->db, &jr) && strcmp(jr.Job, je.Job) == 0 &&
           job_record_allowed(ua_, &jr, false);
  }

 private:
  UAContext* ua_;
  bool catalog_;
  bool opened_ = false;
  CATALOG* chosen_ = nullptr;
  CATALOG* job_catalog_ = nullptr;
};

void list_terminated_jobs(UAContext* ua) {
  const std::vector<LAST_JOB> jobs = terminated_jobs();
  if (jobs.empty()) {
    bsendmsg(ua, "No Terminated Jobs.\n====\n");
    return;
  }
  const TerminatedJudge judge(ua);
  bsendmsg(ua, "\nTerminated Jobs:\n");
  bsendmsg(ua, " JobId  Level    Files      Bytes   Status   Finished        Name \n");
  bsendmsg(ua, "====================================================================\n");
  for (const LAST_JOB& je : jobs) {
    if (!judge.allowed(je)) continue;
    const std::string name = job_name_of(je.Job);
    char level[5], files[50], bytes[50], when[50];
    bstrncpy(level, levelless(je.JobType) ? "    " : level_to_str(je.JobLevel), sizeof(level));
    bstrftime_nc(when, sizeof(when), je.end_time);
    bsendmsg(ua, "%6d  %-6s %8s %10s  %-7s  %-8s %s\n", (int)je.JobId, level, edit_uint64_with_commas(je.JobFiles, files),
             edit_uint64_with_suffix(je.JobBytes, bytes), termination_word(je.JobStatus), when, name.c_str());
  }
  bsendmsg(ua, "\n====\n");
}

// One daemon relay. Its text goes straight to the console, or, when the
// relay runs on a thread of its own, into `out` for the console thread.
struct Relay {
  // run_relay takes the Storage daemon path when store is set and otherwise uses client without a
  // test, so exactly one of them has to be filled in.
  STORE* store = nullptr;  // one of the two
  CLIENT* client = nullptr;
  UAContext* ua = nullptr;  // null: collect into out
  std::string out;

  // Formats the relay's own messages into a fixed buffer, where text beyond 1023 characters is
  // cut. The attribute counts from 2 because the hidden object pointer is argument 1.
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    text(buf);
  }
  // Daemon text passes through here unformatted. It is sent with "%s", so a percent sign in a
  // report is printed and not taken as a conversion.
  void text(const char* t) {
    if (ua) {
      bsendmsg(ua, "%s", t);
    } else {
      out += t;
    }
  }
};

// Connects, authenticates and relays the daemon's "status" report. The
// whole conversation after the connect is bounded by kStatusRelaySeconds,
// so that a daemon that accepts and then says nothing (or never stops)
// holds no console. Runs on a control record of its own.
void run_relay(Relay& r) {
  const bool sd = r.store != nullptr;
  const char* name = sd ? r.store->hdr.name : r.client->hdr.name;
  const char* address = sd ? r.store->address : r.client->address;
  const int port = sd ? (int)r.store->sd_port : (int)r.client->fd_port;
  DIR_JCR* rec = new_control_jcr("*Console*", JOBTYPE_CONSOLE);
  if (sd) {
    r.say("Connecting to Storage daemon %s at %s:%d\n", name, address, port);
    USTORE us{r.store, "unknown source"};
    set_wstorage(rec, &us);
  } else {
    r.say("Connecting to Client %s at %s:%d\n", name, address, port);
    rec->client = r.client;
    pm_strcpy(rec->client_name, name);
  }
  BSOCK* sock = bnet_connect(rec, 1, kConnectSeconds, sd ? "Storage daemon" : "File daemon", address, nullptr, port, 0);
  // The time limit starts once the connection exists, so connecting has its own limit and does not
  // use up the relay's. Without a socket there is no timer.
  btimer_t* timer = sock ? start_bsock_timer(sock, kStatusRelaySeconds) : nullptr;
  bool ready = false;
  if (sock) {
    sock->res = sd ? (void*)r.store : (void*)r.client;
    // The two daemon kinds differ only in the handshake. Each path stores the socket in the
    // matching field of the record before its handshake call, which is given the record and not
    // the socket.
    if (sd) {
      sock->jcr = rec;
      rec->store_bsock = sock;
      ready = authenticate_storage_daemon(rec, r.store);
    } else {
      rec->file_bsock = sock;
      ready = connect_to_file_daemon(rec, 1, kConnectSeconds, 0);
    }
  }
  bool finished = false;  // the daemon ended its report with a signal
  if (ready) {
    Dmsg(20, sd ? "Connected to storage daemon\n" : "Connected to file daemon\n");
    bnet_fsend(sock, "status");
    // A negative result ends the loop. Only BNET_SIGNAL counts as a proper end of the report;
    // other negative results leave finished false.
    int32_t n;
    while ((n = bnet_recv(sock)) >= 0) r.text(sock->msg);
    finished = n == BNET_SIGNAL;
  }
  // Stopped before the socket is closed below, so that the timer cannot act on a socket that is
  // gone.
  stop_bsock_timer(timer);
  // The timeout is tested before the failed handshake because a daemon that goes silent while
  // authenticating sets both conditions, and the time limit is the real cause. A timer that fires
  // after the report has ended is not reported.
  if (!finished && sock && sock->timed_out) {
    r.say("\n%s %s did not finish its status within %d seconds.\n====\n", sd ? "Storage daemon" : "Client", name,
          kStatusRelaySeconds);
  } else if (!ready) {
    if (sd) {
      r.say("\nFailed to connect to Storage daemon %s.\n====\n", name);
    } else {
      r.say("Failed to connect to Client %s.\n====\n", name);
    }
  }
  if (sock) {
    // The closing signal is sent only on an authenticated connection that has not timed out;
    // otherwise the socket is just closed.
    if (ready && !sock->timed_out) bnet_sig(sock, NETSIG_TERMINATE);
    bnet_close(sock);
  }
  // The socket is already closed, so the record must not still point to it when it is freed.
  rec->store_bsock = nullptr;
  rec->file_bsock = nullptr;
  b_free_jcr(rec);
}

}  // namespace

// Prints the header lines, then the scheduled, running and terminated lists. It runs on the
// calling thread and writes straight to the console.
void do_director_status(UAContext* ua) {
  char dt[50], b1[50], b2[50], b3[50], b4[50];
  bsendmsg(ua, "%s Version: %s (%s) %s %s %s\n", my_name, WYVORN_VERSION, WYVORN_RELEASE_DATE, "Linux",
           "Cross-compile", "Win32");
  bstrftime_nc(dt, sizeof(dt), daemon_start_time);
  if (num_jobs_run == 1) {
    bsendmsg(ua, "Daemon started %s, 1 Job run since started.\n", dt);
  } else {
    bsendmsg(ua, "Daemon started %s, %d Jobs run since started.\n", dt, (int)num_jobs_run);
  }
  // Each number needs a buffer of its own: all four edited strings are arguments of one call and
  // must exist at the same time.
  bsendmsg(ua, " Heap: bytes=%s max_bytes=%s bufs=%s max_bufs=%s\n", edit_uint64_with_commas(sm_bytes, b1),
           edit_uint64_with_commas(sm_max_bytes, b2), edit_uint64_with_commas(sm_buffers, b3),
           edit_uint64_with_commas(sm_max_buffers, b4));
  list_scheduled_jobs(ua);
  list_running_jobs(ua);
  list_terminated_jobs(ua);
}

void do_storage_status(UAContext* ua, STORE* store) {
  Relay r;
  r.store = store;
  // A console limited by its lists gets the report once it is whole, cut to
  // what it may see; without its catalog it gets none.
  const bool limited = storage_status_limited(ua);
  if (limited && !open_db(ua)) return;
  r.ua = limited ? nullptr : ua;
  run_relay(r);
  if (limited) bsendmsg(ua, "%s", storage_status_for_console(ua, r.out).c_str());
}

void do_client_status(UAContext* ua, CLIENT* client) {
  Relay r;
  r.client = client;
  r.ua = ua;
  run_relay(r);
}

void do_all_status(UAContext* ua) {
  do_director_status(ua);
  std::vector<STORE*> stores;
  std::vector<CLIENT*> clients;
  distinct_daemons(ua, &stores, &clients);
  std::vector<Relay> relays(stores.size() + clients.size());
  for (size_t i = 0; i < stores.size(); i++) relays[i].store = stores[i];
  for (size_t i = 0; i < clients.size(); i++) relays[stores.size() + i].client = clients[i];
  std::vector<std::thread> threads;
  threads.reserve(relays.size());
  for (Relay& r : relays) threads.emplace_back([&r] { run_relay(r); });
  const bool limited = storage_status_limited(ua) && !stores.empty();
  const bool catalog = !limited || open_db(ua);
  for (size_t i = 0; i < relays.size(); i++) {
    threads[i].join();
    if (limited && i < stores.size()) {
      if (catalog) bsendmsg(ua, "%s", storage_status_for_console(ua, relays[i].out).c_str());
    } else {
      bsendmsg(ua, "%s", relays[i].out.c_str());
    }
  }
}

// With an argument, the first keyword picks the report; without one, the user picks from a menu. A
// selection that yields no resource ends the command with no report, and the result is 1 in each
// case.
int status_cmd(UAContext* ua, const char*) {
  Dmsg(20, "status:%s:\n", ua->cmd);
  if (ua->arg_count > 1) {
    const char* key = ua->arg_keys[1];
    if (strcasecmp(key, "all") == 0) {
      do_all_status(ua);
    } else if (strcasecmp(key, "dir") == 0 || strcasecmp(key, "director") == 0) {
      do_director_status(ua);
    } else if (strcasecmp(key, "client") == 0) {
      // This last branch is reached by "storage" and also by any keyword not matched above; the
      // storage lookup then decides whether there is something to report.
      if (CLIENT* client = get_client_resource(ua)) do_client_status(ua, client);
    } else if (STORE* store = get_storage_resource(ua, false)) {
      do_storage_status(ua, store);
    }
    return 1;
  }
  start_prompt(ua, "Status available for:\n");
  // The order here fixes the item numbers tested in the switch below: Director is 0, Storage 1,
  // Client 2 and All 3.
  for (const char* d : {"Director", "Storage", "Client", "All"}) add_prompt(ua, d);
  Dmsg(20, "do_prompt: select daemon\n");
  int item = do_prompt(ua, "", "Select daemon type for status", nullptr, 0);
  Dmsg(20, "item=%d\n", item);
  switch (item) {
    case 0:
      do_director_status(ua);
      break;
    case 1:
      if (STORE* store = select_storage_resource(ua)) do_storage_status(ua, store);
      break;
    case 2:
      if (CLIENT* client = select_client_resource(ua)) do_client_status(ua, client);
      break;
    case 3:
      do_all_status(ua);
      break;
    // Covers a prompt that ended without a choice.
    default:
      break;
  }
  return 1;
}

int qstatus_cmd(UAContext* ua, const char*) {
  if (ua->arg_count != 3 || strcasecmp(ua->arg_keys[1], "dir") != 0) {
    bsendmsg(ua, "1900 Bad .status command, missing arguments.\n");
    return 1;
  }
  char ed1[50];
  if (strcasecmp(ua->arg_keys[2], "current") == 0) {
    bsendmsg(ua, "1000 OK .status\n");
    JCR* j;
    foreach_jcr(j) {
      DIR_JCR* jcr = dir_jcr(j);
      if (!running_job_shown(ua, jcr)) continue;
      bsendmsg(ua, "JobId=%s JobStatus=%c JobErrors=%d\n", edit_int64(jcr->JobId, ed1), jcr->JobStatus,
               (int)jcr->JobErrors);
    }
    endeach_jcr(j);
  } else if (strcasecmp(ua->arg_keys[2], "last") == 0) {
    bsendmsg(ua, "1000 OK .status\n");
    const std::vector<LAST_JOB> jobs = terminated_jobs();
    if (!jobs.empty() && TerminatedJudge(ua).allowed(jobs.back())) {
      const LAST_JOB& je = jobs.back();
      bsendmsg(ua, "JobId=%s JobStatus=%c JobErrors=%d\n", edit_int64(je.JobId, ed1), je.JobStatus, (int)je.Errors);
    }
  } else {
    bsendmsg(ua, "1900 Bad .status command, wrong argument.\n");
  }
  return 1;
}
