// The run command through the console port: run lines, their answers and the jobs they queue, access lists and clones.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

// Drives the run command of a live Director through its console and checks what the operator sees,
// what the catalog holds and what the log says. Two tests feed tables of cases to one matcher,
// which compares the console's answer with the expected texts; the other two check their output
// directly. A test finishes its configuration before it starts the Director, and where jobs are
// queued it waits for them to end before it reads their rows, as a status read earlier could still
// change.
class ConsoleRun : public ConsoleE2e {};

// One console dialogue and what it must produce. The texts are plain pointers, so they must
// outlive the case; string literals do.
struct RunCase {
  const char* console;                 // "" for the default console
  std::vector<std::string> input;      // the command and the answers to its questions
  std::vector<const char*> shown;      // texts the answer must hold, in this order
  bool queued;                         // a job was queued
  // The default lets a case leave this out, and then nothing is checked as absent.
  const char* not_shown = "";
};

// Checks one answer against its case. Failures are EXPECTs, so one bad case does not stop the ones
// after it.
void check(const RunCase& c, const std::string& out) {
  size_t at = 0;
  for (const char* text : c.shown) {
    size_t found = out.find(text, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << text << "\n" << out;
    // The next search starts behind this match, so a text listed twice must occur twice: "Level:
    // Full" and later "Level:    Incremental" prove that the menu changed the level. A missing
    // text leaves the position alone, and the texts after it are still looked for.
    if (found != std::string::npos) at = found + strlen(text);
  }
  // Searched in the whole answer and compared both ways, so a job queued against expectation fails
  // the case too.
  EXPECT_EQ(out.find("Job queued. JobId=") != std::string::npos, c.queued) << out;
  if (*c.not_shown) EXPECT_EQ(out.find(c.not_shown), std::string::npos) << out;
}

TEST_F(ConsoleRun, RunLinesGiveTheirAnswersAndQueueJobs) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {}, &why)) << why;
  const std::string work = w_;
  // All cases share one Director and one catalog, so the order of those that queue a job fixes the
  // rows checked below. JobId 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits. A zero
  // priority is treated in two ways: on the run line it is replaced by 10 and the job runs, while
  // in the "mod" dialogue it is refused and the old summary stays open to another "mod". For "ops"
  // the Job menu counts to 2 instead of 3, because Secret is left out.
  const RunCase cases[] = {
      {"", {"run"}, {"A job name must be specified.\n", "The defined Job resources are:\n", "     1: E2eJob\n",
                     "Select Job resource (1-3): ", "Selection aborted, nothing done.\n"}, false},
      {"", {"run job=E2eJob job=E2eAdmin"}, {"Job name specified twice.\n"}, false},
      {"", {"run E2eJob E2eAdmin"}, {"Invalid keyword: E2eAdmin\n"}, false},
      {"", {"run job=E2eJob level"}, {"Value missing for keyword level\n"}, false},
      {"", {"run job=Nope", "."}, {"Job \"Nope\" not found\n", "The defined Job resources are:\n"}, false},
      {"", {"run job=E2eJob level=Bogus yes"}, {"Level Bogus not valid.\n", "Job not run.\n"}, false},
      {"", {"run job=E2eJob jobid=4294967297 yes"}, {"Invalid JobId: 4294967297\n"}, false},
      {"", {"run job=E2eJob replace=sometimes yes"}, {"Invalid replace option: sometimes\n", "Job not run.\n"}, false},
      {"", {"run job=E2eJob bootstrap=/etc/passwd yes"},
       {"Bootstrap file \"/etc/passwd\" must be a file in the Director's working directory.\n", "Job not run.\n"},
       false},
      {"", {"run job=E2eJob", "no"},
       {"Run Backup job\nJobName:  E2eJob\nLevel:    Full\nClient:   e2e-fd\nFileSet:  Tree\n"
        "Pool:     Full (From Job resource)\nStorage:  File (From Pool resource)\nWhen:     ",
        "OK to run? (yes/mod/no): ", "Job not run.\n"},
       false},
      {"", {"run job=E2eJob", "x"}, {"OK to run? (yes/mod/no): ", "Job not run.\n"}, false},
      {"", {"run job=E2eJob level=Full", "m", "1", "3", "no"},
       {"Level:    Full\n", "Parameters to modify:\n", "Select parameter to modify (1-8): ", "Levels:\n",
        "Select level (1-5): ", "Level:    Incremental\n", "Job not run.\n"},
       false},
      {"", {"run job=E2eAdmin", "mod", "7", "0", "mod", "7", "5", "no"},
       {"Run Admin job\nJobName:  E2eAdmin\n", "Enter new Priority: ", "Priority must be a positive integer.\n",
        "Priority: 5\n", "Job not run.\n"},
       false},
      {"", {"run job=E2eJob priority=0 yes"}, {"Priority must be positive nonzero setting it to 10.\n", "Job queued. JobId="},
       true, "OK to run?"},
      {"", {"run job=E2eAdmin", "YES"}, {"Run Admin job\n", "Job queued. JobId="}, true},
      {"", {"run job=E2eAdmin", ""}, {"Job queued. JobId="}, true},
      {"", {"run job=E2eJob since=\"2026-01-01 00:00:00\" files=3 catalog=Cat cloned=yes", "no"},
       {"Run Backup job\n", "Job not run.\n"}, false},
      {"", {"run job=E2eJob catalog=Nope yes"}, {"Catalog \"Nope\" not found\n"}, false},
      {"", {"run job=E2eJob files=-3 yes"}, {"Invalid number of files: -3\n"}, false},
      // Named console: every name on the line passes its list.
      {"ops", {"run job=Secret yes"}, {"No authorization for Job \"Secret\"\n"}, false},
      {"ops", {"run job=E2eJob client=other-fd yes"}, {"No authorization for Client \"other-fd\"\n"}, false},
      {"ops", {"run job=E2eJob fd=other-fd yes"}, {"No authorization. Client \"other-fd\".\n"}, false},
      {"ops", {"run job=E2eJob pool=Other yes"}, {"No authorization. Pool \"Other\".\n"}, false},
      {"ops", {"run job=E2eJob fileset=Other yes"}, {"No authorization. FileSet \"Other\".\n"}, false},
      {"ops", {"run job=E2eJob verifyjob=Secret yes"}, {"No authorization. Job \"Secret\".\n"}, false},
      {"ops", {"run job=E2eJob migrationjob=Secret yes"}, {"No authorization. Job \"Secret\".\n"}, false},
      {"ops", {"run job=E2eJob where=/tmp yes"}, {"Forbidden \"where\" specified.\n"}, false},
      {"ops", {"run", "."}, {"     1: E2eJob\n     2: E2eAdmin\n", "Select Job resource (1-2): "}, false, "Secret"},
      {"", {"run job=E2eJob client=nosuch", "."},
       {"Client \"nosuch\" not found.\n", "The defined Client resources are:\n     1: e2e-fd\n     2: other-fd\n",
        "Selection aborted, nothing done.\n"},
       false},
      {"ops", {"run job=E2eJob storage=nosuch", "no"},
       {"Storage \"nosuch\" not found.\n", "Automatically selected Storage: File\n",
        "Storage:  File (From user selection)\n", "Job not run.\n"},
       false},
      {"ops", {"run job=E2eJob yes"}, {"Job queued. JobId="}, true},
  };
  for (const auto& c : cases) {
    // The checks fail inside a shared function, so the trace is what tells which case it was.
    SCOPED_TRACE(std::string(c.console) + ": " + c.input[0]);
    std::vector<std::string> args = c.input;
    check(c, console(args, c.console));
  }
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  auto rows = query("SELECT Name, JobStatus FROM Job ORDER BY JobId");
  // One row for each case marked as queued, in table order; a refused or declined run leaves none.
  // The assertion also guards the indexing below.
  ASSERT_EQ(rows.size(), 4u) << read_file(w_ + "/dir.log");
  EXPECT_EQ(rows[0], (std::vector<std::string>{"E2eJob", "T"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"E2eAdmin", "T"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"E2eAdmin", "T"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"E2eJob", "T"}));
  // The log confirms that the job given priority=0 really ran with the replacement value.
  EXPECT_NE(read_file(w_ + "/dir.log").find("  Priority:               10\n"), std::string::npos);
}

// Migration, Copy and Archive jobs write to their pool's next pool: the
// summary shows that pool's storage, and a pool without one runs nothing.
TEST_F(ConsoleRun, MigrationSummariesShowTheNextPoolsWriteStorage) {
  pool_extra_ = " Next Pool = Next\n";
  std::string jobs =
      "Storage {\n Name = NextFile\n Address = 127.0.0.1\n SD Port = 1\n Password = \"x\"\n Device = NextStorage\n"
      " Media Type = NextFile\n}\n"
      "Pool {\n Name = Next\n Pool Type = Backup\n Storage = NextFile\n}\n";
  // The kind serves as the Type and as the start of the name, giving MigrateIt, CopyIt and
  // ArchiveIt.
  for (const char* kind : {"Migrate", "Copy", "Archive"}) {
    jobs += std::string("Job {\n Name = ") + kind + "It\n Type = " + kind +
            "\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n Messages = Standard\n Pool = Full\n"
            " Selection Type = OldestVolume\n}\n";
  }
  jobs += "Job {\n Name = NoNext\n Type = Copy\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
          " Messages = Standard\n Pool = Other\n}\n";
  std::string why;
  ASSERT_TRUE(start_director("", jobs, {}, &why)) << why;
  // The part of the summary that the three kinds share. It stops after the JobId label, since the
  // value differs: "*None*" without a jobid on the line, 12 for the Archive case.
  const char* rest =
      "Bootstrap:     *None*\nClient:        e2e-fd\nFileSet:       Tree\nPool:          Full (From Job resource)\n"
      "Read Storage:  File (From Pool resource)\n"
      "Write Storage: NextFile (From Storage from Pool's NextPool resource)\nJobId:         ";
  const RunCase cases[] = {
      {"", {"run job=MigrateIt", "no"}, {"Run Migration job\nJobName:       MigrateIt\n", rest, "*None*\n", "Job not run.\n"}, false},
      {"", {"run job=CopyIt", "no"}, {"Run Copy job\nJobName:       CopyIt\n", rest, "*None*\n", "Job not run.\n"}, false},
      {"", {"run job=ArchiveIt jobid=12", "mod", "8", "1", "no"},
       {"Run Archive job\nJobName:       ArchiveIt\n", rest, "12\n", "Parameters to modify:\n",
        "     8: Pool\n", "Select Pool resource", "Run Archive job\n", "Pool:          Full (From Job resource)\n",
        "Job not run.\n"},
       false},
      {"", {"run job=NoNext", "yes"}, {"Job not run.\n"}, false, "OK to run?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input[0]);
    check(c, console(c.input));
  }
  // The reason for the refusal is looked for in the Director's log; the console answer is only
  // checked for "Job not run."
  EXPECT_NE(read_file(w_ + "/dir.log").find("No Next Pool specification found in Pool \"Other\".\n"), std::string::npos)
      << read_file(w_ + "/dir.log");
  // Even NoNext, whose input includes a "yes", leaves no job row.
  EXPECT_TRUE(query("SELECT JobId FROM Job").empty());
}

// A bootstrap file inside the working directory is accepted; a link from
// there to a file outside is not.
TEST_F(ConsoleRun, BootstrapMustLieInTheWorkingDirectory) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {}, &why)) << why;
  write_file(w_ + "/restore.bsr", "Volume=\"x\"\n");
  // Asserted, because without the link the refusal below would not show that links are followed.
  ASSERT_EQ(symlink("/etc/hostname", (w_ + "/escape.bsr").c_str()), 0);
  std::string out = console({"run job=E2eJob bootstrap=" + w_ + "/escape.bsr", "no"});
  EXPECT_NE(out.find("must be a file in the Director's working directory.\n"), std::string::npos) << out;
  // This path leaves the working directory by ".." and comes back to it, so it passes only if the
  // resolved place counts and not the spelling. It relies on the directory being called "work".
  out = console({"run job=E2eJob bootstrap=" + w_ + "/../work/restore.bsr", "no"});
  EXPECT_NE(out.find("OK to run? (yes/mod/no): "), std::string::npos) << out;
  EXPECT_EQ(out.find("working directory"), std::string::npos) << out;
}

// "run" lines of a Job start clones through the run command in batch mode.
TEST_F(ConsoleRun, RunLinesOfAJobStartClones) {
  std::string why;
  // One line that can start a clone and two that must fail, each for its own reason.
  ASSERT_TRUE(start_director(" Run = \"E2eAdmin\"\n Run = \"job=%n level=Bogus\"\n Run = \"job=Nope\"\n", "", {}, &why))
      << why;
  std::string out = console({"run job=E2eJob yes"});
  ASSERT_FALSE(queued_jobid(out).empty()) << out;
  // The console's answer only proves that the first job is queued. Waiting for the second row
  // keeps the next wait from ending before the clone exists.
  ASSERT_TRUE(wait_for([&] { return query("SELECT JobId FROM Job").size() == 2; }, 30)) << read_file(w_ + "/dir.log");
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  std::string log = read_file(w_ + "/dir.log");
  // The catalog starts empty, so the job takes JobId 1 and its clone 2.
  EXPECT_NE(log.find("Clone JobId 2 started.\n"), std::string::npos) << log;
  EXPECT_EQ(count(log, "Could not start clone job.\n"), 2u) << log;  // the bad level, the unknown Job
  // Batch mode: a selection with more than one choice is never asked.
  EXPECT_NE(log.find("Job \"Nope\" not found\n"), std::string::npos) << log;
  // At the console an unknown Job name leads to the list of Jobs; here nobody can answer, so the
  // selection has to fail instead of waiting.
  EXPECT_NE(log.find("Cannot select Job in batch mode.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Select Job resource"), std::string::npos) << log;
  auto rows = query("SELECT Name, JobStatus FROM Job ORDER BY JobId");
  ASSERT_EQ(rows.size(), 2u) << log;  // the clone starts no clone of its own
  EXPECT_EQ(rows[1], (std::vector<std::string>{"E2eAdmin", "T"})) << log;
}

}  // namespace
