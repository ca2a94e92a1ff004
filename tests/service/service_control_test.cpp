// The shell under the service manager: the state machine, the shut-down,
// install and remove, and the usage boxes.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_windows.h"
#include "lib/config_ready.h"
#include "service/win_service.h"

namespace {

// Drives the service shell through shell_win_main on a fake platform and checks the statuses,
// events, boxes and service records left in FakeWindows. The fake runs no threads: ServiceMain,
// the control handler, the thread routines and the exit handlers are only recorded, and a test
// calls them by hand in the order it wants. start_service has to come before run_work_thread,
// because the work thread is recorded while ServiceMain runs. The daemon's during_main hook then
// runs inside the work thread, so stops and the loop thread can be played while the daemon is
// still "running".
class ServiceShell : public ::testing::Test {
 protected:
  void SetUp() override { fw.init_shell(true); }

  // Matches a whole recorded line, numbers included, so "thread message 7 18" does not match the
  // same message sent to thread 9.
  bool called(const std::string& line) const {
    return std::find(fw.calls.begin(), fw.calls.end(), line) != fw.calls.end();
  }
  std::vector<uint32_t> states() const {
    std::vector<uint32_t> out;
    for (const auto& st : fw.statuses) out.push_back(st.dwCurrentState);
    return out;
  }
  // Starts "/service" and lets the service manager call ServiceMain.
  void start_service(const char* cmd = "/service -c sd.conf") {
    // A failed ASSERT returns from this helper only, not from the test that called it. The null
    // check below it still keeps the helper from calling a ServiceMain that was not recorded.
    ASSERT_EQ(shell_win_main(nullptr, cmd), 0);
    ASSERT_NE(fw.service_main, nullptr);
    fw.service_main(0, nullptr);
  }
  // Runs the service's work thread (the first thread created).
  void run_work_thread() {
    ASSERT_FALSE(fw.threads.empty());
    // The routine runs to its end on the test's own stack, so everything the daemon's main does,
    // during_main included, is over when this returns.
    fw.threads[0].first(fw.threads[0].second);
  }

  FakeWindows fw;
};

TEST_F(ServiceShell, RunningOnlyAfterTheConfigurationWasRead) {
  // Each call sees this id until during_main switches to 9, so the 7 found in service_thread_id
  // was stored before the loop thread ran.
  fw.thread_id = 7;
  start_service();
  ASSERT_EQ(states(), (std::vector<uint32_t>{WIN_SERVICE_START_PENDING}));
  // This reference points into a vector that grows with each status, so it may be used only before
  // run_work_thread adds more.
  const WIN_SERVICE_STATUS& pending = fw.statuses[0];
  EXPECT_EQ(pending.dwServiceType, WIN_SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(pending.dwControlsAccepted, 0u);  // no stop while starting
  EXPECT_EQ(pending.dwCheckPoint, 1u);
  EXPECT_EQ(pending.dwWaitHint, 45000u);

  std::vector<uint32_t> seen_during_main;
  // Stops the fake daemon from reporting by itself. The test sends the report from during_main
  // instead, which opens a gap where the state can be seen between the start of main and the
  // report.
  fw.daemon.report_config = false;
  fw.daemon.during_main = [&] {
    // The daemon runs but has not read its configuration yet.
    seen_during_main = states();
    report_config_ready(true, nullptr);
    // The message-loop thread, then a stop from the service manager.
    fw.thread_id = 9;
    // The loop thread must have been created by the time the report returns, since threads[1] is
    // called below. A failed ASSERT here leaves only the lambda.
    ASSERT_EQ(fw.threads.size(), 2u);
    EXPECT_EQ(shell().service_thread_id.load(), 7u);
    fw.ctrl_handler(WIN_SERVICE_CONTROL_INTERROGATE);
    fw.ctrl_handler(WIN_SERVICE_CONTROL_STOP);  // before the loop thread took over: goes to 7
    fw.threads[1].first(fw.threads[1].second);  // the loop thread: the tray, the loop, the shut-down
    // The jobs are canceled through the terminate routine a terminate signal takes.
    EXPECT_EQ(fw.daemon.terminate_calls, (std::vector<int>{15}));
    // That routine ends the process: STOPPED comes from the exit handler.
    EXPECT_NE(fw.last_state(), WIN_SERVICE_STOPPED);
    ASSERT_EQ(fw.exit_handlers.size(), 1u);
    // The fake terminate routine returns instead of ending the process, so the exit handlers have
    // to be run by hand to get the final status.
    fw.run_exit_handlers();
    EXPECT_EQ(fw.last_state(), WIN_SERVICE_STOPPED);
  };
  run_work_thread();
  EXPECT_EQ(seen_during_main, (std::vector<uint32_t>{WIN_SERVICE_START_PENDING}));
  EXPECT_EQ(fw.daemon.main_calls.size(), 1u);
  EXPECT_EQ(fw.daemon.main_calls[0], (std::vector<std::string>{"wyvorn-sd", "-c", "sd.conf"}));
  // START_PENDING, RUNNING, the interrogation (RUNNING again), STOP_PENDING from
  // the control, STOP_PENDING before the terminate routine.
  std::vector<uint32_t> seen = states();
  // Guards the slice below: begin() + 5 is undefined on a shorter list. Only the first five are
  // compared in order, because the STOPPED from the exit handler follows them.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + 5),
            (std::vector<uint32_t>{WIN_SERVICE_START_PENDING, WIN_SERVICE_RUNNING, WIN_SERVICE_RUNNING,
                                   WIN_SERVICE_STOP_PENDING, WIN_SERVICE_STOP_PENDING}));
  EXPECT_EQ(fw.statuses[1].dwControlsAccepted, WIN_SERVICE_ACCEPT_STOP);
  // RUNNING reports checkpoint 0 but does not restart the count: the start reports 1, RUNNING 0,
  // and the two STOP_PENDING statuses go on with 2 and 3.
  EXPECT_EQ(fw.statuses[1].dwCheckPoint, 0u);
  EXPECT_EQ(fw.statuses[3].dwCheckPoint, 2u);  // pending states count on
  EXPECT_EQ(fw.statuses[4].dwCheckPoint, 3u);
  EXPECT_GT(fw.statuses[4].dwWaitHint, 0u);
  EXPECT_TRUE(called("thread message 7 18"));
  EXPECT_EQ(fw.last_state(), WIN_SERVICE_STOPPED);
  std::vector<uint32_t> all = states();
  // The exit handler reported STOPPED while main was still on the stack, and the work thread then
  // went on to its end. A second report from there would make this count 2.
  EXPECT_EQ(std::count(all.begin(), all.end(), WIN_SERVICE_STOPPED), 1);
  EXPECT_EQ(fw.statuses.back().dwWin32ExitCode, 0u);
  EXPECT_EQ(fw.statuses.back().dwCheckPoint, 0u);
  size_t n = fw.statuses.size();
  fw.run_exit_handlers();  // nothing after STOPPED
  fw.ctrl_handler(WIN_SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(fw.statuses.size(), n);
}

TEST_F(ServiceShell, StopEndsTheMessageLoopOfTheLoopThread) {
  start_service();
  fw.daemon.during_main = [&] {
    fw.thread_id = 9;
    fw.queue.clear();
    // The loop thread has taken over the service thread id; a stop reaches it.
    shell().service_thread_id = 9;
    fw.ctrl_handler(WIN_SERVICE_CONTROL_STOP);
    EXPECT_TRUE(called("thread message 9 18"));
    fw.threads[1].first(fw.threads[1].second);
    EXPECT_TRUE(called("message loop"));
    // The id is zero once the loop thread is through, so it no longer names a thread whose loop
    // has ended.
    EXPECT_EQ(shell().service_thread_id.load(), 0u);
  };
  run_work_thread();
  EXPECT_EQ(fw.daemon.terminate_calls, (std::vector<int>{15}));
  // The tray icon was added and removed again before the terminate routine ran.
  ASSERT_GE(fw.notifications.size(), 2u);
  EXPECT_EQ(fw.notifications.front().first, WIN_NIM_ADD);
  EXPECT_EQ(fw.notifications.back().first, WIN_NIM_DELETE);
}

TEST_F(ServiceShell, ConfigurationFailureReportsStoppedWithItsMessage) {
  // The event's first string quotes the last error, so it is fixed at 0 to match the "error: 0 at"
  // checked at the end.
  fw.last_error = 0;
  fw.daemon.config_ok = false;
  fw.daemon.config_message = "Please correct configuration file: sd.conf";
  start_service();
  run_work_thread();
  std::vector<uint32_t> got = states();
  EXPECT_EQ(std::count(got.begin(), got.end(), WIN_SERVICE_RUNNING), 0);
  EXPECT_EQ(got.back(), WIN_SERVICE_STOPPED);
  EXPECT_EQ(std::count(got.begin(), got.end(), WIN_SERVICE_STOPPED), 1);
  const WIN_SERVICE_STATUS& st = fw.statuses.back();
  // Windows reads the service-specific code only when the general exit code has this value, so the
  // two must be set together.
  EXPECT_EQ(st.dwWin32ExitCode, WIN_ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  ASSERT_EQ(fw.events.size(), 1u);
  EXPECT_EQ(fw.events[0][1], "Please correct configuration file: sd.conf");
  EXPECT_NE(fw.events[0][0].find("Wyvorn-sd error: 0 at "), std::string::npos);
}

TEST_F(ServiceShell, DaemonEndingBeforeItsReportIsStopped) {
  fw.daemon.report_config = false;
  // A real exit() would not return, but here the fake main does. The single event checked below
  // therefore also shows that the later return logs nothing more.
  fw.daemon.during_main = [&] { fw.run_exit_handlers(); };  // exit() inside the parser
  start_service();
  run_work_thread();
  EXPECT_EQ(fw.last_state(), WIN_SERVICE_STOPPED);
  EXPECT_EQ(fw.statuses.back().dwWin32ExitCode, WIN_ERROR_SERVICE_SPECIFIC_ERROR);
  ASSERT_EQ(fw.events.size(), 1u);
  EXPECT_EQ(fw.events[0][1], "Wyvorn-sd ended before its configuration was read");
}

TEST_F(ServiceShell, FailuresOfTheServiceManager) {
  // The dispatcher cannot start: logged, result 0.
  fw.dispatcher_ok = false;
  EXPECT_EQ(shell_win_main(nullptr, "/service"), 0);
  ASSERT_EQ(fw.events.size(), 1u);
  EXPECT_EQ(fw.events[0][1], "StartServiceCtrlDispatcher failed.");
  EXPECT_TRUE(RunningAsService());

  // No control handler: logged, nothing can be reported, the process ends
  // with a failure (no box waits on a desktop nobody sees).
  fw.handler_ok = false;
  fw.service_main(0, nullptr);
  EXPECT_EQ(fw.events.back()[1], "RegisterServiceCtlHandler failed");
  EXPECT_TRUE(fw.boxes.empty());
  EXPECT_TRUE(fw.statuses.empty());
  EXPECT_EQ(fw.exits, (std::vector<int>{1}));
  fw.exits.clear();

  // SetServiceStatus fails: logged with the saved error as later exit code.
  fw.handler_ok = true;
  fw.set_status_ok = false;
  fw.last_error = 5;
  fw.service_main(0, nullptr);
  EXPECT_TRUE(fw.threads.empty());
  EXPECT_EQ(fw.events.back()[1], "ReportStatus STOPPED failed 1");
  EXPECT_EQ(fw.statuses.back().dwCurrentState, WIN_SERVICE_STOPPED);
  EXPECT_EQ(fw.statuses.back().dwWin32ExitCode, 5u);
  EXPECT_EQ(fw.events.back()[2], "system text 5");

  // No work thread: STOPPED at once, not a service left starting.
  FakeWindows f;
  f.init_shell(true);
  f.thread_ok = false;
  shell_win_main(nullptr, "/service");
  f.service_main(0, nullptr);
  std::vector<uint32_t> want = {WIN_SERVICE_START_PENDING, WIN_SERVICE_STOPPED};
  std::vector<uint32_t> got;
  for (const auto& st : f.statuses) got.push_back(st.dwCurrentState);
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.events.back()[1], "Could not start the service thread");
}

// What would be a box on the desktop goes to the event log under the
// service manager, and the service is reported STOPPED with an exit code.
TEST_F(ServiceShell, NoBoxesUnderTheServiceManager) {
  // RUNNING cannot be reported: STOPPED, and the daemon is ended.
  fw.daemon.report_config = false;
  fw.daemon.during_main = [&] {
    fw.set_status_ok = false;
    report_config_ready(true, nullptr);
    EXPECT_TRUE(fw.boxes.empty());
    EXPECT_TRUE(std::any_of(fw.events.begin(), fw.events.end(),
                            [](const std::vector<std::string>& e) { return e[1] == "Report Service failure"; }));
    EXPECT_TRUE(std::any_of(fw.statuses.begin(), fw.statuses.end(), [](const WIN_SERVICE_STATUS& st) {
      return st.dwCurrentState == WIN_SERVICE_STOPPED && st.dwWin32ExitCode == WIN_ERROR_SERVICE_SPECIFIC_ERROR;
    }));
    EXPECT_EQ(fw.daemon.terminate_calls, (std::vector<int>{15}));
  };
  start_service();
  run_work_thread();

  // Another copy runs (on the desktop): the service does not start.
  struct Case {
    const char* what;
    bool mutex_held;
    bool window;
  } cases[] = {{"mutex", true, false}, {"window", false, true}};
  for (const Case& c : cases) {
    FakeWindows f;
    f.init_shell(true);
    if (c.mutex_held) f.mutexes_held.insert(RUNNING_MUTEX_NAME);
    if (c.window) f.add_window(TRAY_CLASS_NAME);
    ASSERT_EQ(shell_win_main(nullptr, "/service -c sd.conf"), 0);
    f.service_main(0, nullptr);
    ASSERT_EQ(f.threads.size(), 1u);
    f.threads[0].first(f.threads[0].second);
    EXPECT_TRUE(f.boxes.empty()) << c.what;
    ASSERT_EQ(f.events.size(), 1u) << c.what;
    EXPECT_EQ(f.events[0][1], "Another instance of Wyvorn is already running") << c.what;
    EXPECT_EQ(f.last_state(), WIN_SERVICE_STOPPED) << c.what;
    EXPECT_EQ(f.statuses.back().dwWin32ExitCode, WIN_ERROR_SERVICE_SPECIFIC_ERROR) << c.what;
    EXPECT_EQ(f.statuses.back().dwServiceSpecificExitCode, 1u) << c.what;
    EXPECT_EQ(f.exits, (std::vector<int>{1})) << c.what;
    EXPECT_TRUE(f.daemon.main_calls.empty()) << c.what;
  }
}

TEST_F(ServiceShell, InstallRegistersAnOwnProcessServiceWithTheOptions) {
  EXPECT_EQ(shell_win_main(nullptr, "/debug /install -c \"C:\\cfg\\sd.conf\""), 0);
  ASSERT_EQ(fw.services.count("Wyvorn-sd"), 1u);
  const FakeService& s = fw.services["Wyvorn-sd"];
  // The path is quoted because it holds a space. "/debug" is dropped, "/install" becomes
  // "/service", and the text after the option is kept with its own leading blank, which gives the
  // two blanks before -c.
  EXPECT_EQ(s.command, "\"C:\\Program Files\\Wyvorn\\wyvorn-sd.exe\" /service  -c \"C:\\cfg\\sd.conf\"");
  EXPECT_EQ(s.display, "Wyvorn Storage Server");
  EXPECT_EQ(s.args.service_type, 16u);
  EXPECT_EQ(s.args.start_type, 2u);
  EXPECT_EQ(s.args.error_control, 1u);
  EXPECT_EQ(s.args.access, WIN_SERVICE_ALL_ACCESS);
  EXPECT_EQ(s.dependency, "tcpip");
  // CreateService takes a null account name to mean the LocalSystem account.
  EXPECT_EQ(s.args.account, nullptr);
  EXPECT_EQ(s.description, "Provides storage services. Wyvorn -- the network backup solution.");
  ASSERT_EQ(fw.boxes.size(), 1u);  // "/debug": the success box
  // rfind with position 0 tests for a prefix, so whatever text follows the first line is left
  // open.
  EXPECT_EQ(fw.boxes[0].text.rfind("The Wyvorn Storage service was successfully installed.\n", 0), 0u);
  // One close for the manager's handle and one for the new service's.
  EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "CloseServiceHandle"), 2);

  // What the service manager then starts splits into the same options.
  SHELL_ARGS a;
  // Skips the quoted program path, since WinMain is handed the command line without the program
  // name. "/service" is then taken out by the split, which leaves the name, -c and the path with
  // its quotes removed.
  const char* cmd = s.command.c_str() + s.command.find("/service");
  split_command_line(cmd, "wyvorn-sd", &a);
  ASSERT_EQ(a.argc, 3);
  EXPECT_STREQ(a.argv[1], "-c");
  EXPECT_STREQ(a.argv[2], "C:\\cfg\\sd.conf");
}

TEST_F(ServiceShell, InstallFailures) {
  struct Case {
    const char* what;
    void (*arrange)(FakeWindows&);
    const char* cmd;
    const char* box;
    const char* event;  // null: nothing logged
  } cases[] = {
      {"no path", [](FakeWindows& f) { f.module_path.clear(); }, "/install", "Unable to install Wyvorn Storage service",
       nullptr},
      {"path cut", [](FakeWindows& f) { f.module_path = std::string(2100, 'p'); }, "/install",
       "Unable to install Wyvorn Storage service", nullptr},
      {"no manager", [](FakeWindows& f) { f.scm_ok = false; }, "/install",
       "The Service Control Manager could not be contacted - the Wyvorn Storage service was not installed",
       "OpenSCManager failed"},
      {"not created", [](FakeWindows& f) { f.create_service_ok = false; }, "/install",
       "The Wyvorn Storage service could not be installed", "CreateService failed"},
  };
  for (const Case& c : cases) {
    FakeWindows f;
    f.init_shell(true);
    // Each case breaks one thing in a fresh fake after set-up, so that failure alone decides the
    // box and the event.
    c.arrange(f);
    // A failed install still returns 0; the failure shows in the box, not in the result.
    EXPECT_EQ(shell_win_main(nullptr, c.cmd), 0) << c.what;
    ASSERT_EQ(f.boxes.size(), 1u) << c.what;
    EXPECT_EQ(f.boxes[0].text, c.box) << c.what;
    if (c.event) {
      ASSERT_EQ(f.events.size(), 1u) << c.what;
      EXPECT_EQ(f.events[0][1], c.event) << c.what;
    }
    EXPECT_TRUE(f.services.empty()) << c.what;
  }
}

TEST_F(ServiceShell, InstallRefusesACommandTooLong) {
  // path + "/service" + rest + 5 may be 2047, not more.
  fw.module_path = std::string(1000, 'p');
  // The rest gets 2047 - 5 - 8 - 1000 = 1034 characters, so 1000 + 8 + 1034 + 5 lands exactly on
  // the limit of 2047. The extra "r" further down makes it 2048, which is refused.
  std::string rest(2047 - 5 - 8 - 1000, 'r');
  // No blank is put between the option and the rest, because it would count as part of the rest
  // and push the sum over the limit.
  std::string ok_cmd = "/install" + rest;
  EXPECT_EQ(shell_win_main(nullptr, ok_cmd.c_str()), 0);
  EXPECT_EQ(fw.services.count("Wyvorn-sd"), 1u);
  EXPECT_TRUE(fw.boxes.empty());

  fw.services.clear();
  std::string long_cmd = ok_cmd + "r";
  EXPECT_EQ(shell_win_main(nullptr, long_cmd.c_str()), 0);
  EXPECT_TRUE(fw.services.empty());
  ASSERT_EQ(fw.boxes.size(), 1u);
  EXPECT_EQ(fw.boxes[0].text, "Service command length too long. Service not registered.");
  EXPECT_EQ(fw.events.back()[1], "Service command length too long");
}

TEST_F(ServiceShell, DescriptionWhenTheDatabaseIsLocked) {
  fw.lock_ok = false;
  // This error goes with the failed lock: the console then names who holds the lock and for how
  // long, and the description is left unset.
  fw.last_error = WIN_ERROR_SERVICE_DATABASE_LOCKED;
  EXPECT_EQ(shell_win_main(nullptr, "/install"), 0);
  EXPECT_EQ(fw.services["Wyvorn-sd"].description, "");
  EXPECT_NE(fw.console.find("Locked by: setup.exe, duration: 12 seconds\n"), std::string::npos);
  EXPECT_EQ(fw.events.back()[1], "Could not lock database");
  EXPECT_TRUE(fw.boxes.empty());  // installed all the same; no "/debug", no box

  // ChangeServiceConfig2A missing: no description, no complaint.
  FakeWindows f;
  f.init_shell(false);
  f.has_config2 = false;
  f.module_path = "C:\\w\\wyvorn-dir.exe";
  EXPECT_EQ(shell_win_main(nullptr, "/install"), 0);
  EXPECT_EQ(f.services["Wyvorn-dir"].display, "Wyvorn Director");
  EXPECT_EQ(f.services["Wyvorn-dir"].description, "");
  EXPECT_TRUE(f.events.empty());
}

TEST_F(ServiceShell, RemoveStopsThenDeletes) {
  fw.services["Wyvorn-sd"].state = WIN_SERVICE_RUNNING;
  fw.services["Wyvorn-sd"].stop_polls = 3;
  EXPECT_EQ(shell_win_main(nullptr, "/debug /remove"), 0);
  EXPECT_TRUE(fw.services["Wyvorn-sd"].deleted);
  // Three queries still read STOP_PENDING and a fourth ends the wait, so there are four waits of
  // 1000 ms.
  EXPECT_EQ(fw.sleeps, (std::vector<uint32_t>{1000, 1000, 1000, 1000}));
  ASSERT_EQ(fw.boxes.size(), 1u);
  EXPECT_EQ(fw.boxes[0].text, "The Wyvorn Storage service has been removed");
  EXPECT_EQ(fw.boxes[0].flags, WIN_MB_ICONINFORMATION);

  // Not installed: the box, nothing deleted. No service manager: its box.
  fw.boxes.clear();
  // The removed service is still in the fake's map with deleted set, and the shell now finds it no
  // more than one that was never installed.
  EXPECT_EQ(shell_win_main(nullptr, "/remove"), 0);
  EXPECT_EQ(fw.boxes.back().text, "The Wyvorn Storage service could not be found");
  fw.scm_ok = false;
  EXPECT_EQ(shell_win_main(nullptr, "/remove"), 0);
  EXPECT_EQ(fw.boxes.back().text, "The SCM could not be contacted - the Wyvorn Storage service was not removed");
}

TEST_F(ServiceShell, RemoveOfAStoppedDirectorService) {
  FakeWindows f;
  f.init_shell(false);
  f.services["Wyvorn-dir"].state = WIN_SERVICE_STOPPED;
  EXPECT_EQ(shell_win_main(nullptr, "/remove"), 0);
  EXPECT_TRUE(f.services["Wyvorn-dir"].deleted);
  EXPECT_TRUE(f.boxes.empty());  // no "/debug": no success box
  // A service that is already stopped is deleted without any wait.
  EXPECT_TRUE(f.sleeps.empty());
}

TEST_F(ServiceShell, HelpAndBadOptions) {
  EXPECT_EQ(shell_win_main(nullptr, "/help"), 0);
  ASSERT_EQ(fw.boxes.size(), 1u);
  EXPECT_EQ(fw.boxes[0].title, "Wyvorn Usage");
  EXPECT_EQ(fw.boxes[0].text,
            "Wyvorn [/debug] [/service] [/run] [/kill] [/install] [/remove] [/about] [/status] [/help]\n");

  fw.boxes.clear();
  // An unknown option gives result 1 and two boxes, first the command line as typed and then the
  // usage. The daemon is not started.
  EXPECT_EQ(shell_win_main(nullptr, "/bogus -c x"), 1);
  ASSERT_EQ(fw.boxes.size(), 2u);
  EXPECT_EQ(fw.boxes[0].title, "Bad Command Line Options");
  EXPECT_EQ(fw.boxes[0].text, "/bogus -c x");
  EXPECT_EQ(fw.boxes[1].title, "Wyvorn Usage");
  EXPECT_TRUE(fw.daemon.main_calls.empty());

  FakeWindows f;
  f.init_shell(false);
  // The Director does not offer "/status" or "/about", so "/status" is a bad option here and its
  // usage text leaves both out.
  EXPECT_EQ(shell_win_main(nullptr, "/status"), 1);
  ASSERT_EQ(f.boxes.size(), 2u);
  EXPECT_EQ(f.boxes[1].text, "Wyvorn [/debug] [/service] [/run] [/kill] [/install] [/remove] [/help]\n");
}

}  // namespace
