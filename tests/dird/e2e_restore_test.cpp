// End-to-end restore: a tree backed up by the real daemons and the test File daemon, restored through the console, compared byte for byte with its modes and times.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleRestoreE2e : public ConsoleE2e {
 protected:
  std::string resources() const {
    return "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n";
  }
  // One version of an entry below data/: its contents, permission bits and
  // modification time.
  struct Version {
    std::string data;
    mode_t mode = 0;
    time_t mtime = 0;
  };
  // Entries by name below data/; a folder's name ends in "/" ("/" is data/).
  using Tree = std::map<std::string, Version>;

  // The tree data/ as it is on disk now.
  Tree on_disk() const {
    Tree tree;
    list_entries(dir_ + "/data", "", &tree);
    return tree;
  }
  // Writes a version of data/<name> with its mode and modification time.
  void put(const std::string& name, const std::string& data, mode_t mode, time_t mtime) {
    const std::string path = dir_ + "/data/" + name;
    write_file(path, data);
    chmod(path.c_str(), mode);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  // The entries at and below `top` (names relative to it) into *tree.
  static void list_entries(const std::string& top, const std::string& rel, Tree* tree) {
    const std::string at = rel.empty() ? top : top + "/" + rel;
    struct stat st {};
    if (stat(at.c_str(), &st) != 0) return;
    (*tree)[rel + "/"] = {"", mode_t(st.st_mode & 07777), st.st_mtime};
    DIR* d = opendir(at.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      if (lstat((top + "/" + path).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) list_entries(top, path, tree);
      else (*tree)[path] = {read_file(top + "/" + path), mode_t(st.st_mode & 07777), st.st_mtime};
    }
    closedir(d);
  }
  // Every difference between `want` and what was restored below `where`
  // (the tree data/ under that prefix): a missing entry, other contents,
  // mode or modification time, or a file not wanted. (A folder not wanted
  // may come back: it holds what is.)
  std::string differences(const std::string& where, const Tree& want) const {
    Tree got;
    list_entries(where + dir_ + "/data", "", &got);
    std::string diff;
    for (auto& [name, v] : want) {
      auto it = got.find(name);
      if (it == got.end()) {
        diff += "missing: " + name + "\n";
        continue;
      }
      if (it->second.data != v.data) diff += "contents differ: " + name + "\n";
      if (it->second.mode != v.mode) diff += "mode differs: " + name + "\n";
      if (it->second.mtime != v.mtime) diff += "mtime differs: " + name + "\n";
    }
    for (auto& [name, v] : got)
      if (!want.count(name) && name.back() != '/') diff += "restored but not wanted: " + name + "\n";
    return diff;
  }
  std::string differences(const std::string& where) const { return differences(where, on_disk()); }
  std::string logs() { return read_file(w_ + "/dir.log") + read_file(w_ + "/fd.log"); }
  // Backs up E2eJob through the console; its JobId, or "" when it did not end OK.
  std::string backup() {
    const std::string jobid = queued_jobid(console({"run job=E2eJob yes"}));
    if (jobid.empty() || !jobs_ended(60) || job_status(jobid) != "T") return "";
    return jobid;
  }
  // Runs the console lines `lines` (a restore command and the answers to
  // its questions) and checks that the Restore job they queue ends OK; the
  // console's output.
  std::string run_restore(const std::vector<std::string>& lines) {
    const std::string out = console(lines);
    const std::string restore = queued_jobid(out);
    EXPECT_FALSE(restore.empty()) << out;
    if (restore.empty()) return out;
    EXPECT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
    EXPECT_EQ(job_status(restore), "T") << read_file(w_ + "/dir.log") << read_file(w_ + "/sd.out")
                                        << read_file(w_ + "/fd.log");
    return out;
  }
  // Restores job `jobid` whole below `where` through the console; `more`
  // adds keywords to the command.
  void restore(const std::string& jobid, const std::string& where, const std::string& more = "") {
    run_restore({"restore jobid=" + jobid + more + " all done yes where=" + where});
  }
  // Backs up E2eJob at `level` and waits a second more, so that the next
  // job starts at a later second; its JobId, or "".
  std::string backup_at(const std::string& level) {
    const std::string jobid = queued_jobid(console({"run job=E2eJob level=" + level + " yes"}));
    if (jobid.empty() || !jobs_ended(60) || job_status(jobid) != "T") return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return jobid;
  }
};

TEST_F(ConsoleRestoreE2e, WholeJobRestoredBitExactWithModesAndTimes) {
  chmod((dir_ + "/data/name with blanks.txt").c_str(), 0640);
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (dir_ + "/data/big.bin").c_str(), times, 0);
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  restore(jobid, dir_ + "/restored");
  EXPECT_EQ(differences(dir_ + "/restored"), "") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
}

// 700 KB volumes and about 1.2 MB of data: the job lies on two volumes and
// the restore reads both.
TEST_F(ConsoleRestoreE2e, JobOnTwoVolumesRestoredWhole) {
  pool_extra_ = " Maximum Volume Bytes = 700 KB\n";
  std::string more;
  for (int i = 0; more.size() < 500000; i++) more += "more " + std::to_string(i) + " of the second big file\n";
  write_file(dir_ + "/data/big2.bin", more);
  files_.push_back({"big2.bin", more});
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  ASSERT_EQ(query("SELECT DISTINCT MediaId FROM JobMedia WHERE JobId=" + jobid).size(), 2u) << read_file(w_ + "/dir.log");
  restore(jobid, dir_ + "/restored");
  EXPECT_EQ(differences(dir_ + "/restored"), "") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
}

// Two backups written to one volume at once: the restore of the first brings
// back its tree alone, whole.
TEST_F(ConsoleRestoreE2e, OneOfTwoInterleavedBackupsRestored) {
  const char* ended = "SELECT JobId FROM Job WHERE JobStatus='T' AND Type='B'";
  RunResult r = run_two_jobs_at_once([&] { return query(ended).size() == 2; });
  ASSERT_EQ(query(ended).size(), 2u) << r.log;
  auto rows = query("SELECT JobId FROM Job WHERE Name='E2eJob'");
  ASSERT_EQ(rows.size(), 1u) << r.log;
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  // Both clients are in the catalog now: the command names the one.
  restore(rows[0][0], dir_ + "/restored", " client=e2e-fd");
  EXPECT_EQ(differences(dir_ + "/restored"), "") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
  struct stat st {};
  EXPECT_NE(stat((dir_ + "/restored" + dir_ + "/data2").c_str(), &st), 0) << "the other job's tree was restored too";
}

// A Full and two Incrementals with files changed, added and deleted in
// between, restored through every way of choosing a client's latest backup
// or its backup before a date: each file comes back as the selected jobs
// last saved it. The date lies between the two Incrementals, so "before"
// gives the tree as it was after the first. An Incremental records no
// deletions: a file deleted since the job that last saved it comes back
// with the latest state too.
TEST_F(ConsoleRestoreE2e, FullAndIncrementalsRestoredByCurrentAndBefore) {
  const time_t t0 = time(nullptr) - 100000;
  put("changes.txt", "first version\n", 0644, t0);
  put("sub dir/deep/er/leaf", "deep leaf\n", 0600, t0 + 1);
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  ASSERT_FALSE(backup_at("Full").empty()) << read_file(w_ + "/dir.log");

  // First Incremental: a file changed with a new mode, two added.
  put("changes.txt", "second version, longer\n", 0640, t0 + 10);
  put("added.txt", "added before the first Incremental\n", 0644, t0 + 11);
  put("sub dir/new in sub", std::string(200000, 'n'), 0604, t0 + 12);
  chmod((dir_ + "/data/sub dir/deep").c_str(), 0750);
  const Tree then = on_disk();
  ASSERT_FALSE(backup_at("Incremental").empty()) << read_file(w_ + "/dir.log");
  // A second after the first Incremental ended and before the second starts.
  char date[32];
  struct tm tm;
  const time_t now = time(nullptr);
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // Second Incremental: changed again, a deep file changed, one added, one
  // deleted.
  put("changes.txt", "third\n", 0600, t0 + 20);
  put("sub dir/deep/er/leaf", "a new leaf\n", 0644, t0 + 21);
  put("later.txt", "added before the second Incremental\n", 0644, t0 + 22);
  ASSERT_EQ(unlink((dir_ + "/data/added.txt").c_str()), 0);
  Tree latest = on_disk();
  latest["added.txt"] = then.at("added.txt");  // as the first Incremental saved it
  ASSERT_FALSE(backup_at("Incremental").empty()) << read_file(w_ + "/dir.log");

  const std::string tail = " fileset=Tree all done yes where=";
  struct Case {
    const char* how;
    std::vector<std::string> lines;  // the command, then the answers; "W" stands for where
    const Tree& want;
  } cases[] = {
      {"current select", {"restore client=e2e-fd current select" + tail + "W"}, latest},
      {"menu: most recent", {"restore client=e2e-fd" + tail + "W", "5"}, latest},
      {"before select", {"restore client=e2e-fd before=\"" + std::string(date) + "\" select" + tail + "W"}, then},
      {"menu: before a date", {"restore client=e2e-fd" + tail + "W", "6", date}, then},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string where = dir_ + "/restored" + std::to_string(n++);
    std::vector<std::string> lines = c.lines;
    lines[0].replace(lines[0].size() - 1, 1, where);
    run_restore(lines);
    EXPECT_EQ(differences(where, c.want), "") << logs();
  }
}

// Files chosen in the tree with cd, mark, unmark and wildcards: exactly
// those come back, nothing else of the job.
TEST_F(ConsoleRestoreE2e, FilesMarkedInTheTreeRestoredAlone) {
  for (auto [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", "notes\n"}, {"sub dir/a.txt", "a\n"}, {"sub dir/b.log", "b\n"}}) {
    write_file(dir_ + "/data/" + name, data);
    files_.push_back({name, data});
  }
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  const Tree all = on_disk();
  auto only = [&](std::vector<std::string> names) {
    Tree t;
    for (const std::string& n : names) t[n] = all.at(n);
    return t;
  };
  const std::string data = "cd \"" + dir_ + "/data\"";
  Tree everything_but_big = all;
  everything_but_big.erase("big.bin");
  struct Case {
    const char* how;
    std::vector<std::string> commands;  // in file selection mode, before "done"
    Tree want;
    std::string shown;  // a line the selection mode shows
  } cases[] = {
      {"one file by its folder", {"cd \"" + dir_ + "/data/sub dir/deep/er\"", "mark leaf"},
       only({"sub dir/deep/er/leaf"}), "1 file marked.\n"},
      {"a wildcard in one folder", {data, "mark *.txt", "find *.txt"}, only({"name with blanks.txt", "notes.txt"}),
       "*" + dir_ + "/data/notes.txt\n" + dir_ + "/data/sub dir/a.txt\n"},
      {"a folder less what unmark takes", {data, "mark \"sub dir\"", "cd \"sub dir\"", "unmark *.log"},
       only({"sub dir/a.txt", "sub dir/deep/er/leaf"}), "1 file unmarked.\n"},
      {"a relative cd up and down", {data, "cd \"sub dir/deep\"", "cd ../..", "m empty", "cd \"sub dir\"", "mark a*"},
       only({"empty", "sub dir/a.txt"}), "cwd is: " + dir_ + "/data/sub dir/\n"},
      {"everything less one file", {data, "mark *", "unmark big.bin"}, everything_but_big, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string where = dir_ + "/restored" + std::to_string(n++);
    std::vector<std::string> lines = {"restore jobid=" + jobid + " yes where=" + where};
    lines.insert(lines.end(), c.commands.begin(), c.commands.end());
    lines.push_back("done");
    const std::string out = run_restore(lines);
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    EXPECT_EQ(differences(where, c.want), "") << out << logs();
  }
}

// A file restored by name comes from the last good backup that holds it,
// whatever jobs stored the name since (a verify, a backup that failed); a
// folder restored by name comes back with all below it.
TEST_F(ConsoleRestoreE2e, FileAndFolderRestoresByNameTakeTheLastGoodBackupAndTheWholeSubtree) {
  const time_t t0 = time(nullptr) - 100000;
  put("changes.txt", "the good version\n", 0644, t0);
  std::string why;
  ASSERT_TRUE(start_director("",
                             resources() + "Job {\n Name = Check\n Type = Verify\n Level = InitCatalog\n"
                                           " Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
                                           " Messages = Standard\n Pool = Full\n}\n",
                             {}, &why))
      << why;
  const std::string good = backup_at("Full");
  ASSERT_FALSE(good.empty()) << read_file(w_ + "/dir.log");
  const Tree kept = on_disk();
  put("changes.txt", "a later version\n", 0600, t0 + 10);
  const std::string later = backup_at("Full");
  ASSERT_FALSE(later.empty()) << read_file(w_ + "/dir.log");
  query("UPDATE Job SET JobStatus='E' WHERE JobId=" + later);  // a backup that failed after the file
  const std::string check = queued_jobid(console({"run job=Check yes"}));
  ASSERT_FALSE(check.empty());
  ASSERT_TRUE(jobs_ended(60));
  ASSERT_EQ(job_status(check), "T") << read_file(w_ + "/dir.log");

  const std::string where = dir_ + "/restored-file";
  const std::string out = run_restore(
      {"restore client=e2e-fd file=\"" + dir_ + "/data/changes.txt\" yes where=" + where});
  EXPECT_EQ(out.find("No volumes found"), std::string::npos) << out;
  EXPECT_EQ(differences(where, {{"changes.txt", kept.at("changes.txt")}}), "") << out << logs();

  // The folder, named without its trailing "/": its files and the folders
  // below it, nothing beside it.
  const std::string folder = dir_ + "/restored-folder";
  run_restore({"restore client=e2e-fd jobid=" + good + " directory=\"" + dir_ + "/data/sub dir\" yes where=" +
               folder});
  EXPECT_EQ(differences(folder, {{"sub dir/deep/er/leaf", kept.at("sub dir/deep/er/leaf")}}), "") << logs();
}

// A restore under Replace = ifnewer into files that exist: the File daemon
// leaves alone each file not older than the saved one, and the restore ends
// OK with a warning on the count; a file older on disk is replaced.
TEST_F(ConsoleRestoreE2e, RestoreUnderIfNewerLeavesNewerFilesAndEndsOkWithAWarning) {
  std::string why;
  ASSERT_TRUE(start_director("",
                             "Job {\n Name = RestoreIfNewer\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n"
                             " Storage = File\n Messages = Standard\n Pool = Full\n Replace = ifnewer\n}\n",
                             {}, &why))
      << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  const std::string where = dir_ + "/restored";
  restore(jobid, where);
  ASSERT_EQ(differences(where), "") << logs();

  const std::string older = where + dir_ + "/data/name with blanks.txt";
  const std::string newer = where + dir_ + "/data/big.bin";
  write_file(older, "older than the saved file\n");
  struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, older.c_str(), old_times, 0), 0);
  write_file(newer, "newer than the saved file\n");
  const size_t ended = count(read_file(w_ + "/dir.log"), "Termination:");
  restore(jobid, where);
  const std::string log = read_file(w_ + "/dir.log");
  EXPECT_EQ(count(log, "Termination:"), ended + 1) << log;
  EXPECT_NE(log.find("Termination:            Restore OK -- warning file count mismatch\n"), std::string::npos) << log;
  EXPECT_NE(log.find("the Replace rule may have left the others"), std::string::npos) << log;
  Tree want = on_disk();
  struct stat st {};
  ASSERT_EQ(stat(newer.c_str(), &st), 0);
  want["big.bin"] = {"newer than the saved file\n", mode_t(st.st_mode & 07777), st.st_mtime};
  EXPECT_EQ(differences(where, want), "") << logs();
  EXPECT_NE(read_file(w_ + "/fd.log").find("!skipped " + newer + ": Replace=w\n"), std::string::npos) << logs();
}

// A restore whose files cannot be written (a file stands where its folder
// should be) brings nothing back and must not end OK.
TEST_F(ConsoleRestoreE2e, RestoreThatWritesNoFileDoesNotEndOk) {
  write_file(dir_ + "/blocker", "a file where the restore wants a folder\n");
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  const std::string out = console({"restore jobid=" + jobid + " all done yes where=" + dir_ + "/blocker/in"});
  const std::string restore = queued_jobid(out);
  ASSERT_FALSE(restore.empty()) << out;
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(restore), "E") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
  EXPECT_NE(read_file(w_ + "/dir.log").find("Restored 0 of the "), std::string::npos) << read_file(w_ + "/dir.log");
}

// The catalog holds files of the job that no JobMedia range covers (the
// last range stops one file short): the console says so before the restore
// starts, the expected count is the selection's, and the restore, which
// cannot bring that file back, does not end OK.
TEST_F(ConsoleRestoreE2e, FileOnNoVolumeRangeIsExpectedAndTheRestoreFails) {
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  const auto files = query("SELECT DISTINCT FileIndex FROM File WHERE JobId=" + jobid);
  ASSERT_GT(files.size(), 2u);
  const std::string n = std::to_string(files.size());
  query("UPDATE JobMedia SET LastIndex=LastIndex-1 WHERE JobId=" + jobid +
        " AND LastIndex=(SELECT max(LastIndex) FROM JobMedia WHERE JobId=" + jobid + ")");
  const std::string out = console({"restore jobid=" + jobid + " all done yes where=" + dir_ + "/restored"});
  EXPECT_NE(out.find("1 selected file of JobId " + jobid + " lies on no volume of the catalog: it cannot be restored.\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\n" + n + " files selected to be restored.\n"), std::string::npos) << out;
  const std::string restore = queued_jobid(out);
  ASSERT_FALSE(restore.empty()) << out;
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  const std::string log = read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(restore), "E") << log;
  EXPECT_NE(log.find("  Files Expected:         " + n + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Restored " + std::to_string(files.size() - 1) + " of the " + n + " files expected.\n"),
            std::string::npos) << log;
}

// A restore whose volume cannot be read fails, or waits for the volume until
// it is canceled, and gives the device back: a backup on it runs at once.
// The cases: no such volume, a volume of a media type the device does not
// take, a volume whose label is damaged, and a good volume for a File daemon
// the Director cannot reach (the Director ends the job while the Storage
// daemon's side waits for that File daemon).
TEST_F(ConsoleRestoreE2e, UnreadableVolumeLeavesTheDeviceToTheNextBackup) {
  director_extra_ = " FD Connect Timeout = 2\n";
  std::string why;
  ASSERT_TRUE(start_director("", resources() + "Client {\n Name = gone-fd\n Address = 127.0.0.1\n FD Port = " +
                                     std::to_string(free_port()) + "\n Catalog = Cat\n Password = \"fd-pw-33\"\n}\n",
                             {}, &why))
      << why;
  const std::string first = backup();
  ASSERT_FALSE(first.empty()) << read_file(w_ + "/dir.log");
  const std::string volume = query("SELECT VolumeName FROM Media")[0][0];
  // A copy of the volume whose label record is overwritten.
  std::string damaged = read_file(dir_ + "/volumes/" + volume);
  ASSERT_GT(damaged.size(), 200u);
  for (size_t i = 24; i < 120; i++) damaged[i] = 'X';
  write_file(dir_ + "/volumes/Broken-1", damaged);
  struct Case {
    const char* what;
    std::string volume;
    const char* media_type;
    const char* client;
    bool waits;  // for the volume, until canceled
  } cases[] = {
      {"missing volume", "Nowhere-1", "File", "e2e-fd", true},
      {"another media type", volume, "Tape", "e2e-fd", false},
      {"damaged label", "Broken-1", "File", "e2e-fd", true},
      {"unreachable File daemon", volume, "File", "gone-fd", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = w_ + "/unreadable" + std::to_string(n++) + ".bsr";
    write_file(name, "Volume=\"" + c.volume + "\"\nMediaType=\"" + c.media_type +
                         "\"\nVolSessionId=1\nVolSessionTime=1\nFileIndex=1-3\n");
    const std::string out = console({"run job=RestoreFiles client=" + std::string(c.client) + " bootstrap=" + name +
                                     " where=" + dir_ + "/restored yes"});
    const std::string restore = queued_jobid(out);
    ASSERT_FALSE(restore.empty()) << out;
    if (c.waits) {
      const std::string asked = "Please mount Volume \"" + c.volume + "\"";
      ASSERT_TRUE(wait_for([&] { return read_file(w_ + "/dir.log").find(asked) != std::string::npos; }, 30))
          << read_file(w_ + "/dir.log");
      console({"cancel jobid=" + restore});
    }
    ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log") << read_file(w_ + "/sd.out");
    EXPECT_EQ(job_status(restore), c.waits ? "A" : "E") << read_file(w_ + "/dir.log");
    const auto started = std::chrono::steady_clock::now();
    const std::string next = backup();
    ASSERT_FALSE(next.empty()) << read_file(w_ + "/dir.log") << read_file(w_ + "/sd.out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << read_file(w_ + "/dir.log");
    unlink((w_ + "/dir.log").c_str());
  }
}

// Every kind of entry a real folder holds, backed up and restored: what
// comes back is the same entry (type, link target, contents, owner, group,
// mode with its set-id bits, times, which names share a file, holes).
class RealTreeRestoreE2e : public ConsoleRestoreE2e {
 protected:
  // Each entry below `top` by name: a text of everything restored of it. A
  // later name of a file with several names says which name it shares.
  static std::map<std::string, std::string> entries(const std::string& top) {
    std::map<std::string, std::string> out;
    std::map<std::pair<dev_t, ino_t>, std::string> names;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
      const std::string path = top + rel;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) return;
      std::string text = "mode=" + std::to_string(st.st_mode) + " uid=" + std::to_string(st.st_uid) +
                         " gid=" + std::to_string(st.st_gid) + " mtime=" + std::to_string(st.st_mtime);
      if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        auto first = names.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
        if (!first.second) text += " same file as " + first.first->second;
      }
      // Reading a file or a link sets its access time: only those of the
      // entries never read are compared.
      if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) text += " atime=" + std::to_string(st.st_atime);
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) text += " rdev=" + std::to_string(st.st_rdev);
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target));
        text += " -> " + std::string(target, n > 0 ? (size_t)n : 0);
      }
      if (S_ISREG(st.st_mode)) {
        const std::string data = read_file(path);
        text += " size=" + std::to_string(data.size()) + " sum=" + std::to_string(std::hash<std::string>{}(data));
      }
      out[rel.empty() ? "/" : rel] = text;
      if (!S_ISDIR(st.st_mode)) return;
      std::vector<std::string> below;
      if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) below.push_back(e->d_name);
        closedir(d);
      }
      std::sort(below.begin(), below.end());
      for (const std::string& n : below) walk(rel + "/" + n);
    };
    walk("");
    return out;
  }
  static std::string differences(const std::map<std::string, std::string>& want,
                                 const std::map<std::string, std::string>& got) {
    std::string diff;
    for (const auto& [name, text] : want) {
      auto it = got.find(name);
      if (it == got.end()) diff += "missing: " + name + "\n";
      else if (it->second != text) diff += name + ":\n  was      " + text + "\n  restored " + it->second + "\n";
    }
    for (const auto& [name, text] : got)
      if (!want.count(name)) diff += "not in the original: " + name + "\n";
    return diff;
  }
  // Sets the owner, mode and times of data/<name> without following a link.
  void own(const std::string& name, uid_t uid, gid_t gid, time_t atime, time_t mtime) {
    const std::string path = dir_ + "/data/" + name;
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << name;
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
};

TEST_F(RealTreeRestoreE2e, EveryKindOfEntryRestoredExactly) {
  if (geteuid() != 0) GTEST_SKIP() << "owners, devices and set-id bits are restored by root only";
  fileset_options_ = "   sparse = yes\n";
  const std::string data = dir_ + "/data/";
  mkdir((data + "empty folder").c_str(), 0750);
  mkdir((data + "sticky").c_str(), 01777);
  chmod((data + "sticky").c_str(), 01777);
  write_file(data + "sticky/setid", "#!/bin/sh\n");
  chmod((data + "sticky/setid").c_str(), 06755);
  write_file(data + "linked", "one file, three names\n");
  ASSERT_EQ(link((data + "linked").c_str(), (data + "sub dir/second name").c_str()), 0);
  ASSERT_EQ(link((data + "linked").c_str(), (data + "third name").c_str()), 0);
  ASSERT_EQ(symlink("sub dir/deep/er/leaf", (data + "relative link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target of a dangling link", (data + "dangling link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (data + "link out").c_str()), 0);
  write_file(dir_ + "/outside", "not in the tree: a restore must not follow the link to it\n");
  ASSERT_EQ(mkfifo((data + "fifo").c_str(), 0620), 0);
  ASSERT_EQ(mknod((data + "null device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // 64 MiB of which three pieces hold data, the last one ending the file.
  {
    const int fd = open((data + "sparse").c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "middle", 6, 20 << 20), 6);
    ASSERT_EQ(pwrite(fd, "tail", 4, (64 << 20) - 4), 4);
    close(fd);
  }
  const time_t t0 = time(nullptr) - 200000;
  own("sticky/setid", 65534, 65534, t0, t0 + 1);
  chmod((data + "sticky/setid").c_str(), 06755);  // a change of owner cleared them
  own("empty", 65534, 0, t0 + 2, t0 + 3);
  own("linked", 0, 65534, t0 + 4, t0 + 5);
  own("relative link", 65534, 65534, t0 + 6, t0 + 7);
  own("fifo", 0, 65534, t0 + 8, t0 + 9);
  own("null device", 0, 0, t0 + 10, t0 + 11);
  own("empty folder", 65534, 65534, t0 + 12, t0 + 13);
  own("sparse", 0, 0, t0 + 14, t0 + 15);
  own("sub dir", 0, 0, t0 + 16, t0 + 17);
  const auto want = entries(dir_ + "/data");

  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
  const std::string where = dir_ + "/restored";
  restore(jobid, where);
  EXPECT_EQ(differences(want, entries(where + dir_ + "/data")), "") << logs();
  EXPECT_EQ(read_file(dir_ + "/outside"), "not in the tree: a restore must not follow the link to it\n");
  struct stat st {};
  ASSERT_EQ(stat((where + data + "sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were filled";
  // Every entry was sent once and came back once.
  const size_t count = want.size();
  EXPECT_EQ(query("SELECT JobFiles FROM Job WHERE JobId=" + jobid), (std::vector<std::vector<std::string>>{{std::to_string(count)}}));
  EXPECT_EQ(query("SELECT JobFiles FROM Job WHERE Type='R'"), (std::vector<std::vector<std::string>>{{std::to_string(count)}}))
      << logs();
}

// A file that cannot be written at restore (a folder stands in its place)
// is an error for that file alone: it is not counted as restored, the
// others are.
TEST_F(RealTreeRestoreE2e, FileThatCannotBeWrittenIsNotCounted) {
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  const std::string where = dir_ + "/restored";
  const std::string in_the_way = where + dir_ + "/data/name with blanks.txt";
  ASSERT_EQ(system(("mkdir -p '" + in_the_way + "/below'").c_str()), 0);
  const std::string out = console({"restore jobid=" + jobid + " all done yes where=" + where});
  const std::string restore = queued_jobid(out);
  ASSERT_FALSE(restore.empty()) << out;
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  EXPECT_NE(job_status(restore), "T") << logs();
  const auto sent = query("SELECT JobFiles FROM Job WHERE JobId=" + jobid);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(query("SELECT JobFiles FROM Job WHERE JobId=" + restore),
            (std::vector<std::vector<std::string>>{{std::to_string(std::stoi(sent[0][0]) - 1)}}))
      << logs();
  EXPECT_NE(read_file(w_ + "/fd.log").find("!cannot make " + in_the_way + ": "), std::string::npos) << logs();
  EXPECT_EQ(read_file(where + dir_ + "/data/sub dir/deep/er/leaf"), "deep leaf\n");
}

// What stands in the place of a restored file (a fifo, a symbolic link,
// another name of a file outside the tree) is replaced by the file; nothing
// is written through it.
TEST_F(RealTreeRestoreE2e, EntriesInTheWayAreReplacedNotWrittenThrough) {
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  const std::string where = dir_ + "/restored", data = where + dir_ + "/data/";
  ASSERT_EQ(system(("mkdir -p '" + data + "sub dir/deep/er'").c_str()), 0);
  write_file(dir_ + "/outside", "outside the tree\n");
  ASSERT_EQ(mkfifo((data + "name with blanks.txt").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (data + "big.bin").c_str()), 0);
  ASSERT_EQ(link((dir_ + "/outside").c_str(), (data + "sub dir/deep/er/leaf").c_str()), 0);
  restore(jobid, where);
  EXPECT_EQ(read_file(dir_ + "/outside"), "outside the tree\n");
  for (auto& [name, contents] : files_) {
    struct stat st {};
    ASSERT_EQ(lstat((data + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_EQ(read_file(data + name), contents) << name;
  }
}

}  // namespace
