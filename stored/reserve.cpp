// Device reservation: reading the use command, the passes and rounds of the
// search, the drive rules, the refusal notes and the reservations lock.
#include "stored/reserve.h"

#include <fnmatch.h>
#include <pthread.h>

#include <cstring>
#include <map>

#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/scan.h"
#include "stored/acquire.h"
#include "stored/autochanger.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/lock.h"
#include "stored/mount.h"
#include "stored/sd_jcr.h"
#include "stored/stored.h"
#include "stored/stored_conf.h"
#include "stored/wait.h"

namespace {

// Finds a drive for a job that the Director's use command asks to write or read. use_cmd reads
// storage entries and device names into the job's list, then runs rounds of passes that go from
// strict to loose; each pass walks the list through find_suitable_device_for_job,
// search_res_for_device and reserve_device, where the append or read rules decide. Refusals are
// kept as notes beside the job, so they can be shown while it waits for a device. The reservations
// lock covers the search but is dropped to wait and to take device locks, which come first in the
// lock order. A reservation counts as made only once the Director has been told of it.
brwlock_t reservation_lock;
bool reservation_lock_ready = false;

// The reservation state of one job, kept beside its record.
struct JOB_RESERVATION {
  // While false, refusals are still formatted into errmsg but not kept; new_reservation_notes
  // turns it on and release_msgs turns it off.
  bool have_notes = false;
  std::vector<std::string> notes;         // oldest first
  std::vector<DIR_STORE_REQUEST> write_store_list;
  std::vector<DIR_STORE_REQUEST> read_store_list;
  bool PreferMountedVols = false;
};

pthread_mutex_t job_state_lock = PTHREAD_MUTEX_INITIALIZER;
// Keyed by the job's address, so an entry has to be erased before that address can stand for
// another job. The mutex covers lookup, insertion and erasure, not the contents of an entry.
std::map<const JCR*, JOB_RESERVATION> job_state;  // under job_state_lock

// Creates an empty entry on first use, so it works for a job that has never reserved. The
// reference outlives the mutex because std::map does not move its elements on insertion; it stays
// valid until free_job_reservations erases the entry.
JOB_RESERVATION& state_of(JCR* jcr) {
  P(job_state_lock);
  JOB_RESERVATION& s = job_state[jcr];
  V(job_state_lock);
  return s;
}

// Seven conversions, matched by the count that use_cmd checks, so a line lacking even stripe is
// refused. Each %127s can store 127 characters and a terminating null, so its target needs at
// least 128 bytes.
const char use_storage[] =
    "use storage=%127s media_type=%127s pool_name=%127s pool_type=%127s append=%d copy=%d stripe=%d\n";
const char use_device[] = "use device=%127s\n";
const char OK_device[] = "3000 OK use device device=%s\n";
const char NO_device[] = "3924 Device \"%s\" not in SD Device resources.\n";
const char BAD_use[] = "3913 Bad use command: %s\n";

// Device names one use command may carry in all its entries. A Director
// names the few devices of its storages; the bound keeps a peer from
// growing the job's request lists without end.
constexpr size_t MAX_USE_DEVICES = 100;
// Storage entries one use command may carry, for the same reason.
constexpr size_t MAX_USE_STORAGES = 100;

// Formats a refusal note into the job's errmsg and keeps it, one per code.
__attribute__((format(printf, 2, 3))) void queue_reserve_message(JCR* jcr, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Mmsgv(jcr->errmsg, fmt, ap);
  va_end(ap);
  JOB_RESERVATION& s = state_of(jcr);
  if (!s.have_notes) return;
  // Compares only the four-digit code. If two drives are both refused with 3605, the first note
  // stays and the second is dropped, though errmsg still holds the second text.
  for (auto it = s.notes.rbegin(); it != s.notes.rend(); ++it) {
    if (strncmp(it->c_str(), jcr->errmsg, 4) == 0) return;
  }
  s.notes.emplace_back(jcr->errmsg);
}

bool pools_match(DEVICE* dev, DCR* dcr) {
  return strcmp(dev->pool_name, dcr->pool_name) == 0 && strcmp(dev->pool_type, dcr->pool_type) == 0;
}

// Marks the drive with the job's pool. Later jobs are compared with this mark in pools_match while
// the drive has writers or reservations, so it must be set before the reservation is counted.
void take_pool(DEVICE* dev, DCR* dcr) {
  bstrncpy(dev->pool_name, dcr->pool_name, sizeof(dev->pool_name));
  bstrncpy(dev->pool_type, dcr->pool_type, sizeof(dev->pool_type));
}

// The drive rules for appending; 1 take, 0 refuse. Device mutex held.
int is_vol_in_autochanger_or_free(RCTX& rctx, DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = rctx.jcr;
  // These checks express preferences, not hard limits. The last pass of a round sets any_drive to
  // skip them, leaving just the pool rules below.
  if (!rctx.any_drive) {
    if (rctx.try_low_use_drive && dev == rctx.low_use_drive) return 1;
    if (rctx.PreferMountedVols) {
      if (dev->is_tape() && !dev->vol_label.VolumeName[0]) {
        queue_reserve_message(jcr, "3606 JobId=%u prefers mounted drives, but drive %s has no Volume.\n",
                              jcr->JobId, dev->print_name);
        return 0;
      }
    } else if (dev->is_busy()) {
      // Remembers the least used busy drive for the low-use pass. With drives at 3, 1 and 1 users,
      // the first is recorded, the second replaces it as 1 < 3, and the third does not, since 1 <
      // 1 is false.
      int32_t users = dev->num_writers + dev->num_reserved;
      if (users < rctx.num_writers) {
        rctx.num_writers = users;
        rctx.low_use_drive = dev;
      }
      queue_reserve_message(jcr, "3605 JobId=%u wants free drive but device %s is busy.\n", jcr->JobId,
                            dev->print_name);
      return 0;
    }
    // Applies only once reserve_device has obtained a volume name in this round; without one, an
    // exact pass behaves like the plain mounted pass.
    if (rctx.exact_match && rctx.have_volume &&
        strcmp(dev->vol_label.VolumeName, rctx.VolumeName) != 0) {
      queue_reserve_message(jcr, "3607 JobId=%u wants Vol=\"%s\" drive has Vol=\"%s\" on drive %s.\n",
                            jcr->JobId, rctx.VolumeName, dev->vol_label.VolumeName, dev->print_name);
      return 0;
    }
  }
  // An empty changer drive without writers can be given any pool at once, as there is no volume in
  // it to conflict.
  if (rctx.autochanger_only && dev->num_writers == 0 && !dev->vol_label.VolumeName[0]) {
    take_pool(dev, dcr);
    return 1;
  }
  // With writers active the pool cannot change under them, so a job joins only if both pool name
  // and pool type agree.
  if (dev->num_writers > 0) {
    if (dev->can_append() || dev->num_writers > 0) {
      if (pools_match(dev, dcr)) return 1;
      queue_reserve_message(jcr, "3609 JobId=%u wants Pool=\"%s\" but has Pool=\"%s\" on drive %s.\n",
                            jcr->JobId, dcr->pool_name, dev->pool_name, dev->print_name);
      return 0;
    }
    queue_reserve_message(jcr, "3910 JobId=%u Logic error!!!! drive %s Should not get here.\n", jcr->JobId,
                          dev->print_name);
    Pmsg(0, "Logic error!!!! Should not get here.\n");
    Jmsg(jcr, M_FATAL, 0, "Logic error!!!! Should not get here.\n");
    return 0;
  }
  // No writer has started yet, but another job has already claimed the drive for its pool. Taking
  // the drive over here would change the pool beneath that reservation.
  if (dev->num_reserved > 0) {
    if (pools_match(dev, dcr)) return 1;
    queue_reserve_message(jcr, "3608 JobId=%u wants Pool=\"%s\" but have Pool=\"%s\" on drive %s.\n",
                          jcr->JobId, dcr->pool_name, dev->pool_name, dev->print_name);
    return 0;
  }
  // The drive is idle, with neither writers nor reservations. A volume open for appending in the
  // same pool is used as it stands; one from another pool is unloaded first, and then the drive
  // takes the new pool.
  if (dev->can_append()) {
    if (pools_match(dev, dcr)) return 1;
    unload_autochanger(dcr, -1);
  }
  take_pool(dev, dcr);
  return 1;
}

// Runs with the device mutex and the reservations lock held, so the checks and the count increase
// are one step to other jobs. Several appending jobs can share a drive, hence a counter, whereas a
// drive that is reading is refused outright.
bool reserve_device_for_append(RCTX& rctx, DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = rctx.jcr;
  if (dev->can_read()) {
    queue_reserve_message(jcr, "3603 JobId=%u device %s is busy reading.\n", jcr->JobId, dev->print_name);
    return false;
  }
  if (is_device_unmounted(dev)) {
    queue_reserve_message(jcr, "3604 JobId=%u device %s is BLOCKED due to user unmount.\n", jcr->JobId,
                          dev->print_name);
    return false;
  }
  if (is_vol_in_autochanger_or_free(rctx, dcr) != 1) return false;
  dev->num_reserved++;
  // Records on the DCR that it holds one of the device's reservations; notify_reserved looks at
  // this flag when it has to undo a read.
  dcr->reserved = true;
  Dmsg(100, "Inc reserve=%d dev=%s\n", dev->num_reserved, dev->print_name);
  return true;
}

bool reserve_device_for_read(RCTX& rctx, DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = rctx.jcr;
  if (is_device_unmounted(dev)) {
    queue_reserve_message(jcr, "3601 JobId=%u device %s is BLOCKED due to user unmount.\n", jcr->JobId,
                          dev->print_name);
    return false;
  }
  // Reading is exclusive: one reader, writer or reservation is enough to refuse. That is why
  // num_reserved can be set to 1 here rather than increased, as it is known to be 0.
  if (!dev->can_read() && dev->num_writers == 0 && dev->num_reserved == 0) {
    dev->clear_state(ST_APPEND);
    dev->set_state(ST_READ);
    dev->num_reserved = 1;
    dcr->reserved = true;
    return true;
  }
  queue_reserve_message(jcr, "3602 JobId=%u device %s is busy (already reading/writing).\n", jcr->JobId,
                        dev->print_name);
  return false;
}

// Sends the success reply; when it cannot be sent the reservation just made
// is given back so that no device stays reserved for a job that never
// learnt of it.
int notify_reserved(RCTX& rctx, const char* name) {
  // Without notify_dir the reservation stands with no reply sent. With it, a null connection
  // counts as a failed send and the reservation is undone.
  if (!rctx.notify_dir) return 1;
  BSOCK* dir = rctx.jcr->dir_bsock;
  POOL_MEM dev_name(PM_NAME);
  pm_strcpy(dev_name, name);
  bash_spaces(dev_name.c_str());
  if (dir && bnet_fsend(dir, OK_device, dev_name.c_str())) return 1;
  Dmsg(100, "Send failed: %s", OK_device);
  SD_JCR* sjcr = sd_jcr(rctx.jcr);
  DCR* dcr = nullptr;
  if (sjcr) {
    // Detaches the DCR from the job under the job's lock before freeing it, so that nobody can
    // pick up the pointer through the job afterwards.
    sjcr->lock();
    dcr = rctx.append ? sjcr->dcr : sjcr->read_dcr;
    if (rctx.append) {
      sjcr->dcr = nullptr;
    } else {
      sjcr->read_dcr = nullptr;
    }
    sjcr->unlock();
  }
  if (dcr) {
    DEVICE* dev = dcr->dev;
    // The device mutex must not be taken while the reservations lock is held, so the lock is let
    // go for the cleanup and taken again, because the callers expect to hold it on return.
    unlock_reservations();
    // A read reservation turned the device to reading; turn it back.
    if (!rctx.append && dev && dcr->reserved) {
      P(dev->mutex);
      dev->clear_state(ST_READ);
      V(dev->mutex);
    }
    free_dcr(dcr);
    lock_reservations();
  }
  return -1;
}

// A volume name found in one round may be out of date after a wait, so each round starts without
// it and asks again. suitable_device is also cleared, since it decides whether another wait makes
// sense.
void clear_round(RCTX& rctx) {
  rctx.suitable_device = false;
  rctx.have_volume = false;
  rctx.any_drive = false;
  rctx.VolumeName[0] = 0;
}

// Ends a use command that failed: `reason`, else the last line, as the
// job's error, the job's messages and one reply to the Director.
void fail_use_cmd(JCR* jcr, BSOCK* dir, bool bad_line, const char* device_name, const char* media_type,
                  const char* reason) {
  if (reason) {
    pm_strcpy(jcr->errmsg, reason);
  } else if (dir && dir->msg) {
    unbash_spaces(dir->msg);
    pm_strcpy(jcr->errmsg, dir->msg);
  }
  if (bad_line) {
    Jmsg(jcr, M_FATAL, 0, "Failed command: %s\n", jcr->errmsg);
    if (dir) bnet_fsend(dir, BAD_use, jcr->errmsg);
  } else {
    Jmsg(jcr, M_INFO, 0, "Failed command: %s\n", jcr->errmsg);
    Jmsg(jcr, M_FATAL, 0,
         "\n     Device \"%s\" with MediaType \"%s\" requested by DIR not found in SD Device resources.\n",
         device_name, media_type);
    if (dir) bnet_fsend(dir, NO_device, device_name);
  }
}

}  // namespace

void init_reservations_lock() {
  int err = rwl_init(&reservation_lock);
  if (err != 0) {
    Emsg(M_ABORT, 0, "Unable to initialize reservation lock. ERR=%s\n", strerror(err));
  }
  reservation_lock_ready = true;
}

void term_reservations_lock() {
  // The flag makes this harmless when init_reservations_lock never ran or when it is called twice.
  if (!reservation_lock_ready) return;
  rwl_destroy(&reservation_lock);
  reservation_lock_ready = false;
}

void lock_reservations() {
  int err = rwl_writelock(&reservation_lock);
  if (err != 0) {
    Emsg(M_ABORT, 0, "rwl_writelock failure. stat=%d: ERR=%s\n", err, strerror(err));
  }
}

void unlock_reservations() {
  int err = rwl_writeunlock(&reservation_lock);
  if (err != 0) {
    Emsg(M_ABORT, 0, "rwl_writeunlock failure. stat=%d: ERR=%s\n", err, strerror(err));
  }
}

void set_job_prefer_mounted_vols(JCR* jcr, bool prefer) { state_of(jcr).PreferMountedVols = prefer; }

// Points into the job's live state, not at a copy: the next use command may replace the contents,
// and free_job_reservations ends the pointer's life.
const std::vector<DIR_STORE_REQUEST>* job_store_list(JCR* jcr, bool append) {
  JOB_RESERVATION& s = state_of(jcr);
  return append ? &s.write_store_list : &s.read_store_list;
}

void free_job_reservations(JCR* jcr) {
  P(job_state_lock);
  job_state.erase(jcr);
  V(job_state_lock);
  free_job_read_volumes(jcr);
}

void new_reservation_notes(JCR* jcr) {
  JOB_RESERVATION& s = state_of(jcr);
  s.notes.clear();
  s.have_notes = true;
}

// Sends the newest note first, each preceded by a three-character indent. Holding the reservations
// lock keeps the search from adding or clearing notes during the walk, so sendit runs under that
// lock as well.
void send_drive_reserve_messages(JCR* jcr, void (*sendit)(const char* msg, int len, void* ctx),
                                 void* ctx) {
  lock_reservations();
  JOB_RESERVATION& s = state_of(jcr);
  for (auto it = s.notes.rbegin(); it != s.notes.rend(); ++it) {
    sendit("   ", 3, ctx);
    sendit(it->c_str(), (int)it->size(), ctx);
  }
  unlock_reservations();
}

void release_msgs(JCR* jcr) {
  lock_reservations();
  JOB_RESERVATION& s = state_of(jcr);
  s.notes.clear();
  s.have_notes = false;
  unlock_reservations();
}

bool use_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  STORED_JCR* sjcr = stored_jcr(jcr);
  if (jcr->JobId == 0 || (sjcr && !sjcr->job_line_seen)) {
    // A reservation belongs to a job: a Director session without its job
    // line has none to hold the device.
    pm_strcpy(jcr->errmsg, dir->msg);
    bnet_fsend(dir, BAD_use, jcr->errmsg);
    return false;
  }
  RCTX rctx;
  rctx.jcr = jcr;
  lock_reservations();
  new_reservation_notes(jcr);
  unlock_reservations();
  JOB_RESERVATION& st = state_of(jcr);
  std::vector<DIR_STORE_REQUEST> list;
  std::string last_device;
  std::string last_media;
  bool ok = false;
  bool bad_line = false;
  const char* reason = nullptr;
  size_t devices = 0;

  // Read the storage entries and their device lines.
  for (;;) {
    // Checked when a further entry has already arrived: 100 entries pass, and the 101st line ends
    // the command with the reason given here.
    if (list.size() == MAX_USE_STORAGES) {
      reason = "more than 100 storage entries in one use command";
      bad_line = true;
      break;
    }
    DIR_STORE_REQUEST store;
    int append = 0, copy = 0, stripe = 0;
    if (bsscanf(dir->msg, use_storage, store.name, store.media_type, store.pool_name, store.pool_type,
                &append, &copy, &stripe) != 7) {
      bad_line = true;
      break;
    }
    unbash_spaces(store.name);
    unbash_spaces(store.media_type);
    unbash_spaces(store.pool_name);
    unbash_spaces(store.pool_type);
    store.append = append != 0;
    rctx.append = store.append;
    last_media = store.media_type;
    // A negative result ends the device lines of this entry. The receive after the loop then
    // yields either the next storage line, which goes round again, or another negative result,
    // which closes the command.
    while (bnet_recv(dir) >= 0) {
      char dev_name[MAX_NAME_LENGTH];
      if (bsscanf(dir->msg, use_device, dev_name) != 1 || ++devices > MAX_USE_DEVICES) {
        bad_line = true;
        break;
      }
      unbash_spaces(dev_name);
      store.device.emplace_back(dev_name);
      last_device = dev_name;
    }
    if (bad_line) break;
    list.push_back(std::move(store));
    // After an entry's end of data: the next entry, or the closing signal.
    if (bnet_recv(dir) < 0) break;
  }
  // The append flag of the last entry read decides which list receives all entries, and the search
  // reads the same flag to choose its list.
  if (rctx.append) {
    st.write_store_list = list;
  } else {
    st.read_store_list = list;
  }

  if (!bad_line) {
    init_jcr_device_wait_timers(jcr);
    rctx.notify_dir = true;
    rctx.PreferMountedVols = st.PreferMountedVols;
    // Keeps the job's own preference, because the passes below overwrite rctx.PreferMountedVols
    // and every round needs the original value.
    bool job_prefers_mounted = st.PreferMountedVols;
    lock_reservations();
    for (bool first = true; !job_canceled(jcr); first = false) {
      // Read before the passes and handed to wait_for_device, so that a device released while the
      // search is still running shows up as a change in the count.
      uint64_t releases = device_release_count();
      new_reservation_notes(jcr);
      clear_round(rctx);
      // A job without the mounted preference first tries free changer drives, then the least busy
      // drive seen, then single devices too. Only if these fail does it join the passes for
      // mounted drives: with the wanted volume, with any volume, and finally any drive.
      if (!job_prefers_mounted) {
        rctx.PreferMountedVols = false;
        rctx.low_use_drive = nullptr;
        // A starting value above any real user count, so the first busy drive met is always
        // recorded.
        rctx.num_writers = 20000000;
        rctx.exact_match = false;
        rctx.autochanger_only = true;
        if ((ok = find_suitable_device_for_job(jcr, rctx))) break;
        if (rctx.low_use_drive) {
          rctx.try_low_use_drive = true;
          ok = find_suitable_device_for_job(jcr, rctx);
          rctx.try_low_use_drive = false;
          if (ok) break;
        }
        rctx.autochanger_only = false;
        if ((ok = find_suitable_device_for_job(jcr, rctx))) break;
      }
      rctx.PreferMountedVols = true;
      rctx.exact_match = true;
      rctx.autochanger_only = false;
      if ((ok = find_suitable_device_for_job(jcr, rctx))) break;
      rctx.exact_match = false;
      if ((ok = find_suitable_device_for_job(jcr, rctx))) break;
      rctx.any_drive = true;
      if ((ok = find_suitable_device_for_job(jcr, rctx))) break;
      // No requested device had the right media type and could be opened, so waiting for a release
      // would change nothing. If one was merely busy, the round ends in a wait instead.
      if (!rctx.suitable_device) break;
      // Other jobs need this lock to reserve, and a console needs it to read the notes, so it must
      // not be held during the wait.
      unlock_reservations();
      wait_for_device(jcr, first, releases);
      lock_reservations();
      if (dir) bnet_sig(dir, NETSIG_HEARTBEAT);
    }
    unlock_reservations();
  }
  if (!ok) {
    fail_use_cmd(jcr, dir, bad_line, last_device.c_str(), last_media.c_str(), reason);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    if (jcr->sd_auth_key) memset(jcr->sd_auth_key, 0, strlen(jcr->sd_auth_key));
  }
  release_msgs(jcr);
  return ok;
}

// Tries storages and devices in the Director's order and stops at the first success; a refusal and
// an unusable device both lead on to the next name. rctx keeps pointers into the job's list, so
// the list must not change during a search.
bool find_suitable_device_for_job(JCR* jcr, RCTX& rctx) {
  JOB_RESERVATION& st = state_of(jcr);
  std::vector<DIR_STORE_REQUEST>& list = rctx.append ? st.write_store_list : st.read_store_list;
  for (DIR_STORE_REQUEST& store : list) {
    rctx.store = &store;
    for (const std::string& name : store.device) {
      rctx.device_name = name.c_str();
      if (search_res_for_device(rctx) == 1) return true;
    }
  }
  return false;
}

int search_res_for_device(RCTX& rctx) {
  // Changers are matched before single devices, with the requested name as the fnmatch pattern. If
  // a changer's first drive is refused and its second taken, the reply names the second drive, not
  // the changer.
  for (RES* r = GetNextRes(SD_RES_AUTOCHANGER, nullptr); r; r = GetNextRes(SD_RES_AUTOCHANGER, r)) {
    AUTOCHANGER_RES* changer = reinterpret_cast<AUTOCHANGER_RES*>(r);
    if (fnmatch(rctx.device_name, changer->hdr.name, 0) != 0 || !changer->device) continue;
    for (int i = 0; i < changer->device->size(); i++) {
      rctx.device = static_cast<DEVRES*>(changer->device->get(i));
      if (reserve_device(rctx) == 1) return notify_reserved(rctx, rctx.device->hdr.name);
    }
  }
  // Leaves single devices for a later pass, so a free changer drive anywhere in the list wins over
  // them.
  if (rctx.autochanger_only) return -1;
  for (RES* r = GetNextRes(SD_RES_DEVICE, nullptr); r; r = GetNextRes(SD_RES_DEVICE, r)) {
    DEVRES* device = reinterpret_cast<DEVRES*>(r);
    if (fnmatch(rctx.device_name, device->hdr.name, 0) != 0) continue;
    rctx.device = device;
    int stat = reserve_device(rctx);
    if (stat != 1) return stat;
    return notify_reserved(rctx, rctx.device_name);
  }
  return -1;
}

// Returns 1 when reserved, 0 when the drive refused and -1 when the device cannot serve the
// request at all. It is entered and left with the reservations lock held, but drops it on the way,
// so callers cannot rely on other devices staying unchanged across the call.
int reserve_device(RCTX& rctx) {
  JCR* jcr = rctx.jcr;
  DEVRES* res = rctx.device;
  if (!res->media_type || strcmp(res->media_type, rctx.store->media_type) != 0) return -1;
  // The device is opened on first demand and kept in its resource for later requests; after a
  // failure the pointer stays null, so the next attempt opens it again.
  if (!res->dev) {
    res->dev = init_dev(jcr, res);
    if (!res->dev) {
      if (res->changer) {
        Jmsg(jcr, M_WARNING, 0,
             "\n     Device \"%s\" in changer \"%s\" requested by DIR could not be opened or does not exist.\n",
             res->hdr.name, rctx.device_name);
      } else {
        Jmsg(jcr, M_WARNING, 0, "\n     Device \"%s\" requested by DIR could not be opened or does not exist.\n",
             rctx.device_name);
      }
      return -1;
    }
  }
  rctx.suitable_device = true;
  // Device locks come before the reservations lock: every step that takes
  // one (attaching, freeing a DCR) runs with the reservations lock let go.
  unlock_reservations();
  DCR* dcr = new_dcr(jcr, res->dev);
  lock_reservations();
  bstrncpy(dcr->pool_name, rctx.store->pool_name, sizeof(dcr->pool_name));
  bstrncpy(dcr->pool_type, rctx.store->pool_type, sizeof(dcr->pool_type));
  bstrncpy(dcr->media_type, rctx.store->media_type, sizeof(dcr->media_type));
  bstrncpy(dcr->dev_name, rctx.device_name, sizeof(dcr->dev_name));
  if (rctx.append) {
    // Asks for the next appendable volume at most once per round when one is found; the name is
    // then shared through rctx, so all further drives are compared with the same volume.
    if (rctx.exact_match && !rctx.have_volume) {
      dcr->any_volume = true;
      if (devuse_dir_requests().dir_find_next_appendable_volume(dcr)) {
        bstrncpy(rctx.VolumeName, dcr->VolumeName, sizeof(rctx.VolumeName));
        rctx.have_volume = true;
      } else {
        rctx.VolumeName[0] = 0;
      }
    }
  }
  DEVICE* dev = dcr->dev;
  // Lets go of the reservations lock to take the device mutex first, then takes it back. The drive
  // may change in this gap, so its state is judged only afterwards, with both held.
  unlock_reservations();
  P(dev->mutex);
  lock_reservations();
  bool ok = rctx.append ? reserve_device_for_append(rctx, dcr) : reserve_device_for_read(rctx, dcr);
  V(dev->mutex);
  if (!ok) {
    unlock_reservations();
    free_dcr(dcr);
    lock_reservations();
    return 0;
  }
  SD_JCR* sjcr = sd_jcr(jcr);
  if (sjcr) {
    sjcr->lock();
    // Writing and reading have separate slots, so a job can hold one DCR of each kind.
    // notify_reserved finds the DCR through the same slot if the reply fails.
    if (rctx.append) {
      sjcr->dcr = dcr;
    } else {
      sjcr->read_dcr = dcr;
    }
    sjcr->unlock();
  }
  return 1;
}
