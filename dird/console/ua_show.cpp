// The show command: resource dumps collected under the resource lock, filtered by the console's access lists.
#include "dird/console/ua_show.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/dird.h"
#include "lib/message.h"

namespace {

struct ShowKind {
  const char* word;
  int type;  // resource kind; 0 for every kind, -1 for the keyword list
};

const ShowKind kKinds[] = {
    {"directors", DIR_RES_DIRECTOR}, {"clients", DIR_RES_CLIENT},   {"counters", DIR_RES_COUNTER},
    {"devices", DIR_RES_DEVICE},     {"jobs", DIR_RES_JOB},         {"storages", DIR_RES_STORAGE},
    {"catalogs", DIR_RES_CATALOG},   {"schedules", DIR_RES_SCHEDULE}, {"filesets", DIR_RES_FILESET},
    {"pools", DIR_RES_POOL},         {"messages", DIR_RES_MESSAGES}, {"all", 0},
    {"help", -1},
};

// The access list that decides which resources of `type` a console sees,
// or -1 when the kind has none.
int acl_of_kind(int type) {
  switch (type) {
    case DIR_RES_JOB: return ACL_JOB;
    case DIR_RES_CLIENT: return ACL_CLIENT;
    case DIR_RES_STORAGE: return ACL_STORAGE;
    case DIR_RES_SCHEDULE: return ACL_SCHEDULE;
    case DIR_RES_POOL: return ACL_POOL;
    case DIR_RES_FILESET: return ACL_FILESET;
    case DIR_RES_CATALOG: return ACL_CATALOG;
    default: return -1;
  }
}

// Dump callback: appends the formatted text to a std::string.
void collect(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  auto* out = static_cast<std::string*>(ctx);
  if (n >= 0 && (size_t)n < sizeof(small)) {
    out->append(small, (size_t)n);
  } else if (n >= 0) {
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    out->append(big.data(), (size_t)n);
  }
  va_end(ap);
}

// A device belongs to the Storages that name it: a console sees it when
// it may use one of them. Resource lock held.
bool device_of_allowed_storage(UAContext* ua, RES* device) {
  if (acl_all(ua, ACL_STORAGE)) return true;
  for (RES* res = nullptr; (res = GetNextRes(DIR_RES_STORAGE, res));) {
    STORE* store = (STORE*)res;
    if (!store->device || !acl_access_ok(ua, ACL_STORAGE, res->name)) continue;
    for (int i = 0; i < store->device->size(); i++) {
      const RES* dev = (const RES*)store->device->get(i);
      if (dev == device || (dev && dev->name && strcmp(dev->name, device->name) == 0)) return true;
    }
  }
  return false;
}

bool may_see(UAContext* ua, int type, RES* res) {
  if (type == DIR_RES_DEVICE) return device_of_allowed_storage(ua, res);
  int acl = acl_of_kind(type);
  return acl < 0 || acl_access_ok(ua, acl, res->name);
}

// Every resource of `type` the console may see, each by itself. Resource
// lock held.
void dump_kind(UAContext* ua, int type, std::string* out) {
  RES* first = GetNextRes(type, nullptr);
  if (!first) {
    dird_dump_resource(type, nullptr, collect, out);
    return;
  }
  for (RES* res = first; res; res = GetNextRes(type, res)) {
    if (may_see(ua, type, res)) dird_dump_resource(-type, res, collect, out);
  }
}

// Builds the answer to the arguments, stopping at the first error.
// Resource lock held.
void show_text(UAContext* ua, std::string* out) {
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    size_t len = strlen(key);
    const ShowKind* kind = nullptr;
    for (const ShowKind& k : kKinds) {
      if (len > 0 && strncasecmp(key, k.word, len) == 0) {
        kind = &k;
        break;
      }
    }
    if (!kind) {
      collect(out, "Resource %s not found\n", key);
      return;
    }
    const char* val = ua->arg_values[i];
    if (val && kind->type > 0) {
      RES* res = GetResWithName(kind->type, val);
      if (!res || !may_see(ua, kind->type, res)) {
        collect(out, "%s resource %s not found.\n", key, val);
        return;
      }
      dird_dump_resource(-kind->type, res, collect, out);
    } else if (kind->type == -1) {
      collect(out, "Keywords for the show command are:\n");
      for (const ShowKind& k : kKinds) collect(out, "%s\n", k.word);
      return;
    } else if (kind->type == 0) {
      for (int type = DIR_RES_FIRST; type <= DIR_RES_LAST; type++) dump_kind(ua, type, out);
    } else {
      dump_kind(ua, kind->type, out);
    }
  }
}

}  // namespace

int show_cmd(UAContext* ua, const char*) {
  Dmsg(20, "show: %s\n", ua->cmd);
  std::string out;
  {
    // A reload waits until the text is made; a slow console does not hold
    // the lock while it reads.
    ResLockGuard lock(__FILE__, __LINE__);
    show_text(ua, &out);
  }
  if (!out.empty()) bsendmsg(ua, "%s", out.c_str());
  return 1;
}
