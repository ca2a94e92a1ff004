// Autochanger conversations of the console with a Storage daemon: slots, drives, list, and the slot list typed by the operator.
#include "dird/console/ua_changer.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "dird/console/ua.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_label_name.h"
#include "dird/dird.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "dird/msgchan.h"
#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/scan.h"

// Holds short question-and-answer sessions with a Storage daemon and turns the replies into
// counts, a slot list or console output. A query first takes the device word of the write storage,
// then opens the session, sends one "autochanger" line, reads until bnet_recv turns negative and
// closes. The session is the control record's store_bsock, shared by these functions: opening
// keeps one that is already there, and closing sets it to null so that the next query connects
// afresh. The operator's slot selection is parsed from the command line alone, without the daemon.
bool open_sd_session(UAContext* ua) {
  DIR_JCR* ctl = ua->jcr;
  if (ctl->store_bsock) return true;
  STORE* store = ctl->wstore;
  if (!store) {
    bsendmsg(ua, "Failed to connect to Storage daemon.\n");
    return false;
  }
  bsendmsg(ua, "Connecting to Storage daemon %s at %s:%d ...\n", store->hdr.name, store->address,
           (int)store->sd_port);
  // Read before connecting, because the failure path needs the status as it was before the
  // attempt.
  int status = ctl->JobStatus;
  if (!connect_to_storage_daemon(ctl, 10, sd_connect_time_limit, 1)) {
    bsendmsg(ua, "Failed to connect to Storage daemon.\n");
    keep_control_status(ctl, status);
    return false;
  }
  return true;
}

void close_sd_session(UAContext* ua) {
  // A reference to the field itself: through a copy, the null set below would be lost and
  // open_sd_session would take the closed socket for a live one.
  BSOCK*& sock = ua->jcr->store_bsock;
  if (!sock) return;
  bnet_sig(sock, NETSIG_TERMINATE);
  bnet_close(sock);
  sock = nullptr;
}

bool storage_device_word(UAContext* ua, STORE* store, char* out, int size) {
  if (!store->device || store->device->size() == 0) {
    bsendmsg(ua, "Storage \"%s\" has no device.\n", store->hdr.name);
    return false;
  }
  bstrncpy(out, ((STORE_DEVICE*)store->device->get(0))->hdr.name, size);
  bash_spaces(out);
  return true;
}

namespace {

// A slot number: a whole number from 1 up, blanks before it allowed.
bool parse_slot(const char* text, int32_t* slot) {
  while (*text == ' ') text++;
  uint64_t v;
  // The INT32_MAX limit is what makes the narrowing cast below lossless.
  if (!parse_unsigned(text, INT32_MAX, &v) || v < 1) return false;
  *slot = (int32_t)v;
  return true;
}

// Sends `line` for the write storage's first device and reads replies until
// one scans as `fmt` ("name=%d\n"); other lines are shown. The number, or 0.
int ask_count(UAContext* ua, const char* word, const char* fmt) {
  char dev[MAX_NAME_LENGTH];
  if (!storage_device_word(ua, ua->jcr->wstore, dev, sizeof(dev)) || !open_sd_session(ua)) return 0;
  BSOCK* sd = ua->jcr->store_bsock;
  bnet_fsend(sd, "autochanger %s %s\n", word, dev);
  int n = 0;
  bool found = false;
  // Reading goes on after the match so that the rest of the reply is consumed before the close.
  // With "slots=%d\n", "slots=24" gives 24; a second such line is only shown.
  while (bnet_recv(sd) >= 0) {
    if (!found && bsscanf(sd->msg, fmt, &n) == 1) {
      found = true;
    } else {
      show_daemon_reply(ua, sd->msg);
    }
  }
  close_sd_session(ua);
  return found && n > 0 ? n : 0;
}

}  // namespace

bool get_user_slot_list(UAContext* ua, std::vector<char>* slots, int num_slots) {
  slots->assign((size_t)num_slots + 1, 0);
  int i = find_arg_with_value(ua, "slots");
  if (i < 0) {
    for (int s = 1; s <= num_slots; s++) (*slots)[s] = 1;
    return true;
  }
  std::string list = ua->arg_values[i];
  strip_trailing_junk(list.data());
  // The strip works on the C string, so the std::string length is brought into line with it before
  // the loop relies on size().
  list.resize(strlen(list.c_str()));
  size_t at = 0;
  // The test includes at == size(), so a trailing comma as in "3," yields one more, empty item and
  // the list is refused.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    size_t first = item.find_first_not_of(' ');
    size_t dash = item.find('-', first == std::string::npos ? 0 : first);
    int32_t a, b;
    bool ok = first != std::string::npos && item[first] != '-';
    if (ok && dash == std::string::npos) {
      ok = parse_slot(item.c_str(), &a);
      b = a;
    } else if (ok) {
      // "3-5" gives a=3 and b=5; "5-3" is refused.
      ok = parse_slot(item.substr(0, dash).c_str(), &a) && parse_slot(item.substr(dash + 1).c_str(), &b) && b >= a;
    }
    // Testing b is enough, since a never exceeds it. Flags set by earlier items are cleared too,
    // so a bad list selects nothing.
    if (!ok || b > num_slots) {
      slots->assign((size_t)num_slots + 1, 0);
      return false;
    }
    for (int32_t s = a; s <= b; s++) (*slots)[s] = 1;
  }
  return true;
}

int get_num_slots_from_SD(UAContext* ua) {
  int n = ask_count(ua, "slots", "slots=%d\n");
  bsendmsg(ua, "Device \"%s\" has %d slots.\n",
           ua->jcr->wstore && ua->jcr->wstore->device && ua->jcr->wstore->device->size() > 0
               ? ((STORE_DEVICE*)ua->jcr->wstore->device->get(0))->hdr.name
               : "",
           n);
  return n;
}

int get_num_drives_from_SD(UAContext* ua) { return ask_count(ua, "drives", "drives=%d\n"); }

std::vector<vol_list_t> get_vol_list_from_SD(UAContext* ua, bool scan) {
  std::vector<vol_list_t> list;
  char dev[MAX_NAME_LENGTH];
  if (!storage_device_word(ua, ua->jcr->wstore, dev, sizeof(dev)) || !open_sd_session(ua)) return list;
  BSOCK* sd = ua->jcr->store_bsock;
  bnet_fsend(sd, "autochanger list %s \n", dev);
  while (bnet_recv(sd) >= 0) {
    if (job_message_text(sd->msg)) {
      show_daemon_reply(ua, sd->msg);
      continue;
    }
    char* line = sd->msg;
    strip_trailing_junk(line);
    // A status line of the Storage daemon: "3" and three more digits, a blank.
    if (line[0] == '3' && strlen(line) > 4 && isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]) &&
        isdigit((unsigned char)line[3]) && line[4] == ' ') {
      bsendmsg(ua, "%s\n", line);
      continue;
    }
    // Looked for only after the status test, as a status text may hold a colon too. "7:Vol7" is
    // cut into slot "7" and name "Vol7".
    char* colon = strchr(line, ':');
    if (!colon) continue;
    *colon = '\0';
    const char* name = colon + 1;
    if (!scan && !*name) continue;
    // Zeroed, so VolName stays empty under scan, where the name is not copied.
    vol_list_t v{};
    if (!parse_slot(line, &v.Slot)) {
      bsendmsg(ua, "Invalid Slot number: %s\n", line);
      continue;
    }
    if (!scan) {
      if (!is_volume_name_legal(nullptr, name)) {
        bsendmsg(ua, "Invalid Volume name: %s\n", name);
        continue;
      }
      bstrncpy(v.VolName, name, sizeof(v.VolName));
    }
    list.push_back(v);
  }
  close_sd_session(ua);
  return list;
}
