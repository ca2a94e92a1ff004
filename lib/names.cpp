// Name validity: the characters a name may hold and its length.
#include "lib/names.h"

#include <cstdio>
#include <cstring>

#include "lib/base.h"

namespace {

// strchr also matches the terminating zero, so a zero byte would pass here; check_name ends its
// loop before one gets this far.
bool name_char_ok(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         strchr("-_.:", c) != nullptr;
}

// Empty when the name is valid, else the reason.
const char* check_name(const char* name, char* bad_char) {
  if (name == nullptr || *name == '\0') {
    return "Name must be at least one character long.";
  }
  size_t len = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++, len++) {
    if (!name_char_ok(*p)) {
      *bad_char = char(*p);
      // Null is a third outcome beside the empty string and a reason: the offending byte is in
      // bad_char and the caller words the message.
      return nullptr;
    }
  }
  // Tested after the characters, so an overlong name with a "/" is reported for the "/". The limit
  // counts the terminating zero: 127 characters pass, 128 do not.
  if (len >= size_t(MAX_NAME_LENGTH)) {
    return "Name too long.";
  }
  return "";
}

}  // namespace

bool is_name_valid(const char* name, POOLMEM*& msg) {
  char bad = 0;
  const char* reason = check_name(name, &bad);
  if (reason == nullptr) {
    char text[64];
    unsigned char b = static_cast<unsigned char>(bad);
    // Control and non-ASCII bytes are shown in hex, a tab as 0x09, to keep the message printable.
    if (b < 0x20 || b >= 0x7f) {
      snprintf(text, sizeof text, "Illegal character 0x%02x in name.", b);
    } else {
      snprintf(text, sizeof text, "Illegal character \"%c\" in name.", bad);
    }
    pm_strcpy(msg, text);
    return false;
  }
  if (*reason != '\0') {
    pm_strcpy(msg, reason);
    return false;
  }
  return true;
}

bool is_volume_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
         c == '-' || c == '_';
}

bool is_name_valid(const char* name) {
  char bad = 0;
  const char* reason = check_name(name, &bad);
  // Null stands for an illegal character, so both tests are needed.
  return reason != nullptr && *reason == '\0';
}
