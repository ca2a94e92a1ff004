// The append data path: File daemon data messages into records and volume blocks.
#include "stored/append.h"

#include <cctype>
#include <climits>
#include <ctime>

#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/acquire.h"
#include "stored/askdir.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/spool.h"
#include "stored/stored.h"
#include "stored/stored_conf.h"

namespace {

// Longest wait of an attribute deferred on the Director connection.
constexpr int kAttributeDelayMs = 1000;

// Reads unsigned decimal digits at p; false when there are none or the value
// passes INT32_MAX.
bool read_number(const char*& p, int32_t* out) {
  if (!isdigit((unsigned char)*p)) return false;
  int64_t v = 0;
  while (isdigit((unsigned char)*p)) {
    v = v * 10 + (*p++ - '0');
    if (v > INT32_MAX) return false;
  }
  *out = (int32_t)v;
  return true;
}

// Another job's volume change holds the device blocked while the device is
// closed and its volume, flags and position are cleared: a writer reads the
// device state only under the device lock, which waits for the change to
// end as a block write does.
void check_volume_name(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  lock_device(dev);
  if (dev->can_append() && dev->VolCatInfo.VolCatName[0] == 0) {
    Pmsg(0, "NULL Volume name. This shouldn't happen!!!\n");
  }
  unlock_device(dev);
}

bool device_takes_blocks(const DEVICE* dev) {
  return dev->is_open() && dev->can_append() && dev->is_labeled() && !dev->at_weot();
}

// A session label, under the device lock. Only a label whose block goes to
// the device may be written so: a spooling job's block write may despool,
// which takes the lock itself.
bool write_session_label_locked(DCR* dcr, int label) {
  DEVICE* dev = dcr->dev;
  lock_device(dev);
  dcr->device_locked = true;
  bool ok = write_session_label(dcr, label);
  dcr->device_locked = false;
  unlock_device(dev);
  return ok;
}

// Attributes travel many to a write; the append loop flushes them.
bool send_to_director(DCR* dcr, DEV_RECORD* rec, void*) { return dir_queue_file_attributes(dcr, rec); }

}  // namespace

bool parse_data_header(const char* msg, int32_t* file_index, int32_t* stream) {
  const char* p = msg;
  while (isspace((unsigned char)*p)) p++;
  if (!read_number(p, file_index)) return false;
  if (!isspace((unsigned char)*p)) return false;
  p++;
  return read_number(p, stream);
}

bool is_attribute_stream(int32_t stream) {
  switch (stream) {
    case STREAM_UATTR:
    case STREAM_UNIX_ATTR_EX:
    case STREAM_MD5_DIGEST:
    case STREAM_SHA1_DIGEST:
    case STREAM_SHA256_DIGEST:
    case STREAM_SHA512_DIGEST:
      return true;
    default:
      return false;
  }
}

bool append_data_stream(SD_JCR* jcr, DCR* dcr, BSOCK* fd, bool send_attributes, append_attr_sink sink,
                        void* ctx) {
  DEVICE* dev = dcr->dev;
  bool ok = true;
  // The start of the session goes into the job's empty block: no block is
  // written, so the lock is taken for a spooling job too.
  if (!write_session_label_locked(dcr, SOS_LABEL)) {
    Jmsg(jcr, M_FATAL, 0, "Write session label failed. ERR=%s\n", dev->errmsg);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    ok = false;
  }
  check_volume_name(dcr);
  if (!bnet_fsend(fd, "3000 OK data\n")) {
    Jmsg(jcr, M_FATAL, 0, "Network send error to FD. ERR=%s\n", bnet_strerror(fd));
    ok = false;
  }
  dcr->first_file_index = 0;
  dcr->last_file_index = 0;
  jcr->run_time = time(nullptr);
  // A small file is several short messages: they are read many at a time.
  bnet_set_read_ahead(fd);
  int32_t last_file_index = 0;

  DEV_RECORD* rec = dcr->rec;
  POOLMEM* own_data = rec->data;  // put back at the end: records point into fd->msg meanwhile
  while (ok && !job_canceled(jcr)) {
    int32_t n = bget_msg(fd);
    if (n == BNET_SIGNAL && fd->msglen == NETSIG_EOD) break;
    if (n <= 0) {
      // An empty message is no failure of the connection: it has no error
      // text of its own.
      const char* why = n == BNET_SIGNAL ? bnet_sig_to_ascii(fd->msglen)
                        : n == 0         ? "empty data header"
                                         : bnet_strerror(fd);
      Jmsg(jcr, M_FATAL, 0, "Error reading data header from FD. ERR=%s\n", why);
      ok = false;
      break;
    }
    int32_t file_index, stream;
    if (!parse_data_header(fd->msg, &file_index, &stream)) {
      Jmsg(jcr, M_FATAL, 0, "Malformed data header from FD: %s\n", fd->msg);
      ok = false;
      break;
    }
    Dmsg(890, "<filed: Header FilInx=%d stream=%d\n", file_index, stream);
    if (file_index < 1 || (file_index != last_file_index && file_index != last_file_index + 1)) {
      Jmsg(jcr, M_FATAL, 0, "File index from FD not positive or sequential\n");
      ok = false;
      break;
    }
    if (file_index != last_file_index) {
      last_file_index = file_index;
      jcr->JobFiles = (uint32_t)file_index;
    }
    const bool to_director = send_attributes && is_attribute_stream(stream);

    while ((n = bget_msg(fd)) > 0 && !job_canceled(jcr)) {
      rec->VolSessionId = jcr->VolSessionId;
      rec->VolSessionTime = jcr->VolSessionTime;
      rec->FileIndex = file_index;
      rec->Stream = stream;
      rec->data_len = (uint32_t)n;
      rec->data = fd->msg;
      Dmsg(850, "before writ_rec FI=%d SessId=%d Strm=%d len=%d\n", file_index, rec->VolSessionId, stream, n);
      while (!write_record_to_block(dcr->block, rec)) {
        Dmsg(850, "!write_record_to_block data_len=%d rem=%d\n", rec->data_len, rec->remainder);
        if (!write_block_to_device(dcr)) {
          Dmsg(90, "Got write_block_to_dev error on device %s. %s\n", dev->print_name, dev->errmsg);
          ok = false;
          break;
        }
      }
      if (!ok) {
        Dmsg(400, "Not OK\n");
        break;
      }
      jcr->JobBytes += (uint64_t)n;
      // Attributes waiting to go to the Director wait at most a second.
      if (send_attributes && jcr->dir_bsock && !bnet_flush(jcr->dir_bsock, kAttributeDelayMs)) {
        Jmsg(jcr, M_FATAL, 0, "Error updating file attributes. ERR=%s\n", bnet_strerror(jcr->dir_bsock));
        ok = false;
        break;
      }
      if (to_director) {
        Dmsg(850, "Send attributes to dir.\n");
        // A spooling job's attributes go to its attribute spool file.
        const bool spooled = are_attributes_spooled(jcr);
        if (spooled) jcr->dir_bsock->spool = true;
        const bool sent = sink(dcr, rec, ctx);
        if (spooled) jcr->dir_bsock->spool = false;
        if (!sent) {
          Jmsg(jcr, M_FATAL, 0, "Error updating file attributes. ERR=%s\n",
               jcr->dir_bsock ? bnet_strerror(jcr->dir_bsock) : "no Director connection");
          ok = false;
          break;
        }
      }
      Dmsg(650, "Enter bnet_get\n");
    }
    Dmsg(650, "End read loop with FD. Stat=%d\n", n);
    if (is_bnet_error(fd) || (n < 0 && n != BNET_SIGNAL)) {
      Dmsg(350, "Network read error from FD. ERR=%s\n", bnet_strerror(fd));
      Jmsg(jcr, M_FATAL, 0, "Network error on data channel. ERR=%s\n", bnet_strerror(fd));
      ok = false;
    } else if (ok && n == BNET_SIGNAL && fd->msglen != NETSIG_EOD) {
      Jmsg(jcr, M_FATAL, 0, "Network error on data channel. ERR=%s\n", bnet_sig_to_ascii(fd->msglen));
      ok = false;
    }
  }
  rec->data = own_data;
  rec->data_len = 0;
  // Every attribute is on its way to the Director before the job can end.
  if (ok && send_attributes && jcr->dir_bsock && !bnet_flush(jcr->dir_bsock)) {
    Jmsg(jcr, M_FATAL, 0, "Error updating file attributes. ERR=%s\n", bnet_strerror(jcr->dir_bsock));
    ok = false;
  }
  check_volume_name(dcr);
  if (!ok || job_canceled(jcr)) set_jcr_job_status(jcr, JOBSTAT_ERROR);
  return ok && !job_canceled(jcr);
}

namespace {

// The end-of-session label and the job's last block.
bool write_end_of_session(SD_JCR* jcr, DCR* dcr) {
  DEVICE* dev = dcr->dev;
  bool ok = true;
  if (!write_session_label(dcr, EOS_LABEL)) {
    Jmsg(jcr, M_FATAL, 0, "Error writting end session label. ERR=%s\n", dev->errmsg);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    ok = false;
  }
  Dmsg(90, "back from write_end_session_label()\n");
  if (!write_block_to_device(dcr)) {
    Jmsg(jcr, M_FATAL, 0, "Fatal append error on device %s: ERR=%s\n", dev->print_name, dev->errmsg);
    Dmsg(90, "Set ok=FALSE after write_block_to_device.\n");
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    ok = false;
  }
  return ok;
}

}  // namespace

bool append_end_session_label(SD_JCR* jcr, DCR* dcr) {
  DEVICE* dev = dcr->dev;
  Dmsg(200, "Write EOS label JobStatus=%c\n", jcr->JobStatus);
  // A spooling job's blocks reach the device when its spool is committed,
  // which waits for the device itself.
  if (dcr->spooling) return write_end_of_session(jcr, dcr);
  // The last records go on whatever volume the device holds once another
  // job's volume change is over; with none left to write on, the job fails.
  lock_device(dev);
  dcr->device_locked = true;
  bool ok;
  if (device_takes_blocks(dev)) {
    ok = write_end_of_session(jcr, dcr);
  } else {
    if (!job_canceled(jcr)) {
      Jmsg(jcr, M_FATAL, 0,
           "No Volume is mounted for appending on device %s: the end of the session cannot be written.\n",
           dev->print_name);
    }
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    ok = false;
  }
  dcr->device_locked = false;
  unlock_device(dev);
  return ok;
}

bool do_append_data(JCR* jcr_in) {
  STORED_JCR* jcr = stored_jcr(jcr_in);
  if (!jcr) return false;
  DCR* dcr = jcr->dcr;
  if (!dcr) {
    Jmsg(jcr, M_FATAL, 0, "DCR is NULL!!!\n");
    return false;
  }
  DEVICE* dev = dcr->dev;
  if (!dev) {
    Jmsg(jcr, M_FATAL, 0, "DEVICE is NULL!!!\n");
    return false;
  }
  Dmsg(100, "Start append data. res=%d\n", dev->num_reserved);
  BSOCK* fd = jcr->file_bsock;
  if (!dcr->device || !bnet_set_buffer_size(fd, dcr->device->max_network_buffer_size, BNET_SETBUF_WRITE)) {
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    Jmsg(jcr, M_FATAL, 0, "Unable to set network buffer size.\n");
    return false;
  }
  if (!acquire_device_for_append(dcr)) {
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    return false;
  }
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  dir_send_job_status(jcr);
  check_volume_name(dcr);
  Dmsg(50, "Begin append device=%s\n", dev->print_name);
  // A job that asked for a spool never runs without it.
  if (!begin_data_spool(dcr) || !begin_attribute_spool(jcr)) {
    discard_data_spool(dcr);
    discard_attribute_spool(jcr);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    release_device(dcr);
    dir_send_job_status(jcr);
    return false;
  }
  Dmsg(100, "Just after acquire_device_for_append\n");

  bool ok = append_data_stream(jcr, dcr, fd, !jcr->no_attributes, send_to_director, nullptr);
  set_jcr_job_status(jcr, ok ? JOBSTAT_OK : JOBSTAT_ERROR);
  bnet_fsend(fd, "3000 OK append data\n");

  time_t elapsed = time(nullptr) - jcr->run_time;
  if (elapsed <= 0) elapsed = 1;
  char ed1[50];
  Jmsg(jcr, M_INFO, 0, "Job write elapsed time = %02d:%02d:%02d, Transfer rate = %s bytes/second\n",
       (int)(elapsed / 3600), (int)(elapsed % 3600 / 60), (int)(elapsed % 60),
       edit_uint64_with_suffix(jcr->JobBytes / (uint64_t)elapsed, ed1));

  if (!append_end_session_label(jcr, dcr)) ok = false;
  check_volume_name(dcr);
  // Spooled blocks go to the volume only for a job that went well; a failing
  // copy fails the job.
  if (ok) {
    if (!commit_data_spool(dcr)) ok = false;
  } else {
    discard_data_spool(dcr);
  }
  // The JobMedia record, the end-of-file mark and the catalog update happen
  // in the release; its failure fails the job.
  if (!release_device(dcr)) {
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    ok = false;
  }
  // Spooled attributes reach the Director only once their data is on the
  // volume and catalogued; a failed job's attributes are dropped.
  if (ok && !job_canceled(jcr)) {
    if (!commit_attribute_spool(jcr)) ok = false;
  } else {
    discard_attribute_spool(jcr);
  }
  if (!ok) set_jcr_job_status(jcr, JOBSTAT_ERROR);
  dir_send_job_status(jcr);
  Dmsg(100, "return from do_append_data() ok=%d\n", ok);
  return ok;
}
