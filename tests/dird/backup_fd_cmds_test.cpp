// Tests of the Director's File daemon conversation against the test File daemon.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dird/fd_cmds.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/md5.h"
#include "lib/smartall.h"
#include "tests/dird/dird_test_util.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

// Drives the Director's side of a File daemon session against a test-fd child process: connecting,
// sending the level and the FileSet, and working out the since time. The fixture prepares the
// client resource and its catalog row; start_fd launches the daemon and learns its port, so it
// must come before connect_to_file_daemon, and the level and FileSet commands need that
// connection. Results are judged by the daemon's log, the job status and the captured messages.
// The daemon gets the password as plain text, while the client resource holds its MD5 digest in
// hex.
std::string password_digest(const std::string& text) {
  MD5Context ctx;
  uint8_t d[MD5_DIGEST_LENGTH_BYTES];
  MD5Init(&ctx);
  MD5Update(&ctx, text.data(), text.size());
  MD5Final(d, &ctx);
  std::string hex;
  char two[3];
  for (uint8_t c : d) snprintf(two, sizeof(two), "%02x", c), hex += two;
  return hex;
}

// A FileSet of one Include block with `names` (not copied) and optional options.
struct OneBlockFileSet {
  alist names{4, not_owned_by_alist};
  // The FILESET refers to its blocks and options through arrays of pointers. The address of this
  // single pointer, and of incp below, serves as an array of one. As the object points into
  // itself, it must not be copied or moved.
  INCOPTS* optp = nullptr;
  INCEXE inc{};
  INCEXE* incp = &inc;
  FILESET fs{};
  OneBlockFileSet(std::vector<std::string>& list, INCOPTS* opts) {
    for (auto& n : list) names.append(n.data());
    optp = opts;
    // Without options the array is null and the count 0, so the two always agree.
    inc.options = opts ? &optp : nullptr;
    inc.num_options = opts ? 1 : 0;
    inc.names = &names;
    fs.include_blocks_seen = true;
    fs.include_items = &incp;
    fs.num_includes = 1;
  }
};

const char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

class FdConversation : public DaemonJobTest {
 protected:
  void SetUp() override {
    DaemonJobTest::SetUp();
    client_.hdr.name = (char*)"cl";
    client_.address = (char*)"127.0.0.1";
    client_.file_retention = 3600;
    client_.job_retention = 7200;
    password_ = password_digest("fd secret");
    client_.password = password_.data();
    jcr_->client = &client_;
    // A heap copy, because connecting overwrites the key in place; kKey stays intact for
    // comparison.
    jcr_->sd_auth_key = bstrdup(kKey);
    // The row is there before any connection is made; the connect test reads the client's version
    // and retention back from it.
    CLIENT_DBR cr{};
    bstrncpy(cr.Name, "cl", sizeof(cr.Name));
    ASSERT_TRUE(db_create_client_record(jcr_, db_, &cr)) << db_strerror(db_);
  }
  void TearDown() override {
    // Closed and cleared before the base class tears down the jcr, so the connection is not closed
    // a second time there.
    if (jcr_ && jcr_->file_bsock) {
      bnet_close(jcr_->file_bsock);
      jcr_->file_bsock = nullptr;
    }
    // The pid stays -1 if no daemon was started or fork failed, and kill with -1 would signal
    // every process this user may signal. The waitpid then reaps the child, so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    DaemonJobTest::TearDown();
  }
  void start_fd() {
    std::string bin = std::string(WYVORN_BINARY_DIR) + "/tests/test-fd";
    std::string portf = dir_ + "/fd.port";
    log_ = dir_ + "/fd.log";
    pid_ = fork();
    if (pid_ == 0) {
      execl(bin.c_str(), bin.c_str(), "--password", "fd secret", "--port-file", portf.c_str(), "--log",
            log_.c_str(), "--jobs", "1", (char*)nullptr);
      // Reached only if execl fails. _exit skips the exit handlers and stream flushing that belong
      // to the parent test process.
      _exit(127);
    }
    int port = 0;
    // Waits up to 500 times 10 ms, about five seconds, for the daemon to write its port. The file
    // is opened anew each time because it may not exist yet; 0 means no port so far.
    for (int i = 0; i < 500 && port == 0; i++) {
      std::ifstream f(portf);
      if (!(f >> port)) usleep(10000);
    }
    ASSERT_NE(port, 0);
    client_.fd_port = (uint32_t)port;
  }
  CLIENT client_{};
  std::string password_, log_;
  pid_t pid_ = -1;
};

TEST_F(FdConversation, ConnectAnnouncesTheJobWipesTheKeyAndRecordsTheClientVersion) {
  ASSERT_NO_FATAL_FAILURE(start_fd());
  const char* key = kKey;
  jcr_->VolSessionId = 4;
  jcr_->VolSessionTime = 1766000000u;
  ASSERT_TRUE(connect_to_file_daemon(jcr_, 1, 5, 1)) << messages_.all();
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_RUNNING);
  // The length is taken from the constant, since the wiped copy would read as an empty string and
  // the loop would check nothing.
  for (size_t i = 0; i < strlen(key); i++) ASSERT_EQ(jcr_->sd_auth_key[i], 0) << "key wiped";
  CLIENT_DBR cr{};
  bstrncpy(cr.Name, "cl", sizeof(cr.Name));
  ASSERT_TRUE(db_get_client_record(jcr_, db_, &cr));
  EXPECT_STREQ(cr.Uname, "test-fd 1.0");
  EXPECT_EQ(cr.JobRetention, 7200u);
  std::string log = read_file(log_);
  // In the log, < marks what the daemon received and > what it answered. The session numbers are
  // those set above, and the key must have been sent before it was wiped.
  EXPECT_NE(log.find(std::string("<Director: JobId=7 Job=NightlySave.2026-12-21_20.00.00_01 SDid=4 SDtime=1766000000 "
                                 "Authorization=") + key + "\n"),
            std::string::npos)
      << log;
}

TEST_F(FdConversation, AWrongPasswordFailsTheJob) {
  ASSERT_NO_FATAL_FAILURE(start_fd());
  password_ = password_digest("other");
  // Assigning to password_ can move its buffer, so the resource's pointer has to be taken again.
  client_.password = password_.data();
  EXPECT_FALSE(connect_to_file_daemon(jcr_, 1, 5, 1));
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_ERROR);
  EXPECT_TRUE(messages_.has("Unable to authenticate with File daemon")) << messages_.all();
}

TEST_F(FdConversation, LevelAndFileSetWithProgramFileAndEscapedNames) {
  ASSERT_NO_FATAL_FAILURE(start_fd());
  ASSERT_TRUE(connect_to_file_daemon(jcr_, 1, 5, 1)) << messages_.all();
  ASSERT_TRUE(send_level_command(jcr_)) << messages_.all();

  // 3001 bytes with the slash: a long line in a list file must arrive as one name, neither cut nor
  // split.
  std::string long_name = "/" + std::string(3000, 'n');
  std::string list = write_file(dir_, "names.list", "/from/list\n" + long_name + "\n");
  std::string prog = "|echo /from/program/%c";
  std::string from_file = "<" + list;
  // The first character selects the source: a bar runs a program, < reads a list file, and a
  // backslash makes the next character literal, so the last name is sent as "|literal". The %c in
  // the program becomes the client name, giving /from/program/cl.
  std::vector<std::string> names = {"/plain dir", prog, from_file, "\\|literal"};
  INCOPTS opts{};
  strcpy(opts.opts, "M");
  alist wild(1, not_owned_by_alist);
  wild.append((char*)"*.o");
  opts.wild = &wild;
  OneBlockFileSet set(names, &opts);
  jcr_->fileset = &set.fs;
  ASSERT_TRUE(send_include_list(jcr_)) << messages_.all();
  EXPECT_TRUE(send_exclude_list(jcr_));
  // The FileSet is a local object, so the jcr must not keep pointing to it when teardown runs.
  jcr_->fileset = nullptr;

  std::string log = read_file(log_);
  // Options come first and are closed by N, then the names, closed by another N. The wildcard is
  // sent on although this daemon logs that it does not apply it.
  std::string want = "<Director: fileset\n<Director: I\n<Director: O M\n<Director: W *.o\n!fileset line not applied: W *.o\n<Director: N\n"
                     "<Director: F /plain dir\n<Director: F /from/program/cl\n<Director: F /from/list\n"
                     "<Director: F " + long_name + "\n<Director: F |literal\n<Director: N\n>Director: 2000 OK include\n";
  EXPECT_NE(log.find("<Director: level = full  mtime_only=0\n>Director: 2000 OK level\n"), std::string::npos) << log;
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(FdConversation, AFailingProgramOrMissingFileFailsTheJob) {
  struct Case {
    std::string name;
    const char* message;
  };
  // The first program prints a name before it exits with 2, so output alone is not enough for
  // success. The other two fail before they yield any name.
  const Case cases[] = {
      {"|sh -c 'echo /a; exit 2'", "Error running program: sh -c 'echo /a; exit 2'. ERR="},
      {"|/no/such/program", "Cannot run program: /no/such/program. ERR="},
      {"</no/such/list", "Cannot open included file: /no/such/list. ERR="},
  };
  ASSERT_NO_FATAL_FAILURE(start_fd());
  ASSERT_TRUE(connect_to_file_daemon(jcr_, 1, 5, 1)) << messages_.all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = {c.name};
    OneBlockFileSet set(names, nullptr);
    jcr_->fileset = &set.fs;
    // The case before left the job in error; without this reset the status check below would pass
    // without proving anything.
    set_jcr_job_status(jcr_, JOBSTAT_RUNNING);
    EXPECT_FALSE(send_include_list(jcr_));
    jcr_->fileset = nullptr;
    EXPECT_EQ(jcr_->JobStatus, JOBSTAT_ERROR);
    EXPECT_TRUE(messages_.has(c.message)) << messages_.all();
  }
}

TEST_F(FdConversation, IncrementalLevelCarriesTheSinceTimeInSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_fd());
  ASSERT_TRUE(connect_to_file_daemon(jcr_, 1, 5, 1)) << messages_.all();
  jcr_->JobLevel = LEVEL_INCREMENTAL;
  jcr_->stime = get_pool_memory(PM_MESSAGE);
  pm_strcpy(jcr_->stime, "2026-12-20 21:00:00");
  // Computed with the same conversion from local time, so the expected number holds in whatever
  // time zone the test runs.
  std::string secs = std::to_string(str_to_utime(jcr_->stime));
  ASSERT_TRUE(send_level_command(jcr_)) << messages_.all();
  std::string log = read_file(log_);
  EXPECT_NE(log.find("<Director: level = incremental  mtime_only=0\n<Director: level = since_utime " + secs +
                     " mtime_only=0\n>Director: 2000 OK level\n"),
            std::string::npos)
      << log;
  // An unknown level is refused, and the message gives it both as a number and as a character: 83
  // is the code of S.
  jcr_->JobLevel = 'S';
  EXPECT_FALSE(send_level_command(jcr_));
  EXPECT_TRUE(messages_.has("Unimplemented backup level 83 S\n")) << messages_.all();
}

// In the hour repeated at the end of daylight saving time one local-time
// text names two instants: the since time sent must be the catalog row's
// seconds, or files changed in that hour are skipped.
TEST_F(FdConversation, SinceTimeInTheRepeatedHourIsTheCatalogRowsSeconds) {
  // The process's time zone for this test only, put back however it ends.
  struct ZoneForTest {
    // Tells an unset TZ from an empty one, so the destructor can restore either. The old value is
    // copied before setenv, which may invalidate the pointer getenv returned.
    bool had;
    std::string saved;
    explicit ZoneForTest(const char* zone) : had(getenv("TZ") != nullptr), saved(had ? getenv("TZ") : "") {
      setenv("TZ", zone, 1);
      // Makes the C library take up the changed TZ at once, here and again when it is restored.
      tzset();
    }
    ~ZoneForTest() {
      if (had) {
        setenv("TZ", saved.c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }
  } zone("Europe/Berlin");
  // 2026-10-25 00:30 and 01:30 UTC are both 02:30 local time; one of them
  // does not come back from its text.
  utime_t start = 0;
  // The two instants are 3600 seconds apart but give the same text, and str_to_utime can return
  // only one of them. The loop keeps the other, for which a trip through text would be an hour
  // off.
  for (utime_t t : {(utime_t)1792888200, (utime_t)1792891800}) {
    char text[50];
    bstrutime(text, sizeof(text), t);
    if (str_to_utime(text) != t) start = t;
  }
  ASSERT_NE(start, 0) << "no ambiguous local time: time zone data missing?";
  JOB_DBR full{};
  bstrncpy(full.Job, "NightlySave.2026-10-25_02.30.00_01", sizeof(full.Job));
  bstrncpy(full.Name, "NightlySave", sizeof(full.Name));
  full.JobType = JOBTYPE_BACKUP;
  full.JobLevel = LEVEL_FULL;
  full.JobStatus = JOBSTAT_OK;
  full.ClientId = 1;
  full.FileSetId = 1;
  full.StartTime = start;
  full.JobTDate = start;
  ASSERT_TRUE(db_create_job_record(jcr_, db_, &full)) << db_strerror(db_);

  jcr_->JobLevel = LEVEL_INCREMENTAL;
  jcr_->job_record = JOB_DBR{};
  // Name, client and FileSet match the full backup's row stored above, so the search finds it and
  // the level stays incremental.
  bstrncpy(jcr_->job_record.Name, "NightlySave", sizeof(jcr_->job_record.Name));
  jcr_->job_record.JobLevel = LEVEL_INCREMENTAL;
  jcr_->job_record.ClientId = 1;
  jcr_->job_record.FileSetId = 1;
  char since[100];
  get_level_since_time(jcr_, since, sizeof(since));
  EXPECT_EQ(jcr_->JobLevel, LEVEL_INCREMENTAL) << messages_.all();
  ASSERT_NO_FATAL_FAILURE(start_fd());
  ASSERT_TRUE(connect_to_file_daemon(jcr_, 1, 5, 1)) << messages_.all();
  ASSERT_TRUE(send_level_command(jcr_)) << messages_.all();
  std::string log = read_file(log_);
  // Must carry the exact StartTime of the row; a value worked out from the text would differ by
  // 3600.
  EXPECT_NE(log.find("<Director: level = since_utime " + std::to_string(start) + " mtime_only=0\n"),
            std::string::npos)
      << log;
}

// The catalog holds no full backup here, and no daemon is needed. The level has to change in both
// the jcr and the job record, and the record must still carry JobId 7 after the unsuccessful
// search.
TEST_F(FdConversation, IncrementalWithoutAPriorFullIsUpgraded) {
  jcr_->JobLevel = LEVEL_INCREMENTAL;
  jcr_->job_record.JobLevel = LEVEL_INCREMENTAL;
  char since[50];
  get_level_since_time(jcr_, since, sizeof(since));
  EXPECT_STREQ(since, " (upgraded from Incremental)");
  EXPECT_EQ(jcr_->JobLevel, LEVEL_FULL);
  EXPECT_EQ(jcr_->job_record.JobLevel, LEVEL_FULL);
  EXPECT_EQ(jcr_->job_record.JobId, 7u);
  EXPECT_TRUE(messages_.has("No prior or suitable Full backup found in catalog. Doing FULL backup.\n"));
}

}  // namespace
}  // namespace dirtest
