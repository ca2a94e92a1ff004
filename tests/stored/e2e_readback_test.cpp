// End-to-end read-back: after a real backup through the Director and the
// Storage daemon, the volume read with the project's block and record reader
// holds, for every file, exactly the bytes of the file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/dird/e2e_fixture.h"
#include "tests/stored/sd_fixture.h"

namespace {

using namespace e2e;

class E2eReadBack : public E2eBackup {
 protected:
  // The volume files of the device, in name order.
  std::vector<std::string> volumes() {
    std::vector<std::string> out;
    DIR* d = opendir((dir_ + "/volumes").c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Reads every volume and gathers, by file name, the data records of the file
  // (in volume order) from the attribute records that name each FileIndex.
  std::map<std::string, std::string> read_back(int* attr_records) {
    std::map<std::string, std::string> data;
    std::map<int32_t, std::string> names;
    *attr_records = 0;
    TestDevRes res("FileStorage", dir_ + "/volumes", DEV_TYPE_FILE, CAP_LABEL);
    DEVICE* dev = init_dev(nullptr, &res.res);
    if (!dev) return data;
    DCR* dcr = make_dcr(dev, nullptr);
    DEV_RECORD* rec = new_record();
    for (const std::string& vol : volumes()) {
      bstrncpy(dcr->VolumeName, vol.c_str(), sizeof(dcr->VolumeName));
      if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
        ADD_FAILURE() << "cannot open volume " << vol << ": " << dev->errmsg;
        continue;
      }
      while (read_block_from_dev(dcr, false)) {
        while (read_record_from_block(dcr, dcr->block, rec)) {
          if ((rec->state & REC_PARTIAL) || rec->FileIndex <= 0) continue;
          if (rec->Stream == STREAM_UATTR) {
            // "FileIndex Type Name\0Attributes\0"
            std::string text(rec->data, rec->data_len);
            size_t sp = text.find(' ', text.find(' ') + 1);
            names[rec->FileIndex] = text.substr(sp + 1, text.find('\0') - sp - 1);
            data[names[rec->FileIndex]];
            (*attr_records)++;
          } else if (rec->Stream == STREAM_FILE_DATA) {
            EXPECT_TRUE(names.count(rec->FileIndex)) << "data before attributes, FileIndex " << rec->FileIndex;
            data[names[rec->FileIndex]].append(rec->data, rec->data_len);
          }
        }
      }
      dev->close();
    }
    free_record(rec);
    destroy_dcr(dcr);
    dev->term();
    return data;
  }
};

TEST_F(E2eReadBack, DataRecordsOfEachFileHoldExactlyTheBytesOfTheFile) {
  RunResult r = run_job("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  ASSERT_NE(r.log.find("Termination:            Backup OK\n"), std::string::npos) << r.log;
  ASSERT_EQ(volumes().size(), 1u);
  int attrs = 0;
  std::map<std::string, std::string> got = read_back(&attrs);
  for (auto& [name, bytes] : files_) {
    const std::string full = dir_ + "/data/" + name;
    ASSERT_TRUE(got.count(full)) << full << " has no attribute record on the volume";
    EXPECT_EQ(got[full].size(), bytes.size()) << full;
    EXPECT_TRUE(got[full] == bytes) << full << " differs from what was backed up";
  }
  // The directories are on the volume too, with attributes and no data.
  EXPECT_GE(attrs, (int)files_.size() + 4);
  EXPECT_EQ(got[dir_ + "/data/sub dir/deep"], "");
}

}  // namespace
