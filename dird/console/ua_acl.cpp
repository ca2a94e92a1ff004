// Console access lists: the default console has every right; a named console only what its lists name.
#include "dird/console/ua_acl.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "dird/console/ua.h"
#include "lib/message.h"

bool acl_access_ok(UAContext* ua, int acl, const char* name, int len) {
  if (!ua->console) {
    Dmsg(1400, "Root cons access OK.\n");
    return true;
  }
  if (acl < 0 || acl >= Num_ACL) return false;
  alist* list = ua->console->acl_lists[acl];
  if (!list) return acl == ACL_WHERE && len == 0;
  // The name as given: only its first len characters count.
  std::string item(name, strnlen(name, (size_t)(len < 0 ? 0 : len)));
  if (list->size() == 1 && strcasecmp((const char*)list->get(0), "*all*") == 0) return true;
  for (int i = 0; i < list->size(); i++) {
    const char* entry = (const char*)list->get(i);
    if (strcasecmp(entry, item.c_str()) == 0) {
      Dmsg(1400, "ACL found %s in %d %s\n", entry, acl, item.c_str());
      return true;
    }
  }
  return false;
}

bool acl_access_ok(UAContext* ua, int acl, const char* name) {
  return acl_access_ok(ua, acl, name, (int)strlen(name));
}

bool acl_all(UAContext* ua, int acl) {
  if (!ua->console) return true;
  if (acl < 0 || acl >= Num_ACL) return false;
  alist* list = ua->console->acl_lists[acl];
  return list && list->size() == 1 && strcasecmp((const char*)list->get(0), "*all*") == 0;
}

bool acl_limits_jobs(UAContext* ua) { return !acl_all(ua, ACL_JOB) || !acl_all(ua, ACL_CLIENT); }
