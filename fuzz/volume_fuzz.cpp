// Fuzz target for the volume readers: blocks read from a file volume, the
// records taken out of them, and volume and session label bodies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/record.h"
#include "stored/stored_conf.h"

namespace {

DEVRES res{};
DEVICE* dev = nullptr;

void setup() {
  static char name[] = "FuzzStorage";
  static char archive[] = "/tmp";
  static char media[] = "File";
  res.hdr.name = name;
  res.archive_device = archive;
  res.media_type = media;
  res.device_type = DEV_TYPE_FILE;
  res.max_block_size = 4096;  // small, so the buffer-growing recovery is reached
  dev = init_dev(nullptr, &res);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers report every bad block; keep the fuzzer's output readable.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !dev) return 0;
  // The first byte picks the reading mode; the rest is the volume.
  proceed_on_errors = data[0] & 1;
  int fd = memfd_create("volume", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 1 && write(fd, data + 1, size - 1) != (ssize_t)(size - 1)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  dev->fd = fd;
  dev->openmode = OPEN_READ_ONLY;
  dev->state = 0;
  dev->file = dev->block_num = 0;
  dev->file_addr = dev->file_size = 0;

  DCR dcr;
  dcr.dev = dev;
  dcr.device = &res;
  dcr.block = new_block(dev);
  DEV_RECORD* rec = new_record();
  for (int blocks = 0; blocks < 64 && read_block_from_dev(&dcr, false); blocks++) {
    // The debugging dump walks the records on its own; it must stay inside
    // the buffer whatever the headers say.
    dump_block(dcr.block, "fuzz");
    for (int recs = 0; recs < 4096; recs++) {
      if (!read_record_from_block(&dcr, dcr.block, rec)) {
        if (rec->state & REC_EMPTY) break;
        continue;
      }
      if (rec->state & REC_PARTIAL) break;
      if (rec->FileIndex == SOS_LABEL || rec->FileIndex == EOS_LABEL) {
        Session_Label sl;
        unser_session_label(&sl, rec);
      } else if (rec->FileIndex < 0) {
        unser_volume_label(dev, rec);
      }
      if (rec->FileIndex < 0) dump_label_record(dev, rec, (data[0] & 2) != 0);
    }
  }
  free_record(rec);
  free_block(dcr.block);
  close(fd);
  dev->fd = -1;
  dev->openmode = 0;
  return 0;
}
