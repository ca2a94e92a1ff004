// Autochanger commands: code expansion, loaded slot, unload, load (freeing
// the slot from a sibling drive) and the Director's changer requests.
#include "stored/autochanger.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/alist.h"
#include "lib/bpipe.h"
#include "lib/bsock.h"
#include "lib/bsys.h"
#include "lib/command_template.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/mount.h"
#include "stored/stored_conf.h"
#include "stored/wait.h"

namespace {

// Holds a changer lock for a scope; a drive outside any Autochanger
// resource runs its commands without one.
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;

// Whoever holds one must not call a function that takes it again: the mutex made here has default
// attributes and is not recursive. That is why the loaded slot is asked for before, not inside,
// the locked part of unload_autochanger and autoload_device.
class ChangerLock {
 public:
  explicit ChangerLock(DEVRES* device) : changer_(device ? device->changer : nullptr) {
    if (changer_) {
      // The resource code makes the lock; one made here covers a resource
      // built another way.
      P(init_lock);
      // The flag is tested and set under init_lock, so two threads that meet a new changer cannot
      // both initialise its mutex, which would wreck one already held.
      if (!changer_->changer_lock_inited) {
        pthread_mutex_init(&changer_->changer_lock, nullptr);
        changer_->changer_lock_inited = true;
      }
      V(init_lock);
      P(changer_->changer_lock);
    }
  }
  ~ChangerLock() {
    if (changer_) V(changer_->changer_lock);
  }
  ChangerLock(const ChangerLock&) = delete;
  ChangerLock& operator=(const ChangerLock&) = delete;

 private:
  AUTOCHANGER_RES* changer_;
};

// Reads one %-code's value from the DCR as it stands at the moment of the call, which is why the
// unload paths change dcr->dev or the Slot before they expand a command. False tells the expander
// that the letter is unknown.
bool code_value(DCR* dcr, const char* cmd, char code, std::string& out) {
  char buf[32];
  switch (code) {
    case 'a':
      out = dcr->dev && dcr->dev->dev_name ? dcr->dev->dev_name : "";
      return true;
    case 'c':
      out = dcr->device && dcr->device->changer_device ? dcr->device->changer_device : "*None*";
      return true;
    case 'd':
      snprintf(buf, sizeof(buf), "%d", dcr->dev ? dcr->dev->drive_index : 0);
      out = buf;
      return true;
    case 'f':
      out = dcr->jcr && dcr->jcr->client_name && dcr->jcr->client_name[0] ? dcr->jcr->client_name : "*None*";
      return true;
    case 'j':
      out = dcr->jcr ? dcr->jcr->Job : "";
      return true;
    case 'o':
      out = cmd && cmd[0] ? cmd : "*None*";
      return true;
    case 's':
      // %s counts slots from 0 and %S from 1: with Slot 5 the command gets 4 for %s and 5 for %S.
      snprintf(buf, sizeof(buf), "%d", dcr->VolCatInfo.Slot - 1);
      out = buf;
      return true;
    case 'S':
      snprintf(buf, sizeof(buf), "%d", dcr->VolCatInfo.Slot);
      out = buf;
      return true;
    case 'v':
      out = dcr->VolumeName;
      return true;
    default:
      return false;
  }
}

// Runs the DCR's changer command with word `cmd`; 0 or an exit status.
int run_changer(DCR* dcr, const char* cmd, POOLMEM*& results, int wait) {
  std::vector<std::string> argv;
  if (!build_device_command(dcr, dcr->device->changer_command, cmd, argv, results)) {
    return b_errno_exit | 1;
  }
  results[0] = 0;
  return run_program_full_output_argv(argv, wait, results);
}

int changer_wait(DCR* dcr) { return dcr->device ? (int)dcr->device->max_changer_wait : 0; }

// Also serves as the null check for its callers, which use dcr->dev and dcr->device freely once it
// has returned true.
bool has_changer_setup(DCR* dcr) {
  return dcr->dev && dcr->dev->is_autochanger() && dcr->device && dcr->device->changer_device &&
         dcr->device->changer_command;
}

// Frees `slot` from a sibling drive of the same changer; 0 done or nothing
// to do, -1 the slot stays held or the unload failed.
int unload_other_drive(DCR* dcr, int slot) {
  DEVICE* dev = dcr->dev;
  AUTOCHANGER_RES* changer = dcr->device->changer;
  if (!changer || !changer->device) return -1;
  if (changer->device->size() == 1) return 0;
  DEVICE* other = nullptr;
  for (int i = 0; i < changer->device->size(); i++) {
    DEVRES* r = static_cast<DEVRES*>(changer->device->get(i));
    // Only the remembered loaded_slot is compared; the changer is not asked. A sibling whose slot
    // is unknown (-1) or empty (0) cannot match, since autoload_device passes a slot above 0.
    if (r->dev && r->dev != dev && r->dev->loaded_slot == slot) {
      other = r->dev;
      break;
    }
  }
  if (!other) return 0;
  // Waits up to three times for the sibling to become idle. Its mutex is held just for the test,
  // so that the job using the drive can take it and finish while this one waits.
  for (int waits = 0; waits < 3; waits++) {
    P(other->mutex);
    bool busy = other->is_busy();
    V(other->mutex);
    if (!busy) break;
    wait_for_device(dcr->jcr, waits == 0);
  }
  P(other->mutex);
  // Tested again because the drive may still be busy after the last wait or have been taken since
  // the loop ended. From here the mutex stays locked until the unload is over, so the state just
  // tested holds for other users of that mutex.
  if (other->is_busy()) {
    Jmsg(dcr->jcr, M_WARNING, 0, "Volume \"%s\" is in use by device %s\n", dcr->VolumeName, other->print_name);
    V(other->mutex);
    return -1;
  }
  int result = 0;
  {
    ChangerLock lock(dcr->device);
    Jmsg(dcr->jcr, M_INFO, 0, "3307 Issuing autochanger \"unload slot %d, drive %d\" command.\n", slot,
         other->drive_index);
    DEVICE* save_dev = dcr->dev;
    int save_slot = dcr->VolCatInfo.Slot;
    // The %-codes are read from the DCR, so it briefly poses as the sibling's. If this DCR is on
    // drive 0 and the wanted slot 5 sits in drive 1, the command is built with %d as 1 and %S as
    // 5. argv holds finished copies, so both fields are put back before the program runs.
    dcr->dev = other;
    dcr->VolCatInfo.Slot = slot;
    std::vector<std::string> argv;
    POOLMEM* results = get_pool_memory(PM_MESSAGE);
    bool built = build_device_command(dcr, dcr->device->changer_command, "unload", argv, results);
    dcr->dev = save_dev;
    dcr->VolCatInfo.Slot = save_slot;
    other->close();
    int status = built ? run_program_full_output_argv(argv, changer_wait(dcr), results) : (b_errno_exit | 1);
    if (status != 0) {
      berrno be;
      Jmsg(dcr->jcr, M_INFO, 0, "3995 Bad autochanger \"unload slot %d, drive %d\": ERR=%s.\n", slot,
           other->drive_index, be.bstrerror(status));
      // After a failure the drive's content is unknown; -1 keeps later searches from matching it
      // and makes the next query ask the changer.
      other->loaded_slot = -1;
      result = -1;
    } else {
      other->loaded_slot = 0;
    }
    free_pool_memory(results);
  }
  V(other->mutex);
  return result;
}

// A whole decimal count 0..INT32_MAX, blanks after it allowed.
bool parse_count(const char* text, int32_t* out) {
  // A leading sign or blank is refused here, since strtoll would accept both.
  if (!isdigit((unsigned char)*text)) return false;
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  while (isspace((unsigned char)*end)) end++;
  // errno catches a number too long for strtoll, the range test one such as 2147483648, and *end
  // any text after the digits: "12 " gives 12, "12x" is refused.
  if (errno != 0 || *end || value > INT32_MAX) return false;
  *out = (int32_t)value;
  return true;
}

// Relays one "slot:volume" line of the changer's list (in dir->msg). The
// Director indexes its slot tables and names catalog volumes by these
// values, so a line whose slot is not a number from 1 up is dropped, and a
// barcode that is not a legal volume name is left out of its line.
void relay_list_line(BSOCK* dir) {
  // A line without a colon skips these tests and is sent on unchanged.
  char* colon = strchr(dir->msg, ':');
  if (colon) {
    *colon = 0;
    int32_t slot = 0;
    bool slot_ok = parse_count(dir->msg, &slot) && slot > 0;
    *colon = ':';
    if (!slot_ok) {
      bnet_fsend(dir, "3994 Invalid slot in autochanger \"list\" output ignored.\n");
      return;
    }
    // The name is copied so that trailing blanks and the newline can be stripped for the test
    // alone; an accepted line goes out as the changer wrote it. An empty name is accepted, so "5:"
    // passes as a slot without a barcode.
    std::string name(colon + 1);
    while (!name.empty() && isspace((unsigned char)name.back())) name.pop_back();
    if (!name.empty() && !is_volume_name_legal(name.c_str())) {
      bnet_fsend(dir, "3994 Invalid Volume name in autochanger \"list\" output for slot %d dropped.\n",
                 (int)slot);
      bnet_fsend(dir, "%d:\n", (int)slot);
      return;
    }
  }
  dir->msglen = (int32_t)strlen(dir->msg);
  bnet_send(dir);
}

}  // namespace

bool init_autochangers() {
  bool ok = true;
  for (RES* r = GetNextRes(SD_RES_AUTOCHANGER, nullptr); r; r = GetNextRes(SD_RES_AUTOCHANGER, r)) {
    AUTOCHANGER_RES* changer = reinterpret_cast<AUTOCHANGER_RES*>(r);
    if (!changer->device) continue;
    for (int i = 0; i < changer->device->size(); i++) {
      DEVRES* device = static_cast<DEVRES*>(changer->device->get(i));
      // A value given on the drive itself wins over the changer's. The copy gives each drive its
      // own string.
      if (!device->changer_device && changer->changer_device) {
        device->changer_device = bstrdup(changer->changer_device);
      }
      if (!device->changer_command && changer->changer_command) {
        device->changer_command = bstrdup(changer->changer_command);
      }
      if (!device->changer_device) {
        Jmsg(nullptr, M_ERROR, 0, "No Changer Name given for device %s. Cannot continue.\n", device->hdr.name);
        ok = false;
      }
      if (!device->changer_command) {
        Jmsg(nullptr, M_ERROR, 0, "No Changer Command given for device %s. Cannot continue.\n",
             device->hdr.name);
        ok = false;
      }
    }
  }
  return ok;
}

POOLMEM* edit_device_codes(DCR* dcr, POOLMEM*& omsg, const char* tmpl, const char* cmd) {
  std::string out = expand_text_codes(
      tmpl, [dcr, cmd](char code, std::string& value) { return code_value(dcr, cmd, code, value); });
  pm_strcpy(omsg, out.c_str());
  return omsg;
}

bool build_device_command(DCR* dcr, const char* tmpl, const char* cmd, std::vector<std::string>& argv,
                          POOLMEM*& errmsg) {
  return build_command(
      tmpl, [dcr, cmd](char code, std::string& out) { return code_value(dcr, cmd, code, out); }, argv,
      errmsg);
}

int get_autochanger_loaded_slot(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  if (!dev || !dev->is_autochanger()) return -1;
  if (!dcr->device || !dcr->device->changer_command) {
    Jmsg(jcr, M_FATAL, 0, "3992 Missing Changer command.\n");
    return -1;
  }
  // A known slot is answered from memory, without the lock or the program. Both 0 and -1 fail this
  // test, so an empty or unknown drive is asked about afresh each time.
  if (dev->loaded_slot > 0) return dev->loaded_slot;
  ChangerLock lock(dcr->device);
  int drive = dev->drive_index;
  Jmsg(jcr, M_INFO, 0, "3301 Issuing autochanger \"loaded? drive %d\" command.\n", drive);
  POOLMEM* results = get_pool_memory(PM_MESSAGE);
  int status = run_changer(dcr, "loaded", results, changer_wait(dcr));
  int loaded = -1;
  char* end = nullptr;
  long value = 0;
  if (status == 0) {
    // The answer must be one decimal number (blanks around it allowed).
    const char* p = results;
    while (isspace((unsigned char)*p)) p++;
    value = strtol(p, &end, 10);
    while (end && isspace((unsigned char)*end)) end++;
    // The answer "3" gives 3; an empty answer, "3 x", a negative number or one above INT32_MAX is
    // turned into an error status, so that it is reported like a failed command.
    if (end == p || !end || *end || value < 0 || value > INT32_MAX) status = b_errno_exit | 1;
  }
  if (status == 0) {
    loaded = (int)value;
    if (loaded > 0) {
      Jmsg(jcr, M_INFO, 0, "3302 Autochanger \"loaded? drive %d\", result is Slot %d.\n", drive, loaded);
      dev->loaded_slot = loaded;
    } else {
      Jmsg(jcr, M_INFO, 0, "3302 Autochanger \"loaded? drive %d\", result: nothing loaded.\n", drive);
      dev->loaded_slot = -1;
    }
  } else {
    berrno be;
    Jmsg(jcr, M_INFO, 0, "3991 Bad autochanger \"loaded? drive %d\" command: ERR=%s.\nResults=%s\n", drive,
         status == (b_errno_exit | 1) && results[0] ? "bad output" : be.bstrerror(status), results);
    loaded = -1;
    dev->loaded_slot = -1;
  }
  free_pool_memory(results);
  return loaded;
}

bool unload_autochanger(DCR* dcr, int loaded) {
  DEVICE* dev = dcr->dev;
  // An empty drive needs no changer, so this succeeds even without a changer set-up.
  if (loaded == 0) return true;
  if (!has_changer_setup(dcr)) return false;
  if (loaded < 0) {
    loaded = get_autochanger_loaded_slot(dcr);
    // Neither an empty drive nor a failed query names a slot to unload, so both count as done.
    if (loaded <= 0) return true;
  }
  ChangerLock lock(dcr->device);
  Jmsg(dcr->jcr, M_INFO, 0, "3307 Issuing autochanger \"unload slot %d, drive %d\" command.\n", loaded,
       dev->drive_index);
  int save_slot = dcr->VolCatInfo.Slot;
  // %s and %S must name the slot being emptied, not the wanted one. With slot 3 in the drive and 5
  // wanted, Slot is 3 while the words are built and 5 again before the program runs.
  dcr->VolCatInfo.Slot = loaded;
  std::vector<std::string> argv;
  POOLMEM* results = get_pool_memory(PM_MESSAGE);
  bool built = build_device_command(dcr, dcr->device->changer_command, "unload", argv, results);
  dcr->VolCatInfo.Slot = save_slot;
  dev->close();
  int status = built ? run_program_full_output_argv(argv, changer_wait(dcr), results) : (b_errno_exit | 1);
  bool ok = status == 0;
  if (!ok) {
    berrno be;
    Jmsg(dcr->jcr, M_INFO, 0, "3995 Bad autochanger \"unload slot %d, drive %d\": ERR=%s\nResults=%s\n",
         loaded, dev->drive_index, be.bstrerror(status), results);
    dev->loaded_slot = -1;
  } else {
    dev->loaded_slot = 0;
  }
  free_pool_memory(results);
  return ok;
}

int autoload_device(DCR* dcr, int writing, BSOCK* dir) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  if (!dev || !dev->is_autochanger()) return 0;
  // A slot number counts only when InChanger is set: Slot 7 without it becomes 0 here, as if the
  // volume had no slot.
  int slot = dcr->VolCatInfo.InChanger ? dcr->VolCatInfo.Slot : 0;
  // With no usable slot for writing, a Director lookup may name another volume and refresh
  // VolCatInfo, so the slot is worked out again. A call that comes with a dir connection gets 0
  // instead.
  if (writing && slot <= 0) {
    if (dir) return 0;
    if (devuse_dir_requests().dir_find_next_appendable_volume(dcr)) {
      slot = dcr->VolCatInfo.InChanger ? dcr->VolCatInfo.Slot : 0;
    }
  }
  if (slot <= 0) {
    Jmsg(jcr, M_INFO, 0, "Invalid slot=%d defined, cannot autoload Volume.\n", slot);
    return 0;
  }
  if (!dcr->device || !dcr->device->changer_device) {
    Jmsg(jcr, M_INFO, 0, "No \"Changer Device\" given cannot autoload Volume.\n");
    return 0;
  }
  if (!dcr->device->changer_command) {
    Jmsg(jcr, M_INFO, 0, "No \"Changer Command\" given cannot autoload Volume.\n");
    return 0;
  }
  int loaded = get_autochanger_loaded_slot(dcr);
  if (loaded == slot) {
    dev->loaded_slot = slot;
    return 1;
  }
  // Order matters: this drive is emptied first, then a sibling that holds the wanted slot, and the
  // load comes last. With slot 3 in drive 0 and the wanted slot 5 in drive 1, the changer unloads
  // 3 from drive 0, unloads 5 from drive 1, then loads 5 into drive 0.
  if (!unload_autochanger(dcr, loaded)) return -1;
  if (unload_other_drive(dcr, slot) < 0) return -1;
  ChangerLock lock(dcr->device);
  Jmsg(jcr, M_INFO, 0, "3304 Issuing autochanger \"load slot %d, drive %d\" command.\n", slot,
       dev->drive_index);
  dcr->VolCatInfo.Slot = slot;
  std::vector<std::string> argv;
  POOLMEM* results = get_pool_memory(PM_MESSAGE);
  bool built = build_device_command(dcr, dcr->device->changer_command, "load", argv, results);
  dev->close();
  int status = built ? run_program_full_output_argv(argv, changer_wait(dcr), results) : (b_errno_exit | 1);
  int result;
  if (status == 0) {
    Jmsg(jcr, M_INFO, 0, "3305 Autochanger \"load slot %d, drive %d\", status is OK.\n", slot,
         dev->drive_index);
    dev->loaded_slot = slot;
    result = 1;
  } else {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "3992 Bad autochanger \"load slot %d, drive %d\": ERR=%s.\nResults=%s\n", slot,
         dev->drive_index, be.bstrerror(status), results);
    dev->loaded_slot = -1;
    result = -1;
  }
  free_pool_memory(results);
  return result;
}

bool autochanger_cmd(DCR* dcr, BSOCK* dir, const char* command) {
  DEVICE* dev = dcr->dev;
  if (!has_changer_setup(dcr)) {
    if (strcmp(command, "drives") == 0) bnet_fsend(dir, "drives=1\n");
    bnet_fsend(dir, "3993 Device %s not an autochanger device.\n", dev ? dev->print_name : "");
    return false;
  }
  if (strcmp(command, "drives") == 0) {
    AUTOCHANGER_RES* changer = dcr->device->changer;
    int drives = changer && changer->device ? changer->device->size() : 1;
    bnet_fsend(dir, "drives=%d\n", drives);
    return true;
  }
  ChangerLock lock(dcr->device);
  std::vector<std::string> argv;
  POOLMEM* err = get_pool_memory(PM_MESSAGE);
  POOL_MEM shown(PM_MESSAGE);
  edit_device_codes(dcr, shown.addr(), dcr->device->changer_command, command);
  bnet_fsend(dir, "3306 Issuing autochanger \"%s\" command.\n", command);
  // Null covers both a command that could not be built and a program that could not be started.
  // The reply then still ends with the end-of-data signal, as on the normal path.
  BPIPE* bpipe = build_device_command(dcr, dcr->device->changer_command, command, argv, err)
                     ? open_bpipe_argv(argv, changer_wait(dcr), "r")
                     : nullptr;
  free_pool_memory(err);
  if (!bpipe) {
    bnet_fsend(dir, "3996 Open bpipe failed.\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  if (strcmp(command, "list") == 0) {
    int len = sizeof_pool_memory(dir->msg) - 1;
    while (bfgets(dir->msg, len, bpipe->rfd)) relay_list_line(dir);
  } else if (strcmp(command, "slots") == 0) {
    char buf[100];
    if (bfgets(buf, sizeof(buf), bpipe->rfd)) {
      char* p = buf;
      while (isspace((unsigned char)*p)) p++;
      int32_t slots;
      if (parse_count(p, &slots)) {
        bnet_fsend(dir, "slots=%d\n", (int)slots);
      } else {
        bnet_fsend(dir, "3994 Invalid autochanger \"slots\" answer ignored.\n");
      }
    }
  }
  // Closing comes after the output has been read and yields the program's exit status, which is
  // sent as text before the end-of-data signal ends the reply.
  int status = close_bpipe(bpipe);
  if (status != 0) {
    berrno be;
    bnet_fsend(dir, "Autochanger error: ERR=%s\n", be.bstrerror(status));
  }
  bnet_sig(dir, NETSIG_EOD);
  return true;
}
