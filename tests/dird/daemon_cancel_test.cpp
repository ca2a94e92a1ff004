// Cancelling a job on its daemons: a console's cancel of a running job, and the Storage daemon job of a failed backup, against the real Storage daemon and the test File daemon.
#include "tests/dird/e2e_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/job.h"
#include "dird/msgchan.h"
#include "dird/console/ua.h"
#include "lib/bsock.h"
#include "lib/bsock_timer.h"
#include "lib/cram_md5.h"
#include "lib/parse_conf.h"
#include "tests/dird/scripted_peer.h"
#include "tests/lib/conf_test_util.h"
#include "tests/lib/net_test_util.h"

namespace {

using namespace e2e;

// The fixture's daemons, and in this process the Director's resources for
// them, so that the test can open Director sessions of its own.
class DaemonCancel : public E2eBackup {
 protected:
  void SetUp() override {
    E2eBackup::SetUp();
    if (HasFatalFailure()) return;
    init_dird_config_tables();
    ASSERT_TRUE(conf_test::parse_text(config())) << conf_test::errors()[0].message;
    this_director = (DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr);
    store_ = (STORE*)GetResWithName(DIR_RES_STORAGE, "File");
    client_ = (CLIENT*)GetResWithName(DIR_RES_CLIENT, "e2e-fd");
    job_res_ = (JOB*)GetResWithName(DIR_RES_JOB, "E2eJob");
    ASSERT_TRUE(this_director && store_ && client_ && job_res_);
  }
  void TearDown() override {
    this_director = nullptr;
    free_config_resources();
    E2eBackup::TearDown();
  }

  std::string config() const {
    return "Director {\n Name = e2e-dir\n QueryFile = /q\n WorkingDirectory = \"" + w_ + "\"\n PidDirectory = \"" +
           w_ + "\"\n Password = dir-pw-5\n FD Connect Timeout = 1\n SD Connect Timeout = 1\n}\n"
                "Catalog {\n Name = Cat\n dbname = catalog\n}\n"
                "Messages {\n Name = Standard\n}\n"
                "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " +
           std::to_string(sd_port_) +
           "\n Password = sd-pw-71\n Device = FileStorage\n Media Type = File\n}\n"
           "Client {\n Name = e2e-fd\n Address = 127.0.0.1\n Password = fd-pw-33\n Catalog = Cat\n}\n"
           "Pool {\n Name = Full\n Pool Type = Backup\n Storage = File\n}\n"
           "FileSet {\n Name = Tree\n Include {\n  File = /nowhere\n }\n}\n"
           "Job {\n Name = E2eJob\n Type = Backup\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n";
  }

  // The JobId lines of the Storage daemon's ".status current" answer.
  std::vector<std::string> sd_current_jobs() {
    std::vector<std::string> jobs;
    DIR_JCR* q = new_dir_jcr();
    q->wstore = store_;
    if (connect_to_storage_daemon(q, 1, 1, 0)) {
      bnet_fsend(q->store_bsock, ".status current\n");
      while (bnet_recv(q->store_bsock) >= 0)
        if (strncmp(q->store_bsock->msg, "JobId=", 6) == 0) jobs.emplace_back(q->store_bsock->msg);
      bnet_sig(q->store_bsock, NETSIG_TERMINATE);
    } else {
      jobs.emplace_back("<no session>");
    }
    q->wstore = nullptr;
    b_free_jcr(q);
    return jobs;
  }

  // The Storage daemon's jobs once they settle (a session that ends frees
  // its job a moment after it says so), waiting at most 3 s for none.
  std::vector<std::string> sd_jobs_after_settling() {
    std::vector<std::string> jobs = sd_current_jobs();
    for (int i = 0; i < 30 && !jobs.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      jobs = sd_current_jobs();
    }
    return jobs;
  }

  // Starts a test File daemon that serves any number of sessions.
  void start_test_fd() {
    fd_pid_ = spawn({kBin + "/tests/test-fd", "--password", "fd-pw-33", "--port", "0", "--port-file",
                     w_ + "/fd.port", "--log", w_ + "/fd.log"},
                    w_ + "/fd.out");
    int port = 0;
    for (int i = 0; i < 250 && port == 0; i++) {
      port = atoi(read_file(w_ + "/fd.port").c_str());
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(port, 0) << read_file(w_ + "/fd.out");
    client_->fd_port = (uint32_t)port;
  }

  // A running backup as the Director holds it: its Storage daemon job,
  // reserved and waiting for its File daemon, and its File daemon session.
  DIR_JCR* start_running_job(const char* unique_name) {
    DIR_JCR* jcr = new_dir_jcr();
    set_jcr_defaults(jcr, job_res_);
    jcr->JobId = 7;
    bstrncpy(jcr->Job, unique_name, sizeof(jcr->Job));
    set_jcr_job_status(jcr, JOBSTAT_RUNNING);
    bool started = connect_to_storage_daemon(jcr, 1, 1, 0) &&
                   start_storage_daemon_job(jcr, nullptr, jcr->write_storages) &&
                   bnet_fsend(jcr->store_bsock, "run\n") && connect_to_file_daemon(jcr, 1, 1, 0);
    EXPECT_TRUE(started) << messages_.all() << read_file(w_ + "/sd.out");
    return jcr;
  }

  STORE* store_ = nullptr;
  CLIENT* client_ = nullptr;
  JOB* job_res_ = nullptr;
  dirtest::MessageCapture messages_;
};

// How the job's Storage daemon session ends: "<signal -4>" when the Storage
// daemon ended the job, "<still waiting>" when it kept waiting for 2 s.
std::string end_of_job_session(BSOCK* sd) {
  btimer_t* timer = start_bsock_timer(sd, 2);
  std::string last = "<still waiting>";
  int32_t n;
  while ((n = bnet_recv(sd)) >= 0) {
  }
  if (n == BNET_SIGNAL) last = "<signal " + std::to_string(sd->msglen) + ">";
  stop_bsock_timer(timer);
  return last;
}

struct CancelCase {
  const char* name;
  bool fd_reachable;
  bool sd_reachable;
  bool result;
  std::vector<std::string> console;  // texts the console must get
  const char* job_session_end;       // how the job's Storage daemon session ends
};

TEST_F(DaemonCancel, CancelOfARunningJobReachesBothDaemonsAndRelaysTheirReplies) {
  ASSERT_NO_FATAL_FAILURE(start_test_fd());
  const std::vector<CancelCase> cases = {
      {"both daemons answer", true, true, true, {"2001 Job %s marked to be canceled.\n", "3000 Job %s marked to be canceled.\n"},
       "<signal -4>"},
      // The Storage daemon's job is still cancelled: it would keep its device.
      {"File daemon unreachable", false, true, false, {"Failed to connect to File daemon.\n", "3000 Job %s marked to be canceled.\n"},
       "<signal -4>"},
      {"Storage daemon unreachable", true, false, false,
       {"2001 Job %s marked to be canceled.\n", "Failed to connect to Storage daemon.\n"}, "<still waiting>"},
  };
  DIR_JCR* console = new_control_jcr("*Console*", JOBTYPE_SYSTEM);
  UAContext* ua = new_ua_context(console);
  // Copies of the resources with a port where nothing listens.
  CLIENT gone_client = *client_;
  STORE gone_store = *store_;
  gone_client.fd_port = gone_store.sd_port = (uint32_t)free_port();
  int n = 0;
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "E2eJob.2026-12-21_23.00.0" + std::to_string(++n);
    DIR_JCR* jcr = start_running_job(name.c_str());
    ASSERT_TRUE(jcr->file_bsock && jcr->store_bsock);
    if (!c.fd_reachable) jcr->client = &gone_client;
    if (!c.sd_reachable) jcr->wstore = &gone_store;

    EXPECT_EQ(cancel_job(ua, jcr), c.result) << messages_.all();
    EXPECT_EQ(jcr->JobStatus, JOBSTAT_CANCELED);
    for (const std::string& text : c.console) {
      char want[256];
      snprintf(want, sizeof(want), text.c_str(), name.c_str());
      EXPECT_TRUE(messages_.has(want)) << want << "\n" << messages_.all();
    }
    EXPECT_EQ(end_of_job_session(jcr->store_bsock), c.job_session_end);
    std::string fd_log = read_file(w_ + "/fd.log");
    EXPECT_EQ(fd_log.find("<Director: cancel Job=" + name + "\n") != std::string::npos, c.fd_reachable) << fd_log;
    if (c.sd_reachable) {
      EXPECT_EQ(sd_jobs_after_settling(), std::vector<std::string>{});
    }
    // The console's record can still reach daemons after a failed connection.
    EXPECT_EQ(console->JobStatus, JOBSTAT_RUNNING);
    jcr->client = client_;
    jcr->wstore = store_;
    b_free_jcr(jcr);
  }
  free_ua_context(ua);
  b_free_jcr(console);
}

// The exchange itself, against scripted daemons: one cancel line with the
// unique name, every reply line to the console in order until the
// end-of-data signal, then the terminate signal.
TEST_F(DaemonCancel, EachDaemonGetsOneCancelLineAndEveryReplyReachesTheConsole) {
  const std::string name = "E2eJob.2026-12-21_23.30.00_09";
  std::unique_ptr<dirtest::ScriptedPeer> fd(dirtest::ScriptedPeer::listening());
  std::unique_ptr<dirtest::ScriptedPeer> sd(dirtest::ScriptedPeer::listening());
  auto daemon = [&](const char* password, const char* hello_ok, bool announces_job,
                    std::vector<std::string> replies) {
    return [=](dirtest::ScriptedPeer& p) {
      if (!p.expect("Hello Director e2e-dir calling\n")) return;
      int need = 0;
      if (!cram_md5_challenge(p.sock(), password, 0, true) || !cram_md5_respond(p.sock(), password, &need, nullptr))
        return p.fail("authentication");
      p.send(hello_ok);
      if (announces_job) {
        if (!p.expect_prefix("JobId=0 Job=*Console*")) return;
        p.send("2000 OK Job scripted\n");
      }
      if (!p.expect("cancel Job=" + name + "\n")) return;
      for (const std::string& r : replies) p.send(r);
      p.signal(NETSIG_EOD);
      p.expect_signal(NETSIG_TERMINATE);
    };
  };
  fd->start(daemon(client_->password, "2000 OK Hello\n", true, {"2001 first\n", "2999 second\n"}));
  sd->start(daemon(store_->password, "3000 OK Hello\n", false, {"3000 third\n", "3999 fourth\n"}));
  CLIENT client = *client_;
  STORE store = *store_;
  client.fd_port = (uint32_t)fd->port();
  store.sd_port = (uint32_t)sd->port();

  DIR_JCR* jcr = new_dir_jcr();
  set_jcr_defaults(jcr, job_res_);
  bstrncpy(jcr->Job, name.c_str(), sizeof(jcr->Job));
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  jcr->client = &client;
  jcr->wstore = &store;
  auto [a, b] = nettest::tcp_pair();  // stand-ins for the job's own connections
  jcr->file_bsock = init_bsock(nullptr, a, "File daemon", "127.0.0.1", 0, nullptr, 0);
  jcr->store_bsock = init_bsock(nullptr, b, "Storage daemon", "127.0.0.1", 0, nullptr, 0);
  DIR_JCR* console = new_control_jcr("*Console*", JOBTYPE_SYSTEM);
  UAContext* ua = new_ua_context(console);

  EXPECT_TRUE(cancel_job(ua, jcr)) << messages_.all();
  fd->join();
  sd->join();
  EXPECT_EQ(fd->failures(), std::vector<std::string>{});
  EXPECT_EQ(sd->failures(), std::vector<std::string>{});
  std::vector<std::string> relayed;
  for (const auto& e : messages_.entries()) {
    for (const char* r : {"2001 first\n", "2999 second\n", "3000 third\n", "3999 fourth\n"})
      if (e.jcr == console && e.text.find(r) != std::string::npos) relayed.push_back(r);
  }
  EXPECT_EQ(relayed, (std::vector<std::string>{"2001 first\n", "2999 second\n", "3000 third\n", "3999 fourth\n"}))
      << messages_.all();
  free_ua_context(ua);
  b_free_jcr(console);
  jcr->client = client_;
  jcr->wstore = store_;
  b_free_jcr(jcr);
}

// A backup that fails after its Storage daemon job was started ends 'E'
// promptly, and the Storage daemon holds no job (and no reservation) for it
// afterwards, instead of waiting for the Client Connect Wait. One run per
// test keeps each test short.
struct FailedBackupCase {
  const char* name;
  const char* director_extra;
  const char* client_extra;   // "%d" becomes a port where nothing listens
  const char* storage_extra;  // likewise
  const char* message;
  bool then_next_job;
};

void PrintTo(const FailedBackupCase& c, std::ostream* os) { *os << c.name; }

class FailedBackupCancel : public DaemonCancel, public ::testing::WithParamInterface<FailedBackupCase> {};

TEST_P(FailedBackupCancel, LeavesNoJobOnTheStorageDaemon) {
  const FailedBackupCase& c = GetParam();
  char text[256];
  const int closed_port = free_port();
  director_extra_ = c.director_extra;
  snprintf(text, sizeof(text), c.client_extra, closed_port);
  client_extra_ = text;
  snprintf(text, sizeof(text), c.storage_extra, closed_port);
  storage_extra_ = text;
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_backup("", "");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "E") << r.log;
  EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Termination:            *** Backup Error ***"), std::string::npos) << r.log;
  EXPECT_LT(seconds, 4.5) << r.log;
  EXPECT_EQ(sd_jobs_after_settling(), std::vector<std::string>{}) << r.log << read_file(w_ + "/sd.out");
  if (c.then_next_job) {
    director_extra_ = client_extra_ = storage_extra_ = "";
    RunResult next = run_backup("", "");
    EXPECT_EQ(next.status, "T") << next.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedBackupCancel,
    ::testing::Values(
        FailedBackupCase{"FdRefusesTheDirector", "", " Password = \"not-the-fd-password\"\n", "",
                         "Unable to authenticate with File daemon", false},
        FailedBackupCase{"FdCannotBeReached", " FD Connect Timeout = 1\n", " FD Port = %d\n", "",
                         "Unable to connect to File daemon", false},
        FailedBackupCase{"FdFailsBeforeItReachesTheSd", "", "", " SDD Port = %d\n",
                         "FD termination status:  Error", true}),
    [](const ::testing::TestParamInfo<FailedBackupCase>& info) { return std::string(info.param.name); });

}  // namespace
