// Message routing through Messages resources, queued messages, ending types.
#include "lib/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/jcr.h"

namespace {

// mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array and
// not a pointer to a literal. A failure is recorded by the EXPECT but does not stop the caller,
// which then gets an empty string.
std::string make_temp_dir() {
  char tmpl[] = "/tmp/msgtestXXXXXX";
  char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "";
}

// Reads the whole file. One that cannot be opened gives an empty string, the same as an empty
// file; the tests below use this to show that nothing has been written yet or that no mail was
// sent.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Number of times `what` occurs in `text`.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
  // found twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// Adds nothing to JCR; it is the concrete type the tests give to new_jcr.
struct TestJcr : JCR {};

// Gives each test its own temporary working directory, the daemon name "test-dir" and an empty
// Messages resource.
class MessageTest : public testing::Test {
 protected:
  // The name set here is the "test-dir" that the tests expect in front of messages and in the
  // names of the console spool and trace files. If the working directory is refused, the ASSERT
  // keeps the test body from running.
  void SetUp() override {
    dir_ = make_temp_dir();
    my_name_is(0, nullptr, "test-dir");
    ASSERT_TRUE(set_working_directory(dir_.c_str()));
  }
  // Message handling is shut down before the directory goes, since its files lie there. Some tests
  // have freed msgs_ by now or never filled it, so free_msgs_res must accept an empty resource.
  void TearDown() override {
    free_msgs_res(&msgs_);
    term_msg();
    term_last_jobs_list();
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) { return dir_ + "/" + name; }

  std::string dir_;
  // The braces zero the structure, so dest_chain starts as null and a walk along the chain ends
  // properly even before the first add_msg_dest.
  MSGS msgs_{};
};

}  // namespace

TEST_F(MessageTest, FileDestinationTakesOnlyItsTypes) {
  std::string file = path("log");
  for (int t = 1; t <= MSG_MAX; t++) add_msg_dest(&msgs_, DEST_FILE, t, file.c_str(), nullptr);
  rem_msg_dest(&msgs_, DEST_FILE, MSG_SKIPPED, file.c_str());
  add_msg_dest(&msgs_, DEST_FILE, 0, file.c_str(), nullptr);   // out of range: ignored
  add_msg_dest(&msgs_, DEST_FILE, 17, file.c_str(), nullptr);  // likewise
  EXPECT_TRUE(msgs_send_type(&msgs_, MSG_INFO));
  EXPECT_FALSE(msgs_send_type(&msgs_, MSG_SKIPPED));

  // With a null job this sets up the daemon's own destinations, the ones used by Jmsg without a
  // job and by Emsg, which takes no job at all.
  init_msg(nullptr, &msgs_);
  Jmsg(nullptr, MSG_INFO, 0, "hello %d\n", 1);
  Jmsg(nullptr, MSG_SKIPPED, 0, "not wanted\n");
  Emsg(MSG_WARNING, 0, "careful\n");
  std::string text = read_file(file);
  EXPECT_NE(text.find("test-dir: hello 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("test-dir: Warning: careful\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not wanted"), std::string::npos) << text;

  // A new set-up (a reload) appends: the file was emptied at the start only.
  init_msg(nullptr, &msgs_);
  Jmsg(nullptr, MSG_INFO, 0, "second\n");
  text = read_file(file);
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
  EXPECT_NE(text.find("second"), std::string::npos) << text;
}

// Jobs running at once write through copies of one Messages resource: the
// "file" destination is emptied once, and no writer overwrites another.
TEST_F(MessageTest, FileDestinationIsEmptiedOncePerStartAndEveryWriterAppends) {
  std::string file = path("jobs.log");
  {
    // The unnamed stream is destroyed at the end of the statement, so the old text is on disk
    // before init_msg opens the file.
    std::ofstream(file) << "from the previous start\n";
  }
  add_msg_dest(&msgs_, DEST_FILE, MSG_INFO, file.c_str(), nullptr);
  // The first set-up since the start, and the one that has to drop the old text. The three
  // init_msg calls for jobs that follow name the same file and must leave it as it is: emptying it
  // again for job 3 would lose "line a1".
  init_msg(nullptr, &msgs_);
  auto* a = new_jcr<TestJcr>(nullptr);
  a->JobId = 1;
  init_msg(a, &msgs_);
  auto* b = new_jcr<TestJcr>(nullptr);
  b->JobId = 2;
  init_msg(b, &msgs_);
  Jmsg(a, MSG_INFO, 0, "line a1\n");
  Jmsg(b, MSG_INFO, 0, "line b1\n");
  Jmsg(nullptr, MSG_INFO, 0, "line daemon\n");
  Jmsg(a, MSG_INFO, 0, "line a2\n");
  // Job 1 ends while job 2 and the daemon still have the file in use; the lines written after this
  // show that closing one copy leaves the others working.
  b_free_jcr(a);
  auto* c = new_jcr<TestJcr>(nullptr);  // a job that starts later
  c->JobId = 3;
  init_msg(c, &msgs_);
  Jmsg(c, MSG_INFO, 0, "line c1\n");
  Jmsg(b, MSG_INFO, 0, "line b2\n");
  b_free_jcr(b);
  b_free_jcr(c);

  std::string text = read_file(file);
  EXPECT_EQ(text.find("previous start"), std::string::npos) << text;
  // Each search begins where the previous line was found, so a line that is present but too early
  // counts as missing. After a miss the position stays put, and the remaining lines are still
  // checked.
  size_t at = 0;
  for (const char* line : {"JobId 1: line a1\n", "JobId 2: line b1\n", "test-dir: line daemon\n",
                           "JobId 1: line a2\n", "JobId 3: line c1\n", "JobId 2: line b2\n"}) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in order in:\n" << text;
    if (found != std::string::npos) at = found;
  }
  // The ordered search would not notice a line written twice; six hits for six messages rule that
  // out.
  EXPECT_EQ(count_of(text, "line "), 6) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);  // no hole left by an overwrite
}

TEST_F(MessageTest, AppendDestinationKeepsEarlierTextAndJobsUseTheirOwnCopy) {
  std::string file = path("append.log");
  {
    std::ofstream(file) << "earlier line\n";
  }
  add_msg_dest(&msgs_, DEST_APPEND, MSG_ERROR, file.c_str(), nullptr);
  add_msg_dest(&msgs_, DEST_APPEND, MSG_INFO, file.c_str(), nullptr);
  ASSERT_NE(msgs_.dest_chain, nullptr);
  EXPECT_EQ(msgs_.dest_chain->next, nullptr);  // one destination for both types

  auto* jcr = new_jcr<TestJcr>(nullptr);
  jcr->JobId = 42;
  init_msg(jcr, &msgs_);
  free_msgs_res(&msgs_);  // the job's copy outlives the resource (a reload)
  Jmsg(jcr, MSG_ERROR, 0, "disk %s failed\n", "sda");
  Jmsg(jcr, MSG_INFO, 0, "report\n");
  Jmsg(jcr, MSG_WARNING, 0, "dropped\n");
  // The MSG_ERROR message raised the count; the info and warning messages did not.
  EXPECT_EQ(jcr->JobErrors, 1u);
  b_free_jcr(jcr);

  std::string text = read_file(file);
  // rfind with position 0 can match at the very start only, so this is a "starts with" check.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("test-dir JobId 42: Error: disk sda failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("test-dir JobId 42: report\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

// Destinations are told apart by kind and place together. File a, append a, file b and the mail to
// "root admin" make four; the fifth call has the same kind and recipients as the fourth, so it
// only adds a type to it.
TEST_F(MessageTest, DestinationsAreKeptApartByKindAndWhere) {
  std::string a = path("a"), b = path("b");
  add_msg_dest(&msgs_, DEST_FILE, MSG_INFO, a.c_str(), nullptr);
  add_msg_dest(&msgs_, DEST_APPEND, MSG_INFO, a.c_str(), nullptr);
  add_msg_dest(&msgs_, DEST_FILE, MSG_ERROR, b.c_str(), nullptr);
  add_msg_dest(&msgs_, DEST_MAIL, MSG_INFO, "root admin", "mail -s x %r");
  add_msg_dest(&msgs_, DEST_MAIL, MSG_ERROR, "root admin", nullptr);
  int n = 0;
  for (DEST* d = msgs_.dest_chain; d; d = d->next) n++;
  EXPECT_EQ(n, 4);
  // The chain keeps the order of the add calls, which makes the mail destination the fourth. Its
  // command is still the one from the first call, although the second passed null.
  DEST* mail = msgs_.dest_chain->next->next->next;
  EXPECT_EQ(mail->dest_code, DEST_MAIL);
  EXPECT_STREQ(mail->where, "root admin");
  EXPECT_STREQ(mail->mail_cmd, "mail -s x %r");
  rem_msg_dest(&msgs_, DEST_FILE, MSG_ERROR, b.c_str());
  EXPECT_TRUE(msgs_send_type(&msgs_, MSG_ERROR));  // the mail destination still takes it
  // This takes the last destination for MSG_ERROR away, while MSG_INFO still has three. Removing a
  // type must not drop the destination's other types.
  rem_msg_dest(&msgs_, DEST_MAIL, MSG_ERROR, "root admin");
  EXPECT_FALSE(msgs_send_type(&msgs_, MSG_ERROR));
  EXPECT_TRUE(msgs_send_type(&msgs_, MSG_INFO));
}

TEST_F(MessageTest, QueuedMessagesWaitForDequeueInOrder) {
  std::string file = path("q.log");
  add_msg_dest(&msgs_, DEST_FILE, MSG_INFO, file.c_str(), nullptr);
  add_msg_dest(&msgs_, DEST_FILE, MSG_FATAL, file.c_str(), nullptr);
  auto* jcr = new_jcr<TestJcr>(nullptr);
  jcr->JobId = 3;
  init_msg(jcr, &msgs_);
  Qmsg(jcr, MSG_INFO, 0, "one\n");
  Qmsg(jcr, MSG_FATAL, 0, "two\n");
  // The error is counted when the message is queued: dequeue_messages has not run yet and the file
  // does not hold the text.
  EXPECT_EQ(jcr->JobErrors, 1u);
  EXPECT_EQ(read_file(file).find("one"), std::string::npos);
  dequeue_messages(jcr);
  std::string text = read_file(file);
  size_t one = text.find("JobId 3: one\n"), two = text.find("JobId 3: Fatal error: two\n");
  ASSERT_NE(one, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  EXPECT_LT(one, two);
  // Whatever is still queued when the record goes is delivered then.
  Qmsg(jcr, MSG_INFO, 0, "three\n");
  b_free_jcr(jcr);
  // Exactly one: freeing the record must deliver the queued message, and must not deliver it
  // twice.
  EXPECT_EQ(count_of(read_file(file), "three"), 1);
}

TEST_F(MessageTest, ConsoleSpoolCollectsMessagesAndRaisesTheFlag) {
  EXPECT_FALSE(set_working_directory("/nonexistent/dir"));
  EXPECT_FALSE(set_working_directory(path("missing").c_str()));
  EXPECT_EQ(std::string(working_directory.load()), dir_);  // unchanged by the refusals
  add_msg_dest(&msgs_, DEST_CONSOLE, MSG_INFO, nullptr, nullptr);
  init_msg(nullptr, &msgs_);
  // The flag is global and may be left set by earlier messages, so it is cleared to show that this
  // Jmsg raises it.
  console_msg_pending = false;
  Jmsg(nullptr, MSG_INFO, 0, "for the console\n");
  EXPECT_TRUE(console_msg_pending);
  ASSERT_NE(con_fd, nullptr);
  // The spool is read while con_fd is still open, so the text must have reached the file by the
  // time Jmsg returns.
  EXPECT_NE(read_file(path("test-dir.conmsg")).find("test-dir: for the console\n"), std::string::npos);
}

TEST_F(MessageTest, WithoutMessagesEverythingGoesToStandardOutput) {
  testing::internal::CaptureStdout();
  init_msg(nullptr, nullptr);
  Jmsg(nullptr, MSG_ERROR, 0, "no config yet\n");
  dispatch_message(nullptr, MSG_INFO, 0, "raw text\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("test-dir: Error: no config yet\n"), std::string::npos) << out;
  EXPECT_NE(out.find("raw text\n"), std::string::npos) << out;
}

// A debug message is shown when its level is at most debug_level: with 10 set, level 10 appears
// and 11 does not. While trace is on, the output goes to the trace file instead of standard
// output.
TEST_F(MessageTest, DebugOutputFollowsTheLevelAndTheTraceFlag) {
  testing::internal::CaptureStdout();
  debug_level = 10;
  Dmsg(10, "shown %d\n", 10);
  Dmsg(11, "hidden\n");
  set_trace(1);
  EXPECT_TRUE(get_trace());
  Dmsg(5, "traced\n");
  set_trace(-1);  // leaves trace on
  EXPECT_TRUE(get_trace());
  set_trace(0);
  Pmsg(0, "plain\n");
  std::string out = testing::internal::GetCapturedStdout();
  // The check stops at the colon after the file name, so it does not depend on where in this
  // source the Dmsg call stands.
  EXPECT_NE(out.find("test-dir: message_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("shown 10\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_EQ(out.find("traced"), std::string::npos) << out;
  EXPECT_NE(out.find("plain\n"), std::string::npos) << out;
  EXPECT_NE(read_file(path("test-dir.trace")).find("traced\n"), std::string::npos);
}

namespace {
// The text goes to standard error because EXPECT_EXIT matches its pattern there. Status 7 differs
// from the 1 that an ending message gives without a hook, so the two cases cannot be confused.
void exit_hook_for_test(int type) {
  fprintf(stderr, "terminate routine ran for type %d\n", type);
  _exit(7);
}
}  // namespace

TEST_F(MessageTest, EndingTypesRunTheDaemonsTerminateRoutine) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // death statement, instead of going on from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_msg_exit_hook(exit_hook_for_test);
        Jmsg(nullptr, MSG_ERROR_EXIT, 0, "Please correct configuration file: %s\n", "x.conf");
      },
      testing::ExitedWithCode(7), "terminate routine ran for type 11");
  // The hook above was set inside the death statement, so in the child process alone. Here none is
  // set, and the message code itself ends the process with status 1.
  EXPECT_EXIT(Emsg(MSG_ERROR_EXIT, 0, "bad\n"), testing::ExitedWithCode(1), "");
  EXPECT_DEATH(Emsg(MSG_ABORT, 0, "broken\n"), "");
  // A forwarded message of an ending type is delivered but ends nothing.
  testing::internal::CaptureStdout();
  dispatch_message(nullptr, MSG_ERROR_EXIT, 0, "from a peer\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("from a peer"), std::string::npos);
}

namespace {
// One recorded hook call. The texts are copied into strings, so the record does not depend on how
// long the hook's arguments live.
struct HookCall {
  JCR* jcr;
  std::string where;
  int type;
  utime_t mtime;
  std::string msg;
};
// Shared by the hooks below, which are plain functions and have no other way to hand their calls
// to the test.
std::vector<HookCall> hook_calls;
void director_hook_for_test(JCR* jcr, const char* where, int type, utime_t mtime, const char* msg) {
  hook_calls.push_back({jcr, where, type, mtime, msg});
}
// This hook gets no destination text, so a fixed "catalog" marks its calls among the recorded
// ones.
void catalog_hook_for_test(JCR* jcr, int type, utime_t mtime, const char* msg) {
  hook_calls.push_back({jcr, "catalog", type, mtime, msg});
}
// A hook whose own failure is reported as a job message of the same type.
void failing_director_hook(JCR* jcr, const char* where, int type, utime_t mtime, const char* msg) {
  // Recorded before the nested Jmsg, so being called again from inside would show up as a second
  // entry.
  hook_calls.push_back({jcr, where, type, mtime, msg});
  Jmsg(jcr, MSG_ERROR, 0, "Director connection lost\n");
}
}  // namespace

TEST_F(MessageTest, DirectorAndCatalogDestinationsGoThroughTheDaemonsHooks) {
  add_msg_dest(&msgs_, DEST_DIRECTOR, MSG_ERROR, "dir1", nullptr);
  add_msg_dest(&msgs_, DEST_CATALOG, MSG_ERROR, nullptr, nullptr);
  auto* jcr = new_jcr<TestJcr>(nullptr);
  jcr->JobId = 9;
  init_msg(jcr, &msgs_);

  // Without hooks the messages are reported as undeliverable.
  testing::internal::CaptureStderr();
  Jmsg(jcr, MSG_ERROR, 1234, "lost\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("No route to the Director for: test-dir JobId 9: Error: lost"), std::string::npos) << err;
  EXPECT_NE(err.find("No catalog route for:"), std::string::npos) << err;

  set_director_msg_hook(director_hook_for_test);
  set_catalog_msg_hook(catalog_hook_for_test);
  Jmsg(jcr, MSG_ERROR, 1234, "routed\n");
  // One message, two destinations: the calls come in the order the destinations were added,
  // Director first.
  ASSERT_EQ(hook_calls.size(), 2u);
  EXPECT_EQ(hook_calls[0].jcr, jcr);
  EXPECT_EQ(hook_calls[0].where, "dir1");
  EXPECT_EQ(hook_calls[0].type, MSG_ERROR);
  EXPECT_EQ(hook_calls[0].mtime, 1234);
  EXPECT_EQ(hook_calls[0].msg, "test-dir JobId 9: Error: routed\n");
  EXPECT_EQ(hook_calls[1].where, "catalog");

  // A report from inside the hook goes to standard error, not back into it.
  hook_calls.clear();
  // With the catalog hook gone, the one entry expected below can come from the Director hook
  // alone.
  set_catalog_msg_hook(nullptr);
  set_director_msg_hook(failing_director_hook);
  testing::internal::CaptureStderr();
  Jmsg(jcr, MSG_ERROR, 0, "once\n");
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hook_calls.size(), 1u);
  EXPECT_NE(err.find("Error: Director connection lost"), std::string::npos) << err;
  // The hooks are global to the process and outlast this fixture, so they are taken out again for
  // later tests.
  set_director_msg_hook(nullptr);
  set_catalog_msg_hook(nullptr);
  b_free_jcr(jcr);
}

TEST_F(MessageTest, MailIsSentAtTheJobsEndByKindAndStatus) {
  // The command writes its recipients (one argument each) and then its input.
  std::string cmd = "sh -c 'for r in \"$@\"; do echo \"to:$r\"; done > \"$0\"; cat >> \"$0\"' " + dir_ +
                    "/mail.%i %r";
  struct {
    int dest_code;
    int final_status;
    bool sent;
  } cases[] = {
      {DEST_MAIL, JOBSTAT_OK, true},
      {DEST_MAIL, JOBSTAT_ERROR, true},
      {DEST_MAIL_ON_ERROR, JOBSTAT_OK, false},
      {DEST_MAIL_ON_ERROR, JOBSTAT_FATAL, true},
      {DEST_MAIL_ON_ERROR, JOBSTAT_CANCELED, true},
      {DEST_MAIL_ON_SUCCESS, JOBSTAT_OK, true},
      {DEST_MAIL_ON_SUCCESS, JOBSTAT_ERROR, false},
  };
  // Raised before each use, so the cases run as jobs 101 to 107 and write separate files; mail
  // from one case cannot pass for that of another.
  JobId_t id = 100;
  for (auto& c : cases) {
    MSGS msgs{};
    add_msg_dest(&msgs, c.dest_code, MSG_INFO, "root admin@example.org", cmd.c_str());
    auto* jcr = new_jcr<TestJcr>(nullptr);
    jcr->JobId = ++id;
    init_msg(jcr, &msgs);
    free_msgs_res(&msgs);
    Jmsg(jcr, MSG_INFO, 0, "line one\n");
    Jmsg(jcr, MSG_INFO, 0, "line two\n");
    // The status has to be set before the record is freed, because that is when the choice to send
    // is made.
    set_jcr_job_status(jcr, c.final_status);
    b_free_jcr(jcr);  // the job's messages close here
    // Read right after b_free_jcr, so the mail command must have finished by then. For a case that
    // sends nothing the file does not exist and the text is empty.
    std::string mail = read_file(dir_ + "/mail." + std::to_string(id));
    if (!c.sent) {
      EXPECT_EQ(mail, "") << c.dest_code << " " << (char)c.final_status;
      continue;
    }
    EXPECT_EQ(mail.rfind("to:root\nto:admin@example.org\n", 0), 0u) << mail;
    size_t one = mail.find("test-dir JobId " + std::to_string(id) + ": line one\n");
    size_t two = mail.find("line two\n");
    EXPECT_NE(one, std::string::npos) << mail;
    EXPECT_NE(two, std::string::npos) << mail;
    EXPECT_LT(one, two);
  }
  // No mail spool file is left behind in the working directory.
  for (auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".mail."), std::string::npos) << entry.path();
  }
}

TEST_F(MessageTest, OperatorCommandGetsEachMessageAtOnce) {
  std::string out = dir_ + "/operator.out";
  // Here $0 is the output file and $1 the job name from %j. Both redirections append, so the
  // second message does not erase the first.
  std::string cmd = "sh -c 'echo \"[$1]\" >> \"$0\"; cat >> \"$0\"' " + out + " %j";
  add_msg_dest(&msgs_, DEST_OPERATOR, MSG_MOUNT, "tape-op", cmd.c_str());
  auto* jcr = new_jcr<TestJcr>(nullptr);
  jcr->JobId = 5;
  // The name has spaces and a semicolon: it must reach the command as one argument, neither split
  // nor run by a shell.
  bstrncpy(jcr->Job, "nightly; rm -rf x.2026-12-21_01.00.00_05", sizeof(jcr->Job));
  init_msg(jcr, &msgs_);
  Jmsg(jcr, MSG_MOUNT, 0, "Please mount volume %s\n", "Vol1");
  // The job is still running here, so the operator command must have completed before Jmsg
  // returned.
  std::string text = read_file(out);
  EXPECT_NE(text.find("[nightly; rm -rf x.2026-12-21_01.00.00_05]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("JobId 5: Please mount volume Vol1\n"), std::string::npos) << text;
  Jmsg(jcr, MSG_MOUNT, 0, "again\n");
  EXPECT_NE(read_file(out).find("again\n"), std::string::npos);
  b_free_jcr(jcr);
}

TEST_F(MessageTest, FailingOrMissingCommandsAreReported) {
  // Each case pairs a command with text that standard error must contain. The last one closes its
  // input but lives on for a moment, so the write to it fails; that has to end in a report and not
  // kill this process.
  struct {
    int dest_code;
    const char* cmd;
    const char* report;
  } cases[] = {
      {DEST_MAIL, "false", "Mail to ops not sent: Child exited with code 1"},
      {DEST_MAIL, nullptr, "Mail command not defined; mail to ops not sent."},
      {DEST_MAIL, "mail 'unterminated", "Bad mail command"},
      {DEST_MAIL, "/nonexistent/mailer", "Mail to ops not sent"},
      {DEST_OPERATOR, "sh -c 'exit 3'", "Operator message to ops not sent: Child exited with code 3"},
      {DEST_OPERATOR, nullptr, "Operator command not defined; message for ops not sent"},
      {DEST_OPERATOR, "sh -c 'exec 0<&-; sleep 0.2'", "Operator message to ops not sent"},
  };
  for (auto& c : cases) {
    MSGS msgs{};
    add_msg_dest(&msgs, c.dest_code, MSG_ERROR, "ops", c.cmd);
    auto* jcr = new_jcr<TestJcr>(nullptr);
    init_msg(jcr, &msgs);
    free_msgs_res(&msgs);
    // Operator commands run during Jmsg and mail commands when the job is freed, so the capture
    // spans both.
    testing::internal::CaptureStderr();
    Jmsg(jcr, MSG_ERROR, 0, "%s\n", std::string(200000, 'x').c_str());  // more than a pipe holds
    b_free_jcr(jcr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.report), std::string::npos) << (c.cmd ? c.cmd : "(none)") << "\n"
                                                     << err.substr(0, 300);
  }
}

// A reader that took the working directory keeps a text that does not
// change under it when a reload sets another one: the text of each value is
// its own, not one buffer written over.
TEST_F(MessageTest, AWorkingDirectoryTextOnceTakenNeverChanges) {
  const std::string first = path("first-working-directory"), second = path("2nd");
  ASSERT_TRUE(std::filesystem::create_directory(first));
  ASSERT_TRUE(std::filesystem::create_directory(second));
  ASSERT_TRUE(set_working_directory(first.c_str()));
  const char* taken = working_directory;
  ASSERT_TRUE(set_working_directory(second.c_str()));
  // The second path is shorter than the first. Had it been written over the same buffer, the
  // pointer taken earlier would now read as the second path.
  EXPECT_EQ(std::string(taken), first);
  EXPECT_EQ(std::string(working_directory.load()), second);
  ASSERT_TRUE(set_working_directory(first.c_str()));
  EXPECT_EQ(std::string(taken), first);
  EXPECT_EQ(std::string(working_directory.load()), first);
}

// A reload sets the working directory again while other threads read it:
// a reader sees the old text or the new one, never a mix of both.
TEST_F(MessageTest, WorkingDirectoryReadersNeverSeeATornText) {
  // The two names differ in length and content, so a mix of them matches neither.
  std::string longer = path("a-much-longer-working-directory-name");
  std::string shorter = path("b");
  ASSERT_TRUE(std::filesystem::create_directory(longer));
  ASSERT_TRUE(std::filesystem::create_directory(shorter));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::string seen_torn;
  std::thread reader([&] {
    while (!stop) {
      const char* wd = working_directory;
      std::string text = wd ? wd : "";
      // dir_ is accepted because SetUp's value holds until the first change below. A null pointer
      // becomes an empty text and counts as torn. Only the first bad text is kept, for the failure
      // message.
      if (text != longer && text != shorter && text != dir_ && torn++ == 0) seen_torn = text;
    }
  });
  // Even rounds set the longer name and odd ones the shorter, so the last round, 19999, leaves the
  // shorter one in place.
  for (int i = 0; i < 20000; i++) {
    ASSERT_TRUE(set_working_directory((i % 2 ? shorter : longer).c_str()));
  }
  stop = true;
  // seen_torn is an ordinary string written by the reader thread; it may be read only after this
  // join.
  reader.join();
  EXPECT_EQ(torn.load(), 0) << seen_torn;
  EXPECT_EQ(std::string(working_directory.load()), shorter);  // the last value set
}
