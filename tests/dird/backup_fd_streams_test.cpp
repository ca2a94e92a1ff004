// Tests of the Director's bootstrap, client script and attribute exchanges with a scripted File daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dird/fd_cmds.h"
#include "lib/bsock.h"
#include "lib/runscript.h"
#include "tests/dird/dird_test_util.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

// Checks what the Director sends and stores when a scripted peer stands in for the File daemon:
// bootstrap lines, client scripts, and the attribute stream that fills the catalog. A test sets up
// its input on the jcr, calls start to run the script and attach the peer's connection, and then
// calls the function under test. The peer is joined before the test looks at what it gathered or
// recorded.
class FdStreams : public DaemonJobTest {
 protected:
  void SetUp() override {
    DaemonJobTest::SetUp();
    client_.hdr.name = (char*)"cl";
    jcr_->client = &client_;
  }
  void TearDown() override {
    if (jcr_) jcr_->file_bsock = nullptr;  // the peer owns the connection
    if (scripts_) free_runscripts(scripts_);
    // The job resource points to the same list, so it lets go before the base teardown could reach
    // freed scripts.
    job_res_.RunScripts = nullptr;
    DaemonJobTest::TearDown();
  }
  void start(const ScriptedPeer::Script& script) {
    peer_->start(script);
    jcr_->file_bsock = peer_->director();
    jcr_->file_bsock->jcr = jcr_;
  }
  void add_script(const char* target, const char* command, int when, bool short_form) {
    // The list is created with the first script, so tests without scripts leave the job resource
    // as it was.
    if (!scripts_) scripts_ = new alist(4, not_owned_by_alist);
    RUNSCRIPT* s = new_runscript();
    s->set_target(target);
    s->set_command(command);
    s->when = when;
    s->client_short_form = short_form;
    s->on_failure = true;
    scripts_->append(s);
    job_res_.RunScripts = scripts_;
  }
  CLIENT client_{};
  alist* scripts_ = nullptr;
};

TEST_F(FdStreams, BootstrapLinesGoWholeAndAGeneratedFileIsDeleted) {
  // 2510 bytes with the quotes and newline, which must reach the peer as one message.
  std::string long_line = "Volume=\"" + std::string(2500, 'v') + "\"\n";
  std::string path = write_file(dir_, "job.bsr", "Volume=\"Vol1\"\n" + long_line + "FileIndex=1-3\n");
  jcr_->bootstrap_file = bstrdup(path.c_str());
  jcr_->unlink_bootstrap = true;
  std::vector<std::string> got;
  start([&got](ScriptedPeer& p) {
    // Reads until an empty message, which marks the end of the bootstrap.
    for (;;) {
      std::string m = p.next();
      if (m.empty()) break;
      got.push_back(m);
    }
  });
  EXPECT_TRUE(send_bootstrap_file(jcr_, jcr_->file_bsock));
  peer_->join();
  std::vector<std::string> want = {"bootstrap\n", "Volume=\"Vol1\"\n", long_line, "FileIndex=1-3\n"};
  EXPECT_EQ(got, want);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "a generated bootstrap is deleted";
  EXPECT_FALSE(jcr_->unlink_bootstrap);
  bfree(jcr_->bootstrap_file);
  jcr_->bootstrap_file = nullptr;
}

TEST_F(FdStreams, ClientScriptsInBothFormsThenRunBeforeNow) {
  // An empty target means the Director itself, and "other" names a different client, so neither of
  // these two may reach the peer. The %c below expands to "cl" and does match.
  add_script("", "/on/director", SCRIPT_Before, false);
  add_script("other", "/elsewhere", SCRIPT_Before, false);
  add_script("%c", "/bin/old form", SCRIPT_Before, true);
  add_script("cl", "/bin/new form", SCRIPT_After, false);
  start([](ScriptedPeer& p) {
    // The blank inside the command travels as byte 1, so the command stays one word. The literal
    // is split because the f of "form" is a hex digit and would otherwise be read as part of the
    // escape.
    if (p.expect("RunBeforeJob /bin/old\x01" "form\n")) p.send("2000 OK RunBefore\n");
    if (p.expect("Run OnSuccess=1 OnFailure=1 AbortOnError=0 When=1 Command=/bin/new\x01" "form\n"))
      p.send("2000 OK RunScript\n");
    // Comes once, after both scripts have been sent and acknowledged.
    if (p.expect("RunBeforeNow\n")) p.send("2000 OK RunBeforeNow\n");
  });
  EXPECT_TRUE(send_runscripts_commands(jcr_)) << messages_.all();
  peer_->join();
  // The streamed part is evaluated only when the check fails, so indexing the first failure is not
  // reached with an empty list.
  EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
}

TEST_F(FdStreams, AWrongScriptAnswerFailsTheJob) {
  add_script("cl", "/bin/x", SCRIPT_Before, false);
  start([](ScriptedPeer& p) {
    p.next();
    p.send("2999 no\n");
  });
  EXPECT_FALSE(send_runscripts_commands(jcr_));
  peer_->join();
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_ERROR);
  EXPECT_TRUE(messages_.has("Bad response to RunScript command")) << messages_.all();
}

TEST_F(FdStreams, AttributeStreamOfAnInitCatalogVerifyGoesToTheCatalog) {
  JOB_DBR& jr = jcr_->job_record;
  bstrncpy(jr.Job, jcr_->Job, sizeof(jr.Job));
  bstrncpy(jr.Name, "NightlySave", sizeof(jr.Name));
  jr.JobType = 'V';
  jr.JobLevel = 'V';
  ASSERT_TRUE(db_create_job_record(jcr_, db_, &jr)) << db_strerror(db_);
  // The stored row has its own id; the files must be filed under that one, not under the id the
  // fixture gave the jcr.
  jcr_->JobId = jr.JobId;
  start([](ScriptedPeer& p) {
    // The message starts with file index and stream number: 1 for attributes, 3 for an MD5 digest.
    // Zero bytes separate name and attributes, so it is built as a std::string and sent with its
    // explicit size.
    std::string a1 = std::string("1 1 x /etc/a file") + '\0' + "gA hk6 EHt" + '\0';
    p.send_raw(a1.data(), (int32_t)a1.size());
    p.send("1 3 c29tZSBkaWdlc3Q");
    std::string a2 = std::string("2 1 x /etc/b") + '\0' + "gB hk7 EHt" + '\0';
    p.send_raw(a2.data(), (int32_t)a2.size());
    p.send("3 3 bWlzcGxhY2Vk");  // digest of a file whose attributes never came
    p.signal(NETSIG_EOD);
  });
  EXPECT_TRUE(get_attributes_and_put_in_catalog(jcr_)) << messages_.all();
  peer_->join();
  EXPECT_TRUE(messages_.has("MD5 index 3 not same as attributes 2")) << messages_.all();
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_OK);
  // The count follows the highest file index seen, 3, although only two files get a row. The stray
  // digest causes a message but does not fail the job.
  EXPECT_EQ(jcr_->JobFiles, 3u);
  EXPECT_EQ(jcr_->job_record.LastIndex, 3u);
  auto r = rows("SELECT Path.Path, Filename.Name, File.LStat, File.Digest, File.DigestType FROM File JOIN Path USING (PathId) "
                "JOIN Filename USING (FilenameId) ORDER BY FileIndex");
  ASSERT_EQ(r.size(), 2u);
  // The name is split after its last slash, and the digest sent separately for index 1 has been
  // joined to the same row.
  EXPECT_EQ(r[0], (std::vector<std::string>{"/etc/", "a file", "gA hk6 EHt", "c29tZSBkaWdlc3Q", "1"}));
  EXPECT_EQ(r[1][1], "b");
}

}  // namespace
}  // namespace dirtest
