// End to end under load: eight backups at once on one file device whose
// volumes hold 1 MB, for several rounds, so that jobs start, write and end
// while other jobs change volumes (the device is the file drive of a changer
// with slow loads, so that a change lasts). Every job must end well with
// each of its records on a volume inside a JobMedia row of its own, and
// restore bit-exact, alone and together with the jobs it ran beside.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tests/dird/console_fixture.h"
#include "tests/stored/volume_blocks.h"

namespace {

using namespace e2e;

constexpr int kJobs = 8;
constexpr int kRounds = 3;
constexpr int kFilesPerTree = 100;

class E2eEightJobs : public ConsoleE2e {
 protected:
  void TearDown() override {
    ConsoleE2e::TearDown();
    if (!state_.empty() && !HasFailure()) (void)system(("rm -rf '" + state_ + "'").c_str());
  }

  std::string tree(int round, int job) const {
    return dir_ + "/tree" + std::to_string(round) + "-" + std::to_string(job);
  }
  static std::string job_name(int round, int job) { return "Load" + std::to_string(round) + "-" + std::to_string(job); }

  // The resources of the jobs of every round, each backing up a tree of its
  // own, and the restore job.
  std::string resources() const {
    std::string out =
        "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = Changer\n"
        " Messages = Standard\n Pool = Slots\n}\n"
        "Storage {\n Name = Changer\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
        "\n Password = \"sd-pw-71\"\n Device = Changer\n Media Type = CFile\n Autochanger = yes\n"
        " Maximum Concurrent Jobs = " + std::to_string(kJobs) + "\n}\n"
        "Pool {\n Name = Slots\n Pool Type = Backup\n Storage = Changer\n Maximum Volume Bytes = 1 MB\n}\n";
    for (int r = 0; r < kRounds; r++) {
      for (int j = 0; j < kJobs; j++) {
        const std::string n = job_name(r, j);
        out += "Job {\n Name = " + n + "\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = " + n +
               "\n Storage = Changer\n Messages = Standard\n Pool = Slots\n}\n"
               "FileSet {\n Name = " + n + "\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" +
               tree(r, j) + "\"\n }\n}\n";
      }
    }
    return out;
  }

  // The contents of file `f` of job `job`'s tree in round `round`: 1 to
  // 12 KB of bytes no two files share.
  static std::string contents(int round, int job, int f) {
    uint32_t x = 2654435761u * (uint32_t)(round * 1000 + job * 50 + f + 1);
    size_t len = 1000 + x % 11000;
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) {
      x = x * 1664525u + 1013904223u;
      s[i] = (char)(x >> 24);
    }
    return s;
  }
  static std::string file_name(int f) { return "file" + std::to_string(f) + ".bin"; }

  void write_trees() {
    for (int r = 0; r < kRounds; r++) {
      for (int j = 0; j < kJobs; j++) {
        mkdir(tree(r, j).c_str(), 0700);
        for (int f = 0; f < kFilesPerTree; f++) write_file(tree(r, j) + "/" + file_name(f), contents(r, j, f));
      }
    }
  }

  // Every difference between job `job`'s tree of round `round` and its copy
  // below `where`.
  std::string restored_differences(int round, const std::string& where, int job) const {
    std::string diff;
    for (int f = 0; f < kFilesPerTree; f++) {
      const std::string copy = where + tree(round, job) + "/" + file_name(f);
      struct stat st {};
      if (stat(copy.c_str(), &st) != 0) {
        diff += "missing: " + copy + "\n";
      } else if (read_file(copy) != contents(round, job, f)) {
        diff += "contents differ: " + copy + "\n";
      }
    }
    return diff;
  }

  // The volume files of the changer, read back block by block: its media
  // folder holds them, but the one loaded last is in the drive's archive.
  std::vector<std::pair<std::string, std::vector<VolumeBlock>>> read_back(std::string* errors) {
    const std::string folder = state_ + "/media";
    std::string loaded;
    const std::string slot = trim(read_file(state_ + "/drive0"));
    if (!slot.empty() && slot != "0") loaded = trim(read_file(state_ + "/slot" + slot));
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::vector<VolumeBlock>>> out;
    for (const std::string& name : names) {
      std::string error;
      if (name == loaded) {
        out.emplace_back(name, read_volume_blocks(state_, "drive-archive", &error));
      } else {
        out.emplace_back(name, read_volume_blocks(folder, name, &error));
      }
      if (!error.empty()) *errors += name + ": " + error + "\n";
    }
    return out;
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::vector<JobMediaRange> catalog_rows() {
    std::vector<JobMediaRange> out;
    for (auto& r : query("SELECT Job.VolSessionId, Media.VolumeName, JobMedia.FirstIndex, JobMedia.LastIndex, "
                         "JobMedia.StartFile, JobMedia.StartBlock, JobMedia.EndFile, JobMedia.EndBlock FROM JobMedia "
                         "JOIN Media ON JobMedia.MediaId=Media.MediaId JOIN Job ON Job.JobId=JobMedia.JobId")) {
      out.push_back({(uint32_t)std::stoul(r[0]), r[1], (uint32_t)std::stoul(r[2]), (uint32_t)std::stoul(r[3]),
                     (std::stoull(r[4]) << 32) | std::stoull(r[5]), (std::stoull(r[6]) << 32) | std::stoull(r[7])});
    }
    return out;
  }

  std::string logs() { return read_file(w_ + "/dir.log") + read_file(w_ + "/sd.out"); }

  // A changer of one file drive, run by the test changer script (its state
  // in state_), with `slots` slots, for the Storage daemon.
  void use_changer(int slots) {
    char tmpl[] = "/tmp/wyvorn-changer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state_ = tmpl;
    mkdir((state_ + "/media").c_str(), 0700);
    for (int i = 1; i <= slots; i++) write_file(state_ + "/slot" + std::to_string(i), "Chg-" + std::to_string(i) + "\n");
    sd_more_ = "Device {\n Name = Drive-0\n Media Type = CFile\n Device Type = File\n Archive Device = \"" + state_ +
               "/drive-archive\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n"
               " RemovableMedia = yes\n AlwaysOpen = no\n Autochanger = yes\n Drive Index = 0\n"
               " Maximum Changer Wait = 30\n}\n"
               "Autochanger {\n Name = Changer\n Device = Drive-0\n Changer Device = /dev/null\n"
               " Changer Command = \"/bin/sh " WYVORN_SOURCE_DIR "/tests/fixtures/changer/changer.sh " + state_ +
               " %o %S %a %d\"\n}\n";
  }

  // Starts the daemons for eight jobs at a time on the changer's drive.
  void start() {
    max_jobs_ = kJobs;
    client_extra_ = " Maximum Concurrent Jobs = " + std::to_string(kJobs) + "\n";
    sd_storage_extra_ = " Maximum Concurrent Jobs = " + std::to_string(kJobs + 2) + "\n";
    start_sd();
    std::string why;
    // The File daemon pauses after each file's data, so that every job lasts
    // a few seconds and eight of them write at once.
    ASSERT_TRUE(start_director("", resources(), {"--delay-ms", "40"}, &why)) << why;
  }

  // Runs every round's jobs, checks them against the catalog and the
  // volumes read back, then restores each job alone, and one round's jobs
  // in one restore.
  void run_and_check();

  std::string state_;  // the changer's state folder
};

void E2eEightJobs::run_and_check() {
  // Every round's jobs are queued at once: eight run at a time, and each
  // that ends makes room for the next.
  write_trees();
  std::vector<std::string> commands;
  for (int r = 0; r < kRounds; r++) {
    for (int j = 0; j < kJobs; j++) commands.push_back("run job=" + job_name(r, j) + " yes");
  }
  std::istringstream queued(console(commands));
  std::vector<std::vector<std::string>> rounds(kRounds);
  int n = 0;
  for (std::string line; std::getline(queued, line);) {
    const std::string id = queued_jobid(line + "\n");
    if (!id.empty() && n < kRounds * kJobs) rounds[n++ / kJobs].push_back(id);
  }
  ASSERT_EQ(n, kRounds * kJobs) << queued.str();
  ASSERT_TRUE(jobs_ended(120)) << logs();
  EXPECT_GE(query("SELECT DISTINCT MediaId FROM JobMedia").size(), 6u) << "too few volume changes\n" << logs();

  // Every row describes its volume, and every block of a job lies in a row
  // of that job on the volume holding it.
  std::string errors;
  auto vols = read_back(&errors);
  EXPECT_EQ("", errors);
  for (const std::string& fault : check_jobmedia_ranges(catalog_rows(), vols)) ADD_FAILURE() << fault;

  for (const auto& ids : rounds) {
    for (const std::string& id : ids) {
      auto job = query("SELECT JobStatus, JobFiles, VolSessionId FROM Job WHERE JobId=" + id);
      ASSERT_EQ(job.size(), 1u);
      EXPECT_EQ(job[0][0], "T") << "JobId " << id << "\n" << logs();
      if (job[0][0] != "T") continue;
      const uint32_t files = (uint32_t)std::stoul(job[0][1]);
      const uint32_t session = (uint32_t)std::stoul(job[0][2]);
      EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + id).size(), (size_t)files) << "JobId " << id;
      // The JobMedia rows cover every FileIndex of the job.
      std::vector<bool> covered(files + 1, false);
      for (auto& r : query("SELECT FirstIndex, LastIndex FROM JobMedia WHERE JobId=" + id)) {
        for (uint32_t fi = (uint32_t)std::stoul(r[0]); fi <= (uint32_t)std::stoul(r[1]) && fi <= files; fi++)
          covered[fi] = true;
      }
      for (uint32_t fi = 1; fi <= files; fi++) EXPECT_TRUE(covered[fi]) << "JobId " << id << " FileIndex " << fi;
      // The volumes hold the job's last record and its end of session: a
      // job of more than one block has a start and an end label block.
      int32_t last = 0;
      int blocks_of_job = 0, label_blocks = 0;
      for (auto& [name, blocks] : vols) {
        for (const VolumeBlock& b : blocks) {
          if (b.session != session) continue;
          last = std::max(last, b.last_index);
          blocks_of_job++;
          if (b.session_label) label_blocks++;
        }
      }
      const bool ends_labelled = label_blocks >= 2 || (blocks_of_job == 1 && label_blocks == 1);
      EXPECT_EQ((uint32_t)last, files) << "JobId " << id << ": its last records are on no volume";
      EXPECT_TRUE(ends_labelled) << "JobId " << id << ": its end of session is on no volume";
    }
  }

  // Each job restored alone, below a folder of its own; the restores are
  // queued at once and read the device in turn.
  unlink((state_ + "/delay_load").c_str());
  commands.clear();
  std::vector<std::pair<int, std::string>> wheres;  // round, folder
  for (int round = 0; round < kRounds; round++) {
    for (const std::string& id : rounds[round]) {
      const std::string where = dir_ + "/restored" + id;
      commands.push_back("restore jobid=" + id + " all done yes where=" + where);
      wheres.emplace_back(round, where);
    }
  }
  std::istringstream out(console(commands, "", "", 60));
  std::vector<std::string> restores;
  for (std::string line; std::getline(out, line);) {
    const std::string id = queued_jobid(line + "\n");
    if (!id.empty()) restores.push_back(id);
  }
  ASSERT_EQ(restores.size(), wheres.size()) << out.str();
  ASSERT_TRUE(jobs_ended(90)) << logs();
  for (size_t i = 0; i < restores.size(); i++) {
    EXPECT_EQ(job_status(restores[i]), "T") << "restore JobId " << restores[i] << "\n" << logs();
    const int round = wheres[i].first;
    const std::string diff = restored_differences(round, wheres[i].second, (int)(i % kJobs));
    EXPECT_EQ(diff, "") << "round " << round;
  }

  // The eight jobs of the middle round restored in one command: their
  // sessions interleave on the volumes, with files of the same FileIndex in
  // each, and sessions that span volume changes. The jobs started one by
  // one as jobs of the first round ended, so later ones began on later
  // volumes: the JobIds are given last first, against the order in which
  // the volumes were written.
  const std::string together = dir_ + "/restored-together";
  std::string jobids;
  for (auto id = rounds[1].rbegin(); id != rounds[1].rend(); ++id) jobids += (jobids.empty() ? "" : ",") + *id;
  const std::string one = console({"restore jobid=" + jobids + " all done yes where=" + together}, "", "", 60);
  const std::string id = queued_jobid(one);
  ASSERT_NE(id, "") << one;
  ASSERT_TRUE(jobs_ended(90)) << logs();
  EXPECT_EQ(job_status(id), "T") << "restore JobId " << id << "\n" << logs();
  for (int j = 0; j < kJobs; j++) EXPECT_EQ(restored_differences(1, together, j), "") << "job " << j;
}

// The device is the file drive of a changer whose loads take half a second:
// each volume change lasts long enough that jobs surely end while another
// job changes volumes.
TEST_F(E2eEightJobs, EightBackupsAtOnceAcrossVolumeChangesKeepEveryRecordAndRestoreBitExact) {
  ASSERT_NO_FATAL_FAILURE(use_changer(24));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string out = console({"label barcodes storage=Changer drive=0 pool=Slots slots=1-24", "yes"}, "", "", 60);
  ASSERT_EQ(query("SELECT MediaId FROM Media").size(), 24u) << out << logs();
  write_file(state_ + "/delay_load", "0.5\n");
  run_and_check();
}

}  // namespace
