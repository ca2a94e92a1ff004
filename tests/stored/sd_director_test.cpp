// Director sessions with a running Storage daemon: hello, command table, job lines, status, cancel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "stored/device_use.h"
#include "tests/stored/sd_peer.h"

namespace {

// Plays the Director against a live Storage daemon over loopback connections and checks its
// replies message by message. gtest builds a new fixture for each test, so a test starts with a
// daemon of its own, which is why session ids 1 and 2 or a count of 0 jobs can be expected.
// Sessions come from director_session, hello included, or from sd_connect where the hello itself
// is tested. One recv_text takes one message, so a reply has to be read to its end before the next
// command, or its rest would pass for the next answer.
class SdDirectorTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can use the port without
  // checking the daemon again.
  void SetUp() override { ASSERT_TRUE(sd_.started()) << sd_.log(); }
  SdProcess sd_;
};

TEST_F(SdDirectorTest, HelloAcceptsTheRightSecretAndRefusesEveryOtherForm) {
  struct Case {
    const char* name;
    std::string secret;
    const char* reply;
  };
  // The hello works with the digest of the password. The wrong secret below is a digest too, so it
  // differs in value and not in form.
  const std::string good = password_digest(kDirPassword);
  const std::vector<Case> cases = {
      {"test-dir", good, "3000 OK Hello\n"},
      {"test-dir", password_digest("wrong"), "3999 No go\n"},
      {"Test-dir", good, "3999 No go\n"},  // names match case-sensitively
      {"nobody-dir", good, "3999 No go\n"},
  };
  // Each refusal comes after a pause: the peers wait for theirs side by side.
  std::vector<std::string> replies(cases.size());
  // Both reply vectors have their full size before their threads start, and a thread writes just
  // its own element, so no lock is needed. Growing one of them meanwhile would move the strings
  // under the writers.
  std::vector<std::thread> peers;
  for (size_t i = 0; i < cases.size(); i++) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The other captures are references, which stay valid until the join below.
    peers.emplace_back([&, i] {
      BSOCK* bs = sd_connect(sd_.port());
      // A failed connection leaves the reply empty, which the comparison after the join reports as
      // a mismatch.
      if (!bs) return;
      director_hello(bs, cases[i].name, cases[i].secret.c_str(), &replies[i]);
      bnet_close(bs);
    });
  }
  // A hello that does not scan, and first messages outside 25..103 bytes:
  // no session, the daemon goes on.
  struct Raw {
    std::string first;
    const char* reply;
  };
  // The lengths 24 and 104 lie one byte outside the accepted range and get no answer at all. The
  // third text has 15 + 88 = 103 bytes and the last one 27, so both pass the length check and are
  // refused for their content.
  const std::vector<Raw> raws = {
      {std::string(24, 'x'), "<closed>"},
      {std::string(104, 'x'), "<closed>"},
      {"Hello Director " + std::string(88, 'x'), "3999 No go\n"},  // 103 bytes, no "calling"
      {"status all the jobs please\n", "3999 No go\n"},             // a command before the hello
  };
  std::vector<std::string> raw_replies(raws.size());
  for (size_t i = 0; i < raws.size(); i++) {
    peers.emplace_back([&, i] {
      BSOCK* bs = sd_connect(sd_.port());
      if (!bs) return;
      send_text(bs, raws[i].first);
      raw_replies[i] = recv_text(bs);
      bnet_close(bs);
    });
  }
  for (std::thread& t : peers) t.join();
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(replies[i], cases[i].reply) << cases[i].name;
  for (size_t i = 0; i < raws.size(); i++) {
    // The length identifies the case in a failure message: 24, 104, 103 and 27 are all different.
    EXPECT_EQ(raw_replies[i], raws[i].reply) << raws[i].first.size();
  }
  // A normal session after all the refusals shows that the daemon still serves.
  BSOCK* dir = director_session(sd_.port());
  ASSERT_NE(dir, nullptr) << sd_.log();
  bnet_close(dir);
}

TEST_F(SdDirectorTest, CommandTableMatchesByPrefixAndKeepsMonitorsToStatus) {
  BSOCK* dir = director_session(sd_.port());
  ASSERT_NE(dir, nullptr);
  send_text(dir, "statusxyz\n");  // prefix of "status"
  EXPECT_EQ(recv_text(dir), "\n");
  std::string all;
  // The report comes as several messages closed by signal -1. The test for "<closed>" is needed as
  // well, since a lost connection would otherwise keep this loop going for ever.
  for (std::string s = recv_text(dir); s != "<signal -1>" && s != "<closed>"; s = recv_text(dir)) {
    all += s;
  }
  EXPECT_NE(all.find("test-sd Version: 2.0.3"), std::string::npos) << all;
  // Matching is case-sensitive, so the capital letter makes this an unknown command, which ends
  // the session with signal -4.
  send_text(dir, "Status\n");
  EXPECT_EQ(recv_text(dir), "3900 Invalid command\n");
  EXPECT_EQ(recv_text(dir), "<signal -4>");
  bnet_close(dir);

  BSOCK* mon = sd_connect(sd_.port());
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(director_hello(mon, "monitor-dir", password_digest(kDirPassword).c_str(), nullptr));
  // No job has ended yet, so the header line is followed directly by the end signal.
  send_text(mon, ".status last\n");
  EXPECT_EQ(recv_text(mon), "3000 OK .status\n");
  EXPECT_EQ(recv_text(mon), "<signal -1>");
  send_text(mon, "mount FileStorage drive=0\n");
  EXPECT_EQ(recv_text(mon),
            "3997 Invalid command for a Director with Monitor directive enabled.\n");
  EXPECT_EQ(recv_text(mon), "<signal -1>");
  EXPECT_EQ(recv_text(mon), "3900 Invalid command\n");
  bnet_close(mon);
}

TEST_F(SdDirectorTest, SetdebugAndCancelReplies) {
  struct Case {
    const char* line;
    std::vector<std::string> replies;
  };
  // All the lines go over one session, so their order matters: the failed cancels leave it open,
  // while the bad setdebug ends it with signal -4 and has to stay last. Its reply repeats the line
  // with the newline it came with and adds another, hence the two at the end.
  const std::vector<Case> cases = {
      {"setdebug=3 trace=0\n", {"3000 OK setdebug=3\n"}},
      {"cancel Job=NoSuch.2026-12-21_10.00.00_01\n",
       {"3904 Job NoSuch.2026-12-21_10.00.00_01 not found.\n", "<signal -1>"}},
      {"cancel\n", {"3903 Error scanning cancel command.\n", "<signal -1>"}},
      {"setdebug=-1 trace=0\n", {"3991 Bad setdebug command: setdebug=-1 trace=0\n\n",
                                 "<signal -4>"}},
  };
  BSOCK* dir = director_session(sd_.port());
  ASSERT_NE(dir, nullptr);
  for (const Case& c : cases) {
    send_text(dir, c.line);
    for (const std::string& r : c.replies) EXPECT_EQ(recv_text(dir), r) << c.line;
  }
  bnet_close(dir);
}

// The terminate signal says that this side ended the session (after
// "3900 Invalid command", above); a session the Director ended itself is
// sent nothing more.
TEST_F(SdDirectorTest, ASessionTheDirectorEndedGetsNoTerminateSignal) {
  struct Case {
    const char* what;
    void (*end)(BSOCK* dir);
  };
  // The half close shuts down just the sending direction. The test can still receive, so a
  // terminate signal sent by the daemon would be seen; after a full close it would go unnoticed.
  const Case cases[] = {
      {"half close", [](BSOCK* dir) { shutdown(dir->fd, SHUT_WR); }},
      {"terminate signal", [](BSOCK* dir) { bnet_sig(dir, NETSIG_TERMINATE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BSOCK* dir = director_session(sd_.port());
    ASSERT_NE(dir, nullptr);
    c.end(dir);
    EXPECT_EQ(recv_text(dir), "<closed>");
    bnet_close(dir);
  }
}

// The daemon events of a job's session reach the event hook, which says
// them at debug level 200: "JobStart" once the job line is taken, "JobEnd"
// when the session ends.
TEST_F(SdDirectorTest, AJobSessionRaisesJobStartAndJobEnd) {
  BSOCK* dir = director_session(sd_.port());
  ASSERT_NE(dir, nullptr);
  // The level applies to the daemon and not to this session alone: events of the session opened
  // next are expected in the log too.
  send_text(dir, "setdebug=200 trace=0\n");
  ASSERT_EQ(recv_text(dir), "3000 OK setdebug=200\n");
  // Reads the whole log anew and returns the event names in order. "Daemon event " has 13
  // characters, so the name runs from at + 13 up to the colon: "Daemon event JobEnd:" gives
  // "JobEnd".
  auto events = [this] {
    std::vector<std::string> seen;
    std::string log = sd_.log();
    for (size_t at = log.find("Daemon event "); at != std::string::npos;
         at = log.find("Daemon event ", at + 1)) {
      size_t end = log.find(':', at);
      seen.push_back(log.substr(at + 13, end - at - 13));
    }
    return seen;
  };
  // Ending a session without a job raises its JobEnd too.
  bnet_close(dir);
  dir = director_session(sd_.port());
  ASSERT_NE(dir, nullptr);
  ASSERT_EQ(send_job_line(dir, "Save.2026-12-21_21.30.00_05", 5).rfind("3000 OK Job", 0), 0u);
  // Polls up to 250 times at 20 ms, about 5 seconds, because the daemon writes its log
  // independently of the replies. The list must match exactly, so a surplus event fails as a
  // missing one does.
  auto wait_for = [&events](const std::vector<std::string>& want) {
    for (int i = 0; i < 250 && events() != want; i++) usleep(20000);
    return events();
  };
  // The first JobEnd belongs to the session closed above without a job, which raised no JobStart.
  std::vector<std::string> want = {"JobEnd", "JobStart"};
  EXPECT_EQ(wait_for(want), want) << sd_.log();
  bnet_close(dir);
  want.push_back("JobEnd");
  EXPECT_EQ(wait_for(want), want) << sd_.log();
}

TEST_F(SdDirectorTest, JobLinesGetConsecutiveSessionIdsAndBadOnesAreRefused) {
  BSOCK* a = director_session(sd_.port());
  BSOCK* b = director_session(sd_.port());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string ra = send_job_line(a, "Save.2026-12-21_20.00.00_01", 11);
  std::string rb = send_job_line(b, "Save.2026-12-21_20.00.00_02", 12);
  unsigned ida = 0, idb = 0, ta = 0, tb = 0;
  char key[64];
  // The width 63 leaves room in key for the terminating zero.
  ASSERT_EQ(sscanf(ra.c_str(), "3000 OK Job SDid=%u SDtime=%u Authorization=%63s", &ida, &ta, key),
            3)
      << ra;
  EXPECT_EQ(strlen(key), 32u);
  ASSERT_EQ(sscanf(rb.c_str(), "3000 OK Job SDid=%u SDtime=%u", &idb, &tb), 2) << rb;
  EXPECT_EQ(ida, 1u);
  EXPECT_EQ(idb, 2u);
  // Both jobs carry the same SDtime, so it is SDid that tells their sessions apart.
  EXPECT_EQ(ta, tb);
  EXPECT_NE(auth_key_of(ra), auth_key_of(rb));

  // A second job line on a session, and a third session reusing a running
  // job's unique name, are refused; the session ends.
  EXPECT_EQ(send_job_line(a, "Other.2026-12-21_20.00.00_03", 13).substr(0, 5), "3915 ");
  BSOCK* c = director_session(sd_.port());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(send_job_line(c, "Save.2026-12-21_20.00.00_02", 14),
            "3915 Job Save.2026-12-21_20.00.00_02 is already running.\n");
  bnet_close(c);

  struct Bad {
    std::string line;
    std::string reply;
  };
  // The first line has 12 fields and lacks PreferMountedVols, hence stat=12. The second has all 13
  // and scans completely, so its refusal is due to the job name alone.
  const std::vector<Bad> bads = {
      {"JobId=1 job=J1 job_name=n client_name=c type=66 level=70 FileSet=f NoAttr=0 "
       "SpoolAttr=0 FileSetMD5=m SpoolData=0 WritePartAfterJob=0\n",
       "3915 Bad Job command. stat=12 CMD: JobId=1 job=J1 job_name=n client_name=c type=66 "
       "level=70 FileSet=f NoAttr=0 SpoolAttr=0 FileSetMD5=m SpoolData=0 "
       "WritePartAfterJob=0\n\n"},
      // A unique name that would leave the working directory in a file name.
      {"JobId=1 job=../../x job_name=n client_name=c type=66 level=70 FileSet=f NoAttr=0 "
       "SpoolAttr=0 FileSetMD5=m SpoolData=0 WritePartAfterJob=0 PreferMountedVols=0\n",
       "3915 Bad Job command. stat=13 CMD: JobId=1 job=../../x job_name=n client_name=c "
       "type=66 level=70 FileSet=f NoAttr=0 SpoolAttr=0 FileSetMD5=m SpoolData=0 "
       "WritePartAfterJob=0 PreferMountedVols=0\n\n"},
  };
  for (const Bad& bad : bads) {
    BSOCK* d = director_session(sd_.port());
    ASSERT_NE(d, nullptr);
    send_text(d, bad.line);
    EXPECT_EQ(recv_text(d), bad.reply);
    EXPECT_EQ(recv_text(d), "<signal -4>");
    bnet_close(d);
  }
  // "run" before any job line runs nothing.
  BSOCK* e = director_session(sd_.port());
  ASSERT_NE(e, nullptr);
  send_text(e, "run\n");
  EXPECT_EQ(recv_text(e), "3915 Run command without a job.\n");
  bnet_close(e);
  bnet_close(a);
  bnet_close(b);
}

TEST_F(SdDirectorTest, StatusWithoutJobsAndWithAJobWaitingForItsClient) {
  // Collects one whole status report. Dropping the zero bytes lets the searches below match text
  // that spans two parts.
  auto status_of = [this](BSOCK* dir) {
    send_text(dir, "status\n");
    std::string all;
    for (std::string s = recv_text(dir); s != "<signal -1>" && s != "<closed>";
         s = recv_text(dir)) {
      if (!s.empty() && s.back() == '\0') s.pop_back();  // each part carries its zero byte
      all += s;
    }
    return all;
  };
  BSOCK* dir = director_session(sd_.port());
  ASSERT_NE(dir, nullptr);
  std::string idle = status_of(dir);
  EXPECT_NE(idle.find(", 0 Jobs run since started.\n"), std::string::npos) << idle;
  EXPECT_NE(idle.find("\nRunning Jobs:\nNo Jobs running.\n====\n"), std::string::npos) << idle;
  EXPECT_NE(idle.find("\nTerminated Jobs:\n====\n"), std::string::npos) << idle;
  EXPECT_NE(idle.find("Device \"FileStorage\""), std::string::npos) << idle;

  // The job gets a session of its own, which leaves dir free to ask for reports while the job
  // waits.
  BSOCK* job = director_session(sd_.port());
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(send_job_line(job, "Save.2026-12-21_20.00.00_07", 7).substr(0, 12), "3000 OK Job ");
  send_text(job, "run\n");
  // 70 is the character code of 'F', the same status that ".status current" below prints as a
  // letter.
  EXPECT_EQ(recv_text(job), "Status Job=Save.2026-12-21_20.00.00_07 JobStatus=70\n");
  // The job already counts as run since the start, yet while it waits for its client the report
  // still says that no jobs are running.
  std::string waiting = status_of(dir);
  EXPECT_NE(waiting.find("1 Job run since started.\n"), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("Backup Job Save.2026-12-21_20.00.00_07 waiting for Client "
                         "connection.\nNo Jobs running.\n"),
            std::string::npos)
      << waiting;

  send_text(dir, ".status current\n");
  EXPECT_EQ(recv_text(dir), "3000 OK .status\n");
  EXPECT_EQ(recv_text(dir), "JobId=7 JobStatus=F JobErrors=0\n");
  EXPECT_EQ(recv_text(dir), "<signal -1>");

  // Another Director cannot cancel it; it does not even learn it exists.
  BSOCK* other = director_session(sd_.port(), "other-dir");
  ASSERT_NE(other, nullptr);
  send_text(other, "cancel Job=Save.2026-12-21_20.00.00_07\n");
  EXPECT_EQ(recv_text(other), "3904 Job Save.2026-12-21_20.00.00_07 not found.\n");
  EXPECT_EQ(recv_text(other), "<signal -1>");
  bnet_close(other);

  // Cancelling the waiting job ends its wait at once; the job never runs.
  send_text(dir, "cancel Job=Save.2026-12-21_20.00.00_07\n");
  EXPECT_EQ(recv_text(dir), "3000 Job Save.2026-12-21_20.00.00_07 marked to be canceled.\n");
  EXPECT_EQ(recv_text(dir), "<signal -1>");
  EXPECT_EQ(recv_text(job), "<signal -4>");
  bnet_close(job);

  // This comes last on the session because the missing argument, unlike the cancel above, ends it.
  send_text(dir, ".status\n");
  EXPECT_EQ(recv_text(dir), "3900 Bad .status command, missing argument.\n");
  EXPECT_EQ(recv_text(dir), "<signal -1>");
  EXPECT_EQ(recv_text(dir), "<signal -4>");
  bnet_close(dir);
}

}  // namespace
