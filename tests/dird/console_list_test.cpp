// List, llist, show and the message spool through the console port, on a seeded catalog, for a console of every right and one restricted by its lists.
#include "tests/dird/console_catalog_fixture.h"

namespace {

using namespace e2e;

class ConsoleList : public ConsoleCatalog {};

TEST_F(ConsoleList, ListingsOfEveryKindAndTheAccessLists) {
  start_seeded();
  // Tables of every kind for the console with every right.
  std::string out = console({"list jobs", "list jobid=2", "list jobtotals", "list clients", "list pools",
                             "list jobmedia jobid=1", "list volumes", "list volume=Other-A", "list job=Secret",
                             "list ujobid=E2eJob.2026-01-01_03.00.00_03", "list jobs limit=1", "list foo",
                             "list jobid=0", "list"});
  for (const char* text : {"| E2eJob", "| Secret", "| other-fd", "| Other ", "Pool: Full\n", "Pool: Other\n",
                           "| Full-A", "| Other-A", "Unknown list keyword: foo\n"}) {
    EXPECT_TRUE(has(out, text)) << text << "\n" << out;
  }
  out = console({"llist jobid=1"});
  EXPECT_TRUE(has(out, "Job: E2eJob.2026-01-01_01.00.00_01\n")) << out;
  EXPECT_TRUE(has(out, "JobFiles: 11\n")) << out;
  out = console({"list files jobid=1", "list media jobid=1"});
  EXPECT_TRUE(has(out, "Jobid 1 used 1 Volume(s): Full-A\n")) << out;

  // The restricted console sees only its jobs, clients, pools and volumes.
  out = console({"list jobs"}, "clerk");
  EXPECT_TRUE(has(out, "E2eJob.") || has(out, "| E2eJob")) << out;
  EXPECT_FALSE(has(out, "Secret")) << out;
  EXPECT_FALSE(has(out, " 33 |")) << out;  // job 3 runs on other-fd
  out = console({"llist jobs"}, "clerk");
  EXPECT_TRUE(has(out, "Job: E2eJob.2026-01-01_01.00.00_01\n")) << out;
  EXPECT_FALSE(has(out, "E2eJob.2026-01-01_03")) << out;
  for (const std::string& cmd : {"list jobid=2", "list job=Secret", "list files jobid=2", "list jobmedia jobid=2",
                                 "list media jobid=2", "list volume=Other-A", "list pool=Other"}) {
    out = console({cmd}, "clerk");
    EXPECT_FALSE(has(out, "| Secret") || has(out, "Other-A") || has(out, "| Other") || has(out, "used 1 Volume"))
        << cmd << "\n" << out;
  }
  out = console({"list clients", "list pools", "list volumes", "list jobtotals", "list jobmedia"}, "clerk");
  EXPECT_TRUE(has(out, "| e2e-fd")) << out;
  EXPECT_FALSE(has(out, "other-fd")) << out;
  EXPECT_TRUE(has(out, "Pool: Full\n")) << out;
  EXPECT_FALSE(has(out, "Pool: Other") || has(out, "Other-A") || has(out, "| Other")) << out;
  EXPECT_FALSE(has(out, "Secret")) << out;
  EXPECT_TRUE(has(out, "| Full-A")) << out;

  // A Job without a schedule has no next volume; one outside the console's
  // Job list is not named at all.
  out = console({"list nextvol job=E2eJob"});
  EXPECT_TRUE(has(out, "Could not find next Volume for Job E2eJob.\n")) << out;
  out = console({"list nextvol job=Secret"}, "clerk");
  EXPECT_TRUE(has(out, "No authorization for Job \"Secret\"\n")) << out;
  EXPECT_FALSE(has(out, "Volume")) << out;
}

TEST_F(ConsoleList, ShowEveryKindUnderTheAccessLists) {
  start_seeded();
  std::string out = console({"show directors", "show clients", "show counters", "show devices", "show jobs",
                             "show storages", "show catalogs", "show schedules", "show filesets", "show pools",
                             "show messages"});
  for (const char* text : {"Director: name=e2e-dir", "Client: name=e2e-fd", "Client: name=other-fd", "Job: name=Secret",
                           "Storage: name=File", "Catalog: name=Cat", "Schedule: name=Hidden", "FileSet: name=Other",
                           "Pool: name=Other", "Messages: name=ToConsole"}) {
    EXPECT_TRUE(has(out, text)) << text << "\n" << out;
  }
  out = console({"show j", "show all"});
  EXPECT_TRUE(has(out, "Job: name=E2eJob")) << out;
  EXPECT_TRUE(has(out, "Console: name=clerk")) << out;
  out = console({"show job=Nope"});
  EXPECT_TRUE(has(out, "job resource Nope not found.\n")) << out;
  out = console({"show foo"});
  EXPECT_TRUE(has(out, "Resource foo not found\n")) << out;
  out = console({"show help"});
  EXPECT_TRUE(has(out, "Keywords for the show command are:\ndirectors\nclients\n")) << out;

  // The restricted console: only the resources its lists name.
  out = console({"show jobs", "show clients", "show pools", "show schedules", "show filesets", "show all"}, "clerk");
  EXPECT_TRUE(has(out, "Job: name=E2eJob")) << out;
  EXPECT_TRUE(has(out, "Pool: name=Full")) << out;
  EXPECT_TRUE(has(out, "Schedule: name=Nightly")) << out;
  for (const char* hidden : {"Job: name=Secret", "Client: name=other-fd", "Pool: name=Other", "Schedule: name=Hidden",
                             "FileSet: name=Other"}) {
    EXPECT_FALSE(has(out, hidden)) << hidden << "\n" << out;
  }
  out = console({"show job=Secret"}, "clerk");
  EXPECT_TRUE(has(out, "job resource Secret not found.\n")) << out;
}

TEST_F(ConsoleList, MessagesAutodisplayAndSwitches) {
  start_seeded();
  std::string out = console({"messages", "gui", "autodisplay maybe", "gui on", "autodisplay off"}, "clerk");
  EXPECT_TRUE(has(out, "You have no messages.\n")) << out;
  EXPECT_EQ(count(out, "ON or OFF keyword missing.\n"), 2u) << out;

  LiveConsole live(w_, dir_port_, "clerk");
  live.send("run job=Talker yes");
  // The notice follows a command once the job's messages are in the spool.
  ASSERT_TRUE(wait_for([&] { live.send("gui off"); return live.wait_output("You have messages.", 0.5); }, 30))
      << live.output();
  live.send(".messages");  // the dot command shows them the same way
  ASSERT_TRUE(live.wait_output("Talker", 10)) << live.output();
  live.send("messages");
  ASSERT_TRUE(live.wait_output("You have no messages.", 10)) << live.output();
  EXPECT_EQ(count(live.output(), "You have messages."), 1u) << live.output();  // told once

  // With autodisplay on, a new message is shown after the next command.
  live.send("autodisplay on");
  live.send("run job=Talker yes");
  ASSERT_TRUE(wait_for([&] { live.send("gui off"); return live.wait_output("Start Admin JobId 5", 0.5); }, 30))
      << live.output();
  EXPECT_EQ(count(live.output(), "You have messages."), 1u) << live.output();
  EXPECT_EQ(live.finish(10), 0);
}

}  // namespace
