// Administrative console commands through the console port: answers, cancel of waiting and running jobs, wait, reload under a running job.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleAdmin : public ConsoleE2e {
 protected:
  // Waits until the test File daemon sends file data of a job.
  bool sending(double seconds) {
    return wait_for([&] { return read_file(w_ + "/fd.log").find(">SD: append data") != std::string::npos; }, seconds);
  }
};

TEST_F(ConsoleAdmin, CommandsGiveTheirAnswers) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {}, &why)) << why;
  struct Case {
    const char* console;
    std::vector<std::string> input;
    std::vector<const char*> shown;
  };
  const Case cases[] = {
      {"", {"version"}, {"\ne2e-dir Version: 2.0.3 (06 March 2007)\n"}},
      {"", {"help"}, {"  Command    Description\n  =======    ===========\n  add        add media to a pool\n",
                      "  run        run <job-name>\n",
                      "  wait       wait until no jobs are running [<jobname=name> | <jobid=nnn> | <ujobid=complete_name>]\n"
                      "\nWhen at a prompt, entering a period cancels the command.\n\n"}},
      {"", {"python restart"}, {"Nothing done.\n"}},
      {"", {"python"}, {"Nothing done.\n"}},
      {"", {"disable job=E2eJob", "enable", "2"}, {"Job \"E2eJob\" disabled\n", "Select Job resource (1-3): 2\n",
                                                   "Job \"E2eAdmin\" enabled\n"}},
      {"", {"enable job=Nope"}, {"Job \"Nope\" not found.\n"}},
      {"", {"setip"}, {"Unauthorized command from this console.\n"}},
      {"e2e-fd", {"setip"}, {"Client \"e2e-fd\" address set to 127.0.0.1\n"}},
      {"", {"var hello world"}, {"hello world\n"}},
      {"", {"use catalog=Cat"}, {"Using Catalog \"Cat\"\n", "Using Catalog name=Cat DB=catalog\n"}},
      {"", {"use catalog=Cat", "var x", "automount foo", "automount"}, {"x\n", "Turn on or off? ."}},
      {"", {"wait"}, {}},
      {"", {"wait jobid=99"}, {"JobId=99\n", "(?)\n"}},
      {"", {"wait job=Nope"}, {"ERR: Job was not found\n"}},
      {"", {"wait timeout=x"}, {"Invalid timeout: x\n"}},
      {"", {"cancel"}, {"No Jobs running.\n"}},
      {"", {"cancel jobid=77"}, {"JobId 77 is not running. Use Job name to cancel inactive jobs.\n"}},
      {"", {"cancel jobid=4294967297"}, {"JobId 4294967297 is not running."}},
      {"", {"cancel job=Gone"}, {"Warning Job Gone is not running. Continuing anyway ...\n"}},
      {"ops", {"cancel job=Secret.2026-12-27_01.00.00_01"},
       {"Warning Job Secret.2026-12-27_01.00.00_01 is not running. Continuing anyway ...\n",
        "Unauthorized command from this console.\n"}},
      {"ops", {"cancel job=Gone"}, {"is not running. Continuing anyway ...\n", "Unauthorized command from this console.\n"}},
      {"", {"exit", "version"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console) + ": " + c.input[0]);
    std::string out = console(c.input, c.console);
    size_t at = 0;
    for (const char* text : c.shown) {
      size_t found = out.find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing, in order: " << text << "\n" << out;
      if (found != std::string::npos) at = found + strlen(text);
    }
    EXPECT_EQ(out.find("not available yet"), std::string::npos) << out;
    EXPECT_EQ(out.find("[console exit"), std::string::npos) << out;
  }
  // exit and quit end the session: nothing after them runs.
  std::string out = console({"quit", "version"});
  EXPECT_EQ(count(out, "Version: 2.0.3"), 1u) << out;  // the greeting only
  out = console({"ops-only"}, "ops");
  EXPECT_NE(out.find("ops-only: is an invalid command.\n"), std::string::npos) << out;
  out = console({"time"});
  EXPECT_TRUE(out.size() > 20 && out[out.size() - 1] == '\n' && out.find(" 20") != std::string::npos) << out;
}

// A running job is canceled on all three daemons and ends 'A'; a waiting one
// leaves the queue; wait with a limit returns at the limit, without one when
// the job has ended.
TEST_F(ConsoleAdmin, CancelWaitingAndRunningJobsAndWait) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {"--delay-ms", "2000"}, &why)) << why;
  std::string first = queued_jobid(console({"run job=E2eJob yes"}));
  std::string second = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(sending(20)) << read_file(w_ + "/dir.log");

  auto started = std::chrono::steady_clock::now();
  std::string out = console({"wait timeout=1"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NE(out.find("Wait timed out.\n"), std::string::npos) << out;
  EXPECT_LT(took, 5.0);

  // With two jobs the console chooses; nothing is canceled on a cancel.
  out = console({"cancel", "."});
  EXPECT_NE(out.find("Select Job:\n     1: JobId=" + first + " Job=E2eJob."), std::string::npos) << out;
  EXPECT_NE(out.find("Choose Job to cancel (1-2): ."), std::string::npos) << out;
  EXPECT_EQ(out.find("Confirm cancel"), std::string::npos) << out;

  out = console({"cancel jobid=" + second});
  EXPECT_NE(out.find("JobId " + second + ", Job E2eJob."), std::string::npos) << out;
  EXPECT_NE(out.find("marked to be canceled.\n"), std::string::npos) << out;

  out = console({"cancel jobid=" + first, "wait jobid=" + first});
  EXPECT_NE(out.find("JobStatus="), std::string::npos) << out;
  EXPECT_NE(out.find("(A)\n"), std::string::npos) << out << read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(first), "A");
  // Both daemons answered the cancel, and the File daemon ended its job 'A'.
  EXPECT_NE(out.find("2001 Job E2eJob."), std::string::npos) << out;
  EXPECT_NE(out.find("3000 Job E2eJob."), std::string::npos) << out;
  EXPECT_NE(read_file(w_ + "/fd.log").find("TermCode=65 "), std::string::npos) << read_file(w_ + "/fd.log");
  EXPECT_NE(read_file(w_ + "/fd.log").find("cancel Job=E2eJob."), std::string::npos) << read_file(w_ + "/fd.log");
  std::string log = read_file(w_ + "/dir.log");
  EXPECT_NE(log.find("Termination:            Backup Canceled"), std::string::npos) << log;
  ASSERT_TRUE(jobs_ended(20)) << log;
  // The waiting job never ran.
  EXPECT_EQ(job_status(second), "A") << log;

  // One running job: cancel asks for confirmation. Without a limit, wait
  // returns once no job runs.
  std::string third = queued_jobid(console({"run job=E2eJob yes"}));
  out = console({"cancel", "no", "wait", "wait jobid=" + third}, "", "", 90);
  EXPECT_NE(out.find("Automatically selected Job: JobId=" + third + " Job=E2eJob."), std::string::npos) << out;
  EXPECT_NE(out.find("Confirm cancel (yes/no): no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("JobStatus=Completed successfully (T)\n"), std::string::npos) << out;
  EXPECT_EQ(job_status(third), "T");
}

// A reload while a job runs and a named console is logged in: the job ends
// well, the open session keeps its rights and resources, and new logins see
// the new configuration.
TEST_F(ConsoleAdmin, ReloadUnderARunningJobAndAnOpenSession) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {"--delay-ms", "1000"}, &why)) << why;
  std::string jobid = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_FALSE(jobid.empty());
  ASSERT_TRUE(sending(20)) << read_file(w_ + "/dir.log");
  LiveConsole ops(w_, dir_port_, "ops");
  ops.send("version");
  ASSERT_TRUE(ops.wait_output("Version: 2.0.3", 10, 2)) << ops.output();

  // The new configuration drops the console "ops" and renames the Admin job.
  std::string conf = read_file(w_ + "/dir.conf");
  size_t at = conf.find("Console {\n Name = ops\n");
  ASSERT_NE(at, std::string::npos);
  conf.erase(at, conf.find("}\n", at) + 2 - at);
  at = conf.find("Name = E2eAdmin");
  conf.replace(at, strlen("Name = E2eAdmin"), "Name = E2eAdmin2");
  write_file(w_ + "/dir.conf", conf);
  std::string out = console({"reload", "version"});
  EXPECT_NE(out.find("Version: 2.0.3 (06 March 2007)\n"), std::string::npos) << out;

  // The open session still runs under its own Console resource.
  ops.send("run job=Secret yes");
  ops.send("run job=E2eJob client=other-fd yes");
  ops.send("version");
  ASSERT_TRUE(ops.wait_output("Version: 2.0.3", 10, 3)) << ops.output();
  EXPECT_NE(ops.output().find("No authorization for Job \"Secret\"\n"), std::string::npos) << ops.output();
  EXPECT_NE(ops.output().find("No authorization for Client \"other-fd\"\n"), std::string::npos) << ops.output();
  // A new login as "ops" is refused; the new Job names are there.
  std::string refused = console({"version"}, "ops", "", 20);
  EXPECT_NE(refused.find("[console exit 1]"), std::string::npos) << refused;
  out = console({"run job=E2eAdmin2", "no"});
  EXPECT_NE(out.find("JobName:  E2eAdmin2\n"), std::string::npos) << out;

  ASSERT_TRUE(jobs_ended(40)) << read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(jobid), "T") << read_file(w_ + "/dir.log");
  EXPECT_EQ(ops.finish(10), 0) << ops.output();
}

// "setip" replaces the client's address while a job's connection retries
// with the old text: the job goes on reading it safely (the Director runs
// under the sanitizers, which the fixture's tear-down reads), and later
// connections use the new address.
TEST_F(ConsoleAdmin, SetipWhileAJobConnectsToTheClient) {
  client_extra_ = " Address = localhost\n";
  director_extra_ = " FD Connect Timeout = 12\n";
  std::string why;
  ASSERT_TRUE(start_director("", "", {}, &why)) << why;
  stop_child(fd_pid_);  // the job's first connection is refused; it retries after 10 s
  fd_pid_ = -1;
  std::string jobid = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_FALSE(jobid.empty());
  // The job has started; its first attempt is refused at once, and it then
  // waits for its next one.
  ASSERT_TRUE(wait_for([&] { return !job_status(jobid).empty(); }, 20)) << read_file(w_ + "/dir.log");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string out = console({"setip"}, "e2e-fd");
  EXPECT_NE(out.find("Client \"e2e-fd\" address set to 127.0.0.1\n"), std::string::npos) << out;
  ASSERT_TRUE(jobs_ended(40)) << read_file(w_ + "/dir.log");
  out = console({"show client=e2e-fd"});
  EXPECT_NE(out.find("address=127.0.0.1"), std::string::npos) << out;
}

}  // namespace
