// Legal volume names: length and character rule, with the reason sent to the console.
#include "dird/console/ua_label_name.h"

#include <cstring>

#include "dird/console/ua.h"
#include "lib/names.h"

bool is_volume_name_legal(UAContext* ua, const char* name) {
  for (const char* p = name; *p; p++) {
    if (!is_volume_name_char(*p)) {
      if (ua) bsendmsg(ua, "Illegal character \"%c\" in a volume name.\n", *p);
      return false;
    }
  }
  size_t len = strlen(name);
  if (len >= MAX_NAME_LENGTH) {
    if (ua) bsendmsg(ua, "Volume name too long.\n");
    return false;
  }
  if (len == 0) {
    if (ua) bsendmsg(ua, "Volume name must be at least one character long.\n");
    return false;
  }
  // The Storage daemon turns volume names into file names in a device's
  // folder and refuses these two; a volume labelled so could never be used.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    if (ua) bsendmsg(ua, "Volume name \"%s\" is not allowed.\n", name);
    return false;
  }
  return true;
}
