// Requests of the Storage daemon to its Director and the parsing of the answers.
#include "stored/askdir.h"

#include <pthread.h>

#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>

#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/scan.h"
#include "lib/serial.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/device_use.h"
#include "stored/record.h"

namespace {

// Serialises the volume requests of all jobs so that no job reads another's
// answer; never held while waiting for the operator.
pthread_mutex_t dir_request_mutex = PTHREAD_MUTEX_INITIALIZER;

// Scope guard for dir_request_mutex. A request and the reading of its answer must sit in the same
// scope, so that an early return still unlocks. Copying is deleted because a copy would unlock the
// mutex a second time.
struct RequestLock {
  RequestLock() { pthread_mutex_lock(&dir_request_mutex); }
  ~RequestLock() { pthread_mutex_unlock(&dir_request_mutex); }
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;
};

const char Get_Vol_Info[] = "CatReq Job=%s GetVolInfo VolName=%s write=%d\n";
const char Find_media[] = "CatReq Job=%s FindMedia=%d pool_name=%s media_type=%s\n";
// Values passed as %s here, such as VolBytes, are 64-bit numbers already turned into text by
// edit_uint64. The arguments in dir_update_volume_info must follow this order exactly.
const char Update_media[] =
    "CatReq Job=%s UpdateMedia VolName=%s VolJobs=%u VolFiles=%u VolBlocks=%u VolBytes=%s "
    "VolMounts=%u VolErrors=%u VolWrites=%u MaxVolBytes=%s EndTime=%d VolStatus=%s "
    "Slot=%d relabel=%d InChanger=%d VolReadTime=%s VolWriteTime=%s VolFirstWritten=%s "
    "VolParts=%u\n";
const char Create_job_media[] =
    "CatReq Job=%s CreateJobMedia  FirstIndex=%u LastIndex=%u StartFile=%u EndFile=%u  "
    "StartBlock=%u EndBlock=%u Copy=%d Strip=%d MediaId=%s\n";
const char FileAttributes[] = "UpdCat Job=%s FileAttributes ";
const char Job_status[] = "Status Job=%s JobStatus=%d\n";
// Compared with strcmp, so the newline is part of the expected answer.
const char OK_create[] = "1000 OK CreateJobMedia\n";

// The Director's answer. Every number is scanned as 64 bits and checked
// before it is stored: a Director is outside input.
const char OK_media[] =
    "1000 OK VolName=%127s VolJobs=%llu VolFiles=%llu VolBlocks=%llu VolBytes=%llu "
    "VolMounts=%llu VolErrors=%llu VolWrites=%llu MaxVolBytes=%llu VolCapacityBytes=%llu "
    "VolStatus=%19s Slot=%lld MaxVolJobs=%llu MaxVolFiles=%llu InChanger=%lld "
    "VolReadTime=%llu VolWriteTime=%llu EndFile=%llu EndBlock=%llu VolParts=%llu "
    "LabelType=%lld MediaId=%llu";
// Number of conversions in OK_media. It must change together with the format and the argument list
// in do_get_volume_info, or every answer is refused.
constexpr int OK_media_fields = 22;

// The value arrives as 64 bits, so 4294967296 is refused here instead of being cut to 0 by the
// later cast.
bool fits_u32(unsigned long long v) { return v <= UINT32_MAX; }
bool fits_i32(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

JCR* dcr_jcr(DCR* dcr) { return dcr ? dcr->jcr : nullptr; }

BSOCK* dir_of(DCR* dcr) {
  JCR* jcr = dcr_jcr(dcr);
  return jcr ? jcr->dir_bsock : nullptr;
}

// What an operator wait's result means: wait again, give up (the reason is
// in the device's errmsg and sent as a fatal job message), or woken.
enum class WaitStep { Retry, Fail, Woken };

// Turns a wait_for_sysop result into the next step for the two operator loops. Only a timeout or
// an error is treated specially; any other value counts as Woken, and the caller decides what that
// means.
WaitStep after_wait(DCR* dcr, int stat, const char* error_text) {
  JCR* jcr = dcr->jcr;
  DEVICE* dev = dcr->dev;
  if (stat == WAIT_TIMEOUT) {
    // A true result means the wait time was extended, so the loop waits once more. When it returns
    // false the job gives up for good.
    if (double_dev_wait_time(dev)) return WaitStep::Retry;
    Mmsg(dev->errmsg, "Max time exceeded waiting to mount Storage Device %s for Job %s\n",
         dev->print_name, jcr->Job);
    Jmsg(jcr, MSG_FATAL, 0, "%s", dev->errmsg);
    Dmsg(100, "Gave up waiting on device %s\n", dev->print_name);
    return WaitStep::Fail;
  }
  if (stat == WAIT_ERROR) {
    Mmsg(dev->errmsg, "%s", error_text);
    Jmsg(jcr, MSG_FATAL, 0, "%s", dev->errmsg);
    return WaitStep::Fail;
  }
  return WaitStep::Woken;
}

}  // namespace

// The status letter travels as its character code: 'E' is sent as 69.
bool dir_send_job_status(JCR* jcr) {
  if (!jcr || !jcr->dir_bsock) return false;
  return bnet_fsend(jcr->dir_bsock, Job_status, jcr->Job, jcr->JobStatus);
}

// Receives and parses in one step, and writes to the DCR only after all checks have passed. It
// does not take dir_request_mutex itself, because its callers already hold it from before they
// sent the request and the mutex must not be locked twice by one thread.
bool do_get_volume_info(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  BSOCK* dir = jcr->dir_bsock;
  if (bnet_recv(dir) <= 0) {
    Dmsg(200, "getvolname error bnet_recv\n");
    Mmsg(jcr->errmsg, "Network error on bnet_recv in req_vol_info.\n");
    return false;
  }
  Dmsg(100, "<dird %s", dir->msg);
  // The scan writes up to 127 characters and a terminator, so MAX_NAME_LENGTH must be at least
  // 128. The status buffer below matches %19s in the same way.
  char name[MAX_NAME_LENGTH];
  char status[20];
  unsigned long long jobs, files, blocks, bytes, mounts, errors, writes, maxbytes, capacity;
  unsigned long long maxjobs, maxfiles, rtime, wtime, endfile, endblock, parts, mediaid;
  long long slot, inchanger, labeltype;
  int n = bsscanf(dir->msg, OK_media, name, &jobs, &files, &blocks, &bytes, &mounts, &errors,
                  &writes, &maxbytes, &capacity, status, &slot, &maxjobs, &maxfiles, &inchanger,
                  &rtime, &wtime, &endfile, &endblock, &parts, &labeltype, &mediaid);
  // The field count has to be tested first: after a short scan the later variables are unset, and
  // && keeps them from being read. Byte totals, times and MediaId are not tested because they are
  // stored without narrowing, and InChanger is only compared with zero.
  bool in_range = n == OK_media_fields && fits_u32(jobs) && fits_u32(files) && fits_u32(blocks) &&
                  fits_u32(mounts) && fits_u32(errors) && fits_u32(writes) && fits_i32(slot) &&
                  fits_u32(maxjobs) && fits_u32(maxfiles) && fits_u32(endfile) &&
                  fits_u32(endblock) && fits_u32(parts) && fits_i32(labeltype);
  if (!in_range) {
    Dmsg(100, "Bad response from Dir fields=%d: %s", n, dir->msg);
    Mmsg(jcr->errmsg, "Error getting Volume info: %s", dir->msg);
    return false;
  }
  // Starts from zero, so fields the answer does not carry, such as VolCatReads, end up as 0.
  // dir_update_volume_info puts those back from the device.
  VOL_CATALOG_INFO vol{};
  vol.VolCatJobs = (uint32_t)jobs;
  vol.VolCatFiles = (uint32_t)files;
  vol.VolCatBlocks = (uint32_t)blocks;
  vol.VolCatBytes = bytes;
  vol.VolCatMounts = (uint32_t)mounts;
  vol.VolCatErrors = (uint32_t)errors;
  vol.VolCatWrites = (uint32_t)writes;
  vol.VolCatMaxBytes = maxbytes;
  vol.VolCatCapacityBytes = capacity;
  bstrncpy(vol.VolCatStatus, status, sizeof(vol.VolCatStatus));
  vol.Slot = (int32_t)slot;
  vol.VolCatMaxJobs = (uint32_t)maxjobs;
  vol.VolCatMaxFiles = (uint32_t)maxfiles;
  vol.InChanger = inchanger != 0;
  vol.VolCatReadTime = rtime;
  vol.VolCatWriteTime = wtime;
  vol.EndFile = (uint32_t)endfile;
  vol.EndBlock = (uint32_t)endblock;
  vol.VolCatParts = (uint32_t)parts;
  vol.LabelType = (int32_t)labeltype;
  vol.MediaId = mediaid;
  // The name travels with its spaces replaced so that %127s reads it as one word; the real spaces
  // must be back before it is stored.
  unbash_spaces(name);
  bstrncpy(vol.VolCatName, name, sizeof(vol.VolCatName));
  // The DCR's volume name follows the answer, not the request. This is how
  // dir_find_next_appendable_volume learns which candidate was offered.
  bstrncpy(dcr->VolumeName, vol.VolCatName, sizeof(dcr->VolumeName));
  dcr->VolCatInfo = vol;
  Dmsg(100, "do_reqest_vol_info return true slot=%d Volume=%s\n", vol.Slot, vol.VolCatName);
  return true;
}

// Sends GetVolInfo and leaves the parsing to do_get_volume_info. The result of the send is not
// examined; success depends on the answer alone.
bool dir_get_volume_info(DCR* dcr, int rw) {
  BSOCK* dir = dir_of(dcr);
  if (!dir) return false;
  RequestLock lock;
  // The name is encoded in VolCatInfo, so VolumeName itself keeps its spaces. If the answer is
  // bad, VolCatName holds the requested name while the other fields keep their earlier values.
  bstrncpy(dcr->VolCatInfo.VolCatName, dcr->VolumeName, sizeof(dcr->VolCatInfo.VolCatName));
  bash_spaces(dcr->VolCatInfo.VolCatName);
  bnet_fsend(dir, Get_Vol_Info, dcr->jcr->Job, dcr->VolCatInfo.VolCatName,
             rw == VOL_INFO_FOR_WRITE ? 1 : 0);
  Dmsg(100, ">dird: %s", dir->msg);
  unbash_spaces(dcr->VolCatInfo.VolCatName);
  return do_get_volume_info(dcr);
}

// Walks through the Director's candidates by index, 1 to 19. Each good answer overwrites
// VolumeName and VolCatInfo, and the first volume that can also be reserved through new_volume
// ends the search.
bool dir_find_next_appendable_volume(DCR* dcr) {
  BSOCK* dir = dir_of(dcr);
  if (!dir) return false;
  Dmsg(200, "dir_find_next_appendable_volume\n");
  bool found = false;
  // Taken before the request mutex and released after it. The reservation lock spans the whole
  // search, so the in-use test and new_volume act on the same state.
  // dir_ask_sysop_to_create_appendable_volume already holds the device mutex at this point, which
  // makes the full order device, reservations, requests.
  lock_reservations();
  {
    RequestLock lock;
    for (int vol_index = 1; vol_index < 20; vol_index++) {
      // Both names are encoded in place in the DCR and restored right after the send, so that the
      // tests further down see them with their real spaces.
      bash_spaces(dcr->media_type);
      bash_spaces(dcr->pool_name);
      bnet_fsend(dir, Find_media, dcr->jcr->Job, vol_index, dcr->pool_name, dcr->media_type);
      unbash_spaces(dcr->media_type);
      unbash_spaces(dcr->pool_name);
      Dmsg(100, ">dird: %s", dir->msg);
      // A failed or unreadable answer ends the search instead of moving to the next index.
      if (!do_get_volume_info(dcr)) {
        Dmsg(100, "No vol. index %d return false. dev=%s\n", vol_index,
             dcr->dev ? dcr->dev->print_name : "*none*");
        break;
      }
      // With any_volume set, the in-use test is skipped, but new_volume must still succeed. A
      // refused candidate only moves the loop to the next index.
      if ((dcr->any_volume || !is_volume_in_use(dcr)) && new_volume(dcr, dcr->VolumeName)) {
        Dmsg(400, "dir_find_next_appendable_volume return true\n");
        found = true;
        break;
      }
      Dmsg(100, "Volume %s is in use.\n", dcr->VolumeName);
    }
    // Callers may take an empty name as "no volume". VolCatInfo is not cleared and can still
    // describe the last refused candidate.
    if (!found) dcr->VolumeName[0] = 0;
  }
  unlock_reservations();
  return found;
}

// Sends the device's counters and then replaces them with the Director's answer, merged with the
// values only this daemon knows. The DCR and the device hold the same VolCatInfo after success.
bool dir_update_volume_info(DCR* dcr, bool label) {
  JCR* jcr = dcr->jcr;
  DEVICE* dev = dcr->dev;
  // A system job has no Director session: it never updates the catalog.
  if (jcr && jcr->JobType == JOBTYPE_SYSTEM) return true;
  if (!jcr || !dev || !jcr->dir_bsock) return false;
  time_t now = time(nullptr);
  // The values sent come from the device, not from the DCR, whose own VolCatInfo is just the
  // landing place for the answer.
  VOL_CATALOG_INFO* vol = &dev->VolCatInfo;
  if (vol->VolCatName[0] == 0) {
    Jmsg(jcr, MSG_FATAL, 0, "NULL Volume name. This shouldn't happen!!!\n");
    fprintf(stderr, "NULL Volume name. This shouldn't happen!!!\n");
    return false;
  }
  // A device open for reading must not update the catalog this way, so the request is refused
  // before anything is sent.
  if (dev->can_read()) {
    Jmsg(jcr, MSG_FATAL, 0, "Attempt to update_volume_info in read mode!!!\n");
    fprintf(stderr, "Attempt to update_volume_info in read mode!!!\n");
    return false;
  }
  BSOCK* dir = jcr->dir_bsock;
  // Held to the end of the function, which covers both the send and the answer read by
  // do_get_volume_info.
  RequestLock lock;
  Dmsg(100, "Update cat VolFiles=%d\n", dev->file);
  // Changes the device's own status before the request is built, so a freshly labelled volume is
  // reported as "Append" whatever it was before.
  if (label) bstrncpy(vol->VolCatStatus, "Append", sizeof(vol->VolCatStatus));
  char name[MAX_NAME_LENGTH];
  // Encodes a local copy, so the device's volume name never shows replaced spaces.
  bstrncpy(name, vol->VolCatName, sizeof(name));
  bash_spaces(name);
  // Five separate buffers are needed because all five edited numbers must stay valid until the one
  // bnet_fsend call has used them.
  char ed1[50], ed2[50], ed3[50], ed4[50], ed5[50];
  bnet_fsend(dir, Update_media, jcr->Job, name, vol->VolCatJobs, vol->VolCatFiles,
             vol->VolCatBlocks, edit_uint64(vol->VolCatBytes, ed1), vol->VolCatMounts,
             vol->VolCatErrors, vol->VolCatWrites, edit_uint64(vol->VolCatMaxBytes, ed2),
             (int)now, vol->VolCatStatus, vol->Slot, label ? 1 : 0, vol->InChanger ? 1 : 0,
             edit_uint64(vol->VolCatReadTime, ed3), edit_uint64(vol->VolCatWriteTime, ed4),
             edit_uint64(vol->VolCatFirstWritten, ed5), vol->VolCatParts);
  Dmsg(100, ">dird: %s", dir->msg);
  if (!do_get_volume_info(dcr)) {
    Jmsg(jcr, MSG_FATAL, 0, "%s", jcr->errmsg);
    Dmsg(100, "Didn't get vol info vol=%s: ERR=%s", vol->VolCatName, jcr->errmsg);
    return false;
  }
  Dmsg(420, "get_volume_info(): %s", dir->msg);
  // The read counters belong to this daemon; the answer does not carry them.
  VOL_CATALOG_INFO answer = dcr->VolCatInfo;
  answer.VolCatReads = vol->VolCatReads;
  answer.VolCatRBytes = vol->VolCatRBytes;
  answer.VolCatRecycles = vol->VolCatRecycles;
  // Also absent from the answer's format; without this line the time would fall back to the 0 set
  // by do_get_volume_info.
  answer.VolCatFirstWritten = vol->VolCatFirstWritten;
  dcr->VolCatInfo = answer;
  dev->VolCatInfo = answer;
  return true;
}

// A missing job gives an empty job name, not a failure. Because `msg` is a reference, the caller's
// pointer follows the buffer if it has to grow.
int edit_jobmedia_request(DCR* dcr, POOLMEM*& msg) {
  JCR* jcr = dcr->jcr;
  char ed1[50];
  return Mmsg(msg, Create_job_media, jcr ? jcr->Job : "", dcr->first_file_index, dcr->last_file_index,
              dcr->StartFile, dcr->EndFile, dcr->StartBlock, dcr->EndBlock, dcr->Copy, dcr->Stripe,
              edit_uint64(dcr->VolMediaId, ed1));
}

// Builds the request directly in the connection's buffer, sends it and waits for the exact OK
// answer. Having nothing to record counts as success, so callers can call it without checking
// first.
bool dir_create_jobmedia_record(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  if (jcr && jcr->JobType == JOBTYPE_SYSTEM) return true;
  if (!jcr || !jcr->dir_bsock) return false;
  if (!dcr->WroteVol) return true;
  // Cleared before the send, so a repeated call cannot record the same range twice. This holds
  // after a failure too: the next call returns true without sending until the flag is set again.
  dcr->WroteVol = false;
  BSOCK* dir = jcr->dir_bsock;
  // bnet_send takes the length from msglen, so it must be set from the formatted text.
  dir->msglen = edit_jobmedia_request(dcr, dir->msg);
  bnet_send(dir);
  Dmsg(100, ">dird: %s", dir->msg);
  if (bnet_recv(dir) <= 0) {
    Dmsg(190, "create_jobmedia error bnet_recv\n");
    Jmsg(jcr, MSG_FATAL, 0, "Error creating JobMedia record: ERR=%s\n", bnet_strerror(dir));
    return false;
  }
  Dmsg(100, "<dir: %s", dir->msg);
  if (strcmp(dir->msg, OK_create) != 0) {
    Dmsg(130, "Bad response from Dir: %s\n", dir->msg);
    Jmsg(jcr, MSG_FATAL, 0, "Error creating JobMedia record: %s\n", dir->msg);
    return false;
  }
  return true;
}

namespace {

// Formats the "UpdCat" message of one record into the Director connection's buffer.
BSOCK* format_file_attributes(DCR* dcr, DEV_RECORD* rec) {
  JCR* jcr = dcr->jcr;
  BSOCK* dir = jcr ? jcr->dir_bsock : nullptr;
  if (!dir) return nullptr;
  // Length of the text part: the format has 29 characters, less 2 for "%s", plus the job name. A
  // 10-character job name gives 37.
  int prefix = (int)strlen(FileAttributes) - 2 + (int)strlen(jcr->Job);
  // Room for the text, five 4-byte numbers, the data and a terminator: 37 + 20 + 100 + 1 = 158
  // bytes for 100 bytes of data. The buffer may move, so the write pointer is taken only
  // afterwards.
  dir->msg = check_pool_memory_size(dir->msg, prefix + 20 + (int32_t)rec->data_len + 1);
  int len = snprintf(dir->msg, prefix + 1, FileAttributes, jcr->Job);
  uint8_t* p = reinterpret_cast<uint8_t*>(dir->msg) + len;
  // The order of these five fields is the message layout; each call moves p past what it wrote.
  serial_uint32(&p, rec->VolSessionId);
  serial_uint32(&p, rec->VolSessionTime);
  serial_int32(&p, rec->FileIndex);
  serial_int32(&p, rec->Stream);
  serial_uint32(&p, rec->data_len);
  if (rec->data_len) memcpy(p, rec->data, rec->data_len);
  p += rec->data_len;
  // The body is binary and may contain zero bytes, so its length comes from the pointer, 157 in
  // the example above, and not from strlen.
  dir->msglen = (int32_t)(p - reinterpret_cast<uint8_t*>(dir->msg));
  Dmsg(1800, ">dird: %s\n", dir->msg);
  return dir;
}

}  // namespace

// No answer is read, so a true result only means that the send succeeded.
bool dir_update_file_attributes(DCR* dcr, DEV_RECORD* rec) {
  BSOCK* dir = format_file_attributes(dcr, rec);
  return dir && bnet_send(dir);
}

bool dir_queue_file_attributes(DCR* dcr, DEV_RECORD* rec) {
  BSOCK* dir = format_file_attributes(dcr, rec);
  return dir && bnet_send_deferred(dir);
}

// Alternates between searching for a volume and waiting for the operator. Being woken is not
// success in itself: the loop returns true only when a new search finds a volume.
bool dir_ask_sysop_to_create_appendable_volume(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  DEVICE* dev = dcr->dev;
  Dmsg(400, "enter dir_ask_sysop_to_create_appendable_volume\n");
  // Set to a timeout so that the first pass already sends the operator message.
  int stat = WAIT_TIMEOUT;
  for (;;) {
    // Checked at the top of each pass, so a cancel during the wait is noticed before another
    // search starts.
    if (job_canceled(jcr)) {
      Mmsg(dev->errmsg,
           "Job %s canceled while waiting for mount on Storage Device \"%s\".\n", jcr->Job,
           dev->print_name);
      Jmsg(jcr, MSG_INFO, 0, "%s", dev->errmsg);
      return false;
    }
    // The device mutex covers just the search and is released before the wait below.
    pthread_mutex_lock(&dev->mutex);
    bool got = dir_find_next_appendable_volume(dcr);
    pthread_mutex_unlock(&dev->mutex);
    if (got) return true;
    // The message is repeated after a timeout or a mount request; after another kind of wake-up
    // the loop searches again silently.
    if (stat == WAIT_TIMEOUT || stat == WAIT_MOUNT) {
      Jmsg(jcr, MSG_MOUNT, 0,
           "Job %s waiting. Cannot find any appendable volumes.\n"
           "Please use the \"label\"  command to create a new Volume for:\n"
           "    Storage:      %s\n    Media type:   %s\n    Pool:         %s\n",
           jcr->Job, dev->print_name, dcr->media_type, dcr->pool_name);
    }
    set_jcr_job_status(jcr, JOBSTAT_WAIT_MEDIA);
    dir_send_job_status(jcr);
    stat = wait_for_sysop(dcr);
    Dmsg(100, "Back from wait_for_sysop stat=%d\n", stat);
    // In poll mode each return from the wait leads straight to a new search. after_wait is
    // skipped, so a poll timeout neither extends the wait time nor ends the job.
    if (dev->poll) {
      Dmsg(100, "Poll timeout in create append vol on device %s\n", dev->print_name);
      continue;
    }
    WaitStep step = after_wait(dcr, stat, "pthread error in mount_next_volume.\n");
    if (step == WaitStep::Fail) return false;
    if (step == WaitStep::Retry) continue;
    Dmsg(100, "Someone woke me for device %s\n", dev->print_name);
  }
}

// Asks for the one volume named in the DCR and waits. True only means that a try is worthwhile;
// whether the right volume is mounted is not tested here.
bool dir_ask_sysop_to_mount_volume(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  DEVICE* dev = dcr->dev;
  Dmsg(400, "enter dir_ask_sysop_to_mount_volume\n");
  // The request must name a volume, so an empty name fails at once, without waiting.
  if (dcr->VolumeName[0] == 0) {
    Mmsg(dev->errmsg, "Cannot request another volume: no volume name given.\n");
    return false;
  }
  int stat = WAIT_TIMEOUT;
  for (;;) {
    if (job_canceled(jcr)) {
      Mmsg(dev->errmsg, "Job %s canceled while waiting for mount on Storage Device %s.\n",
           jcr->Job, dev->print_name);
      return false;
    }
    // A DVD is unmounted by the DVD code before it asks; nothing to do here
    // until that code exists.
    if (!dev->poll && (stat == WAIT_TIMEOUT || stat == WAIT_MOUNT)) {
      Jmsg(jcr, MSG_MOUNT, 0, "Please mount Volume \"%s\" on Storage Device %s for Job %s\n",
           dcr->VolumeName, dev->print_name, jcr->Job);
      Dmsg(400, "Mount \"%s\" on device \"%s\" for Job %s\n", dcr->VolumeName,
           dev->print_name, jcr->Job);
    }
    set_jcr_job_status(jcr, JOBSTAT_WAIT_MOUNT);
    dir_send_job_status(jcr);
    stat = wait_for_sysop(dcr);
    Dmsg(100, "Back from wait_for_sysop stat=%d\n", stat);
    // A poll wait returns after one round, even when nobody acted, so that the caller can try the
    // device again.
    if (dev->poll) {
      Dmsg(400, "Poll timeout in mount vol on device %s\n", dev->print_name);
      Dmsg(400, "Blocked=%s\n", dev->print_blocked());
      return true;
    }
    WaitStep step = after_wait(dcr, stat, "pthread error in mount_volume\n");
    if (step == WaitStep::Fail) return false;
    // The wait time was extended: stat is still WAIT_TIMEOUT, so the operator is reminded on the
    // next pass.
    if (step == WaitStep::Retry) continue;
    Dmsg(400, "Someone woke me for device %s\n", dev->print_name);
    // Ends the waiting status set above and tells the Director before the job goes on.
    set_jcr_job_status(jcr, JOBSTAT_RUNNING);
    dir_send_job_status(jcr);
    Dmsg(400, "leave dir_ask_sysop_to_mount_volume\n");
    return true;
  }
}

void install_director_request_hooks() {
  // Start from the hooks in force: fields left null would fall back to the
  // failing defaults and undo another layer's hooks.
  DEV_CALLBACKS cb = dev_callbacks();
  cb.dir_create_jobmedia_record = dir_create_jobmedia_record;
  cb.dir_update_volume_info = dir_update_volume_info;
  cb.dir_get_volume_info = dir_get_volume_info;
  set_dev_callbacks(cb);
  // Unlike the device callbacks, this table is built from empty and replaces the one in force; a
  // field not set here is null.
  DEVUSE_DIR_REQUESTS req{};
  req.dir_find_next_appendable_volume = dir_find_next_appendable_volume;
  req.dir_ask_sysop_to_mount_volume = dir_ask_sysop_to_mount_volume;
  req.dir_ask_sysop_to_create_appendable_volume = dir_ask_sysop_to_create_appendable_volume;
  req.dir_send_job_status = dir_send_job_status;
  set_devuse_dir_requests(req);
}
