// Tests of the restore bootstrap: FileIndex ranges, the written blocks and summary, the exact file count and where the file may be created.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cats/cats_records.h"
#include "dird/console/ua.h"
#include "dird/console/ua_cmds.h"
#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "dird/restore_bsr.h"
#include "lib/jcr.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/smartall.h"
#include "tests/dird/dird_test_util.h"
#include "tests/dird/scripted_peer.h"

using dirtest::ScriptedPeer;

namespace {

// Two stages are exercised here: ranges built in memory by add_findex and add_findex_all are
// printed and compared, then entries with volume parameters go through write_bsr_file, whose file,
// console text, count and chosen store are checked. The fixture's write runs that call while a
// ScriptedPeer collects the console text on its own thread. This sentinel ends the collecting, so
// it has to be the last message sent before the join. The bootstrap path and unlink flag are
// copied into the fixture before the job record is freed, and the tests read them from there.
const char* kEnd = "<<end>>";

// Prints the ranges of this one entry in list order, for example "1-3,7", and does not follow
// b->next. Nothing is sorted or joined here, so ranges that add_findex left touching or out of
// order show up as a mismatch.
std::string ranges_of(const RBSR* b) {
  std::string out;
  for (const RBSR_FINDEX* fi = b->findex; fi; fi = fi->next) {
    if (!out.empty()) out += ",";
    out += fi->first == fi->last ? std::to_string(fi->first)
                                 : std::to_string(fi->first) + "-" + std::to_string(fi->last);
  }
  return out;
}

TEST(RestoreBsrRanges, IndexesMergeIntoDisjointRanges) {
  struct Case {
    const char* what;
    std::vector<int> adds;
    const char* want;
  } cases[] = {
      {"5, 7 then 6 join", {5, 7, 6}, "5-7"},
      {"3 then 1 stay apart", {3, 1}, "1,3"},
      {"2 joins them", {3, 1, 2}, "1-3"},
      {"0 adds nothing", {0, 4, 0}, "4"},
      {"an index already inside a range changes nothing", {1, 2, 3, 2, 1, 3}, "1-3"},
      {"descending", {9, 8, 7, 5, 4}, "4-5,7-9"},
      {"the gap between two ranges closes fully", {1, 2, 3, 5, 6, 7, 4}, "1-7"},
      {"below the first range, just below", {10, 9}, "9-10"},
      {"in front of a later range", {1, 10, 5}, "1,5,10"},
      {"a range start extended down to its neighbour", {1, 2, 5, 4, 3}, "1-5"},
      {"the largest index", {2147483647, 2147483646}, "2147483646-2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RBSR* bsr = new_bsr();
    // One JobId for every add keeps all indexes in a single entry; the check on next below
    // confirms that no second entry was made.
    for (int fi : c.adds) add_findex(bsr, 42, fi);
    EXPECT_EQ(ranges_of(bsr), c.want);
    EXPECT_EQ(bsr->next, nullptr);
    free_bsr(bsr);
  }
}

// Random adds against a set: the ranges are exactly the set's runs.
TEST(RestoreBsrRanges, RandomAddsMatchASet) {
  // The fixed seed gives the same sequence in every run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    RBSR* bsr = new_bsr();
    std::set<int> want;
    // The span is 5 to 204, so 300 adds must contain duplicates. Small spans tend to close into
    // few ranges, large ones to keep gaps.
    const int span = 5 + int(rng() % 200);
    for (int i = 0; i < 300; i++) {
      int fi = 1 + int(rng() % uint32_t(span));
      // With span 5, i = 4 gives index 5 and i = 5 wraps to 1, so the result stays within 1 to
      // span and never becomes 0, which would add nothing.
      if (rng() % 3 == 0) fi = int(i % span) + 1;  // runs of ascending adds too
      add_findex(bsr, 1, fi);
      want.insert(fi);
    }
    std::string expect;
    // The inner loop leaves the iterator on the first index that does not continue the run, so the
    // outer loop has no increment of its own. For {1, 2, 4} the first pass writes "1-2" and stops
    // at 4, the second writes "4".
    for (auto it = want.begin(); it != want.end();) {
      int first = *it, last = *it;
      for (++it; it != want.end() && *it == last + 1; ++it) last = *it;
      if (!expect.empty()) expect += ",";
      expect += first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
    }
    ASSERT_EQ(ranges_of(bsr), expect) << "round " << round;
    free_bsr(bsr);
  }
}

// Entries stand in the order their JobIds were first added (5, 7, 9), and a later add for a known
// job goes back to its entry instead of appending another.
TEST(RestoreBsrRanges, JobsGetEntriesInOrderAndAllFilesReplacesRanges) {
  RBSR* bsr = new_bsr();
  add_findex(bsr, 5, 3);
  add_findex(bsr, 7, 1);
  add_findex(bsr, 5, 4);
  add_findex_all(bsr, 9);
  add_findex(bsr, 7, 9);
  // Job 5 already holds 3-4 here; selecting all its files leaves the single range 1-2147483647 in
  // their place.
  add_findex_all(bsr, 5);
  add_findex(bsr, 5, 17);  // inside everything: nothing changes
  ASSERT_NE(bsr->next, nullptr);
  ASSERT_NE(bsr->next->next, nullptr);
  EXPECT_EQ(bsr->JobId, 5u);
  EXPECT_EQ(ranges_of(bsr), "1-2147483647");
  EXPECT_EQ(bsr->next->JobId, 7u);
  EXPECT_EQ(ranges_of(bsr->next), "1,9");
  EXPECT_EQ(bsr->next->next->JobId, 9u);
  EXPECT_EQ(ranges_of(bsr->next->next), "1-2147483647");
  free_bsr(bsr);
  // On a fresh list the first job takes over the head itself, so selecting all files must fill in
  // the JobId there and not leave an unused entry in front.
  RBSR* head = new_bsr();
  add_findex_all(head, 3);
  EXPECT_EQ(head->JobId, 3u);
  EXPECT_EQ(head->next, nullptr);
  free_bsr(head);
}

// Describes the stretch of FileIndexes first to last on one volume. The defaults for file and
// block are what the expected bootstrap texts show as "VolFile=0-1" and "VolBlock=100-900"; equal
// sfile and efile, such as 2 and 2, are written as "VolFile=2".
VOL_PARAMS vol(const char* name, const char* storage, uint32_t first, uint32_t last, uint32_t sfile = 0,
               uint32_t efile = 1) {
  VOL_PARAMS vp{};
  snprintf(vp.VolumeName, sizeof(vp.VolumeName), "%s", name);
  snprintf(vp.MediaType, sizeof(vp.MediaType), "File");
  snprintf(vp.Storage, sizeof(vp.Storage), "%s", storage);
  vp.FirstIndex = first;
  vp.LastIndex = last;
  vp.StartFile = sfile;
  vp.EndFile = efile;
  vp.StartBlock = 100;
  vp.EndBlock = 900;
  return vp;
}

// Gives an entry its volumes, in the order the job wrote them. The array is copied byte by byte,
// so VOL_PARAMS has to stay trivially copyable. The previous VolParams pointer is overwritten, so
// call this once per entry. The session time is the same for all entries; only sid tells the jobs
// apart in the output.
void set_vols(RBSR* b, std::vector<VOL_PARAMS> vols, uint32_t sid) {
  b->VolCount = int32_t(vols.size());
  b->VolParams = static_cast<VOL_PARAMS*>(sm_malloc(__FILE__, __LINE__, sizeof(VOL_PARAMS) * vols.size()));
  memcpy(b->VolParams, vols.data(), sizeof(VOL_PARAMS) * vols.size());
  b->VolSessionId = sid;
  b->VolSessionTime = 1700000000;
}

class RestoreBsrWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dirtest::make_temp_dir();
    // The configuration must be loaded before any write, because the Device lines and the returned
    // store depend on the Storage resources it defines.
    ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir_, "dir.conf", dirtest::base_config(dir_))));
    ASSERT_TRUE(set_working_directory(dir_.c_str()));
  }
  // Writes `bsr` for the command line `cmd`; the console's text in *seen.
  uint32_t write(const std::string& cmd, const char* JobIds, RBSR* bsr, std::string* seen, STORE** store) {
    ScriptedPeer peer;
    // The reader appends to *seen and never clears it, so a test that writes several times clears
    // the string itself. It also stops when bnet_recv returns zero or less.
    peer.start([&](ScriptedPeer& p) {
      while (bnet_recv(p.sock()) > 0 && p.sock()->msg != std::string(kEnd)) *seen += p.sock()->msg;
    });
    DIR_JCR* jcr = new_dir_jcr();
    UAContext* ua = new_ua_context(jcr);
    ua->sock = peer.director();
    // The command text must be in place before parse_ua_args, which splits it into the arguments,
    // such as bootstrap=, that the writer looks at.
    pm_strcpy(ua->cmd, cmd.c_str());
    parse_ua_args(ua);
    uint32_t n = write_bsr_file(ua, JobIds, bsr, store);
    bsendmsg(ua, "%s", kEnd);
    // Joining comes before the return because the peer's thread writes to *seen; after it the
    // caller can read the text without a race.
    peer.join();
    // The socket belongs to the peer, so the console context lets go of it before it is freed.
    ua->sock = nullptr;
    // Copied while the job record still exists; a missing name is kept as an empty string.
    bootstrap_ = jcr->bootstrap_file ? jcr->bootstrap_file : "";
    unlink_ = jcr->unlink_bootstrap;
    free_ua_context(ua);
    b_free_jcr(jcr);
    return n;
  }
  std::string dir_, bootstrap_;
  bool unlink_ = false;
};

TEST_F(RestoreBsrWrite, BlocksCountsAndSummary) {
  RBSR* bsr = new_bsr();
  for (int fi = 5; fi <= 15; fi++) add_findex(bsr, 7, fi);  // job 7: 5-15 across two volumes
  add_findex(bsr, 5, 2);                                   // job 5: one file
  // Job 7's file 10 continues from Vol-A onto Vol-B; Vol-C is not needed.
  set_vols(bsr, {vol("Vol-A", "File", 1, 10, 2, 2), vol("Vol-B", "File", 10, 20), vol("Vol-C", "File", 21, 30)}, 3);
  set_vols(bsr->next, {vol("Vol-A", "Gone", 1, 4)}, 4);
  std::string seen;
  STORE* store = nullptr;
  // The blocks' Count lines add up to 1 + 6 + 6 = 13, but file 10 is in two of them, so the number
  // of files is 12.
  EXPECT_EQ(write("restore", "5,7,5", bsr, &seen, &store), 12u);  // 11 of job 7, 1 of job 5
  // The first block's Storage has no resource, yet a store is still returned: the one found for
  // job 7.
  ASSERT_NE(store, nullptr);
  EXPECT_STREQ(store->hdr.name, "File");
  EXPECT_TRUE(unlink_);
  EXPECT_EQ(bootstrap_.rfind(dir_ + "/", 0), 0u) << bootstrap_;
  EXPECT_NE(bootstrap_.find(".restore."), std::string::npos);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link there would not pass for the file behind
  // it.
  ASSERT_EQ(lstat(bootstrap_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Job 5 first (the JobIds' order, each once); its Storage is gone: no Device.
  EXPECT_EQ(dirtest::read_file(bootstrap_),
            "Volume=\"Vol-A\"\nMediaType=\"File\"\nVolSessionId=4\nVolSessionTime=1700000000\n"
            "VolFile=0-1\nVolBlock=100-900\nFileIndex=2\nCount=1\n"
            "Volume=\"Vol-A\"\nMediaType=\"File\"\nDevice=\"FileDev\"\nVolSessionId=3\nVolSessionTime=1700000000\n"
            "VolFile=2\nVolBlock=100-900\nFileIndex=5-10\nCount=6\n"
            "Volume=\"Vol-B\"\nMediaType=\"File\"\nDevice=\"FileDev\"\nVolSessionId=3\nVolSessionTime=1700000000\n"
            "VolFile=0-1\nVolBlock=100-900\nFileIndex=10-15\nCount=6\n");
  EXPECT_NE(seen.find("Bootstrap records written to " + bootstrap_ + "\n\nThe job will require the following\n"
                      "   Volume(s)                 Storage(s)                SD Device(s)\n"
                      "===========================================================================\n"
                      "   \n"
                      "   Vol-A                     Gone                                               \n"
                      "   Vol-A                     File                      FileDev                  \n"
                      "   Vol-B                     File                      FileDev                  \n\n"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("Vol-C"), std::string::npos);
  free_bsr(bsr);
}

// The count is exact where stretches share files and where the shared file
// is not selected.
TEST_F(RestoreBsrWrite, ExpectedFilesCountEachFileOnce) {
  // The overlap is taken off only if the shared file is selected. Files 9, 10, 11 give 2 on A and
  // 2 on B, less 1 for file 10, so 3. Files 12 to 15 give 0 and 4, with nothing to take off. File
  // 5 lies on three stretches and counts once; file 40 lies on none and counts not at all.
  struct Case {
    const char* what;
    std::vector<int> files;
    std::vector<VOL_PARAMS> vols;
    uint32_t want;
  } cases[] = {
      {"shared file not selected", {12, 13, 14, 15}, {vol("A", "File", 1, 10), vol("B", "File", 10, 20)}, 4},
      {"shared file selected", {9, 10, 11}, {vol("A", "File", 1, 10), vol("B", "File", 10, 20)}, 3},
      {"three stretches on one file", {5}, {vol("A", "File", 1, 5), vol("B", "File", 5, 5), vol("C", "File", 5, 9)}, 1},
      {"a file no stretch holds", {3, 40}, {vol("A", "File", 1, 10)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RBSR* bsr = new_bsr();
    for (int fi : c.files) add_findex(bsr, 1, fi);
    set_vols(bsr, c.vols, 1);
    std::string seen;
    STORE* store = nullptr;
    // An empty JobIds list does not mean an empty bootstrap: the entries are still written.
    EXPECT_EQ(write("restore", "", bsr, &seen, &store), c.want);
    free_bsr(bsr);
  }
}

TEST_F(RestoreBsrWrite, BootstrapFileInTheWorkingDirectoryMadeAfreshOrReplacedNeverThroughALink) {
  // Writes a bootstrap for one file on one volume. The volume name marks which call produced the
  // content found later.
  auto one = [&](const std::string& cmd, std::string* seen, const char* volume = "A") {
    RBSR* bsr = new_bsr();
    add_findex(bsr, 1, 1);
    set_vols(bsr, {vol(volume, "File", 1, 1)}, 1);
    STORE* store = nullptr;
    uint32_t n = write(cmd, "", bsr, seen, &store);
    free_bsr(bsr);
    return n;
  };
  std::string seen;
  EXPECT_EQ(one("restore bootstrap=mine.bsr", &seen), 1u) << seen;
  EXPECT_EQ(bootstrap_, dir_ + "/mine.bsr");
  EXPECT_FALSE(unlink_);
  EXPECT_NE(dirtest::read_file(dir_ + "/mine.bsr").find("Volume=\"A\""), std::string::npos);
  // The doubled slash still names a file directly in the working directory, so this full path is
  // accepted.
  EXPECT_EQ(one("restore bootstrap=" + dir_ + "//full.bsr", &seen), 1u) << seen;
  // A name used before is used again: a new file takes the old one's place.
  // A link there is replaced, never followed; no work file is left behind.
  seen.clear();
  EXPECT_EQ(one("restore bootstrap=mine.bsr", &seen, "B"), 1u) << seen;
  EXPECT_EQ(bootstrap_, dir_ + "/mine.bsr");
  EXPECT_NE(dirtest::read_file(dir_ + "/mine.bsr").find("Volume=\"B\""), std::string::npos);
  // Finding B without A shows that the file was replaced and not appended to.
  EXPECT_EQ(dirtest::read_file(dir_ + "/mine.bsr").find("Volume=\"A\""), std::string::npos);
  const std::string victim = dirtest::write_file(dir_, "victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/link.bsr").c_str()), 0);
  seen.clear();
  EXPECT_EQ(one("restore bootstrap=link.bsr", &seen), 1u) << seen;
  EXPECT_EQ(dirtest::read_file(victim), "keep");
  struct stat lst {};
  ASSERT_EQ(lstat((dir_ + "/link.bsr").c_str(), &lst), 0);
  // The name is now a regular file in its own right, while the link's former target above still
  // holds its text.
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(lst.st_mode & 0777, 0600u);
  // Nothing selected: the earlier file stays as it was.
  seen.clear();
  {
    RBSR* bsr = new_bsr();
    add_findex(bsr, 1, 50);
    set_vols(bsr, {vol("C", "File", 1, 10)}, 1);
    STORE* store = nullptr;
    // File 50 lies outside the stretch 1-10, so the count is 0 and the write must end before
    // mine.bsr is touched.
    EXPECT_EQ(write("restore bootstrap=mine.bsr", "", bsr, &seen, &store), 0u);
    free_bsr(bsr);
  }
  EXPECT_NE(dirtest::read_file(dir_ + "/mine.bsr").find("Volume=\"B\""), std::string::npos);
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  // Finished names end in ".bsr", so only a name with something after that part matches the
  // search.
  while (struct dirent* e = readdir(d))
    EXPECT_EQ(std::string(e->d_name).find(".bsr."), std::string::npos) << "work file left: " << e->d_name;
  closedir(d);
  // Covers a path in another directory, a parent, a subdirectory, an empty file name, and ".."
  // both alone and after the working directory.
  for (const std::string& bad : std::vector<std::string>{"/tmp/elsewhere.bsr", "../up.bsr", "sub/x.bsr", dir_ + "/", "..", dir_ + "/.."}) {
    SCOPED_TRACE(bad);
    seen.clear();
    EXPECT_EQ(one("restore bootstrap=\"" + bad + "\"", &seen), 0u);
    EXPECT_NE(seen.find("must be a file name in the working directory"), std::string::npos) << seen;
  }
  EXPECT_NE(access("/tmp/elsewhere.bsr", F_OK), 0);
  // A generated name already taken moves on to the next one.
  seen.clear();
  EXPECT_EQ(one("restore", &seen), 1u);
  // The name after it is taken (by a link): the writer skips to the next.
  const size_t at = bootstrap_.rfind(".restore.") + strlen(".restore.");
  // stoul stops at the first character that is no digit, so "12.bsr" yields 12.
  const unsigned n = unsigned(std::stoul(bootstrap_.substr(at)));
  const std::string prefix = bootstrap_.substr(0, at);
  ASSERT_EQ(symlink(victim.c_str(), (prefix + std::to_string(n + 1) + ".bsr").c_str()), 0);
  seen.clear();
  EXPECT_EQ(one("restore", &seen), 1u) << seen;
  // Numbers go up by one per attempt: after n, the link holds n + 1, so the file gets n + 2.
  EXPECT_EQ(bootstrap_, prefix + std::to_string(n + 2) + ".bsr");
  EXPECT_EQ(dirtest::read_file(victim), "keep");
}

// Jobs that ran at the same time share volumes. The Storage daemon reads
// each volume once, in the order the bootstrap first names it, so each job's
// volumes must come in the order that job wrote them, whatever the order of
// the JobIds. Shown as "volume:session" per block.
TEST_F(RestoreBsrWrite, VolumesComeInTheOrderEveryJobWroteThem) {
  struct Job {
    uint32_t JobId;
    std::vector<VOL_PARAMS> vols;
  };
  struct Case {
    const char* what;
    const char* JobIds;
    std::vector<Job> jobs;  // session id = JobId
    const char* want;
  } cases[] = {
      {"JobIds against the order of writing", "2,1",
       {{1, {vol("A", "File", 1, 10), vol("B", "File", 10, 20)}}, {2, {vol("B", "File", 1, 5), vol("C", "File", 5, 9)}}},
       "A:1 B:2 B:1 C:2"},
      {"no order of the jobs serves both", "1,2",
       {{1, {vol("A", "File", 1, 10), vol("C", "File", 10, 20)}}, {2, {vol("B", "File", 1, 5), vol("C", "File", 5, 9)}}},
       "A:1 B:2 C:1 C:2"},
      {"three jobs, the last first", "3,2,1",
       {{1, {vol("A", "File", 1, 10), vol("B", "File", 10, 20)}},
        {2, {vol("B", "File", 1, 5), vol("C", "File", 5, 9)}},
        {3, {vol("C", "File", 1, 5), vol("D", "File", 5, 9)}}},
       "A:1 B:2 B:1 C:3 C:2 D:3"},
      {"orders that disagree keep the first named first", "1,2",
       {{1, {vol("A", "File", 1, 10), vol("B", "File", 10, 20)}}, {2, {vol("B", "File", 1, 5), vol("A", "File", 5, 9)}}},
       "A:1 A:2 B:1 B:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RBSR* bsr = new_bsr();
    // Entries are chained in the order of the table, independent of the JobIds string, so the two
    // orders can be set against each other.
    for (const Job& j : c.jobs) add_findex_all(bsr, j.JobId);
    for (RBSR* b = bsr; b; b = b->next) {
      for (const Job& j : c.jobs) {
        if (j.JobId == b->JobId) set_vols(b, j.vols, j.JobId);
      }
    }
    std::string seen;
    STORE* store = nullptr;
    EXPECT_GT(write("restore", c.JobIds, bsr, &seen, &store), 0u) << seen;
    std::string got, volume;
    std::istringstream lines(dirtest::read_file(bootstrap_));
    for (std::string line; std::getline(lines, line);) {
      // Drops the 8 characters of the opening Volume=" and the closing quote: a line of 10
      // characters leaves 1, the name "A". The name is remembered until the session line of the
      // same block arrives.
      if (line.rfind("Volume=\"", 0) == 0) volume = line.substr(8, line.size() - 9);
      if (line.rfind("VolSessionId=", 0) == 0) got += (got.empty() ? "" : " ") + volume + ":" + line.substr(13);
    }
    // In the first case job 1 wrote A then B and job 2 wrote B then C, which forces A, B, C
    // although JobIds is "2,1"; within B the blocks follow JobIds, so B:2 comes before B:1.
    EXPECT_EQ(got, c.want);
    free_bsr(bsr);
  }
}

TEST_F(RestoreBsrWrite, NothingSelectedWritesNothing) {
  RBSR* bsr = new_bsr();
  add_findex(bsr, 1, 50);
  set_vols(bsr, {vol("A", "File", 1, 10)}, 1);
  std::string seen;
  STORE* store = nullptr;
  EXPECT_EQ(write("restore", "", bsr, &seen, &store), 0u);
  EXPECT_NE(seen.find("No files found to restore/migrate. No bootstrap file written.\n"), std::string::npos);
  // The caller's store pointer must stay untouched when there is nothing to restore.
  EXPECT_EQ(store, nullptr);
  free_bsr(bsr);
}

}  // namespace
