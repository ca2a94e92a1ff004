// The run command: keyword parsing, resource resolution under the access lists, the summaries and the modification menu.
#include "dird/console/ua_run.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/dird.h"
#include "dird/job.h"
#include "dird/job_kinds.h"
#include "dird/migrate.h"
#include "lib/berrno.h"
#include "lib/btime.h"
#include "lib/edit.h"

namespace {

// The run line's keywords, in the order of the keyword table.
enum Keyword {
  // parse_run_args casts nothing: the index of a match in kKeywords is used directly as one of
  // these values. A new keyword therefore needs an entry at the same place in both lists, before
  // KW_COUNT, which sizes the table.
  KW_JOB, KW_JOBID, KW_CLIENT, KW_FD, KW_FILESET, KW_LEVEL, KW_STORAGE, KW_SD, KW_POOL, KW_WHERE,
  KW_BOOTSTRAP, KW_REPLACE, KW_WHEN, KW_PRIORITY, KW_YES, KW_VERIFYJOB, KW_FILES, KW_CATALOG, KW_SINCE,
  KW_CLONED, KW_VERIFYLIST, KW_MIGRATIONJOB, KW_COUNT
};

// Matching is on the whole word, ignoring case, so abbreviations are not accepted. A word in the
// wrong position compiles but is handled as another option, and a missing one leaves a null
// pointer that strcasecmp would be given.
const char* const kKeywords[KW_COUNT] = {
    "job", "jobid", "client", "fd", "fileset", "level", "storage", "sd", "pool", "where", "bootstrap",
    "replace", "when", "priority", "yes", "verifyjob", "files", "catalog", "since", "cloned", "verifylist",
    "migrationjob"};

// What the run line gave.
struct RunArgs {
  // These pointers are borrowed from the console's argument arrays, not copied, so they hold only
  // while those arguments do. Null means the keyword was absent; an empty string means it was
  // given without text, which resolve_resources treats as a request for the menu.
  const char* job_name = nullptr;
  const char* level_name = nullptr;
  const char* jid = nullptr;
  const char* client_name = nullptr;
  const char* fileset_name = nullptr;
  const char* store_name = nullptr;
  const char* pool_name = nullptr;
  const char* where = nullptr;
  const char* bootstrap = nullptr;
  const char* replace = nullptr;
  const char* when = nullptr;
  const char* verify_job_name = nullptr;
  const char* catalog_name = nullptr;
  const char* since = nullptr;
  const char* verify_list = nullptr;
  const char* migration_job_name = nullptr;
  // An int has no null to mark it as absent, so this flag both catches a second priority and tells
  // build_record whether to override the job's own priority.
  bool priority_given = false;
  int priority = 0;
  uint32_t files = 0;
  bool cloned = false;
  bool yes = false;
  // Owns the text that level_name points to after modify_level. Copying a RunArgs after that would
  // leave the copy's level_name pointing into the original.
  std::string level_kept;  // a level chosen in the menu replaces the keyword's value
};

// Each keyword that may be given once: its "twice" message.
const char* twice_message(int kw) {
  // Aliases share a message because they share a slot. The keywords that reach the default (yes,
  // files, catalog, since, cloned, verifylist) may be repeated and must not be passed to set_once,
  // which prints the result with %s.
  switch (kw) {
    case KW_JOB: return "Job name specified twice.\n";
    case KW_JOBID: return "JobId specified twice.\n";
    case KW_CLIENT: case KW_FD: return "Client specified twice.\n";
    case KW_FILESET: return "FileSet specified twice.\n";
    case KW_LEVEL: return "Level specified twice.\n";
    case KW_STORAGE: case KW_SD: return "Storage specified twice.\n";
    case KW_POOL: return "Pool specified twice.\n";
    case KW_WHERE: return "Where specified twice.\n";
    case KW_BOOTSTRAP: return "Bootstrap specified twice.\n";
    case KW_REPLACE: return "Replace specified twice.\n";
    case KW_WHEN: return "When specified twice.\n";
    case KW_PRIORITY: return "Priority specified twice.\n";
    case KW_VERIFYJOB: return "Verify Job specified twice.\n";
    case KW_MIGRATIONJOB: return "Migration Job specified twice.\n";
    default: return nullptr;
  }
}

// Stores a value that may be given once; false (after the message) when
// the keyword was already given.
bool set_once(UAContext* ua, int kw, const char*& slot, const char* value) {
  // The test is on the pointer, not the text, so an empty value counts as given. As aliases fill
  // the same slot, "client=a fd=b" is refused just like "client=a client=b".
  if (slot) {
    bsendmsg(ua, "%s", twice_message(kw));
    return false;
  }
  slot = value;
  return true;
}

// Turns the argument arrays into RunArgs and stops at the first error, whose message has then been
// sent. Numbers and the where prefix are checked here; names are only stored, and
// resolve_resources looks them up later.
bool parse_run_args(UAContext* ua, RunArgs& a) {
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    int kw = -1;
    for (int k = 0; k < KW_COUNT; k++) {
      if (strcasecmp(key, kKeywords[k]) == 0) {
        kw = k;
        break;
      }
    }
    if (kw < 0) {
      // One unknown word without a value is taken as the job name: "run nightly level=Full" gives
      // job_name "nightly". A second such word, or an unknown word with a value, is an error. A
      // job whose name equals a keyword has to be given as job=name.
      if (a.job_name || val) {
        bsendmsg(ua, "Invalid keyword: %s\n", key);
        return false;
      }
      a.job_name = key;
      continue;
    }
    // From here on val is non-null for every keyword but yes, so the cases below use it without a
    // test. This includes cloned, whose value must be present although its text is not read.
    if (!val && kw != KW_YES) {
      bsendmsg(ua, "Value missing for keyword %s\n", key);
      return false;
    }
    bool ok = true;
    switch (kw) {
      case KW_JOB: ok = set_once(ua, kw, a.job_name, val); break;
      case KW_JOBID: {
        uint64_t id;
        // This break leaves the switch with ok false, so the number is not checked after a
        // duplicate. Because the range is checked here, later code parses a.jid again without
        // testing the result.
        if (!(ok = set_once(ua, kw, a.jid, val))) break;
        if (!parse_unsigned(val, UINT32_MAX, &id)) {
          bsendmsg(ua, "Invalid JobId: %s\n", val);
          ok = false;
        }
        break;
      }
      case KW_CLIENT: case KW_FD: ok = set_once(ua, kw, a.client_name, val); break;
      case KW_FILESET: ok = set_once(ua, kw, a.fileset_name, val); break;
      case KW_LEVEL: ok = set_once(ua, kw, a.level_name, val); break;
      case KW_STORAGE: case KW_SD: ok = set_once(ua, kw, a.store_name, val); break;
      case KW_POOL: ok = set_once(ua, kw, a.pool_name, val); break;
      case KW_WHERE:
        if (!(ok = set_once(ua, kw, a.where, val))) break;
        // The prefix is checked as soon as it is read, so a forbidden one ends the command before
        // any resource is looked up or any menu is shown.
        if (!acl_access_ok(ua, ACL_WHERE, val)) {
          bsendmsg(ua, "Forbidden \"where\" specified.\n");
          ok = false;
        }
        break;
      case KW_BOOTSTRAP: ok = set_once(ua, kw, a.bootstrap, val); break;
      case KW_REPLACE: ok = set_once(ua, kw, a.replace, val); break;
      case KW_WHEN: ok = set_once(ua, kw, a.when, val); break;
      case KW_PRIORITY: {
        if (a.priority_given) {
          bsendmsg(ua, "%s", twice_message(kw));
          ok = false;
          break;
        }
        a.priority_given = true;
        uint64_t p;
        // A bad priority is replaced, not refused: "priority=0" or "priority=abc" sends the
        // message and goes on with 10. The upper limit is INT32_MAX so that the cast to int below
        // keeps the value.
        if (!parse_unsigned(val, INT32_MAX, &p) || p < 1) {
          bsendmsg(ua, "Priority must be positive nonzero setting it to 10.\n");
          p = 10;
        }
        a.priority = (int)p;
        break;
      }
      case KW_YES: a.yes = true; break;
      case KW_VERIFYJOB: ok = set_once(ua, kw, a.verify_job_name, val); break;
      case KW_FILES: {
        uint64_t n;
        if (!parse_unsigned(val, UINT32_MAX, &n)) {
          bsendmsg(ua, "Invalid number of files: %s\n", val);
          ok = false;
        }
        // n is set only when the parse succeeded, so it is read only if ok still holds.
        a.files = ok ? (uint32_t)n : 0;
        break;
      }
      // No duplicate check for this one: with "catalog=a catalog=b" the last value, b, is used.
      case KW_CATALOG: a.catalog_name = val; break;
      case KW_SINCE: a.since = val; break;
      case KW_CLONED: a.cloned = true; break;
      case KW_VERIFYLIST: a.verify_list = val; break;
      case KW_MIGRATIONJOB: ok = set_once(ua, kw, a.migration_job_name, val); break;
    }
    if (!ok) return false;
  }
  return true;
}

// The resources the job will use.
struct RunResources {
  // Stays null when no catalog keyword was given, which tells build_record to keep the catalog
  // from the job's defaults. After resolve_resources returns true, job, pool, client, fileset and
  // the storage are non-null, while the verify and migration jobs may still be null.
  CATALOG* catalog = nullptr;
  JOB* job = nullptr;
  POOL* pool = nullptr;
  USTORE store;
  CLIENT* client = nullptr;
  FILESET* fileset = nullptr;
  JOB* verify_job = nullptr;
  JOB* migration_job = nullptr;
};

// True means access was denied and the message sent. Callers write "!x || refused(...)" so that
// the null test runs before the name is read.
bool refused(UAContext* ua, int acl, const char* what, const char* name) {
  if (acl_access_ok(ua, acl, name)) return false;
  bsendmsg(ua, "No authorization. %s \"%s\".\n", what, name);
  return true;
}

// A Job named on the line for verifying or migrating: looked up, else
// offered; it must pass the Job list like the job itself.
bool other_job(UAContext* ua, const char* name, const char* what, JOB* fallback, JOB** out) {
  *out = fallback;
  // Without a name the fallback stands, and it goes through the same access check as a named job.
  if (name) {
    *out = (JOB*)GetResWithName(DIR_RES_JOB, name);
    if (!*out) {
      bsendmsg(ua, "%s \"%s\" not found.\n", what, name);
      *out = select_job_resource(ua);
    }
  }
  // Null passes on purpose of the condition: a job without a fallback, or a selection that gave
  // nothing, leaves *out null and the run continues. False comes only from a refused name.
  return !*out || !refused(ua, ACL_JOB, "Job", (*out)->hdr.name);
}

// Fills r in dependency order: the job has to be settled before the pool, storage, client and
// FileSet, which default to the job's own. Each choice is checked against the access list after it
// is made, so a default from the job is held to the same rule as a name from the line or the menu.
bool resolve_resources(UAContext* ua, RunArgs& a, RunResources& r) {
  if (a.catalog_name) {
    r.catalog = (CATALOG*)GetResWithName(DIR_RES_CATALOG, a.catalog_name);
    if (!r.catalog) {
      bsendmsg(ua, "Catalog \"%s\" not found\n", a.catalog_name);
      return false;
    }
    if (refused(ua, ACL_CATALOG, "Catalog", r.catalog->hdr.name)) return false;
  }
  if (a.job_name) {
    r.job = (JOB*)GetResWithName(DIR_RES_JOB, a.job_name);
    if (!r.job) {
      // An empty name skips the "not found" message and goes straight to the menu, so "job=" works
      // as a request to choose. Pool, storage and client do the same.
      if (*a.job_name) bsendmsg(ua, "Job \"%s\" not found\n", a.job_name);
      r.job = select_job_resource(ua);
    }
  } else {
    bsendmsg(ua, "A job name must be specified.\n");
    r.job = select_job_resource(ua);
  }
  if (!r.job || refused(ua, ACL_JOB, "Job", r.job->hdr.name)) return false;

  if (a.pool_name) {
    r.pool = (POOL*)GetResWithName(DIR_RES_POOL, a.pool_name);
    if (!r.pool) {
      if (*a.pool_name) bsendmsg(ua, "Pool \"%s\" not found.\n", a.pool_name);
      r.pool = select_pool_resource(ua);
    }
  } else {
    r.pool = r.job->pool;
  }
  if (!r.pool || refused(ua, ACL_POOL, "Pool", r.pool->hdr.name)) return false;

  if (a.store_name) {
    // The source text has to follow the resource: it starts as "command line" and is changed below
    // if the operator had to pick the storage from the menu.
    r.store.store = (STORE*)GetResWithName(DIR_RES_STORAGE, a.store_name);
    r.store.store_source = "command line";
    if (!r.store.store) {
      if (*a.store_name) bsendmsg(ua, "Storage \"%s\" not found.\n", a.store_name);
      r.store.store = select_storage_resource(ua);
      r.store.store_source = "user selection";
    }
  } else {
    get_job_storage(&r.store, r.job, nullptr);
  }
  // Covers both ways to end up without a storage: a menu that gave nothing, and a job for which
  // get_job_storage found none.
  if (!r.store.store) {
    bsendmsg(ua, "No storage specified.\n");
    return false;
  }
  if (refused(ua, ACL_STORAGE, "Storage", r.store.store->hdr.name)) return false;

  if (a.client_name) {
    r.client = (CLIENT*)GetResWithName(DIR_RES_CLIENT, a.client_name);
    if (!r.client) {
      if (*a.client_name) bsendmsg(ua, "Client \"%s\" not found.\n", a.client_name);
      r.client = select_client_resource(ua);
    }
  } else {
    r.client = r.job->client;
  }
  if (!r.client || refused(ua, ACL_CLIENT, "Client", r.client->hdr.name)) return false;

  if (a.fileset_name) {
    r.fileset = (FILESET*)GetResWithName(DIR_RES_FILESET, a.fileset_name);
    if (!r.fileset) {
      bsendmsg(ua, "FileSet \"%s\" not found.\n", a.fileset_name);
      r.fileset = select_fileset_resource(ua);
    }
  } else {
    r.fileset = r.job->fileset;
  }
  if (!r.fileset || refused(ua, ACL_FILESET, "FileSet", r.fileset->hdr.name)) return false;

  return other_job(ua, a.verify_job_name, "Verify Job", r.job->verify_job, &r.verify_job) &&
         other_job(ua, a.migration_job_name, "Migration Job", nullptr, &r.migration_job);
}

// A bootstrap file given on a run line or in the menu must lie inside the
// Director's working directory: the Storage daemon is sent its contents,
// and a console must not make the Director read (or later delete) any
// other file. Every job's bootstrap is written there, so a console that
// may see only some jobs may name only the file its own restore command
// wrote from the jobs it was allowed.
bool bootstrap_allowed(UAContext* ua, const char* path) {
  // Both paths go through realpath before they are compared, so symbolic links and ".." are
  // resolved first. A file that does not exist gives null and is refused. The strings come from
  // malloc, hence free and not the bfree helpers.
  const char* work = this_director ? this_director->working_directory : nullptr;
  char* real_work = work ? realpath(work, nullptr) : nullptr;
  char* real_file = realpath(path, nullptr);
  bool ok = false;
  if (real_work && real_file) {
    size_t n = strlen(real_work);
    // The slash test keeps siblings out. With the directory /srv/work, n is 9: /srv/work2/a.bsr
    // matches the first 9 characters but has '2' next and is refused, while /srv/work/a.bsr has
    // '/' there and passes.
    ok = strncmp(real_file, real_work, n) == 0 && real_file[n] == '/';
  }
  free(real_work);
  if (!ok) {
    free(real_file);
    bsendmsg(ua, "Bootstrap file \"%s\" must be a file in the Director's working directory.\n", path);
    return false;
  }
  if (acl_limits_jobs(ua)) {
    // The console's own record holds the one file a limited console may name. build_record clears
    // it when a run line takes a bootstrap, so after that this is null and a limited console is
    // refused until a file is recorded there again.
    const char* own = ua->jcr ? ua->jcr->bootstrap_file : nullptr;
    char* real_own = own ? realpath(own, nullptr) : nullptr;
    ok = real_own && strcmp(real_own, real_file) == 0;
    free(real_own);
    if (!ok) {
      bsendmsg(ua, "Bootstrap file \"%s\" was not written by this console's restore command: "
                   "a console limited by its Job or Client lists may name no other.\n", path);
    }
  }
  free(real_file);
  return ok;
}

// The record owns its copy. The old string is freed before the new one is copied, so path must not
// be the record's own bootstrap_file. A null path just clears it.
void set_bootstrap(DIR_JCR* jcr, const char* path) {
  bfree_and_null(jcr->bootstrap_file);
  if (path) jcr->bootstrap_file = bstrdup(path);
}

// Reverse lookup in the table that ends with a null keyword. A letter without an entry is shown as
// "always".
const char* replace_word(int letter) {
  for (int i = 0; ReplaceOptions[i].keyword; i++) {
    if (ReplaceOptions[i].value == letter) return ReplaceOptions[i].keyword;
  }
  return "always";
}

// The callers cast each resource to RES*, which works only while the RES header is the first
// member of those structs.
const char* name_or_none(RES* res) { return res && res->name ? res->name : "*None*"; }

// str_to_utime returning 0 is taken as unreadable text. The job is then scheduled for now instead
// of being refused.
void set_when(UAContext* ua, DIR_JCR* jcr, const char* text) {
  jcr->sched_time = str_to_utime(text);
  if (jcr->sched_time == 0) {
    bsendmsg(ua, "Invalid time, using current time.\n");
    jcr->sched_time = time(nullptr);
  }
}

// Builds the new record from the resources and the line's overrides; null
// (after the message) for a bad replace word or a refused bootstrap.
DIR_JCR* build_record(UAContext* ua, RunArgs& a, RunResources& r) {
  // The two checks that can fail come before the record is created, so these early returns have
  // nothing to free.
  if (a.bootstrap && !bootstrap_allowed(ua, a.bootstrap)) return nullptr;
  int replace = 0;
  if (a.replace && !find_keyword_value(ReplaceOptions, a.replace, &replace)) {
    bsendmsg(ua, "Invalid replace option: %s\n", a.replace);
    return nullptr;
  }
  DIR_JCR* jcr = new_dir_jcr();
  // The defaults must come first: the assignments after this replace them with what the line gave,
  // and calling it later would overwrite those choices.
  set_jcr_defaults(jcr, r.job);
  jcr->verify_job = r.verify_job;
  jcr->pool = r.pool;
  set_rwstorage(jcr, &r.store);
  jcr->client = r.client;
  // The name is kept as a separate copy beside the pointer, so both must change together, as the
  // Client item of the menu does too.
  pm_strcpy(jcr->client_name, r.client->hdr.name);
  jcr->fileset = r.fileset;
  jcr->ExpectedFiles = a.files;
  if (r.catalog) jcr->catalog = r.catalog;
  if (a.where) {
    bfree_and_null(jcr->where);
    jcr->where = bstrdup(a.where);
  }
  if (a.when) set_when(ua, jcr, a.when);
  if (a.bootstrap) set_bootstrap(jcr, a.bootstrap);
  // A bootstrap the restore command generated is deleted when this job ends;
  // the flag goes with that file only, never with one named on the line.
  DIR_JCR* ctl = ua->jcr;
  // This must run before the console's bootstrap_file is cleared below, since it compares the two
  // paths. The comparison is of the exact text. The console's flag is cleared whether or not they
  // match, so a later run cannot inherit it.
  if (ctl->unlink_bootstrap) {
    jcr->unlink_bootstrap = ctl->bootstrap_file && jcr->bootstrap_file &&
                            strcmp(ctl->bootstrap_file, jcr->bootstrap_file) == 0;
    ctl->unlink_bootstrap = false;
  }
  // The restore command's file serves one run.
  if (a.bootstrap) set_bootstrap(ctl, nullptr);
  // The order of preference is the replace word on the line, then the job's setting, then 'a'.
  // Zero means not set in the first two.
  jcr->replace = replace ? replace : (r.job->replace ? r.job->replace : 'a');
  if (a.priority_given) jcr->JobPriority = a.priority;
  if (a.since) {
    // pm_strcpy needs an existing pool buffer to copy into, and the record may not have one yet.
    if (!jcr->stime) jcr->stime = get_pool_memory(PM_MESSAGE);
    pm_strcpy(jcr->stime, a.since);
  }
  if (a.cloned) jcr->cloned = true;
  return jcr;
}

// Shows the summary of the record's job type; false for a type that cannot
// be run from here (after the message).
bool show_summary(UAContext* ua, DIR_JCR* jcr, RunArgs& a) {
  // Besides printing, this completes the record for some types: it sets the level to Full for
  // admin, restore and migration kinds, and may ask for a restore's JobId. confirm calls it on
  // each pass that reaches the question, so it shows the current state after a menu change.
  char when[100];
  bstrutime(when, sizeof(when), jcr->sched_time);
  const char* pool = name_or_none((RES*)jcr->pool);
  const char* wstore = name_or_none((RES*)jcr->wstore);
  const char* rstore = name_or_none((RES*)jcr->rstore);
  const char* pool_origin = jcr->pool_origin ? jcr->pool_origin : "";
  const char* wsource = jcr->write_storage_origin ? jcr->write_storage_origin : "";
  const char* rsource = jcr->read_storage_origin ? jcr->read_storage_origin : "";
  const char* catalog = name_or_none((RES*)jcr->catalog);
  const char* bsr = jcr->bootstrap_file ? jcr->bootstrap_file : "*None*";
  // Only null falls through to the job's setting. An empty where, as the menu stores for "/", is
  // shown as empty and not replaced by the job's prefix.
  const char* where = jcr->where ? jcr->where : (jcr->job->where ? jcr->job->where : "*None*");
  switch (jcr->JobType) {
    case JOBTYPE_BACKUP:
      bsendmsg(ua,
               "Run %s job\nJobName:  %s\nLevel:    %s\nClient:   %s\nFileSet:  %s\nPool:     %s (From %s)\n"
               "Storage:  %s (From %s)\nWhen:     %s\nPriority: %d\n",
               "Backup", jcr->job->hdr.name, level_to_str(jcr->JobLevel), jcr->client->hdr.name,
               jcr->fileset->hdr.name, pool, pool_origin, wstore, wsource, when, jcr->JobPriority);
      return true;
    case JOBTYPE_VERIFY: {
      const char* list = a.verify_list ? a.verify_list
                                       : (jcr->job->write_bootstrap ? jcr->job->write_bootstrap : "");
      bsendmsg(ua,
               "Run %s job\nJobName:     %s\nLevel:       %s\nClient:      %s\nFileSet:     %s\n"
               "Pool:        %s (From %s)\nStorage:     %s (From %s)\nVerify Job:  %s\nVerify List: %s\n"
               "When:        %s\nPriority:    %d\n",
               "Verify", jcr->job->hdr.name, level_to_str(jcr->JobLevel), jcr->client->hdr.name,
               jcr->fileset->hdr.name, pool, pool_origin, rstore, rsource,
               jcr->verify_job ? jcr->verify_job->hdr.name : "", list, when, jcr->JobPriority);
      return true;
    }
    case JOBTYPE_ADMIN:
      bsendmsg(ua, "Run %s job\nJobName:  %s\nFileSet:  %s\nClient:   %s\nStorage:  %s\nWhen:     %s\nPriority: %d\n",
               "Admin", jcr->job->hdr.name, jcr->fileset->hdr.name, name_or_none((RES*)jcr->client), wstore,
               when, jcr->JobPriority);
      jcr->JobLevel = LEVEL_FULL;
      return true;
    case JOBTYPE_RESTORE:
      // A restore needs a bootstrap or a JobId to know what to read, so with neither the operator
      // is asked. The answer stays in the record, so a later pass does not ask again.
      if (jcr->RestoreJobId == 0 && !jcr->bootstrap_file) {
        if (a.jid) {
          uint64_t id = 0;
          parse_unsigned(a.jid, UINT32_MAX, &id);
          jcr->RestoreJobId = (uint32_t)id;
        } else {
          if (!get_pint(ua, "Please enter a JobId for restore: ")) {
            bsendmsg(ua, "Job not run.\n");
            return false;
          }
          jcr->RestoreJobId = ua->last_uint;
        }
      }
      jcr->JobLevel = LEVEL_FULL;
      // The two layouts differ in one line: a restore by JobId shows the JobId, one by bootstrap
      // alone shows the FileSet.
      if (jcr->RestoreJobId) {
        char ed[50];
        bsendmsg(ua,
                 "Run Restore job\nJobName:    %s\nBootstrap:  %s\nWhere:      %s\nReplace:    %s\nClient:     %s\n"
                 "Storage:    %s\nJobId:      %s\nWhen:       %s\nCatalog:    %s\nPriority:   %d\n",
                 jcr->job->hdr.name, bsr, where, replace_word(jcr->replace), jcr->client->hdr.name, rstore,
                 edit_uint64(jcr->RestoreJobId, ed), when, catalog, jcr->JobPriority);
      } else {
        bsendmsg(ua,
                 "Run Restore job\nJobName:    %s\nBootstrap:  %s\nWhere:      %s\nReplace:    %s\nFileSet:    %s\n"
                 "Client:     %s\nStorage:    %s\nWhen:       %s\nCatalog:    %s\nPriority:   %d\n",
                 jcr->job->hdr.name, bsr, where, replace_word(jcr->replace), jcr->fileset->hdr.name,
                 jcr->client->hdr.name, rstore, when, catalog, jcr->JobPriority);
      }
      return true;
    case JOBTYPE_MIGRATE:
    case JOBTYPE_COPY:
    case JOBTYPE_ARCHIVE: {
      // Copy and Archive jobs are migrations under their own word.
      char ed[50];
      jcr->JobLevel = LEVEL_FULL;
      // The result of find_job_kind is used without a test, so each type listed in the cases above
      // needs an entry in the job kind table.
      bsendmsg(ua,
               "Run %s job\nJobName:       %s\nBootstrap:     %s\nClient:        %s\nFileSet:       %s\n"
               "Pool:          %s (From %s)\nRead Storage:  %s (From %s)\nWrite Storage: %s (From %s)\n"
               "JobId:         %s\nWhen:          %s\nCatalog:       %s\nPriority:      %d\n",
               find_job_kind(jcr->JobType)->name, jcr->job->hdr.name, bsr, jcr->client->hdr.name,
               jcr->fileset->hdr.name, pool, pool_origin, rstore,
               rsource, wstore, wsource, jcr->RestoreJobId ? edit_uint64(jcr->RestoreJobId, ed) : "*None*", when,
               catalog, jcr->JobPriority);
      return true;
    }
    default:
      bsendmsg(ua, "Unknown Job Type=%d\n", jcr->JobType);
      bsendmsg(ua, "Job not run.\n");
      return false;
  }
}

// again sends confirm round its loop for a fresh summary, even if nothing was changed; abort ends
// the command and the record is freed without a run.
enum class Menu { again, abort };

// The menu's level lists: the chosen level also becomes the "level" value.
Menu modify_level(UAContext* ua, DIR_JCR* jcr, RunArgs& a) {
  struct LevelChoice {
    const char* name;
    int level;
  };
  static const LevelChoice backup[] = {
      {"Base", LEVEL_BASE}, {"Full", LEVEL_FULL}, {"Incremental", LEVEL_INCREMENTAL},
      {"Differential", LEVEL_DIFFERENTIAL}, {"Since", LEVEL_SINCE}};
  static const LevelChoice verify[] = {
      {"Initialize Catalog", LEVEL_VERIFY_INIT}, {"Verify Catalog", LEVEL_VERIFY_CATALOG},
      {"Verify Volume to Catalog", LEVEL_VERIFY_VOLUME_TO_CATALOG},
      {"Verify Disk to Catalog", LEVEL_VERIFY_DISK_TO_CATALOG},
      {"Verify Volume Data (not yet implemented)", LEVEL_VERIFY_DATA}};
  // Both lists must keep five entries, since the prompt loop below counts to 5 for either.
  // do_prompt's result is used as the index, so prompts and entries have to stay in the same
  // order.
  const LevelChoice* list = jcr->JobType == JOBTYPE_BACKUP ? backup : jcr->JobType == JOBTYPE_VERIFY ? verify : nullptr;
  if (!list) {
    bsendmsg(ua, "Level not appropriate for this Job. Cannot be changed.\n");
    return Menu::again;
  }
  start_prompt(ua, "Levels:\n");
  for (int i = 0; i < 5; i++) add_prompt(ua, list[i].name);
  int choice = do_prompt(ua, "", "Select level", nullptr, 0);
  if (choice >= 0) {
    jcr->JobLevel = list[choice].level;
    // confirm applies a.level_name again on each pass. If only JobLevel changed here, a line with
    // level=Incremental would undo a menu choice of Full on the next pass, so the choice takes the
    // keyword's place.
    a.level_kept = level_to_str(jcr->JobLevel);
    a.level_name = a.level_kept.c_str();
  }
  return Menu::again;
}

// Offers a list that depends on the job type, then acts on the chosen text instead of its number,
// because the same item can have a different position for another type. A failed choice of a
// required resource aborts, while bad input such as a wrong priority returns to the summary with
// the old value.
Menu modify(UAContext* ua, DIR_JCR* jcr, RunArgs& a) {
  start_prompt(ua, "Parameters to modify:\n");
  for (const char* item : {"Level", "Storage", "Job", "FileSet", "Client", "When", "Priority"}) add_prompt(ua, item);
  int type = jcr->JobType;
  if (type == JOBTYPE_BACKUP || is_migration_type(type) || type == JOBTYPE_VERIFY) add_prompt(ua, "Pool");
  if (type == JOBTYPE_VERIFY) add_prompt(ua, "Verify Job");
  if (type == JOBTYPE_RESTORE) {
    for (const char* item : {"Bootstrap", "Where", "Replace", "JobId"}) add_prompt(ua, item);
  }
  char item[MAX_NAME_LENGTH];
  if (do_prompt(ua, "", "Select parameter to modify", item, sizeof(item)) < 0) return Menu::abort;
  std::string what = item;
  if (what == "Level") return modify_level(ua, jcr, a);
  if (what == "Storage") {
    USTORE store;
    store.store = select_storage_resource(ua);
    store.store_source = "user selection";
    if (!store.store) return Menu::abort;
    set_rwstorage(jcr, &store);
    return Menu::again;
  }
  if (what == "Job") {
    JOB* job = select_job_resource(ua);
    if (!job) return Menu::abort;
    // Reloads the record from the new job, so the checks made in resolve_resources no longer cover
    // its resources and are repeated below. A level or JobId given on the line is applied again on
    // the next pass.
    set_jcr_defaults(jcr, job);
    // A missing resource is passed on as the name "*None*", so the access list decides on that
    // text instead of a null pointer being read. For storage the write side is checked if there is
    // one, else the read side.
    if (refused(ua, ACL_POOL, "Pool", name_or_none((RES*)jcr->pool)) ||
        refused(ua, ACL_STORAGE, "Storage", name_or_none((RES*)(jcr->wstore ? jcr->wstore : jcr->rstore))) ||
        refused(ua, ACL_CLIENT, "Client", name_or_none((RES*)jcr->client)) ||
        refused(ua, ACL_FILESET, "FileSet", name_or_none((RES*)jcr->fileset))) {
      return Menu::abort;
    }
    return Menu::again;
  }
  if (what == "FileSet") {
    FILESET* fs = select_fileset_resource(ua);
    if (!fs) return Menu::abort;
    jcr->fileset = fs;
    return Menu::again;
  }
  if (what == "Client") {
    CLIENT* client = select_client_resource(ua);
    if (!client) return Menu::abort;
    jcr->client = client;
    pm_strcpy(jcr->client_name, client->hdr.name);
    return Menu::again;
  }
  if (what == "When") {
    if (!get_cmd(ua, "Please enter desired start time as YYYY-MM-DD HH:MM:SS (return for now): ")) return Menu::abort;
    if (ua->cmd[0] == '\0') {
      jcr->sched_time = time(nullptr);
    } else {
      set_when(ua, jcr, ua->cmd);
    }
    return Menu::again;
  }
  if (what == "Priority") {
    if (!get_pint(ua, "Enter new Priority: ")) return Menu::abort;
    if (ua->last_uint == 0 || ua->last_uint > INT32_MAX) {
      bsendmsg(ua, "Priority must be a positive integer.\n");
    } else {
      jcr->JobPriority = (int)ua->last_uint;
    }
    return Menu::again;
  }
  if (what == "Pool") {
    POOL* pool = select_pool_resource(ua);
    if (!pool) return Menu::abort;
    // For a migration or copy, the next pass of confirm works out the write storage again from
    // this pool.
    jcr->pool = pool;
    Dmsg(100, "Set new pool=%s\n", pool->hdr.name);
    return Menu::again;
  }
  if (what == "Verify Job") {
    JOB* job = select_job_resource(ua);
    // If nothing was chosen, the verify job stays as it was and the summary returns, unlike the
    // Job item, which aborts.
    if (job) jcr->verify_job = job;
    return Menu::again;
  }
  if (what == "Bootstrap") {
    if (!get_cmd(ua, "Please enter the Bootstrap file name: ")) return Menu::abort;
    // The old file is dropped before the new name is judged, so an empty, refused or unreadable
    // name leaves the record without a bootstrap. The delete flag is cleared as well, because it
    // belonged to the old file and must not apply to a typed one.
    set_bootstrap(jcr, nullptr);
    jcr->unlink_bootstrap = false;
    if (ua->cmd[0] && bootstrap_allowed(ua, ua->cmd)) {
      // Opened only to find out whether it can be read; the record stores just the path.
      FILE* f = fopen(ua->cmd, "rb");
      if (f) {
        fclose(f);
        set_bootstrap(jcr, ua->cmd);
      } else {
        berrno be;
        bsendmsg(ua, "Warning cannot open %s: ERR=%s\n", ua->cmd, be.bstrerror());
      }
    }
    return Menu::again;
  }
  if (what == "Where") {
    if (!get_cmd(ua, "Please enter path prefix for restore (/ for none): ")) return Menu::abort;
    // "/" becomes the empty string before the access check, so the Where list is asked about ""
    // and not about "/".
    if (strcmp(ua->cmd, "/") == 0 || strcmp(ua->cmd, "\\") == 0) ua->cmd[0] = '\0';
    if (!acl_access_ok(ua, ACL_WHERE, ua->cmd)) {
      bsendmsg(ua, "Forbidden \"where\" specified.\n");
    } else {
      bfree_and_null(jcr->where);
      jcr->where = bstrdup(ua->cmd);
    }
    return Menu::again;
  }
  if (what == "Replace") {
    start_prompt(ua, "Replace:\n");
    for (int i = 0; ReplaceOptions[i].keyword; i++) add_prompt(ua, ReplaceOptions[i].keyword);
    int choice = do_prompt(ua, "", "Select replace option", nullptr, 0);
    // The prompts were added in table order, so the choice indexes ReplaceOptions directly. A
    // negative choice keeps the current setting.
    if (choice >= 0) jcr->replace = ReplaceOptions[choice].value;
    return Menu::again;
  }
  // JobId
  jcr->RestoreJobId = 0;
  a.jid = nullptr;
  if (jcr->bootstrap_file) bsendmsg(ua, "You must set the bootstrap file to NULL to be able to specify a JobId.\n");
  return Menu::again;
}

// On each path that returns stop, the reason has been sent, so run_cmd only frees the record.
enum class Confirm { run, stop };

// One pass of the confirmation: levels and JobId, then the summary and the
// operator's answer (the menu opens a new pass).
Confirm confirm(UAContext* ua, DIR_JCR* jcr, RunArgs& a) {
  for (;;) {
    // A migration writes to the pool's next pool: the summary shows that
    // storage, and a pool without one cannot run the job.
    if (is_migration_type(jcr->JobType) && !set_migration_wstorage(jcr, jcr->pool)) {
      bsendmsg(ua, "Job not run.\n");
      return Confirm::stop;
    }
    if (a.level_name && !get_level_from_name(jcr, a.level_name)) {
      bsendmsg(ua, "Level %s not valid.\n", a.level_name);
      bsendmsg(ua, "Job not run.\n");
      return Confirm::stop;
    }
    if (a.jid) {
      uint64_t id = 0;
      parse_unsigned(a.jid, UINT32_MAX, &id);
      jcr->RestoreJobId = (uint32_t)id;
    }
    // Comes after the checks on level and storage, so those still stop an unattended run, but
    // before the summary and its prompts, so no question is put to the operator.
    if (ua->batch || a.yes) return Confirm::run;
    if (!show_summary(ua, jcr, a)) return Confirm::stop;
    if (!get_cmd(ua, "OK to run? (yes/mod/no): ")) {
      bsendmsg(ua, "Job not run.\n");
      return Confirm::stop;
    }
    // Comparing only the typed length accepts any leading part of the word: "m" and "mo" open the
    // menu, "y" runs the job. Longer input does not match, so "modify" or "yess" ends without a
    // run. The len > 0 test is needed because a comparison of zero characters matches, and an
    // empty answer must mean yes.
    size_t len = strlen(ua->cmd);
    if (len > 0 && strncasecmp(ua->cmd, "mod", len) == 0) {
      if (modify(ua, jcr, a) == Menu::abort) {
        bsendmsg(ua, "Job not run.\n");
        return Confirm::stop;
      }
      continue;
    }
    if (len == 0 || strncasecmp(ua->cmd, "yes", len) == 0) return Confirm::run;
    bsendmsg(ua, "Job not run.\n");
    return Confirm::stop;
  }
}

}  // namespace

// Parses the line, resolves the resources, builds the record and confirms it; only then is the job
// handed to run_job. Each step relies on the one before it. Returns the new JobId, or 0 when
// nothing was queued.
int run_cmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 0;
  RunArgs a;
  if (!parse_run_args(ua, a)) return 0;
  RunResources r;
  if (!resolve_resources(ua, a, r)) return 0;
  DIR_JCR* jcr = build_record(ua, a, r);
  if (!jcr) {
    bsendmsg(ua, "Job not run.\n");
    return 0;
  }
  if (confirm(ua, jcr, a) == Confirm::stop) {
    // From build_record on this function owns the record, so each way out has to release it.
    b_free_jcr(jcr);
    return 0;
  }
  Dmsg(100, "Using pool %s\n", jcr->pool ? jcr->pool->hdr.name : "");
  JobId_t JobId = run_job(jcr);
  // Released whether or not the job was queued. The record must not be used after this, which is
  // why the JobId is kept in a local variable.
  b_free_jcr(jcr);
  if (JobId == 0) {
    bsendmsg(ua, "Job failed.\n");
    return 0;
  }
  char ed[50];
  bsendmsg(ua, "Job queued. JobId=%s\n", edit_uint64(JobId, ed));
  return (int)JobId;
}
