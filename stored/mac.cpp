// The copy path of Copy, Migration and Archive jobs: the source volumes are
// read through the job's read DCR and every wanted record is written again
// through its write DCR as a session of this job.
#include <ctime>

#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/acquire.h"
#include "stored/askdir.h"
#include "stored/block.h"
#include "stored/bsr.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/lock.h"
#include "stored/device_use.h"
#include "stored/mount.h"
#include "stored/read_record.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/spool.h"

namespace {

const char Job_end[] = "3099 Job %s end JobStatus=%d JobFiles=%d JobBytes=%s\n";

const char* job_kind_name(int type) {
  switch (type) {
    case JOBTYPE_ARCHIVE: return "Archive";
    case JOBTYPE_COPY: return "Copy";
    case JOBTYPE_MIGRATE: return "Migration";
    default: return "Unknown";
  }
}

bool fatal_append_error(JCR* jcr, DEVICE* dev) {
  Jmsg(jcr, M_FATAL, 0, "Fatal append error on device %s: ERR=%s\n", dev->print_name, dev->errmsg);
  return false;
}

bool record_cb(DCR* read_dcr, DEV_RECORD* rec) {
  STORED_JCR* jcr = stored_jcr(read_dcr->jcr);
  DCR* dcr = jcr->dcr;
  // Volume labels, end of medium and end of tape belong to the source
  // volume; session labels are copied when their session is wanted.
  if (rec->FileIndex == PRE_LABEL || rec->FileIndex == VOL_LABEL || rec->FileIndex == EOM_LABEL ||
      rec->FileIndex == EOT_LABEL || (rec->FileIndex < 0 && rec->match_result <= 0)) {
    return true;
  }
  rec->VolSessionId = jcr->VolSessionId;
  rec->VolSessionTime = jcr->VolSessionTime;
  char buf1[30], buf2[30];
  Dmsg(200, "before write_rec JobId=%d FI=%s SessId=%d Strm=%s len=%d\n", (int)jcr->JobId,
       FI_to_ascii(buf1, rec->FileIndex), rec->VolSessionId, stream_to_ascii(buf2, rec->Stream, rec->FileIndex),
       rec->data_len);
  while (!write_record_to_block(dcr->block, rec)) {
    Dmsg(850, "!write_record_to_block blkpos=%u:%u len=%d rem=%d\n", dcr->dev->file, dcr->dev->block_num,
         rec->data_len, rec->remainder);
    if (!write_block_to_device(dcr)) {
      Dmsg(90, "Got write_block_to_dev error on device %s. %s\n", dcr->dev->print_name, dcr->dev->errmsg);
      return fatal_append_error(jcr, dcr->dev);
    }
    Dmsg(850, "===== Wrote block new pos %u:%u\n", dcr->dev->file, dcr->dev->block_num);
  }
  jcr->JobBytes += rec->data_len;
  if (rec->FileIndex <= 0) return true;
  jcr->JobFiles = (uint32_t)rec->FileIndex;
  Dmsg(500, "wrote_record JobId=%d FI=%s SessId=%d Strm=%s len=%d\n", (int)jcr->JobId,
       FI_to_ascii(buf1, rec->FileIndex), rec->VolSessionId, stream_to_ascii(buf2, rec->Stream, rec->FileIndex),
       rec->data_len);
  if (jcr->no_attributes) return true;
  if (rec->Stream == STREAM_UATTR || rec->Stream == STREAM_UNIX_ATTR_EX ||
      crypto_digest_stream_type(rec->Stream)) {
    Dmsg(850, "Send attributes to dir.\n");
    if (!dir_update_file_attributes(dcr, rec)) {
      Jmsg(jcr, M_FATAL, 0, "Error updating file attributes. ERR=%s\n", bnet_strerror(jcr->dir_bsock));
      return false;
    }
  }
  return true;
}

bool can_still_write(DEVICE* dev) {
  return dev->is_open() && dev->can_append() && dev->is_labeled() && !dev->at_weot();
}

}  // namespace

bool do_mac(JCR* jcr_in) {
  STORED_JCR* jcr = stored_jcr(jcr_in);
  if (!jcr) return false;
  const char* kind = job_kind_name(jcr->JobType);
  bool ok = false;
  // Only what was acquired is released; the job's end frees the rest.
  bool reading = false, writing = false;
  Dmsg(20, "Start read data.\n");
  if (!jcr->read_dcr || !jcr->dcr) {
    Jmsg(jcr, M_FATAL, 0, "Read and write devices not properly initialized.\n");
  } else if (create_restore_volume_list(jcr) == 0) {
    Dmsg(100, "read_dcr=%p write_dcr=%p\n", (void*)jcr->read_dcr, (void*)jcr->dcr);
    Jmsg(jcr, M_FATAL, 0, "No Volume names found for %s.\n", kind);
  } else {
    Dmsg(200, "Found %d volumes names for %s.\n", jcr->NumReadVolumes, kind);
    reading = acquire_device_for_read(jcr->read_dcr);
    writing = reading && acquire_device_for_append(jcr->dcr) != nullptr;
    // A copy that asked for a data spool never runs without it. Its
    // attributes go to the Director as the records are copied, spooled or
    // not.
    if (writing && !begin_data_spool(jcr->dcr)) {
      discard_data_spool(jcr->dcr);
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
    } else if (!writing) {
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
    } else {
      Dmsg(200, "===== After acquire pos %u:%u\n", jcr->dcr->dev->file, jcr->dcr->dev->block_num);
      set_jcr_job_status(jcr, JOBSTAT_RUNNING);
      dir_send_job_status(jcr);
      jcr->dcr->first_file_index = 0;
      jcr->dcr->last_file_index = 0;
      // The copied session label is no label of this job's own: the JobMedia
      // range (and its volume's MediaId) starts where the device stands once
      // any other job's volume change is over.
      lock_device(jcr->dcr->dev);
      set_start_position(jcr->dcr);
      unlock_device(jcr->dcr->dev);
      jcr->run_time = time(nullptr);
      ok = read_records(jcr->read_dcr, record_cb, mount_next_read_volume);
      // A copy that skipped unreadable blocks lacks their records.
      if (ok && jcr->read_errors != 0) {
        Jmsg(jcr, M_FATAL, 0, "%s incomplete: %u block(s) of the volumes could not be read.\n", kind,
             jcr->read_errors);
        ok = false;
      }
    }
  }
  if (writing) {
    DCR* dcr = jcr->dcr;
    DEVICE* dev = dcr->dev;
    bool flush = ok;
    if (!flush) {
      lock_device(dev);
      flush = can_still_write(dev);
      unlock_device(dev);
    }
    if (flush) {
      if (!write_block_to_device(dcr)) {
        fatal_append_error(jcr, dev);
        Dmsg(100, "Set ok=FALSE after write_block_to_device.\n");
        ok = false;
      }
      Dmsg(200, "Flush block to device pos %u:%u\n", dev->file, dev->block_num);
    }
    // Spooled blocks reach the volume only for a copy that went well, before
    // the release makes their JobMedia record; a failing copy fails the job.
    if (ok) {
      if (!commit_data_spool(dcr)) ok = false;
    } else {
      discard_data_spool(dcr);
    }
    // The JobMedia record of the copy is made here: without it the copied
    // data cannot be found, so the job fails.
    if (!release_device(dcr)) ok = false;
  }
  if (reading && !release_device(jcr->read_dcr)) ok = false;
  free_restore_volume_list(jcr);
  if (job_canceled(jcr)) ok = false;
  dir_send_job_status(jcr);
  Dmsg(30, "Done reading.\n");
  jcr->end_time = time(nullptr);
  dequeue_messages(jcr);
  set_jcr_job_status(jcr, ok ? JOBSTAT_OK : JOBSTAT_ERROR);
  char ed1[50];
  bnet_fsend(jcr->dir_bsock, Job_end, jcr->Job, jcr->JobStatus, jcr->JobFiles, edit_uint64(jcr->JobBytes, ed1));
  Dmsg(200, Job_end, jcr->Job, jcr->JobStatus, jcr->JobFiles, ed1);
  bnet_sig(jcr->dir_bsock, NETSIG_EOD);
  return ok;
}
