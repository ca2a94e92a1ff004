// Reading volume files back by block, and the JobMedia range check.
#include "tests/stored/volume_blocks.h"

#include <map>
#include <set>

#include "stored/block.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/record.h"
#include "tests/stored/sd_fixture.h"

// Opens the folder as a file device with the volume name set in the DCR, then reads blocks until a
// read fails. Blocks read before a failure are still returned, so a caller has to look at `error`
// to know whether the list is complete.
std::vector<VolumeBlock> read_volume_blocks(const std::string& folder, const std::string& name,
                                            std::string* error) {
  std::vector<VolumeBlock> out;
  error->clear();
  TestDevRes res("Reader", folder, DEV_TYPE_FILE, CAP_LABEL);
  DEVICE* dev = init_dev(nullptr, &res.res);
  if (!dev) {
    *error = "no device";
    return out;
  }
  DCR* dcr = make_dcr(dev, nullptr);
  bstrncpy(dcr->VolumeName, name.c_str(), sizeof(dcr->VolumeName));
  if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
    *error = "cannot open volume " + name + ": " + dev->errmsg;
  } else {
    // Sessions interleave their blocks: each has a record of its own for the
    // records split over its blocks.
    std::map<uint32_t, DEV_RECORD*> recs;
    for (;;) {
      VolumeBlock b;
      // The device address before and after the read gives the half-open range of the block.
      b.start = dev->file_addr;
      // A failed read ends the loop both at the end of the file and on an error; the at_eof check
      // after the loop tells them apart.
      if (!read_block_from_dev(dcr, false)) break;
      b.end = dev->file_addr;
      b.session = dcr->block->VolSessionId;
      // A reference into the map: a session seen for the first time gets a null entry, and the
      // record created next is stored in it for the session's later blocks.
      DEV_RECORD*& rec = recs[b.session];
      if (!rec) rec = new_record();
      while (read_record_from_block(dcr, dcr->block, rec)) {
        if (rec->FileIndex == SOS_LABEL || rec->FileIndex == EOS_LABEL) b.session_label = true;
        // Labels have FileIndex values of 0 or below. Skipping them keeps 0 free to mean that no
        // file record was seen; records 3, 4 and 5 give first 3 and last 5.
        if (rec->FileIndex <= 0) continue;
        if (b.first_index == 0) b.first_index = rec->FileIndex;
        b.last_index = rec->FileIndex;
      }
      out.push_back(b);
    }
    if (!dev->at_eof()) *error = "reading " + name + " stopped before its end: " + dev->errmsg;
    for (auto& [session, rec] : recs) free_record(rec);
    dev->close();
  }
  destroy_dcr(dcr);
  dev->term();
  return out;
}

// Checks both directions: first that each row has a matching block, then that each block with file
// records has a matching row. An empty result means no fault was found.
std::vector<std::string> check_jobmedia_ranges(
    const std::vector<JobMediaRange>& rows,
    const std::vector<std::pair<std::string, std::vector<VolumeBlock>>>& volumes) {
  std::vector<std::string> faults;
  // Holds pointers into `volumes`, which stays unchanged during the call. If a name occurs twice,
  // the last one counts.
  std::map<std::string, const std::vector<VolumeBlock>*> by_name;
  for (auto& [name, blocks] : volumes) by_name[name] = &blocks;
  std::set<uint32_t> sessions;
  for (const JobMediaRange& r : rows) sessions.insert(r.session);
  for (const JobMediaRange& r : rows) {
    std::string row = "JobMedia of session " + std::to_string(r.session) + " on \"" + r.volume + "\" [" +
                      std::to_string(r.start) + ", " + std::to_string(r.end) + "]";
    auto v = by_name.find(r.volume);
    if (v == by_name.end()) {
      faults.push_back(row + " names no volume file");
      continue;
    }
    bool holds = false;
    for (const VolumeBlock& b : *v->second) {
      if (b.session != r.session || (b.first_index == 0 && !b.session_label)) continue;
      // A block's end is exclusive and a row's end inclusive, hence the - 1: block [100, 300) fits
      // row [100, 299].
      if (b.start >= r.start && b.end - 1 <= r.end) holds = true;
    }
    if (!holds) {
      std::string seen;
      for (const VolumeBlock& b : *v->second)
        seen += " [" + std::to_string(b.start) + "," + std::to_string(b.end) + ") s" + std::to_string(b.session) +
                " fi" + std::to_string(b.first_index) + "-" + std::to_string(b.last_index);
      faults.push_back(row + " holds no block of its session; the volume holds" + seen);
    }
  }
  for (auto& [name, blocks] : volumes) {
    for (const VolumeBlock& b : blocks) {
      // Blocks with labels alone need no row, and sessions without any row are left out.
      if (b.first_index == 0 || !sessions.count(b.session)) continue;
      bool covered = false;
      // One row has to cover both the bytes and the FileIndex range; two rows covering half each
      // do not count.
      for (const JobMediaRange& r : rows) {
        if (r.session == b.session && r.volume == name && b.start >= r.start && b.end - 1 <= r.end &&
            b.first_index >= (int32_t)r.first_index && b.last_index <= (int32_t)r.last_index)
          covered = true;
      }
      if (!covered) {
        faults.push_back("block of session " + std::to_string(b.session) + " at " + std::to_string(b.start) +
                         " on \"" + name + "\" (FileIndex " + std::to_string(b.first_index) + "-" +
                         std::to_string(b.last_index) + ") lies in no JobMedia row of its session");
      }
    }
  }
  return faults;
}
