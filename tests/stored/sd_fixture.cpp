// Test fixtures for the device layer.
#include "tests/stored/sd_fixture.h"

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/jcr.h"
#include "stored/read_record.h"

// Builds the surroundings of a device test: a folder on disk, a Device resource, hooks that count
// their calls, job and device records, and data that can be checked after reading back. The device
// layer takes plain function pointers, so the hooks and the record reader reach their state
// through file-wide pointers. An installed RecordingHooks must therefore outlive the device calls
// made under it, and a DCR must be destroyed before its device.
TempDir::TempDir() {
  char tmpl[] = "/tmp/wyvorn-vol-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) abort();
  path_ = p;
}

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

// FTW_DEPTH visits contents before their folder, which could not be removed while full. FTW_PHYS
// removes symbolic links themselves instead of following them out of the tree.
TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The resource points into this object's own strings, so they must not change or move while a
// device uses it.
TestDevRes::TestDevRes(const std::string& n, const std::string& a, int type, uint32_t caps)
    : name(n), archive(a), media("File") {
  res.hdr.name = const_cast<char*>(name.c_str());
  res.archive_device = const_cast<char*>(archive.c_str());
  res.media_type = const_cast<char*>(media.c_str());
  res.device_type = type;
  res.capabilities = caps;
  res.label_type = LABEL_NATIVE;
  res.max_rewind_wait = 5;
  res.max_open_wait = 5;
}

RecordingHooks* RecordingHooks::current = nullptr;

namespace {

bool h_jobmedia(DCR*) {
  RecordingHooks* h = RecordingHooks::current;
  h->jobmedia++;
  return !h->fail_jobmedia;
}
bool h_update(DCR*, bool) {
  RecordingHooks::current->update_volume_info++;
  return true;
}
// A volume other than the accepted one is counted but refused, leaving the catalog info untouched.
bool h_get(DCR* dcr, int) {
  RecordingHooks* h = RecordingHooks::current;
  h->get_volume_info++;
  if (!h->accept_volume.empty() && h->accept_volume != dcr->VolumeName) return false;
  bstrncpy(dcr->VolCatInfo.VolCatName, dcr->VolumeName, sizeof(dcr->VolCatInfo.VolCatName));
  return true;
}
// Without a mount function there is no next volume, and the hook reports failure.
bool h_mount_next(DCR* dcr, bool) {
  RecordingHooks* h = RecordingHooks::current;
  h->mount_next++;
  if (h->fail_mount_next) return false;
  return h->mount_next_fn ? h->mount_next_fn(dcr) : false;
}
void h_new_volume(DCR*, const char* name) { RecordingHooks::current->new_volumes.push_back(name); }
void h_free_volume(DEVICE*) {}

}  // namespace

void RecordingHooks::install() {
  current = this;
  DEV_CALLBACKS cb{};
  cb.dir_create_jobmedia_record = h_jobmedia;
  cb.dir_update_volume_info = h_update;
  cb.dir_get_volume_info = h_get;
  cb.mount_next_write_volume = h_mount_next;
  cb.new_volume = h_new_volume;
  cb.free_volume = h_free_volume;
  reset_dev_callbacks();
  set_dev_callbacks(cb);
}

// Attaches the DCR to the device only for a job with a nonzero JobId; is_attached tells
// destroy_dcr whether there is a list entry to undo.
DCR* make_dcr(DEVICE* dev, JCR* jcr) {
  DCR* dcr = new DCR;
  dcr->jcr = jcr;
  dcr->dev = dev;
  dcr->device = dev ? dev->device : nullptr;
  dcr->block = new_block(dev);
  dcr->rec = new_record();
  if (dev && jcr && jcr->JobId) {
    dev->attached_dcr_list.append(dcr);
    dcr->is_attached = true;
  }
  return dcr;
}

void destroy_dcr(DCR* dcr) {
  if (!dcr) return;
  // The device's list would otherwise keep a pointer to freed memory.
  if (dcr->is_attached) dcr->dev->attached_dcr_list.remove(dcr);
  free_block(dcr->block);
  free_record(dcr->rec);
  delete dcr;
}

SD_JCR* make_jcr(uint32_t jobid) {
  SD_JCR* jcr = new_jcr<SD_JCR>(nullptr);
  jcr->JobId = jobid;
  snprintf(jcr->Job, sizeof(jcr->Job), "Backup.%u.2026-12-21_20.00.00_01", jobid);
  jcr->JobType = 'B';
  jcr->JobLevel = 'F';
  jcr->VolSessionId = 7;
  jcr->VolSessionTime = 1766347200u;
  pm_strcpy(jcr->job_name, "Backup");
  pm_strcpy(jcr->fileset_name, "Full Set");
  pm_strcpy(jcr->fileset_md5, "c29tZSBkaWdlc3Q");
  pm_strcpy(jcr->client_name, "client-fd");
  return jcr;
}

void destroy_jcr(SD_JCR* jcr) { b_free_jcr(jcr); }

void fill_pattern(char* buf, uint32_t len, uint32_t n) {
  // The added 1 keeps n = 0 from giving a zero state, which xorshift never leaves. There x starts
  // at 1, becomes 270369, and the first byte is 0x21.
  uint32_t x = n * 2654435761u + 1;
  for (uint32_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    buf[i] = (char)x;
  }
}

DEV_RECORD* pattern_record(int32_t fi, int32_t stream, uint32_t len) {
  DEV_RECORD* r = new_record();
  r->data = check_pool_memory_size(r->data, (int32_t)len + 1);
  // Seeding with the FileIndex lets a reader rebuild the expected bytes from the record alone.
  fill_pattern(r->data, len, (uint32_t)fi);
  r->data_len = len;
  r->FileIndex = fi;
  r->Stream = stream;
  r->VolSessionId = 3;
  r->VolSessionTime = 99;
  return r;
}

namespace {

std::vector<int32_t>* read_back_fis = nullptr;

bool collect_pattern_record(DCR*, DEV_RECORD* rec) {
  if (rec->FileIndex > 0) {
    std::vector<char> want(rec->data_len);
    fill_pattern(want.data(), rec->data_len, (uint32_t)rec->FileIndex);
    // A mismatch does not stop the reading, so the index is still listed.
    EXPECT_EQ(memcmp(rec->data, want.data(), rec->data_len), 0) << rec->FileIndex;
    read_back_fis->push_back(rec->FileIndex);
  }
  return true;
}

bool no_next_volume(DCR*) { return false; }

}  // namespace

std::vector<int32_t> read_back_pattern_records(DCR* dcr) {
  std::vector<int32_t> fis;
  read_back_fis = &fis;
  EXPECT_TRUE(read_records(dcr, collect_pattern_record, no_next_volume));
  read_back_fis = nullptr;
  return fis;
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}
