// The record reading loop of every job that reads volumes back.
#include "stored/read_record.h"

#include <cstring>
#include <vector>

#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/block.h"
#include "stored/bsr.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/match_bsr.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"

namespace {

// One job session met on the volume. It is found by the session id and time
// of its blocks, never by the fields of its record, which a callback may
// change (a copy gives the record its own session).
struct ReadSession {
  uint32_t VolSessionId;
  uint32_t VolSessionTime;
  DEV_RECORD* rec;        // gathers the session's records split across blocks
  Session_Label label;    // the session's start-of-session label, zero until read
};

struct ReadLoop {
  DCR* dcr;
  JCR* jcr;
  STORED_JCR* sjcr;       // null for a record of another kind: no bootstrap
  BSR* bsr;
  READ_RECORD_CB record_cb;
  READ_MOUNT_CB mount_cb;
  std::vector<ReadSession> sessions;
  ReadSession none{};     // labels of blocks before any session (version 1 blocks)
};

ReadSession& session_of(ReadLoop& loop, const DEV_BLOCK* block) {
  for (ReadSession& s : loop.sessions) {
    if (s.VolSessionId == block->VolSessionId && s.VolSessionTime == block->VolSessionTime) return s;
  }
  Dmsg(1000, "New record for SI=%d ST=%d\n", block->VolSessionId, block->VolSessionTime);
  loop.sessions.push_back(ReadSession{block->VolSessionId, block->VolSessionTime, new_record(), {}});
  return loop.sessions.back();
}

void release_session(ReadLoop& loop, uint32_t id, uint32_t time) {
  for (size_t i = 0; i < loop.sessions.size(); i++) {
    if (loop.sessions[i].VolSessionId == id && loop.sessions[i].VolSessionTime == time) {
      Dmsg(1000, "Remove EOS rec. SI=%d ST=%d\n", id, time);
      free_record(loop.sessions[i].rec);
      loop.sessions.erase(loop.sessions.begin() + (long)i);
      return;
    }
  }
}

void handle_label(DEVICE* dev, DEV_RECORD* rec, Session_Label* label) {
  static const char* const names[] = {"Fresh Volume Label", "Volume Label", "End of Media",
                                      "Begin Session", "End Session"};
  if (rec->FileIndex >= EOS_LABEL && rec->FileIndex <= PRE_LABEL) {
    Dmsg(1000, "%s Record: VolSessionId=%d VolSessionTime=%d JobId=%d DataLen=%d\n",
         names[-rec->FileIndex - 1], rec->VolSessionId, rec->VolSessionTime, rec->Stream, rec->data_len);
  } else {
    Dmsg(1000, "Unknown code %d\n", rec->FileIndex);
  }
  if (rec->FileIndex == SOS_LABEL) {
    if (!unser_session_label(label, rec)) *label = Session_Label{};
  } else if (rec->FileIndex == VOL_LABEL) {
    unser_volume_label(dev, rec);
  }
}

void position_to_first(ReadLoop& loop) {
  if (!loop.bsr) return;
  DEVICE* dev = loop.dcr->dev;
  loop.bsr->reposition = true;
  BSR* entry = find_next_bsr(loop.bsr, dev);
  if (entry && (entry->volfile->first || entry->volblock->first)) {
    Jmsg(loop.jcr, M_INFO, 0, "Forward spacing Volume \"%s\" to file:block %u:%u.\n",
         dev->vol_label.VolumeName, entry->volfile->first, entry->volblock->first);
    dev->reposition(loop.dcr, entry->volfile->first, entry->volblock->first);
  }
}

// True when the reader should leave the block in memory: the device was
// set at end of tape so that the next volume is mounted.
bool try_repositioning(ReadLoop& loop) {
  DEVICE* dev = loop.dcr->dev;
  BSR* entry = find_next_bsr(loop.bsr, dev);
  if (!entry) {
    if (!loop.bsr->mount_next_volume) return false;
    loop.bsr->mount_next_volume = false;
    Dmsg(1000, "Would mount next volume here\n");
    Dmsg(1000, "Current postion (file:block) %u:%u\n", dev->file, dev->block_num);
    if (!dev->at_eot()) {
      if (loop.sjcr) loop.sjcr->forced_eot = true;
      dev->set_state(ST_EOT);
    }
    return true;
  }
  uint32_t file = entry->volfile->first;
  uint32_t block = entry->volblock->first;
  if (dev->file > file || (dev->file == file && dev->block_num > block)) return false;
  if (verbose) {
    Jmsg(loop.jcr, M_INFO, 0, "Reposition from (file:block) %u:%u to %u:%u\n", dev->file, dev->block_num,
         file, block);
  }
  Dmsg(10, "Try_Reposition from (file:block) %u:%u to %u:%u\n", dev->file, dev->block_num, file, block);
  dev->reposition(loop.dcr, file, block);
  return false;
}

// After a mount: the first record of the new volume, which must be its
// label, goes to the callback.
bool first_record_of_volume(ReadLoop& loop) {
  DCR* dcr = loop.dcr;
  DEVICE* dev = dcr->dev;
  if (!read_block_from_device(dcr, false)) {
    Jmsg(loop.jcr, M_FATAL, 0, "Cannot read the label block of Volume \"%s\" on device %s: ERR=%s",
         dcr->VolumeName, dev->print_name, dev->errmsg);
    return false;
  }
  DEV_RECORD* rec = new_record();
  bool ok = read_record_from_block(dcr, dcr->block, rec) && !(rec->state & REC_PARTIAL);
  if (!ok || (rec->FileIndex != VOL_LABEL && rec->FileIndex != PRE_LABEL)) {
    Jmsg(loop.jcr, M_FATAL, 0, "Volume \"%s\" on device %s does not begin with its label.\n",
         dcr->VolumeName, dev->print_name);
    free_record(rec);
    return false;
  }
  handle_label(dev, rec, &loop.none.label);
  rec->match_result = 0;
  ok = loop.record_cb(dcr, rec);
  free_record(rec);
  // The rest of the label block holds no records.
  empty_block(dcr->block);
  return ok;
}

enum class ReadFailure { next_block, leave_ok, leave_failed };

// A failed block read, by what the device says happened.
ReadFailure failed_read(ReadLoop& loop, bool* ok) {
  DCR* dcr = loop.dcr;
  DEVICE* dev = dcr->dev;
  if (dev->at_eot()) {
    Jmsg(loop.jcr, M_INFO, 0, "End of Volume at file %u on device %s, Volume \"%s\"\n", dev->file,
         dev->print_name, dcr->VolumeName);
    if (!loop.mount_cb(dcr)) {
      Jmsg(loop.jcr, M_INFO, 0, "End of all volumes.\n");
      DEV_RECORD* rec = new_record();
      rec->FileIndex = EOT_LABEL;
      rec->File = dcr->dev->file;
      *ok = loop.record_cb(dcr, rec);
      free_record(rec);
      if (loop.sjcr && loop.sjcr->forced_eot) {
        loop.sjcr->forced_eot = false;
        dcr->dev->clear_state(ST_EOT);
      }
      return ReadFailure::leave_ok;
    }
    if (loop.sjcr) loop.sjcr->forced_eot = false;
    if (!first_record_of_volume(loop)) {
      *ok = false;
      return ReadFailure::leave_failed;
    }
    position_to_first(loop);
    return ReadFailure::next_block;
  }
  if (dev->at_eof()) {
    if (verbose) {
      Jmsg(loop.jcr, M_INFO, 0, "End of %s %u on device %s, Volume \"%s\"\n", dev->is_dvd() ? "part" : "file",
           dev->is_dvd() ? dev->part : dev->file, dev->print_name, dcr->VolumeName);
    }
    Dmsg(200, "End of file %u  on device %s, Volume \"%s\"\n", dev->file, dev->print_name, dcr->VolumeName);
    return ReadFailure::next_block;
  }
  // A skipped block leaves the job without its records: the job may read on
  // but cannot end as a whole read.
  if (dev->state & ST_SHORT) {
    Jmsg(loop.jcr, M_ERROR, 0, "%s", dev->errmsg);
    if (loop.sjcr) loop.sjcr->read_errors++;
    return ReadFailure::next_block;
  }
  display_tape_error_status(loop.jcr, dev);
  SD_JCR* sd = sd_jcr(loop.jcr);
  if (proceed_on_errors || (sd && sd->ignore_label_errors)) {
    dev->fsr(1);
    Pmsg(0, "Did fsr in attemp to skip bad record.\n");
    if (loop.sjcr) loop.sjcr->read_errors++;
    return ReadFailure::next_block;
  }
  *ok = false;
  return ReadFailure::leave_failed;
}

// The records of the block just read. Sets *done when the bootstrap wants
// nothing more.
bool read_block_records(ReadLoop& loop, bool* done) {
  DCR* dcr = loop.dcr;
  DEV_BLOCK* block = dcr->block;
  ReadSession& session = session_of(loop, block);
  const uint32_t sess_id = session.VolSessionId, sess_time = session.VolSessionTime;
  DEV_RECORD* rec = session.rec;
  rec->state = 0;
  bool ok = true;
  while (ok) {
    if (!read_record_from_block(dcr, block, rec)) break;
    if (rec->FileIndex == EOM_LABEL) {
      Dmsg(40, "Get EOM LABEL\n");
      break;
    }
    if (rec->FileIndex < 0) {
      const int32_t label = rec->FileIndex;
      handle_label(dcr->dev, rec, &session.label);
      rec->match_result = loop.bsr ? (match_bsr_block(loop.bsr, block) ? 1 : 0) : 0;
      ok = loop.record_cb(dcr, rec);
      if (label == EOS_LABEL) {
        // The session ends here and its record is gone; the writer ends
        // the block after an end-of-session label.
        release_session(loop, sess_id, sess_time);
        return ok;
      }
    } else {
      bool wanted = true;
      if (loop.bsr) {
        int32_t m = match_bsr(loop.bsr, rec, &dcr->dev->vol_label, &session.label);
        if (m == -1) {
          Dmsg(1000, "All done=(file:block) %u:%u\n", dcr->dev->file, dcr->dev->block_num);
          *done = true;
          break;
        }
        if (m == 0) {
          rec->remainder = 0;
          rec->state &= ~REC_PARTIAL;
          if (try_repositioning(loop)) break;
          wanted = false;
        }
      }
      if (wanted) {
        rec->match_result = 1;
        dcr->last_file_index = (uint32_t)rec->FileIndex;
        if (rec->state & REC_PARTIAL) break;
        ok = loop.record_cb(dcr, rec);
        // The callback may have given the record another session; reading
        // goes on in this one.
        rec->VolSessionId = sess_id;
        rec->VolSessionTime = sess_time;
        if (crypto_digest_stream_type(rec->Stream) && is_this_bsr_done(loop.bsr, rec) &&
            try_repositioning(loop)) {
          break;
        }
      }
    }
    if (rec->state & REC_EMPTY) break;
  }
  return ok;
}

}  // namespace

bool read_records(DCR* dcr, READ_RECORD_CB record_cb, READ_MOUNT_CB mount_cb) {
  ReadLoop loop{};
  loop.dcr = dcr;
  loop.jcr = dcr->jcr;
  loop.sjcr = stored_jcr(dcr->jcr);
  loop.bsr = loop.sjcr ? loop.sjcr->bsr : nullptr;
  loop.record_cb = record_cb;
  loop.mount_cb = mount_cb;
  position_to_first(loop);
  if (loop.sjcr) loop.sjcr->forced_eot = false;
  // Bad blocks the block reader passed over or took with a bad checksum
  // (with proceed_on_errors) count as the job's read errors too.
  DEV_BLOCK* const block = dcr->block;
  const uint32_t bad_blocks_before = block ? block->read_errors : 0;
  bool ok = true;
  bool done = false;
  while (ok && !done) {
    if (job_canceled(loop.jcr)) {
      ok = false;
      break;
    }
    if (!read_block_from_device(dcr, true)) {
      ReadFailure next = failed_read(loop, &ok);
      if (next == ReadFailure::next_block) continue;
      break;
    }
    Dmsg(1000, "Read new block at pos=%u:%u\n", dcr->dev->file, dcr->dev->block_num);
    ok = read_block_records(loop, &done);
  }
  for (ReadSession& s : loop.sessions) free_record(s.rec);
  if (loop.sjcr && block && block == dcr->block) loop.sjcr->read_errors += block->read_errors - bad_blocks_before;
  print_block_read_errors(loop.jcr, dcr->block);
  return ok;
}

const char* rec_state_to_str(const DEV_RECORD* rec, char* buf, size_t size) {
  static const struct {
    uint32_t bit;
    const char* name;
  } bits[] = {{REC_NOHDR, "Nohdr,"}, {REC_PARTIAL, "partial,"}, {REC_EMPTY, "empty,"},
              {REC_NOMATCH, "Nomatch,"}, {REC_CONT, "cont,"}};
  if (size == 0) return buf;
  buf[0] = 0;
  for (const auto& b : bits) {
    if (rec->state & b.bit) bstrncat(buf, b.name, size);
  }
  size_t len = strlen(buf);
  if (len && buf[len - 1] == ',') buf[len - 1] = 0;
  return buf;
}

void display_tape_error_status(JCR* jcr, DEVICE* dev) {
  uint32_t status = status_dev(dev);
  Dmsg(20, "Device status: %x\n", status);
  if (status & DEVSTAT_EOD) {
    Jmsg(jcr, M_ERROR, 0, "Unexpected End of Data\n");
  } else if (status & DEVSTAT_EOT) {
    Jmsg(jcr, M_ERROR, 0, "Unexpected End of Tape\n");
  } else if (status & DEVSTAT_EOF) {
    Jmsg(jcr, M_ERROR, 0, "Unexpected End of File\n");
  } else if (status & DEVSTAT_DR_OPEN) {
    Jmsg(jcr, M_ERROR, 0, "Tape Door is Open\n");
  } else if (!(status & DEVSTAT_ONLINE)) {
    Jmsg(jcr, M_ERROR, 0, "Unexpected Tape is Off-line\n");
  }
}
