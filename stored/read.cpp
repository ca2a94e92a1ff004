// The restore path: the volumes of the job's bootstrap read back and every
// wanted data record sent to the File daemon.
#include <cstring>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/acquire.h"
#include "stored/bsr.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/device_use.h"
#include "stored/mount.h"
#include "stored/read_record.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"

namespace {

const char OK_data[] = "3000 OK data\n";
// A read that cannot start answers with an error line, which a File daemon
// cannot take for the start of the data.
const char ERROR_read[] = "3905 Error read data\n";
const char rec_header[] = "rechdr %ld %ld %ld %ld %ld";

// Frames wait in the connection at most this long while records are read.
constexpr int kGatherMs = 50;
// Data of at most this many bytes is gathered with the frames before it;
// longer data is written at once from the record's buffer, with them.
constexpr uint32_t kGatherData = 16 * 1024;

// Sends one wanted data record: the header message, then the data. A
// header and small data wait in the connection (bnet_send_deferred), so that
// the records of many small files go out in few writes; the frames are the
// same as when each is written at once.
bool record_cb(DCR* dcr, DEV_RECORD* rec) {
  JCR* jcr = dcr->jcr;
  BSOCK* fd = jcr->file_bsock;
  if (rec->FileIndex < 0) return true;
  Dmsg(400, "Send to FD: SessId=%u SessTim=%u FI=%d Strm=%d, len=%d\n", rec->VolSessionId,
       rec->VolSessionTime, rec->FileIndex, rec->Stream, rec->data_len);
  char hdr[128];
  const int len = bsnprintf(hdr, sizeof(hdr), rec_header, (long)rec->VolSessionId, (long)rec->VolSessionTime,
                            (long)rec->FileIndex, (long)rec->Stream, (long)rec->data_len);
  fd->msg = check_pool_memory_size(fd->msg, len + 1);
  memcpy(fd->msg, hdr, (size_t)len + 1);
  fd->msglen = len;
  if (!bnet_send_deferred(fd)) {
    Pmsg(000, ">filed: Error Hdr=%s\n", fd->msg);
    Jmsg(jcr, M_FATAL, 0, "Error sending to File daemon. ERR=%s\n", bnet_strerror(fd));
    return false;
  }
  Dmsg(400, ">filed: Hdr=%s\n", fd->msg);
  POOLMEM* save = fd->msg;
  fd->msg = rec->data;
  fd->msglen = (int32_t)rec->data_len;
  Dmsg(400, ">filed: send %d bytes data.\n", fd->msglen);
  bool ok = rec->data_len <= kGatherData ? bnet_send_deferred(fd) && bnet_flush(fd, kGatherMs) : bnet_send(fd);
  fd->msg = save;
  if (!ok) {
    Pmsg(000, "Error sending to FD. ERR=%s\n", bnet_strerror(fd));
    Jmsg(jcr, M_FATAL, 0, "Error sending to File daemon. ERR=%s\n", bnet_strerror(fd));
    return false;
  }
  return true;
}

// The next volume of the read is mounted once what was gathered went out:
// the mount may wait for an operator.
bool mount_next_read_gathered(DCR* dcr) {
  if (!bnet_flush(dcr->jcr->file_bsock)) return false;
  return mount_next_read_volume(dcr);
}

}  // namespace

bool do_read_data(JCR* jcr_in) {
  STORED_JCR* jcr = stored_jcr(jcr_in);
  if (!jcr) return false;
  BSOCK* fd = jcr->file_bsock;
  DCR* dcr = jcr->read_dcr;
  Dmsg(20, "Start read data.\n");
  if (!dcr || !dcr->dev) {
    Jmsg(jcr, M_FATAL, 0, "No device was reserved for reading.\n");
    bnet_fsend(fd, ERROR_read);
    return false;
  }
  if (!dcr->device || !bnet_set_buffer_size(fd, dcr->device->max_network_buffer_size, BNET_SETBUF_WRITE)) {
    Jmsg(jcr, M_FATAL, 0, "Unable to set network buffer size.\n");
    bnet_fsend(fd, ERROR_read);
    return false;
  }
  if (create_restore_volume_list(jcr) == 0) {
    Jmsg(jcr, M_FATAL, 0, "No Volume names found for restore.\n");
    free_restore_volume_list(jcr);
    bnet_fsend(fd, ERROR_read);
    return false;
  }
  Dmsg(200, "Found %d volumes names to restore. First=%s\n", jcr->NumReadVolumes,
       jcr->bsr && jcr->bsr->volume ? jcr->bsr->volume->VolumeName : dcr->VolumeName);
  if (!acquire_device_for_read(dcr)) {
    free_restore_volume_list(jcr);
    bnet_fsend(fd, ERROR_read);
    return false;
  }
  bnet_fsend(fd, OK_data);
  bool ok = read_records(dcr, record_cb, mount_next_read_gathered);
  // The last records gathered go out before the end of the data; a failure
  // to write them fails the read.
  if (!bnet_flush(fd)) {
    Jmsg(jcr, M_FATAL, 0, "Error sending to File daemon. ERR=%s\n", bnet_strerror(fd));
    ok = false;
  }
  bnet_sig(fd, NETSIG_EOD);
  // The release frees the DCR and clears the job's read_dcr.
  if (!release_device(dcr)) ok = false;
  free_restore_volume_list(jcr);
  Dmsg(30, "Done reading.\n");
  return ok;
}
