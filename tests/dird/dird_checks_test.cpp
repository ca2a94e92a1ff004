// Tests of the Director's resource checks and reload: JobDefs inheritance, Director count, catalog records, reload table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/job.h"
#include "dird/jobq.h"
#include "dird_test_util.h"

namespace {

using dirtest::base_config;
using dirtest::load_config;
using dirtest::make_temp_dir;
using dirtest::write_file;

// Searches the configuration in force at the moment of the call, so after a successful reload the
// same name gives a different JOB. The cast is unchecked, and the tests compare the result with
// null before they read through it.
JOB* job_named(const char* name) { return (JOB*)GetResWithName(DIR_RES_JOB, name); }

// Both Jobs use the same JobDefs. Inherits sets nothing but its name and so shows what comes from
// Defs, while Keeps sets its own priority, pool, storage and script. Names such as Default, File,
// cl, FS and Standard are not defined here and must come from base_config.
const char* kJobDefs =
    "Pool {\n  Name = Other\n  Pool Type = Backup\n  Storage = Second\n}\n"
    "Storage {\n  Name = Second\n  Address = localhost\n  Password = \"x\"\n  Device = Dev2\n  Media Type = File\n}\n"
    "JobDefs {\n"
    "  Name = Defs\n  Type = Admin\n  Messages = Standard\n  Pool = Other\n  Client = cl\n  FileSet = FS\n"
    "  Storage = Second\n  Priority = 7\n  Max Run Time = 1 hour\n  Run Before Job = \"/bin/true defs\"\n"
    "}\n"
    "Job {\n  Name = Inherits\n  JobDefs = Defs\n}\n"
    "Job {\n  Name = Keeps\n  JobDefs = Defs\n  Priority = 3\n  Pool = Default\n  Storage = File\n"
    "  Run Before Job = \"/bin/true own\"\n}\n";

// Two merge rules are checked: a value the Job sets wins over the one in JobDefs, as with Priority
// 3 against 7, but RunScripts add up, so Keeps ends with two.
TEST(DirectorChecks, JobDefsInheritance) {
  std::string dir = make_temp_dir();
  ASSERT_TRUE(load_config(write_file(dir, "dir.conf", base_config(dir, kJobDefs))));
  JOB* inherits = job_named("Inherits");
  JOB* keeps = job_named("Keeps");
  ASSERT_TRUE(inherits && keeps);
  struct Case {
    JOB* job;
    const char* pool;
    int priority;
    const char* first_storage;
    std::vector<std::string> scripts;  // RunScript commands in order
  } cases[] = {
      {inherits, "Other", 7, "Second", {"/bin/true defs"}},
      {keeps, "Default", 3, "File", {"/bin/true own", "/bin/true defs"}},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.job->pool->hdr.name, c.pool) << c.job->hdr.name;
    EXPECT_EQ(c.job->Priority, c.priority) << c.job->hdr.name;
    // Neither Job sets a run time, so both must take the 1 hour of Defs, held in seconds as 3600.
    EXPECT_EQ(c.job->max_run_time, 3600) << c.job->hdr.name;
    EXPECT_EQ(c.job->JobType, JOBTYPE_ADMIN) << c.job->hdr.name;
    // Stops the test before get(0) reads a missing or empty list. Only the first storage is
    // compared below, so this check says nothing about entries after it.
    ASSERT_TRUE(c.job->storage && c.job->storage->size() >= 1) << c.job->hdr.name;
    EXPECT_STREQ(((STORE*)c.job->storage->get(0))->hdr.name, c.first_storage) << c.job->hdr.name;
    ASSERT_TRUE(c.job->RunScripts) << c.job->hdr.name;
    std::vector<std::string> got;
    for (int i = 0; i < c.job->RunScripts->size(); i++) {
      got.push_back(((RUNSCRIPT*)c.job->RunScripts->get(i))->command);
    }
    // Comparing whole vectors checks number and order together: for Keeps its own script comes
    // first and the one from Defs second.
    EXPECT_EQ(got, c.scripts) << c.job->hdr.name;
  }
}

// A JobDefs that sets a field of every kind its Jobs inherit: strings
// (Where, Bootstrap, Write Bootstrap, Selection Pattern), references, 32-bit
// and 64-bit values, bools, the storage list and RunScripts.
const char* kEveryInheritedKind =
    "Schedule {\n  Name = Nightly\n  Run = Full sun at 1:05\n}\n"
    "JobDefs {\n"
    "  Name = AllKinds\n  Type = Backup\n  Level = Incremental\n  Messages = Standard\n  Pool = Default\n"
    "  Full Backup Pool = Default\n  Client = cl\n  FileSet = FS\n  Schedule = Nightly\n  Storage = File\n"
    "  Where = /tmp/restores\n  Bootstrap = /tmp/in.bsr\n  Write Bootstrap = \"/tmp/%n.bsr\"\n"
    "  Selection Pattern = \"^Vol\"\n  Replace = ifnewer\n  Priority = 4\n  Maximum Concurrent Jobs = 3\n"
    "  Max Run Time = 2 hours\n  Spool Data = yes\n  Run Before Job = \"/bin/true %n\"\n"
    "  RunScript {\n    Command = \"/bin/echo after\"\n    RunsWhen = After\n  }\n"
    "}\n"
    "Job {\n  Name = Heir\n  JobDefs = AllKinds\n}\n"
    "Job {\n  Name = Heir2\n  JobDefs = AllKinds\n  Where = /tmp/own\n}\n";

// Runs the same checks on three successive configurations, with a reload after each round, then
// lets the Director program load the file itself. A string shared between a Job and its JobDefs
// would be freed twice or read after being freed when a configuration is dropped.
TEST(DirectorChecks, EveryInheritedKindSurvivesCheckReloadAndExit) {
  std::string dir = make_temp_dir();
  std::string path = write_file(dir, "dir.conf", base_config(dir, kEveryInheritedKind));
  ASSERT_TRUE(load_config(path));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // The lookup must be repeated in each round: no job holds the old configuration, so the reload
    // at the end of the previous round freed the JOB that heir pointed to.
    JOB* heir = job_named("Heir");
    ASSERT_NE(heir, nullptr);
    EXPECT_STREQ(heir->where, "/tmp/restores");
    EXPECT_STREQ(heir->bootstrap, "/tmp/in.bsr");
    EXPECT_STREQ(heir->write_bootstrap, "/tmp/%n.bsr");
    EXPECT_STREQ(heir->selection_pattern, "^Vol");
    EXPECT_STREQ(heir->schedule->hdr.name, "Nightly");
    EXPECT_EQ(heir->JobLevel, LEVEL_INCREMENTAL);
    EXPECT_EQ(heir->replace, 'w');
    EXPECT_EQ(heir->Priority, 4);
    EXPECT_EQ(heir->max_concurrent_jobs, 3u);
    // Two hours in seconds, 2 * 3600.
    EXPECT_EQ(heir->max_run_time, 7200);
    EXPECT_TRUE(heir->spool_data);
    ASSERT_TRUE(heir->RunScripts);
    // One script comes from the Run Before Job shortcut and the other from the RunScript block;
    // both forms must be inherited.
    EXPECT_EQ(heir->RunScripts->size(), 2);
    // Heir2 sets Where itself, so the /tmp/restores of AllKinds must not replace it.
    EXPECT_STREQ(job_named("Heir2")->where, "/tmp/own");
    // Each reload frees the configuration it replaces: every inherited
    // string must be the Job's own.
    ASSERT_TRUE(reload_config(1));
    // With no job record alive, the replaced configuration is released during the reload, so its
    // slot is free again by the time the call returns.
    EXPECT_EQ(reload_slots_in_use(), 0);
  }
  // The program frees the configuration on its way out of -t.
  std::string out;
  // The captured output is also the failure text here, so a non-zero exit status shows what the
  // program printed.
  EXPECT_EQ(dirtest::run_director({"-t", "-c", path}, &out), 0) << out;
  EXPECT_EQ(out.find("smartalloc"), std::string::npos) << out;
}

// Every row must make load_config fail, print its message and leave the starting folder empty. The
// rows aim at one fault apiece, so that the expected message is the one that ends the load.
TEST(DirectorChecks, RefusedConfigurationsTable) {
  struct Case {
    const char* what;
    // The text is built by a function because it contains the path of a folder that is created
    // only when the loop reaches the row. The lambdas capture nothing, which is what lets them
    // convert to this plain function pointer.
    std::string (*make)(const std::string& dir);
    const char* message;
  } cases[] = {
      {"no Director",
       [](const std::string& dir) {
         // Drops everything before the first Messages block. This relies on base_config writing
         // its Director ahead of that block; if the block were absent, substr would throw.
         std::string c = base_config(dir);
         return c.substr(c.find("Messages {"));
       },
       "Without that I don't know who I am :-("},
      {"two Directors",
       [](const std::string& dir) {
         // The second Director is complete, with its own password and directories, so it is
         // refused for being the second and not for a missing directive.
         return base_config(dir, "Director {\n  Name = second\n  QueryFile = q\n  WorkingDirectory = \"" + dir +
                                     "\"\n  PidDirectory = \"" + dir + "\"\n  Password = p\n}\n");
       },
       "Only one Director resource permitted"},
      {"Job without its required Pool",
       [](const std::string& dir) {
         // All but the Pool is given, so the missing Pool is what the check reports.
         return base_config(dir, "Job {\n  Name = NoPool\n  Type = Admin\n  Messages = Standard\n  Client = cl\n"
                                 "  FileSet = FS\n  Storage = File\n}\n");
       },
       "\"pool\" directive in Job \"NoPool\" resource is required, but not found."},
      {"missing working directory",
       [](const std::string& dir) {
         // The searched text must match the spelling in base_config exactly, quotes included,
         // since replace throws when find returns npos. The missing subfolder is never created.
         std::string c = base_config(dir);
         std::string from = "WorkingDirectory = \"" + dir + "\"";
         return c.replace(c.find(from), from.size(), "WorkingDirectory = \"" + dir + "/missing\"");
       },
       "/missing\" of Director \"test-dir\" is not an existing directory."},
      {"Director with TLS but no certificate",
       [](const std::string& dir) { return base_config(dir, "", "  TLS Enable = yes\n  TLS Key = /nonexistent\n"); },
       "\"TLS Certificate\" file not defined for Director \"test-dir\""},
      {"Job without storage",
       [](const std::string& dir) {
         // The message mentions the Pool as well because a Pool can supply the storage; the row
         // therefore depends on the Default pool naming none.
         return base_config(dir, "Job {\n  Name = NoStore\n  Type = Admin\n  Messages = Standard\n  Pool = Default\n"
                                 "  Client = cl\n  FileSet = FS\n}\n");
       },
       "No storage specified in Job \"NoStore\" nor in Pool."},
      // A limit of 0 would keep every job waiting for ever.
      {"Director with Maximum Concurrent Jobs = 0",
       [](const std::string& dir) { return base_config(dir, "", "  Maximum Concurrent Jobs = 0\n"); },
       "\"Maximum Concurrent Jobs\" of Director \"test-dir\" is 0: no job could ever run."},
      {"Job with Maximum Concurrent Jobs = 0",
       [](const std::string& dir) {
         return base_config(dir, "Job {\n  Name = Zero\n  Type = Admin\n  Messages = Standard\n  Pool = Default\n"
                                 "  Client = cl\n  FileSet = FS\n  Storage = File\n  Maximum Concurrent Jobs = 0\n}\n");
       },
       "\"Maximum Concurrent Jobs\" of Job \"Zero\" is 0"},
      {"Job inheriting Maximum Concurrent Jobs = 0",
       [](const std::string& dir) {
         // The 0 stands in the JobDefs, yet the message must name the Job ZeroHeir, which shows
         // that the limit is tested on the Job after inheritance.
         return base_config(dir, "JobDefs {\n  Name = ZeroDefs\n  Maximum Concurrent Jobs = 0\n}\n"
                                 "Job {\n  Name = ZeroHeir\n  JobDefs = ZeroDefs\n  Type = Admin\n"
                                 "  Messages = Standard\n  Pool = Default\n  Client = cl\n  FileSet = FS\n"
                                 "  Storage = File\n}\n");
       },
       "\"Maximum Concurrent Jobs\" of Job \"ZeroHeir\" is 0"},
      {"Client with Maximum Concurrent Jobs = 0",
       [](const std::string& dir) {
         return base_config(dir, "Client {\n  Name = cl0\n  Address = localhost\n  Password = p\n"
                                 "  Catalog = MyCatalog\n  Maximum Concurrent Jobs = 0\n}\n");
       },
       "\"Maximum Concurrent Jobs\" of Client \"cl0\" is 0"},
      {"Storage with Maximum Concurrent Jobs = 0",
       [](const std::string& dir) {
         return base_config(dir, "Storage {\n  Name = st0\n  Address = localhost\n  Password = p\n"
                                 "  Device = D0\n  Media Type = File\n  Maximum Concurrent Jobs = 0\n}\n");
       },
       "\"Maximum Concurrent Jobs\" of Storage \"st0\" is 0"},
  };
  // The working directory belongs to the whole process, so it is saved here and restored in each
  // round; otherwise later tests would run inside a temporary folder.
  char started_in[4096];
  ASSERT_NE(getcwd(started_in, sizeof(started_in)), nullptr);
  for (const auto& c : cases) {
    std::string dir = make_temp_dir();
    // A configuration loaded before (by an earlier test) sends the daemon's
    // messages to its own log: a refused one leaves them there.
    init_msg(nullptr, nullptr);
    // The folder the daemon starts in must stay as it was: no catalog file
    // is made there when the working directory is missing or unknown.
    const std::string start = dir + "/start";
    // A subfolder is used because dir.conf is written to dir itself, which would make the
    // emptiness check below fail.
    ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
    ASSERT_EQ(chdir(start.c_str()), 0);
    // Capture begins after the setup assertions, and nothing between here and the end of capture
    // can return early, so standard output is not left redirected.
    testing::internal::CaptureStdout();
    bool ok = load_config(write_file(dir, "dir.conf", c.make(dir)));
    std::string out = testing::internal::GetCapturedStdout();
    // The old folder is restored before the outcome is checked, so a failed expectation does not
    // affect the next row.
    ASSERT_EQ(chdir(started_in), 0);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
    EXPECT_TRUE(std::filesystem::is_empty(start)) << c.what;
  }
}

// Takes one running job through a refused and then an accepted reload, counting the slots that
// hold replaced configurations: 0 after the refusal, 1 after the good file, and 0 once the job is
// freed.
TEST(DirectorChecks, ReloadKeepsRunningJobsResourcesAndRefusesBadFiles) {
  std::string dir = make_temp_dir();
  std::string path = write_file(dir, "dir.conf", base_config(dir));
  ASSERT_TRUE(load_config(path));
  JOB* old_job = job_named("AdminJob");
  ASSERT_NE(old_job, nullptr);

  // A job that runs under the first configuration.
  DIR_JCR* running = new_dir_jcr();
  // From here the record points into the first configuration through its job and pool, and a
  // reload has to keep that configuration until the record is freed.
  set_jcr_defaults(running, old_job);

  // A file with a syntax error: reported, the running configuration stays.
  write_file(dir, "dir.conf", base_config(dir) + "Job {\n  Name = Broken\n");
  // The appended Job block lacks its closing brace, so the parse runs into the end of the file.
  EXPECT_FALSE(reload_config(1));
  // The daemon's messages now go where the running configuration says.
  std::string out = dirtest::read_file(dir + "/log");
  EXPECT_NE(out.find("Resetting previous configuration."), std::string::npos) << out;
  // Compares addresses, not names: the very same JOB must still be in force, not an equal one
  // parsed again.
  EXPECT_EQ(job_named("AdminJob"), old_job);
  // A refused reload must give its slot back even while a job is running, or repeated bad files
  // would fill the table.
  EXPECT_EQ(reload_slots_in_use(), 0);

  // A good file: taken; the old configuration lives while the job runs.
  write_file(dir, "dir.conf", base_config(dir, "Pool {\n  Name = Added\n  Pool Type = Backup\n}\n"));
  EXPECT_TRUE(reload_config(1));
  EXPECT_NE(GetResWithName(DIR_RES_POOL, "Added"), nullptr);
  // The old JOB is still allocated, so its address cannot have been reused and a different pointer
  // really means a new resource.
  EXPECT_NE(job_named("AdminJob"), old_job);
  EXPECT_EQ(reload_slots_in_use(), 1);
  EXPECT_STREQ(running->job->hdr.name, "AdminJob");  // still readable
  EXPECT_STREQ(running->pool->hdr.name, "Default");
  // Freeing the last user releases the old configuration, so old_job must not be read after this
  // call.
  b_free_jcr(running);
  EXPECT_EQ(reload_slots_in_use(), 0);
}

// A backup that wrote data and is rescheduled runs as a new job record built
// from the old configuration's resources: after a reload that record keeps
// the old configuration alive once the first record ended.
TEST(DirectorChecks, RescheduledJobRecordHoldsItsConfigurationAcrossAReload) {
  std::string dir = make_temp_dir();
  std::string path = write_file(dir, "dir.conf", base_config(dir));
  ASSERT_TRUE(load_config(path));
  DIR_JCR* first = new_dir_jcr();
  set_jcr_defaults(first, job_named("AdminJob"));
  ASSERT_TRUE(reload_config(1));
  EXPECT_EQ(reload_slots_in_use(), 1);
  // Made after the reload but from the first record, so it takes over resources of the replaced
  // configuration, not of the current one.
  DIR_JCR* again = new_rescheduled_job_record(first);
  b_free_jcr(first);
  // The slot is now held by the second record alone. Had it been released together with the first
  // one, the reads below would touch freed memory.
  EXPECT_EQ(reload_slots_in_use(), 1);
  EXPECT_STREQ(again->job->hdr.name, "AdminJob");  // still readable
  EXPECT_STREQ(again->pool->hdr.name, "Default");
  // Both resources are called AdminJob; the differing addresses prove that the record still uses
  // the old one.
  EXPECT_NE(again->job, job_named("AdminJob"));
  b_free_jcr(again);
  EXPECT_EQ(reload_slots_in_use(), 0);
}

TEST(DirectorChecks, CatalogRecordsAreWrittenOnlyForAcceptedConfigurations) {
  std::string dir = make_temp_dir();
  std::string path = write_file(dir, "dir.conf", base_config(dir));
  ASSERT_TRUE(load_config(path));
  STORE* store = (STORE*)GetResWithName(DIR_RES_STORAGE, "File");
  ASSERT_NE(store, nullptr);
  // A non-zero id shows that loading an accepted configuration stored the storage in the catalog.
  EXPECT_NE(store->StorageId, 0u);

  // A refused reload that names a new pool must not create its row.
  write_file(dir, "dir.conf",
             base_config(dir, "Pool {\n  Name = Refused\n  Pool Type = Backup\n}\n"
                              "Job {\n  Name = Bad\n  Type = Admin\n  Messages = Standard\n}\n"));
  // The Pool called Refused is valid in itself. The file fails because of the Job Bad, which lacks
  // directives such as its Pool, so a row written before all checks had ended would show up below.
  EXPECT_FALSE(reload_config(1));

  DIR_JCR* jcr = new_dir_jcr();
  set_jcr_defaults(jcr, job_named("AdminJob"));
  jcr->db = open_catalog(jcr, jcr->catalog);
  ASSERT_NE(jcr->db, nullptr);
  // The braces zero the record, so the name copied in next is all that the lookup can go by.
  POOL_DBR pr{};
  bstrncpy(pr.Name, "Default", sizeof(pr.Name));
  // Finding Default proves that the connection and the lookup work, so the failed search for
  // Refused means an absent row and not a broken query.
  EXPECT_TRUE(db_get_pool_record(jcr, jcr->db, &pr));
  POOL_DBR refused{};
  bstrncpy(refused.Name, "Refused", sizeof(refused.Name));
  EXPECT_FALSE(db_get_pool_record(jcr, jcr->db, &refused));
  b_free_jcr(jcr);
}

}  // namespace

namespace {

TEST(DirectorChecks, ReloadTableHoldsThirtyTwoConfigurations) {
  std::string dir = make_temp_dir();
  std::string path = write_file(dir, "dir.conf", base_config(dir));
  ASSERT_TRUE(load_config(path));
  // A job that never ends keeps every replaced configuration alive.
  DIR_JCR* running = new_dir_jcr();
  set_jcr_defaults(running, job_named("AdminJob"));
  // The file does not change; reloading it still replaces the configuration and takes a slot. The
  // job points only into the first configuration, yet the later ones are held too, which gives 32
  // slots.
  for (int i = 0; i < 32; i++) ASSERT_TRUE(reload_config(1)) << "reload " << i;
  EXPECT_EQ(reload_slots_in_use(), 32);
  JOB* current = job_named("AdminJob");
  // The 33rd reload is refused for want of a slot, although the file itself is valid.
  EXPECT_FALSE(reload_config(1));
  EXPECT_EQ(job_named("AdminJob"), current);  // the running configuration stays
  std::string log = dirtest::read_file(dir + "/log");
  EXPECT_NE(log.find("Too many open reload requests. Request ignored."), std::string::npos) << log;
  b_free_jcr(running);
  // Ending that single job empties all 32 slots at once.
  EXPECT_EQ(reload_slots_in_use(), 0);
}

}  // namespace
