// Reading volume files back block by block with the daemon's own block and
// record reader, and checking JobMedia ranges against what the volumes hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One block of a volume file: its byte range, its session and the positive
// FileIndex values of its records (0 when none).
struct VolumeBlock {
  uint64_t start = 0, end = 0;  // [start, end) in the file
  uint32_t session = 0;
  int32_t first_index = 0, last_index = 0;
  bool session_label = false;  // holds a start or end of session label
};

// Every block of the volume file `name` in the folder `folder`, in order.
// `error` says why reading stopped before the file's end (empty when it
// read back whole).
std::vector<VolumeBlock> read_volume_blocks(const std::string& folder, const std::string& name,
                                            std::string* error);

// One JobMedia row as the catalog holds it, with the name of its volume.
struct JobMediaRange {
  uint32_t session = 0;
  std::string volume;
  uint32_t first_index = 0, last_index = 0;
  uint64_t start = 0, end = 0;  // StartFile:StartBlock and EndFile:EndBlock as byte addresses
};

// Checks that the rows describe the volumes: every row's volume holds blocks
// of the row's session (records of files or session labels) inside its range, and every block of a session that
// has rows lies inside a row of that session on that volume. One text per
// fault found; `volumes` maps a volume name to its blocks.
std::vector<std::string> check_jobmedia_ranges(
    const std::vector<JobMediaRange>& rows,
    const std::vector<std::pair<std::string, std::vector<VolumeBlock>>>& volumes);
