// The Storage daemon's status report.
#include "stored/status.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/dlist.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/scan.h"
#include "lib/smartall.h"
#include "lib/version.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

// Builds the daemon's status report as formatted text pieces and answers the short status queries.
// output_status calls the section functions in a fixed order. Each formats with sendf or piecef
// and passes text and length to a sendit callback, so the same code serves any output;
// bsock_sendit is the one for a network connection. Sections that read shared job or device data
// take the matching lock: job and device sections collect strings under it and send them
// afterwards, while the terminated jobs are sent with the list still locked. wyv_status instead
// yields a one-line summary and leaves a matching code in wyv_state.
int wyv_state = 0;

namespace {

// Formats one piece of the report.
std::string vpiecef(const char* fmt, va_list ap) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy, taken
  // before that call.
  va_copy(again, ap);
  int len = vsnprintf(small, sizeof(small), fmt, ap);
  std::string out;
  // vsnprintf returns the length the full text needs, even when it cut the text short. A
  // 600-character piece fails this test, and the branch below formats it again into 601 bytes. A
  // negative result, a format error, leaves the string empty.
  if (len >= 0 && (size_t)len < sizeof(small)) {
    out.assign(small, (size_t)len);
  } else if (len >= 0) {
    out.assign((size_t)len + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, again);
    // Drops the extra byte that held the terminating NUL, so that size() is the text length alone.
    out.resize((size_t)len);
  }
  va_end(again);
  return out;
}

// The attribute lets the compiler check the arguments against the format string; it is attached to
// a separate declaration because GCC does not accept it there on a definition.
std::string piecef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string piecef(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vpiecef(fmt, ap);
  va_end(ap);
  return out;
}

void send_piece(SD_SENDIT sendit, void* ctx, const std::string& piece) {
  // The length leaves out the NUL, but c_str() guarantees one right after the text; bsock_sendit
  // relies on that when it copies len + 1 bytes.
  sendit(piece.c_str(), (int)piece.size(), ctx);
}

// Formats one piece of the report and hands it to sendit.
void sendf(SD_SENDIT sendit, void* ctx, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void sendf(SD_SENDIT sendit, void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vpiecef(fmt, ap);
  va_end(ap);
  send_piece(sendit, ctx, out);
}

// Maps a job level code to its word. 'B' and 'F' share "Full", and an unlisted code gets a fixed
// text, so the result is never null and can go straight to %s. list_terminated_jobs shows only the
// first four characters.
const char* level_word(int level) {
  switch (level) {
    case ' ': return " ";
    case 'A': return "Data";
    case 'B':
    case 'F': return "Full";
    case 'C': return "Verify Catalog";
    case 'D': return "Differential";
    case 'I': return "Incremental";
    case 'O': return "Volume to Catalog";
    case 'S': return "Since";
    case 'V': return "Init Catalog";
    case 'd': return "Disk to Catalog";
    default: return "Unknown Job Level";
  }
}

// Maps the end status of a finished job to a word that fits the 7-character column of
// list_terminated_jobs; a code not listed here shows as "Other".
const char* status_word(int status) {
  switch (status) {
    case 'T': return "OK";
    case 'E':
    case 'f': return "Error";
    case 'A': return "Cancel";
    case 'C': return "Created";
    case 'D': return "Diffs";
    default: return "Other";
  }
}

// The unique job name without its last three "."-separated parts (the
// date and time the Director added).
void short_job_name(const char* job, char* out, size_t outlen) {
  bstrncpy(out, job, outlen);
  // Cuts from the right, so dots within the job's own name survive: "a.b.x.y.z" becomes "a.b". A
  // name with fewer than three dots is cut back to its first part and the loop stops there.
  for (int i = 0; i < 3; i++) {
    char* dot = strrchr(out, '.');
    if (!dot) break;
    *dot = 0;
  }
}

// Formats the two lines for one DCR. The caller holds the job's lock and has checked dcr->device,
// which is read here when the DCR has no open DEVICE to take the name from.
std::string dcr_piece(JCR* jcr, DCR* dcr, const char* what) {
  char name[MAX_NAME_LENGTH];
  short_job_name(jcr->Job, name, sizeof(name));
  const char* dev_name = dcr->dev ? dcr->dev->print_name : dcr->device->archive_device;
  return piecef("%s: %s %s job %s JobId=%d Volume=\"%s\"\n    pool=\"%s\" device=\"%s\"\n", what,
                level_word(jcr->JobLevel), job_type_to_str(jcr->JobType), name, (int)jcr->JobId,
                dcr->VolumeName, dcr->pool_name, dev_name ? dev_name : "");
}

// The job's Reading and Writing pieces, empty when it has no DCR with a
// Device resource. Its DCRs are read under the job's lock: free_dcr takes
// that lock before a DCR goes, so they stay valid while they are read.
std::vector<std::string> job_dcr_pieces(JCR* jcr, STORED_JCR* sjcr) {
  std::vector<std::string> pieces;
  sjcr->lock();
  DCR* rdcr = sjcr->read_dcr;
  DCR* wdcr = sjcr->dcr;
  // A DCR without a Device resource is skipped, because dcr_piece falls back on dcr->device for
  // the name.
  if (rdcr && rdcr->device) pieces.push_back(dcr_piece(jcr, rdcr, "Reading"));
  if (wdcr && wdcr->device) {
    pieces.push_back(dcr_piece(jcr, wdcr, "Writing"));
    pieces.push_back(piecef("    spooling=%d despooling=%d despool_wait=%d\n", wdcr->spooling,
                            wdcr->despooling, wdcr->despool_wait));
  }
  sjcr->unlock();
  return pieces;
}

void list_running_jobs(SD_SENDIT sendit, void* ctx) {
  bool found = false;
  // One buffer for each number edited within a single sendf call: the results are pointers into
  // them, so sharing a buffer would print the same number twice.
  char b1[50], b2[50], b3[50];
  sendf(sendit, ctx, "\nRunning Jobs:\n");
  JCR* jcr;
  foreach_jcr(jcr) {
    STORED_JCR* sjcr = stored_jcr(jcr);
    if (jcr->JobStatus == JOBSTAT_WAIT_FD) {
      sendf(sendit, ctx, "%s Job %s waiting for Client connection.\n",
            job_type_to_str(jcr->JobType), jcr->Job);
    }
    // A record without Storage daemon data has no DCRs to show.
    if (!sjcr) continue;
    // Sent after the job's lock is let go: a slow reader of the report
    // must not hold up the job.
    std::vector<std::string> pieces = job_dcr_pieces(jcr, sjcr);
    if (pieces.empty()) continue;
    for (const std::string& piece : pieces) send_piece(sendit, ctx, piece);
    found = true;
    utime_t sec = time(nullptr) - jcr->run_time;
    // A job that started within this second, or a clock set back, would give zero or a negative
    // time. Counting it as 1 avoids a division by zero and a negative value turning huge in the
    // unsigned cast below.
    if (sec <= 0) sec = 1;
    sendf(sendit, ctx, "    Files=%s Bytes=%s Bytes/sec=%s\n",
          edit_uint64_with_commas(jcr->JobFiles, b1), edit_uint64_with_commas(jcr->JobBytes, b2),
          edit_uint64_with_commas(jcr->JobBytes / (uint64_t)sec, b3));
    // The File daemon connection is closed only when the record is freed,
    // which the walk's reference prevents.
    if (BSOCK* fd = jcr->file_bsock) {
      sendf(sendit, ctx, "    FDReadSeqNo=%s in_msg=%u out_msg=%d fd=%d\n",
            edit_uint64_with_commas(fd->read_seqno, b1), fd->in_msg_no, (int)fd->out_msg_no,
            fd->fd);
    } else {
      sendf(sendit, ctx, "    FDSocket closed\n");
    }
  }
  // Ends the walk begun by foreach_jcr. The loops here leave by continue or break, not by return,
  // so that this line is always reached.
  endeach_jcr(jcr);
  if (!found) sendf(sendit, ctx, "No Jobs running.\n");
  sendf(sendit, ctx, "====\n");
}

void list_jobs_waiting_on_reservation(SD_SENDIT sendit, void* ctx) {
  sendf(sendit, ctx, "\nJobs waiting to reserve a drive:\n");
  JCR* jcr;
  foreach_jcr(jcr) {
    STORED_JCR* sjcr = stored_jcr(jcr);
    // Sends the job's reservation messages, if it has Storage daemon data to hold them.
    if (sjcr) send_drive_reserve_messages(jcr, sendit, ctx);
  }
  endeach_jcr(jcr);
  sendf(sendit, ctx, "====\n");
}

void list_terminated_jobs(SD_SENDIT sendit, void* ctx) {
  char dt[MAX_TIME_LENGTH], b1[50], b2[50], name[MAX_NAME_LENGTH], level[10];
  sendf(sendit, ctx, "\nTerminated Jobs:\n");
  // Held until the last line is sent, so entries can neither be added nor freed during the walk;
  // sendit must therefore not take this lock itself.
  lock_last_jobs_list();
  if (last_jobs->size() > 0) {
    sendf(sendit, ctx, " JobId  Level    Files      Bytes   Status   Finished        Name \n");
    sendf(sendit, ctx, "===================================================================\n");
    LAST_JOB* je;
    foreach_dlist(je, last_jobs) {
      bstrftime_nc(dt, sizeof(dt), je->end_time);
      // Admin and restore jobs show a blank level; the four spaces keep the column width.
      if (je->JobType == JOBTYPE_ADMIN || je->JobType == JOBTYPE_RESTORE) {
        bstrncpy(level, "    ", sizeof(level));
      } else {
        // Keeps the first four characters: "Incremental" becomes "Incr" and "Differential" becomes
        // "Diff".
        snprintf(level, sizeof(level), "%.4s", level_word(je->JobLevel));
      }
      short_job_name(je->Job, name, sizeof(name));
      char line[1000];
      snprintf(line, sizeof(line), "%6d  %-6s %8s %10s  %-7s  %-8s %s\n", (int)je->JobId, level,
               edit_uint64_with_commas(je->JobFiles, b1), edit_uint64_with_suffix(je->JobBytes, b2),
               status_word(je->JobStatus), dt, name);
      // Measures the line itself, since snprintf's return value would exceed the buffer if the
      // line had been cut.
      sendit(line, (int)strlen(line), ctx);
    }
  }
  unlock_last_jobs_list();
  sendf(sendit, ctx, "====\n");
}

// Walks the resources twice: first each autochanger with its member devices by name, then every
// Device resource with its full state. A changer's device thus appears in both parts.
void list_devices(SD_SENDIT sendit, void* ctx) {
  char b1[50], b2[50], b3[50];
  sendf(sendit, ctx, "\nDevice status:\n");
  for (RES* r = GetNextRes(SD_RES_AUTOCHANGER, nullptr); r; r = GetNextRes(SD_RES_AUTOCHANGER, r)) {
    // The resource list hands out pointers to the common header; the cast depends on that header
    // being the first member of the resource.
    AUTOCHANGER_RES* changer = reinterpret_cast<AUTOCHANGER_RES*>(r);
    sendf(sendit, ctx, "Autochanger \"%s\" with devices:\n", r->name);
    if (!changer->device) continue;
    for (int i = 0; i < changer->device->size(); i++) {
      DEVRES* member = static_cast<DEVRES*>(changer->device->get(i));
      sendf(sendit, ctx, "   %s\n", member->dev ? member->dev->print_name : member->hdr.name);
    }
  }
  for (RES* r = GetNextRes(SD_RES_DEVICE, nullptr); r; r = GetNextRes(SD_RES_DEVICE, r)) {
    DEVRES* device = reinterpret_cast<DEVRES*>(r);
    DEVICE* dev = device->dev;
    if (!dev) {
      sendf(sendit, ctx, "Device \"%s\" is not open or does not exist.\n", r->name);
      continue;
    }
    if (!dev->is_open()) {
      sendf(sendit, ctx, "Device %s is not open.\n", dev->print_name);
      // A closed device can still be blocked, for example after an unmount, so its blocked state
      // is sent here too.
      send_blocked_status(dev, sendit, ctx);
      continue;
    }
    if (dev->is_labeled()) {
      sendf(sendit, ctx, "Device %s is mounted with Volume=\"%s\" Pool=\"%s\"\n", dev->print_name,
            dev->vol_label.VolumeName, dev->pool_name[0] ? dev->pool_name : "*unknown*");
    } else {
      sendf(sendit, ctx, "Device %s open but no Wyvorn volume is currently mounted.\n",
            dev->print_name);
    }
    send_blocked_status(dev, sendit, ctx);
    const VOL_CATALOG_INFO& vol = dev->VolCatInfo;
    if (dev->can_append()) {
      // Only the divisor is raised to 1: on a volume without blocks the report still shows
      // Blocks=0, and the average equals the byte count.
      uint64_t blocks = vol.VolCatBlocks ? vol.VolCatBlocks : 1;
      sendf(sendit, ctx, "    Total Bytes=%s Blocks=%s Bytes/block=%s\n",
            edit_uint64_with_commas(vol.VolCatBytes, b1),
            edit_uint64_with_commas(vol.VolCatBlocks, b2),
            edit_uint64_with_commas(vol.VolCatBytes / blocks, b3));
    } else {
      // Average size of a block read: 1,290,240 bytes in 20 reads give 64,512. Without reads it is
      // 0 rather than a division by zero.
      uint64_t per_block = vol.VolCatReads ? vol.VolCatRBytes / vol.VolCatReads : 0;
      sendf(sendit, ctx, "    Total Bytes Read=%s Blocks Read=%s Bytes/block=%s\n",
            edit_uint64_with_commas(vol.VolCatRBytes, b1),
            edit_uint64_with_commas(vol.VolCatReads, b2), edit_uint64_with_commas(per_block, b3));
    }
    sendf(sendit, ctx, "    Positioned at File=%s Block=%s\n",
          edit_uint64_with_commas(dev->file, b1), edit_uint64_with_commas(dev->block_num, b2));
  }
}

}  // namespace

// Tries for the device mutex for at most secs seconds. On true the caller holds it and must
// release it with V(); on false, whether from the timeout or an error, it is not held and must not
// be released.
bool lock_device_mutex_for(DEVICE* dev, int secs) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  // pthread_mutex_timedlock takes an absolute time on the realtime clock, not a duration, hence
  // now plus secs.
  deadline.tv_sec += secs;
  return pthread_mutex_timedlock(&dev->mutex, &deadline) == 0;
}

void send_blocked_status(DEVICE* dev, SD_SENDIT sendit, void* ctx) {
  if (!dev) {
    sendf(sendit, ctx, "No DEVICE structure.\n\n");
    return;
  }
  // The blocked state and the attached DCRs change under the device mutex
  // (a DCR is detached there before it is freed); they are read under it
  // and sent after it is let go. The mutex, not lock_device: a status must
  // not wait for a blocked device.
  // A device whose mutex stays held is busy in an operation, not parked in
  // an operator wait (that wait lets the mutex go): its state is shown as
  // last seen, without its DCRs.
  std::vector<std::string> mount_waits;
  bool locked = lock_device_mutex_for(dev, DEVICE_MUTEX_WAIT_SECS);
  // Copied once, so that the switch and the debug output below agree even if the state changes
  // after the mutex is released.
  int blocked = dev->dev_blocked;
  if (locked && blocked == BST_WAITING_FOR_SYSOP) {
    DCR* dcr;
    foreach_dlist(dcr, &dev->attached_dcr_list) {
      // Several jobs can wait on one device; each gets its own line with the volume it wants.
      if (dcr->jcr && dcr->jcr->JobStatus == JOBSTAT_WAIT_MOUNT) {
        mount_waits.push_back(
            piecef("    Device is BLOCKED waiting for mount of volume \"%s\".\n", dcr->VolumeName));
      }
    }
  }
  if (locked) V(dev->mutex);
  switch (blocked) {
    case BST_UNMOUNTED:
      sendf(sendit, ctx, "    Device is BLOCKED. User unmounted.\n");
      break;
    case BST_UNMOUNTED_WAITING_FOR_SYSOP:
      sendf(sendit, ctx, "    Device is BLOCKED. User unmounted during wait for media/mount.\n");
      break;
    case BST_WAITING_FOR_SYSOP:
      for (const std::string& piece : mount_waits) send_piece(sendit, ctx, piece);
      // Used when no attached job is waiting for a mount, and also when the mutex was not obtained
      // and the DCRs were therefore not looked at.
      if (mount_waits.empty()) sendf(sendit, ctx, "    Device is BLOCKED waiting for media.\n");
      break;
    case BST_DOING_ACQUIRE:
      sendf(sendit, ctx, "    Device is being initialized.\n");
      break;
    case BST_WRITING_LABEL:
      sendf(sendit, ctx, "    Device is blocked labeling a Volume.\n");
      break;
    // Any other state, including not blocked, adds no line.
    default:
      break;
  }
  if (dev->is_autochanger()) {
    // A positive loaded_slot is the slot in the drive, 0 means an empty drive and a negative value
    // means the slot is not known.
    if (dev->loaded_slot > 0) {
      sendf(sendit, ctx, "    Slot %d is loaded in drive %d.\n", dev->loaded_slot, dev->drive_index);
    } else if (dev->loaded_slot == 0) {
      sendf(sendit, ctx, "    Drive %d is not loaded.\n", dev->drive_index);
    } else {
      sendf(sendit, ctx, "    Drive %d status unknown.\n", dev->drive_index);
    }
  }
  if (debug_level >= 2) {
    // Both helpers return the prefix for a flag name: nothing when the flag is set, "!" when it is
    // not. A device with CAP_EOF but without CAP_BSR prints "EOF !BSR". The arguments must stay in
    // the order of the names in the format.
    auto c = [dev](uint32_t cap) { return dev->has_cap(cap) ? "" : "!"; };
    auto s = [dev](uint32_t bit) { return (dev->state & bit) ? "" : "!"; };
    sendf(sendit, ctx, "Configured device capabilities:\n");
    sendf(sendit, ctx, "%sEOF %sBSR %sBSF %sFSR %sFSF %sEOM %sREM %sRACCESS %sAUTOMOUNT %sLABEL %sANONVOLS %sALWAYSOPEN\n",
          c(CAP_EOF), c(CAP_BSR), c(CAP_BSF), c(CAP_FSR), c(CAP_FSF), c(CAP_EOM), c(CAP_REM),
          c(CAP_RACCESS), c(CAP_AUTOMOUNT), c(CAP_LABEL), c(CAP_ANONVOLS), c(CAP_ALWAYSOPEN));
    sendf(sendit, ctx, "Device state:\n");
    sendf(sendit, ctx, "%sOPENED %sTAPE %sLABEL %sMALLOC %sAPPEND %sREAD %sEOT %sWEOT %sEOF %sNEXTVOL %sSHORT %sMOUNTED\n",
          dev->is_open() ? "" : "!", dev->is_tape() ? "" : "!", s(ST_LABEL), s(ST_MALLOC),
          s(ST_APPEND), s(ST_READ), s(ST_EOT), s(ST_WEOT), s(ST_EOF), s(ST_NEXTVOL), s(ST_SHORT),
          s(ST_MOUNTED));
    sendf(sendit, ctx, "num_writers=%d block=%d\n\n", dev->num_writers, blocked);
    sendf(sendit, ctx, "Device parameters:\n");
    sendf(sendit, ctx, "Archive name: %s Device name: %s\n", dev->dev_name ? dev->dev_name : "",
          dev->device ? dev->device->hdr.name : "");
    sendf(sendit, ctx, "File=%u block=%u\n", dev->file, dev->block_num);
    sendf(sendit, ctx, "Min block=%u Max block=%u\n", dev->min_block_size, dev->max_block_size);
  }
}

void output_status(SD_SENDIT sendit, void* ctx) {
  char dt[MAX_TIME_LENGTH], b1[50], b2[50], b3[50], b4[50];
  // Read once, so that the number printed and the choice between "Job" and "Jobs" rest on the same
  // value.
  uint32_t jobs = num_jobs_run;
  sendf(sendit, ctx, "%s Version: %s (%s) %s %s %s\n", my_name, WYVORN_VERSION, WYVORN_RELEASE_DATE, "Linux",
        "Cross-compile", "Win32");
  bstrftime_nc(dt, sizeof(dt), daemon_start_time);
  sendf(sendit, ctx, "Daemon started %s, %d Job%s run since started.\n", dt, (int)jobs,
        jobs == 1 ? "" : "s");
  sendf(sendit, ctx, " Heap: bytes=%s max_bytes=%s bufs=%s max_bufs=%s\n",
        edit_uint64_with_commas(sm_bytes, b1), edit_uint64_with_commas(sm_max_bytes, b2),
        edit_uint64_with_commas(sm_buffers, b3), edit_uint64_with_commas(sm_max_buffers, b4));
  list_running_jobs(sendit, ctx);
  list_jobs_waiting_on_reservation(sendit, ctx);
  list_terminated_jobs(sendit, ctx);
  list_devices(sendit, ctx);
  sendf(sendit, ctx, "====\n\n");
  sendf(sendit, ctx, "In Use Volume status:\n");
  list_volumes(sendit, ctx);
  sendf(sendit, ctx, "====\n\n");
  list_spool_stats(sendit, ctx);
}

// The sendit callback for a connection: ctx must be a BSOCK, and text must have a NUL at
// text[len], since that byte is copied and sent too. "====\n" goes out with msglen 6.
void bsock_sendit(const char* text, int len, void* ctx) {
  BSOCK* bs = static_cast<BSOCK*>(ctx);
  // Growing the buffer may move it, so the returned pointer has to replace bs->msg before the
  // copy.
  bs->msg = check_pool_memory_size(bs->msg, len + 1);
  memcpy(bs->msg, text, (size_t)len + 1);
  bs->msglen = len + 1;
  bnet_send(bs);
}

bool status_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  bnet_fsend(dir, "\n");
  output_status(bsock_sendit, dir);
  // Tells the Director that the report is complete; without it the Director would go on waiting
  // for more lines.
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

// Answers ".status current" with a line for each job that has a JobId, and ".status last" with the
// last finished job. Each path, including the errors, ends with NETSIG_EOD so that the Director
// stops reading; a bad command also returns false.
bool qstatus_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  char arg[MAX_NAME_LENGTH];
  // The width 127 leaves room for the NUL, so arg must hold at least 128 bytes; change the two
  // together.
  if (bsscanf(dir->msg, ".status %127s", arg) != 1) {
    pm_strcpy(jcr->errmsg, dir->msg);
    Jmsg(jcr, MSG_FATAL, 0, "Bad .status command: %s\n", jcr->errmsg);
    bnet_fsend(dir, "3900 Bad .status command, missing argument.\n");
    bnet_sig(dir, NETSIG_EOD);
    return false;
  }
  unbash_spaces(arg);
  if (strcmp(arg, "current") == 0) {
    bnet_fsend(dir, "3000 OK .status\n");
    JCR* njcr;
    foreach_jcr(njcr) {
      // Records with JobId 0 are not counted as jobs, here or in wyv_status.
      if (njcr->JobId != 0) {
        bnet_fsend(dir, "JobId=%d JobStatus=%c JobErrors=%d\n", (int)njcr->JobId,
                   (char)njcr->JobStatus, (int)njcr->JobErrors);
      }
    }
    endeach_jcr(njcr);
  } else if (strcmp(arg, "last") == 0) {
    bnet_fsend(dir, "3000 OK .status\n");
    lock_last_jobs_list();
    // With no finished job the reply is just the OK line and the end signal.
    if (last_jobs->size() > 0) {
      LAST_JOB* job = static_cast<LAST_JOB*>(last_jobs->last());
      bnet_fsend(dir, "JobId=%d JobStatus=%c JobErrors=%d\n", (int)job->JobId,
                 (char)job->JobStatus, (int)job->Errors);
    }
    unlock_last_jobs_list();
  } else {
    Jmsg(jcr, MSG_FATAL, 0, "Bad .status command: %s\n", dir->msg);
    bnet_fsend(dir, "3900 Bad .status command, wrong argument.\n");
    bnet_sig(dir, NETSIG_EOD);
    return false;
  }
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

// Running jobs take precedence; only when there are none does the last finished job decide the
// text and the code.
char* wyv_status(char* buf, int size) {
  const char* msg = "Wyvorn Storage: Idle";
  int stat = 0;
  bool running = false;
  JCR* njcr;
  foreach_jcr(njcr) {
    if (njcr->JobId != 0) {
      running = true;
      // One job is enough. The break still leads to endeach_jcr, which has to end the walk.
      break;
    }
  }
  endeach_jcr(njcr);
  if (running) {
    msg = "Wyvorn Storage: Running";
    stat = JOBSTAT_RUNNING;
  } else {
    lock_last_jobs_list();
    if (last_jobs->size() > 0) {
      LAST_JOB* job = static_cast<LAST_JOB*>(last_jobs->last());
      // The code is kept even when the text stays "Idle": a last job that ended with 'T' and no
      // errors gives "Idle" and a wyv_state of 'T'. With no finished job it stays 0.
      stat = job->JobStatus;
      if (stat == JOBSTAT_CANCELED) {
        msg = "Wyvorn Storage: Last Job Canceled";
      } else if (stat == JOBSTAT_ERROR || stat == JOBSTAT_FATAL) {
        msg = "Wyvorn Storage: Last Job Failed";
      } else if (job->Errors) {
        msg = "Wyvorn Storage: Last Job had Warnings";
      }
    }
    unlock_last_jobs_list();
  }
  wyv_state = stat;
  // A null buffer or a size of zero or less skips the text only; wyv_state has been updated by
  // then, so a caller can ask for the state alone.
  if (buf && size > 0) bstrncpy(buf, msg, size);
  return buf;
}
