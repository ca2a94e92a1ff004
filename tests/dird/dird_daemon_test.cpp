// Tests of the wyvorn-dir program: -t checks, bad configurations and options, -r of an Admin job, SIGTERM.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dird_test_util.h"

namespace {

using dirtest::base_config;
using dirtest::make_temp_dir;
using dirtest::read_file;
using dirtest::run_director;
using dirtest::write_file;

// Names of the files in `dir` that end with `suffix`.
std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, the same as a folder without a match;
  // callers cannot tell the two apart.
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The length test has to come first: for a name shorter than the suffix, the subtraction would
    // wrap around and compare would throw. "running.pid" (11 characters) with ".pid" (4) is
    // compared from position 7.
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(n);
    }
  }
  closedir(d);
  return found;
}

TEST(DirectorProgram, TestModeChecksAndTouchesNothing) {
  std::string dir = make_temp_dir();
  std::string conf = write_file(dir, "dir.conf", base_config(dir));
  // A pid file of a Director that runs already must survive a check.
  write_file(dir, "running.pid", "12345\n");
  std::string out;
  // The output is streamed only when the expectation fails, after the call has filled it, so a
  // failure shows what the program printed.
  EXPECT_EQ(run_director({"-t", "-c", conf}, &out), 0) << out;
  // Comparing the whole list catches both a pid file added by the check and the existing one being
  // removed; the content check below catches one rewritten in place.
  EXPECT_EQ(files_ending(dir, ".pid"), std::vector<std::string>{"running.pid"});
  EXPECT_TRUE(files_ending(dir, ".state").empty());
  EXPECT_EQ(read_file(dir + "/running.pid"), "12345\n");
}

// Each case starts the program anew and must give both the exit code and the message. run_director
// joins standard error to standard output, so it does not matter which of the two carries the
// text.
TEST(DirectorProgram, RefusesBadConfigurationsAndOptionsTable) {
  std::string dir = make_temp_dir();
  std::string good = write_file(dir, "good.conf", base_config(dir));
  // The Job has no closing brace, so the parser meets the end of the file while the resource is
  // still open.
  std::string bad_syntax = write_file(dir, "syntax.conf", base_config(dir) + "Job {\n  Name = x\n");
  // The second Director comes in through the extra text, behind a configuration that is complete
  // by itself, so the number of Director resources is what the check has to object to.
  std::string two_dirs = write_file(
      dir, "two.conf",
      base_config(dir, "Director {\n  Name = d2\n  QueryFile = q\n  WorkingDirectory = \"" + dir +
                           "\"\n  PidDirectory = \"" + dir + "\"\n  Password = p\n}\n"));
  struct Case {
    std::vector<std::string> args;
    int want_code;  // -2: any non-zero code
    const char* message;
  } cases[] = {
      {{"-t", "-c", bad_syntax}, -2, "End of conf file reached with unclosed resource."},
      {{"-t", "-c", two_dirs}, -2, "Only one Director resource permitted"},
      {{"-t", "-c", dir + "/missing.conf"}, -2, "Cannot open config file"},
      {{"-t", "-x", "-c", good}, 1, "Usage: dird [-f -s] [-c config_file] [-d debug_level] [config_file]"},
      {{"-t", good, good}, 1, "       -t          test - read configuration and exit"},
  };
  for (const auto& c : cases) {
    std::string out;
    int code = run_director(c.args, &out);
    // -2 can stand for "any non-zero" because run_director returns 0 to 255 or -1, and so never -2
    // itself.
    if (c.want_code == -2) {
      EXPECT_NE(code, 0) << c.message;
    } else {
      EXPECT_EQ(code, c.want_code) << c.message;
    }
    EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
  }
}

// Follows one job through the traces it leaves: the log, the Job row in the catalog, and the pid
// and state files. run_director returns only when the program has ended, so everything is read
// after shutdown.
TEST(DirectorProgram, RunsAnAdminJobWithMinusR) {
  std::string dir = make_temp_dir();
  std::string conf = write_file(dir, "dir.conf", base_config(dir));
  std::string out;
  ASSERT_EQ(run_director({"-f", "-s", "-r", "AdminJob", "-c", conf}, &out), 0) << out;
  std::string log = read_file(dir + "/log");
  EXPECT_NE(log.find("Start Admin JobId 1, Job=AdminJob."), std::string::npos) << log;
  EXPECT_NE(log.find("Termination:            Admin OK"), std::string::npos) << log;
  // The second search starts one character past the first hit. Without a first hit, npos + 1 wraps
  // to 0 and the search again finds nothing, so a missing report is caught by the expectation
  // above and not here.
  EXPECT_EQ(log.find("Termination:", log.find("Termination:") + 1), std::string::npos) << "one report only";
  // The Job row ended 'T'.
  sqlite3* db = nullptr;
  // The name follows from base_config: dbname is "catalog" and the working directory is the test's
  // folder. sqlite3_open creates a database that does not exist, so an absent catalog would show
  // up only in the prepare below, as a missing table.
  ASSERT_EQ(sqlite3_open((dir + "/catalog.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT JobStatus, Type, Name FROM Job", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  // This has to be an ASSERT: the column reads below are valid only while the statement stands on
  // a row.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string((const char*)sqlite3_column_text(st, 0)), "T");
  EXPECT_EQ(std::string((const char*)sqlite3_column_text(st, 1)), "D");
  EXPECT_EQ(std::string((const char*)sqlite3_column_text(st, 2)), "AdminJob");
  // No second row: the run entered exactly one job in the catalog.
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  // The statement goes first; sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // After a run the pid file is gone and the state file written.
  EXPECT_TRUE(files_ending(dir, ".pid").empty());
  EXPECT_FALSE(files_ending(dir, ".state").empty());
}

// Runs `sql` on the catalog of a Director configured in `dir`; the rows of
// a SELECT, one text per row with fields joined by "|".
std::vector<std::string> catalog_rows(const std::string& dir, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // A catalog that cannot be opened gives no rows, while SQL that does not compile gives one row
  // starting with "error: ", so a failed comparison prints the reason.
  if (sqlite3_open((dir + "/catalog.db").c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    // A statement without result rows, such as an INSERT, does all its work in the first step and
    // leaves the list empty. A step that fails ends the loop in the same way as the end of the
    // rows, so callers that write should check the effect with a query.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // The separator goes before every column but the first, and NULL becomes empty text: the
        // columns "a", NULL, "b" give "a||b".
        row += (i ? "|" : "") + std::string(t ? (const char*)t : "");
      }
      out.push_back(row);
    }
  } else {
    out.push_back(std::string("error: ") + sqlite3_errmsg(db));
  }
  // After a failed prepare the statement is null, which sqlite3_finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A Director killed in the middle of its jobs left their rows 'R' and 'C':
// the next start marks them failed and says so; finished rows and rows of
// Jobs this Director does not have stay as they are.
TEST(DirectorProgram, StartMarksJobsLeftRunningByAnEarlierRunFailed) {
  std::string dir = make_temp_dir();
  std::string conf = write_file(dir, "dir.conf", base_config(dir));
  std::string out;
  ASSERT_EQ(run_director({"-t", "-c", conf}, &out), 0) << out;  // makes the catalog
  // The result is not looked at here; the count below proves that the rows went in. No JobId is
  // given, so the fresh table numbers the rows 1 to 4 in the order written, and the checks further
  // down rely on those numbers.
  catalog_rows(dir,
               "INSERT INTO Job (Job,Name,Type,JobLevel,JobStatus,JobTDate) VALUES "
               "('AdminJob.2026-12-01_01.00.00_01','AdminJob','D',' ','R',1),"
               "('AdminJob.2026-12-01_02.00.00_02','AdminJob','D',' ','C',2),"
               "('AdminJob.2026-12-01_03.00.00_03','AdminJob','D',' ','T',3),"
               "('Other.2026-12-01_04.00.00_04','Other','D',' ','R',4)");
  ASSERT_EQ(catalog_rows(dir, "SELECT COUNT(*) FROM Job"), std::vector<std::string>{"4"});
  // This start has to deal with the old rows before its own job, which gets JobId 5.
  ASSERT_EQ(run_director({"-f", "-s", "-r", "AdminJob", "-c", conf}, &out), 0) << out;
  // The limit on JobId leaves out the job of this run. 'R' and 'C' turn into 'f', 'T' is finished
  // and stays, and "Other" keeps its 'R' because the configuration has no Job of that name.
  EXPECT_EQ(catalog_rows(dir, "SELECT Job,JobStatus FROM Job WHERE JobId<=4 ORDER BY JobId"),
            (std::vector<std::string>{"AdminJob.2026-12-01_01.00.00_01|f", "AdminJob.2026-12-01_02.00.00_02|f",
                                      "AdminJob.2026-12-01_03.00.00_03|T", "Other.2026-12-01_04.00.00_04|R"}));
  std::string log = read_file(dir + "/log");
  EXPECT_NE(log.find("JobId 1, Job AdminJob.2026-12-01_01.00.00_01 was left with status 'R' by an earlier run of "
                     "this Director: marked failed."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("JobId 2, Job AdminJob.2026-12-01_02.00.00_02 was left with status 'C'"), std::string::npos)
      << log;
  // The job of this run is not touched.
  EXPECT_EQ(catalog_rows(dir, "SELECT JobStatus FROM Job WHERE JobId=5"), std::vector<std::string>{"T"});
}

// Starts the program with fork and exec instead of run_director, since the test needs the process
// id to send the signal while the program runs.
TEST(DirectorProgram, SigtermRemovesThePidFileAndExits) {
  std::string dir = make_temp_dir();
  std::string conf = write_file(dir, "dir.conf", base_config(dir));
  std::string prog = dirtest::director_program();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen((dir + "/out").c_str(), "w", stdout);
    execl(prog.c_str(), prog.c_str(), "-f", "-c", conf.c_str(), (char*)nullptr);
    // Reached only when execl fails. _exit ends the child at once, so it neither goes on with the
    // tests nor flushes output buffers copied from the parent.
    _exit(127);
  }
  // The pid file serves as the sign that the Director is up. The loop allows 100 rounds of 50 ms,
  // about 5 s, and ends early once the file appears.
  bool started = false;
  for (int i = 0; i < 100 && !started; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = !files_ending(dir, ".pid").empty();
  }
  ASSERT_TRUE(started) << read_file(dir + "/out");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A process that the signal itself kills does not count as exited, so this holds only if the
  // Director handles SIGTERM and leaves by its own exit, here with the signal's number as the
  // status.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  EXPECT_TRUE(files_ending(dir, ".pid").empty());
  EXPECT_FALSE(files_ending(dir, ".state").empty());
}

}  // namespace

namespace {

// A job that waits (here in a script that runs on for a minute) does not
// keep SIGTERM from stopping the Director: the job is canceled and the wait
// for it is bounded.
TEST(DirectorProgram, SigtermStopsADirectorWhoseJobWaits) {
  std::string dir = make_temp_dir();
  // The script sleeps for 60 s, longer than the 40 s the test waits below, so the test cannot pass
  // merely because the script came to its end.
  std::string job = "Job {\n  Name = Stuck\n  Type = Admin\n  Messages = Standard\n  Pool = Default\n"
                    "  Client = cl\n  FileSet = FS\n  Storage = File\n  Run Before Job = \"/bin/sleep 60\"\n}\n";
  std::string conf = write_file(dir, "dir.conf", base_config(dir, job));
  std::string prog = dirtest::director_program();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen((dir + "/out").c_str(), "w", stdout);
    execl(prog.c_str(), prog.c_str(), "-f", "-r", "Stuck", "-c", conf.c_str(), (char*)nullptr);
    _exit(127);
  }
  bool running = false;
  // Waits until the Director has a child process named sleep, which shows that the job is inside
  // its script. pgrep exits with 0 when it finds one, and system then returns 0. The sleeps alone
  // allow 10 s.
  for (int i = 0; i < 200 && !running; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = system(("pgrep -P " + std::to_string(pid) + " sleep >/dev/null").c_str()) == 0;
  }
  ASSERT_TRUE(running) << read_file(dir + "/out");
  // Taken just before the signal, so the start-up time does not count towards the limit.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t got = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, so a Director that hangs ends this
  // loop after 40 s instead of blocking the test for good.
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(40)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Kills and reaps the process so that it does not outlive the test; FAIL then leaves the
  // function.
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the Director did not stop\n" << read_file(dir + "/log");
  }
  // The limit is 5 s below that of the loop, so a stop after, say, 37 s is reported here as too
  // slow instead of being cut off by the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(35));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  EXPECT_TRUE(files_ending(dir, ".pid").empty());
  std::string log = read_file(dir + "/log");
  EXPECT_NE(log.find("Director is shutting down: job canceled."), std::string::npos) << log;
}

// The first SIGTERM starts a shutdown that waits for the job; a second one during that wait must
// end the process at once, with status 1 in place of the signal's number.
TEST(DirectorProgram, SecondSigtermExitsAtOnceWithOne) {
  std::string dir = make_temp_dir();
  // The job's script keeps the first shut-down waiting for the job to end.
  std::string job = "Job {\n  Name = Slow\n  Type = Admin\n  Messages = Standard\n  Pool = Default\n"
                    "  Client = cl\n  FileSet = FS\n  Storage = File\n  Run Before Job = \"/bin/sleep 5\"\n}\n";
  std::string conf = write_file(dir, "dir.conf", base_config(dir, job));
  std::string prog = dirtest::director_program();
  // Taken before the fork, so the 4 s checked at the end include the start-up. The script starts
  // later than this and sleeps for 5 s, so staying under 4 s shows that its end was not awaited.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen((dir + "/out").c_str(), "w", stdout);
    execl(prog.c_str(), prog.c_str(), "-f", "-r", "Slow", "-c", conf.c_str(), (char*)nullptr);
    _exit(127);
  }
  // Wait until the job runs its script.
  bool running = false;
  for (int i = 0; i < 100 && !running; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Either sign is enough: the job's start line in the log or the sleep process itself.
    running = read_file(dir + "/log").find("Start Admin") != std::string::npos ||
              system(("pgrep -P " + std::to_string(pid) + " sleep >/dev/null").c_str()) == 0;
  }
  ASSERT_TRUE(running) << read_file(dir + "/out");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Two equal signals that are pending together are delivered as one. The pause lets the first be
  // taken before the second is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

}  // namespace
