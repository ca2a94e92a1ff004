// Label-format expansion: built-in, Counter and environment variables and the driver of the variable engine.
#include "dird/expand.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/job.h"

namespace {

// The limit is exclusive: a text of 499 characters passes and one of 500 gives VAR_ERR_TOO_LONG.
// It covers the names of Counter and environment references and the environment elements.
constexpr int MAX_VAR_TEXT = 500;  // names and values of this length or more are refused

// Hands a value to the engine as a heap copy it frees.
var_rc_t give_value(const std::string& s, char** val, int* len, int* size) {
  // The extra byte holds the terminating NUL. It counts in *size but not in *len, so "abc" gives
  // length 3 and size 4.
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) return VAR_ERR_OUT_OF_MEMORY;
  memcpy(p, s.c_str(), s.size() + 1);
  *val = p;
  *len = (int)s.size();
  *size = (int)s.size() + 1;
  return VAR_OK;
}

// Values are plain decimal numbers in local time without zero padding, so March gives "3". The
// codes are the ones in the date rows of builtins.
int date_item(DIR_JCR*, int code, char** val, int* len, int* size) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  int v = 0;
  switch (code) {
    // struct tm counts years from 1900 and months from 0: a tm_year of 124 becomes 2024, and a
    // tm_mon of 0 becomes month 1.
    case 1: v = tm.tm_year + 1900; break;
    case 2: v = tm.tm_mon + 1; break;
    case 3: v = tm.tm_mday; break;
    case 4: v = tm.tm_hour; break;
    case 5: v = tm.tm_min; break;
    case 6: v = tm.tm_sec; break;
    case 7: v = tm.tm_wday; break;
  }
  give_value(std::to_string(v), val, len, size);
  return 1;
}

// The cast works only while RES is the first member of each resource record passed here. A null
// resource gives an empty text.
const char* res_name_or_empty(const void* res) {
  return res ? static_cast<const RES*>(res)->name : "";
}

int job_item(DIR_JCR* jcr, int code, char** val, int* len, int* size) {
  std::string s;
  // The write storage wins over the read storage. Both may be null, in which case Storage and
  // MediaType expand to an empty text.
  STORE* store = jcr->wstore ? jcr->wstore : jcr->rstore;
  switch (code) {
    case 1: s = res_name_or_empty(jcr->job); break;
    case 2: s = my_name; break;
    case 3: s = level_to_str(jcr->JobLevel); break;
    case 4: s = job_type_to_str(jcr->JobType); break;
    case 5: s = std::to_string(jcr->JobId); break;
    // A missing or empty client name gives one blank, not an empty text.
    case 6: s = (jcr->client_name && *jcr->client_name) ? jcr->client_name : " "; break;
    case 7: s = std::to_string(jcr->NumVols); break;
    case 8: s = res_name_or_empty(jcr->pool); break;
    case 9: s = res_name_or_empty(store); break;
    case 10: s = res_name_or_empty(jcr->catalog); break;
    case 11: s = (store && store->media_type) ? store->media_type : ""; break;
    case 12: s = jcr->Job; break;
  }
  give_value(s, val, len, size);
  return 1;
}

// A code has meaning only together with its item function: code 1 is the year for date_item and
// the job resource name for job_item.
struct builtin {
  const char* name;
  int code;
  int (*item)(DIR_JCR* jcr, int code, char** val, int* len, int* size);
};

// lookup_var takes the first row that agrees over the length of the reference, so order matters:
// "Job" must stay ahead of "JobId" and "JobName", which begin with the same three letters.
const builtin builtins[] = {
    {"Year", 1, date_item},     {"Month", 2, date_item},    {"Day", 3, date_item},
    {"Hour", 4, date_item},     {"Minute", 5, date_item},   {"Second", 6, date_item},
    {"WeekDay", 7, date_item},  {"Job", 1, job_item},       {"Dir", 2, job_item},
    {"Level", 3, job_item},     {"Type", 4, job_item},      {"JobId", 5, job_item},
    {"Client", 6, job_item},    {"NumVols", 7, job_item},   {"Pool", 8, job_item},
    {"Storage", 9, job_item},   {"Catalog", 10, job_item},  {"MediaType", 11, job_item},
    {"JobName", 12, job_item},
};

// Writes the counter's new value to its catalog: through the job's own
// handle when the job uses that catalog, else through a handle of its own.
void update_counter_record(DIR_JCR* jcr, COUNTER* counter) {
  COUNTER_DBR cr;
  counter_dbr_from_res(counter, counter->current_value, &cr);
  // The job's handle is borrowed only if it is open and belongs to this very catalog resource.
  B_DB* db = (jcr->db && jcr->catalog == counter->catalog) ? jcr->db : nullptr;
  bool own = false;
  if (!db) {
    db = open_catalog(jcr, counter->catalog);
    // Marks a handle opened here, so that the close at the end never hits the job's own
    // connection.
    own = db != nullptr;
    if (!db) {
      Jmsg(jcr, MSG_ERROR, 0, "Count not update counter %s: ERR=%s\n", counter->hdr.name,
           "catalog could not be opened");
      return;
    }
  }
  if (!db_update_counter_record(jcr, db, &cr)) {
    Jmsg(jcr, MSG_ERROR, 0, "Count not update counter %s: ERR=%s\n", counter->hdr.name, db_strerror(db));
  }
  if (own) db_close_database(jcr, db);
}

// Gives the value before the step, then advances the counter if inc is set. With minimum 1,
// maximum 3 and current value 3, the caller gets "3" and the counter goes back to 1. The caller
// must hold the resource lock, since reading and stepping have to be one action.
var_rc_t counter_value(DIR_JCR* jcr, COUNTER* counter, int inc, int index, char** val, int* len,
                       int* size) {
  std::string cur = std::to_string(counter->current_value);
  // Index -1 asks for the length: a counter at 125 gives "3". The counter is not advanced in this
  // case.
  if (index == -1) return give_value(std::to_string(cur.size()), val, len, size);
  var_rc_t rc = give_value(cur, val, len, size);
  if (rc != VAR_OK || !inc) return rc;
  if (counter->current_value >= counter->max_value) {
    counter->current_value = counter->min_value;
  } else {
    counter->current_value++;
  }
  // The new value is already in memory, so a failed catalog update is reported to the job but does
  // not fail the expansion.
  if (counter->catalog) update_counter_record(jcr, counter);
  return VAR_OK;
}

// Treats the variable as an array split at "|". With "red|blue", index 1 gives "blue" and index -1
// gives "2".
var_rc_t env_value(const std::string& name, int index, char** val, int* len, int* size) {
  const char* env = getenv(name.c_str());
  if (!env) return VAR_ERR_UNDEFINED_VARIABLE;
  std::vector<std::string> elems;
  const char* start = env;
  for (const char* p = env;; p++) {
    if (*p == '|' || *p == '\0') {
      // Empty pieces are kept: "a|" has two elements, and an empty variable has one, so there is
      // an element 0 in either case.
      elems.emplace_back(start, p);
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  if (index == -1) {
    // With a single element, index -1 means its length in characters, not a count of 1: "blue"
    // gives "4".
    size_t count = elems.size() == 1 ? elems[0].size() : elems.size();
    return give_value(std::to_string(count), val, len, size);
  }
  if (index < -1 || index >= (int)elems.size()) return VAR_ERR_UNDEFINED_VARIABLE;
  if (elems[index].size() >= MAX_VAR_TEXT) return VAR_ERR_TOO_LONG;
  return give_value(elems[index], val, len, size);
}

}  // namespace

// current_value is a parameter of its own, so a caller can fill a record with a value other than
// the one in the resource. A counter without a wrap counter gets an empty WrapCounter.
void counter_dbr_from_res(const COUNTER* counter, int32_t current_value, COUNTER_DBR* cr) {
  memset(cr, 0, sizeof(*cr));
  bstrncpy(cr->Counter, counter->hdr.name, sizeof(cr->Counter));
  cr->MinValue = counter->min_value;
  cr->MaxValue = counter->max_value;
  cr->CurrentValue = current_value;
  bstrncpy(cr->WrapCounter, counter->wrap_counter ? counter->wrap_counter->hdr.name : "", sizeof(cr->WrapCounter));
}

// The engine's value callback; my_ctx is the job given to var_config. Built-in names come first,
// then Counter resources, then the environment, so a Counter hides an environment variable of the
// same name. Built-ins ignore the index and the increment.
var_rc_t lookup_var(var_t*, void* my_ctx, const char* var_ptr, int var_len, int var_inc, int var_index,
                    char** val_ptr, int* val_len, int* val_size) {
  auto* jcr = static_cast<DIR_JCR*>(my_ctx);
  for (const builtin& b : builtins) {
    if (strncmp(b.name, var_ptr, (size_t)var_len) == 0) {
      b.item(jcr, b.code, val_ptr, val_len, val_size);
      return VAR_OK;
    }
  }
  if (var_len >= MAX_VAR_TEXT) return VAR_ERR_TOO_LONG;
  std::string name(var_ptr, (size_t)var_len);
  {
    // Held through the counter's step and its catalog update, so two jobs using the same Counter
    // cannot get the same value from one step. The block ends before the environment lookup, which
    // doesn't need the lock.
    ResLockGuard guard(__FILE__, __LINE__);
    COUNTER* counter;
    for (counter = nullptr; (counter = (COUNTER*)GetNextRes(DIR_RES_COUNTER, (RES*)counter));) {
      if (name == counter->hdr.name) {
        return counter_value(jcr, counter, var_inc, var_index, val_ptr, val_len, val_size);
      }
    }
  }
  return env_value(name, var_index, val_ptr, val_len, val_size);
}

// Refuses each operation the engine passes on to this callback, so only the engine's own
// operations are available in a label format.
var_rc_t operate_var(var_t*, void*, const char*, int, const char*, int, const char*, int, char**, int*,
                     int*) {
  return VAR_ERR_UNSUPPORTED_OPERATION;
}

// Returns 1 with the result in exp, or 0 after a job message, with exp unchanged. inp is unescaped
// in place, so it must be writable, and it stays altered even on failure.
int variable_expansion(DIR_JCR* jcr, char* inp, POOLMEM*& exp) {
  var_t* var_ctx = nullptr;
  char* outp = nullptr;
  int out_len = 0;
  int ok = 0;
  var_rc_t status = var_create(&var_ctx);
  if (status != VAR_OK) {
    Jmsg(jcr, MSG_ERROR, 0, "Cannot create var context: ERR=%s\n", var_strerror(var_ctx, status));
    return 0;
  }
  // Runs once; a break on failure leads to the shared clean-up below, which frees the context and
  // the output.
  do {
    if ((status = var_config(var_ctx, VAR_CONFIG_CB_VALUE, lookup_var, jcr)) != VAR_OK) {
      Jmsg(jcr, MSG_ERROR, 0, "Cannot set var callback: ERR=%s\n", var_strerror(var_ctx, status));
      break;
    }
    if ((status = var_config(var_ctx, VAR_CONFIG_CB_OPERATION, operate_var, nullptr)) != VAR_OK) {
      Jmsg(jcr, MSG_ERROR, 0, "Cannot set var operate: ERR=%s\n", var_strerror(var_ctx, status));
      break;
    }
    size_t in_len = strlen(inp);
    if ((status = var_unescape(var_ctx, inp, in_len, inp, in_len + 1, 0)) != VAR_OK) {
      Jmsg(jcr, MSG_ERROR, 0, "Cannot unescape string: ERR=%s\n", var_strerror(var_ctx, status));
      break;
    }
    // Unescaping can shorten the text, so its length is taken again before expansion.
    in_len = strlen(inp);
    if ((status = var_expand(var_ctx, inp, in_len, &outp, &out_len)) != VAR_OK) {
      Jmsg(jcr, MSG_ERROR, 0, "Cannot expand expression \"%s\": ERR=%s\n", inp, var_strerror(var_ctx, status));
      break;
    }
    if ((status = var_unescape(var_ctx, outp, (size_t)out_len, outp, (size_t)out_len + 1, 1)) != VAR_OK) {
      Jmsg(jcr, MSG_ERROR, 0, "Cannot unescape string: ERR=%s\n", var_strerror(var_ctx, status));
      break;
    }
    pm_strcpy(exp, outp);
    ok = 1;
  } while (false);
  if ((status = var_destroy(var_ctx)) != VAR_OK) {
    Jmsg(jcr, MSG_ERROR, 0, "Cannot destroy var context: ERR=%s\n", var_strerror(var_ctx, status));
  }
  // outp is still null if expansion was never reached, which free accepts.
  free(outp);
  return ok;
}
