// Console input: reading answers, whole-number and yes/no questions, argument lookup and the selection list.
#include "dird/console/ua_input.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dird/console/ua.h"
#include "dird/console/ua_list.h"
#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/scan.h"

// Reads and checks what the operator types, and looks up arguments that came with the command. The
// questions all go through get_cmd, which leaves the line in ua->cmd; get_pint and get_yesno then
// leave the value in last_uint, so a caller must use it before asking again. The selection list
// lives in ua->prompts, with the header at index 0 and the choices from 1. It is filled by
// start_prompt and add_prompt, and do_prompt shows and empties it.
bool get_cmd(UAContext* ua, const char* prompt) {
  // Cleared first, so a caller finds an empty answer and not the previous line when the read
  // fails.
  ua->cmd[0] = '\0';
  BSOCK* sock = ua->sock;
  if (!sock) return false;
  bnet_fsend(sock, "%s", prompt);
  bnet_sig(sock, NETSIG_PROMPT);
  int32_t n;
  // A negative read that does not stop the connection is skipped and the read repeated. A length
  // of zero is a real, empty answer.
  do {
    n = bnet_recv(sock);
    if (n < 0 && is_bnet_stop(sock)) return false;
  } while (n < 0);
  pm_strcpy(ua->cmd, sock->msg);
  strip_trailing_junk(ua->cmd);
  // ".messages" shows what waits (with autodisplay on) and is still the answer.
  if (strcmp(ua->cmd, ".messages") == 0) qmessagescmd(ua, ua->cmd);
  return strcmp(ua->cmd, ".") != 0;
}

bool parse_unsigned(const char* text, uint64_t max, uint64_t* value) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = (unsigned)(*p - '0');
    // Tests before multiplying, so v never overflows. With max 4294967295 and v 429496729, a digit
    // 5 passes because the limit is 429496729, but a 6 fails because it is 429496728. The first
    // test keeps max - digit from wrapping when max is small, as with max 2 and digit 5.
    if (digit > max || v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool get_pint(UAContext* ua, const char* prompt) {
  ua->last_uint = 0;
  ua->last_int64 = 0;
  for (;;) {
    if (!get_cmd(ua, prompt)) return false;
    // Depends on the first ten characters of the prompt: rewording a slot question would make
    // Enter an invalid answer.
    if (ua->cmd[0] == '\0' && strncmp(prompt, "Enter slot", 10) == 0) return true;
    uint64_t v;
    // A whole number that fits 32 bits: "4294967297" must never wrap to 1.
    if (parse_unsigned(ua->cmd, UINT32_MAX, &v)) {
      ua->last_uint = (uint32_t)v;
      ua->last_int64 = (int64_t)v;
      return true;
    }
    bsendmsg(ua, "Expected a positive integer, got: %s\n", ua->cmd);
  }
}

bool is_yesno(const char* val, int* ret) {
  *ret = 0;
  if (strcasecmp(val, "yes") == 0) {
    *ret = 1;
    return true;
  }
  return strcasecmp(val, "no") == 0;
}

bool get_yesno(UAContext* ua, const char* prompt) {
  ua->last_uint = 0;
  for (;;) {
    if (!get_cmd(ua, prompt)) return false;
    size_t len = strlen(ua->cmd);
    // An empty answer or one longer than three characters repeats the question without the message
    // below.
    if (len < 1 || len > 3) continue;
    int ret;
    if (is_yesno(ua->cmd, &ret)) {
      ua->last_uint = (uint32_t)ret;
      return true;
    }
    bsendmsg(ua, "Invalid response. You must answer yes or no.\n");
  }
}

int get_enabled(UAContext* ua, const char* val) {
  if (strcasecmp(val, "yes") == 0 || strcasecmp(val, "true") == 0) return 1;
  if (strcasecmp(val, "no") == 0 || strcasecmp(val, "false") == 0) return 0;
  if (strcasecmp(val, "archived") == 0) return 2;
  uint64_t v;
  if (parse_unsigned(val, 2, &v)) return (int)v;
  bsendmsg(ua, "Invalid Enabled value, it must be yes, no, archived, 0, 1, or 2\n");
  return -1;
}

bool confirm_retention(UAContext* ua, int64_t* ret, const char* name) {
  // Looked up once, but tested after the period is sent, so the operator still sees what was
  // accepted.
  bool yes = find_arg(ua, "yes") > 0;
  for (;;) {
    char ed[100];
    bsendmsg(ua, "The current %s retention period is: %s\n", name, edit_utime(*ret, ed, sizeof(ed)));
    if (yes) return true;
    if (!get_cmd(ua, "Continue? (yes/mod/no): ")) return false;
    if (strcasecmp(ua->cmd, "mod") == 0) {
      if (!get_cmd(ua, "Enter new retention period: ")) return false;
      utime_t val;
      if (!duration_to_utime(ua->cmd, &val)) {
        bsendmsg(ua, "Invalid period.\n");
      } else {
        *ret = val;
      }
      // Goes round again to show the period now in force and ask for consent; after an invalid
      // entry that is the unchanged one.
      continue;
    }
    int answer;
    if (is_yesno(ua->cmd, &answer)) return answer == 1;
  }
}

int find_arg(UAContext* ua, const char* keyword) {
  // Index 0 is the command word, so a found argument is at 1 or higher and callers test for > 0.
  for (int i = 1; i < ua->arg_count; i++) {
    if (strcasecmp(keyword, ua->arg_keys[i]) == 0) return i;
  }
  return -1;
}

int find_arg_with_value(UAContext* ua, const char* keyword) {
  int i = find_arg(ua, keyword);
  // Only the first occurrence counts: a bare "volume" followed by "volume=X" gives -1.
  return i > 0 && ua->arg_values[i] ? i : -1;
}

int find_arg_keyword(UAContext* ua, const char** list) {
  // The order of the arguments decides, not that of the list. The result may be 0, so success is
  // >= 0 here.
  for (int i = 1; i < ua->arg_count; i++) {
    for (int j = 0; list[j]; j++) {
      if (strcasecmp(list[j], ua->arg_keys[i]) == 0) return j;
    }
  }
  return -1;
}

namespace {

void clear_prompts(UAContext* ua) {
  // Frees the strings but keeps the array and its capacity for the next list.
  for (int i = 0; i < ua->num_prompts; i++) free(ua->prompts[i]);
  ua->num_prompts = 0;
}

}  // namespace

void start_prompt(UAContext* ua, const char* header) {
  if (ua->max_prompts == 0) {
    ua->max_prompts = 10;
    ua->prompts = static_cast<char**>(calloc((size_t)ua->max_prompts, sizeof(char*)));
  }
  clear_prompts(ua);
  ua->prompts[0] = strdup(header);
  ua->num_prompts = 1;
}

void add_prompt(UAContext* ua, const char* prompt) {
  // Puts an empty header at index 0, so that the first choice still lands at 1.
  if (ua->num_prompts == 0) start_prompt(ua, "");
  if (ua->num_prompts == ua->max_prompts) {
    ua->max_prompts *= 2;
    ua->prompts = static_cast<char**>(realloc(ua->prompts, (size_t)ua->max_prompts * sizeof(char*)));
  }
  // Starts at 1 so that a choice equal to the header is kept. A dropped duplicate takes no number,
  // so the index from do_prompt counts distinct choices.
  for (int i = 1; i < ua->num_prompts; i++) {
    if (strcmp(ua->prompts[i], prompt) == 0) return;
  }
  ua->prompts[ua->num_prompts++] = strdup(prompt);
}

int do_prompt(UAContext* ua, const char* automatic, const char* msg, char* prompt, int max_prompt) {
  if (prompt) *prompt = '\0';
  int item = -1;
  int choices = ua->num_prompts - 1;
  // Tested before batch mode, so a single choice also works there.
  if (choices == 1) {
    if (prompt) bstrncpy(prompt, ua->prompts[1], max_prompt);
    bsendmsg(ua, "Automatically selected %s: %s\n", automatic, ua->prompts[1]);
    item = 0;
  } else if (ua->batch) {
    bsendmsg(ua, "Cannot select %s in batch mode.\n", automatic);
  } else if (choices < 1) {
    if (ua->num_prompts > 0) bsendmsg(ua, "%s", ua->prompts[0]);
    bsendmsg(ua, "Selection list for \"%s\" is empty!\n", automatic);
  } else {
    // The header is text, never a format: a resource name in it may hold "%".
    bsendmsg(ua, "%s", ua->prompts[0]);
    for (int i = 1; i <= choices; i++) bsendmsg(ua, "%6d: %s\n", i, ua->prompts[i]);
    std::string question = std::string(msg) + " (1-" + std::to_string(choices) + "): ";
    for (;;) {
      if (!get_pint(ua, question.c_str())) {
        bsendmsg(ua, "Selection aborted, nothing done.\n");
        break;
      }
      if (ua->last_uint >= 1 && ua->last_uint <= (uint32_t)choices) {
        // The typed number is the index in the array, the result is one less: answer 3 copies
        // prompts[3] and returns 2.
        item = (int)ua->last_uint;
        if (prompt) bstrncpy(prompt, ua->prompts[item], max_prompt);
        item--;
        break;
      }
      bsendmsg(ua, "Please enter a number between 1 and %d\n", choices);
    }
  }
  clear_prompts(ua);
  return item;
}

int do_keyword_prompt(UAContext* ua, const char* msg, const char** list) {
  start_prompt(ua, "You have the following choices:\n");
  for (int i = 0; list[i]; i++) add_prompt(ua, list[i]);
  return do_prompt(ua, "", msg, nullptr, 0);
}
