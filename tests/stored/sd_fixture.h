// Test fixtures for the device layer: a temporary folder, Device resources,
// devices and DCRs built from them, and recording device-layer hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/record.h"
#include "stored/stored.h"
#include "stored/stored_conf.h"

// A fresh temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A Device resource that owns its strings.
struct TestDevRes {
  DEVRES res{};
  std::string name, archive, media;
  TestDevRes(const std::string& name, const std::string& archive, int type, uint32_t caps);
  TestDevRes(const TestDevRes&) = delete;
};

// Capabilities of a tape drive that does everything (the directive defaults).
constexpr uint32_t TAPE_DEFAULT_CAPS = CAP_EOF | CAP_BSR | CAP_BSF | CAP_FSR | CAP_FSF | CAP_EOM |
                                       CAP_REM | CAP_ALWAYSOPEN | CAP_FASTFSF |
                                       CAP_BLOCKPOSITIONING | CAP_USEMTIOCGET;

// Hooks that record their calls and succeed (or fail when told to).
struct RecordingHooks {
  int jobmedia = 0;
  int update_volume_info = 0;
  int get_volume_info = 0;
  int mount_next = 0;
  std::vector<std::string> new_volumes;
  bool fail_jobmedia = false;
  bool fail_mount_next = false;
  // Accepted by dir_get_volume_info; empty accepts any name.
  std::string accept_volume;
  // Called by mount_next_write_volume to put the next volume in place.
  bool (*mount_next_fn)(DCR* dcr) = nullptr;
  static RecordingHooks* current;
  void install();
};

// A DCR on `dev` with its own block and record, for job `jcr` (may be null).
DCR* make_dcr(DEVICE* dev, JCR* jcr);
void destroy_dcr(DCR* dcr);

// A job record of the Storage daemon with a job name and session.
SD_JCR* make_jcr(uint32_t jobid);
void destroy_jcr(SD_JCR* jcr);

// Deterministic bytes for record `n`.
void fill_pattern(char* buf, uint32_t len, uint32_t n);

// A record of `len` pattern bytes (pattern n = fi) of session 3/99; free
// with free_record.
DEV_RECORD* pattern_record(int32_t fi, int32_t stream, uint32_t len);

// The entries of `dir` not beginning with ".", in name order.
std::vector<std::string> dir_entries(const std::string& dir);

// Reads the DCR's mounted volume (label read, device set for reading) with
// the reading loop to its end; the FileIndex of every data record, in
// order. A record whose bytes are not pattern_record's fails the test.
std::vector<int32_t> read_back_pattern_records(DCR* dcr);

// What a device test works with; the test frees what it made.
struct DeviceParts {
  TempDir dir;
  RecordingHooks hooks;
  std::unique_ptr<TestDevRes> res;
  DEVICE* dev = nullptr;
  DCR* dcr = nullptr;
  SD_JCR* jcr = nullptr;
};
