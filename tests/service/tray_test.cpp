// The Storage daemon's tray, its windows, and the application main's ways
// of meeting a running copy.
#include "service/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_windows.h"
#include "service/resource_ids.h"
#include "service/win_service.h"

namespace {

// An icon handle whose value is the resource id itself, so a case table can hold plain ids and
// compare them with rec.icon. The step through intptr_t widens the int to pointer size before the
// cast.
WIN_HANDLE icon(int id) { return reinterpret_cast<WIN_HANDLE>((intptr_t)id); }

// Each test gets a fresh fake set up with the Storage identity. Tests that need several runs nest
// a further FakeWindows and call its own init_shell, which directs the shell at that one.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override { fw.init_shell(true); }

  bool called(const std::string& line) const {
    return std::find(fw.calls.begin(), fw.calls.end(), line) != fw.calls.end();
  }
  // A line that was not recorded gives calls.size(), past any real position, so an order check
  // whose earlier call is missing fails.
  size_t index_of(const std::string& line) const {
    return (size_t)(std::find(fw.calls.begin(), fw.calls.end(), line) - fw.calls.begin());
  }
  // Dispatches what was posted, as the message loop would, without ending on quit.
  void dispatch() {
    // The message is copied and popped before it is sent, because its handler may post more. Those
    // land in the same queue and are dispatched by this loop too.
    while (!fw.queue.empty()) {
      FakeMessage m = fw.queue.front();
      fw.queue.pop_front();
      if (m.msg != WIN_WM_QUIT) fw.send(m.hwnd, m.msg, m.wparam, m.lparam);
    }
  }

  FakeWindows fw;
};

// The icon depends on the letter and the error count together: 'T' with 2 errors shows the warning
// icon, with 0 the idle one; 'A' goes from idle to warning with its first error; 'E' shows the
// error icon even with a count of 0. The tip is the daemon's text, taken over unchanged.
TEST_F(Tray, IconAndTipFollowTheDaemonsState) {
  struct Case {
    int letter;
    int errors;
    const char* tip;
    int icon;
  } cases[] = {
      {0, 0, "Wyvorn Storage: Idle", IDI_IDLE},
      {'R', 0, "Wyvorn Storage: Running", IDI_RUNNING},
      {'E', 0, "Wyvorn Storage: Last Job Failed", IDI_JOBERROR},
      {'f', 3, "Wyvorn Storage: Last Job Failed", IDI_JOBERROR},
      {'T', 2, "Wyvorn Storage: Last Job had Warnings", IDI_JOBWARNING},
      {'T', 0, "Wyvorn Storage: Idle", IDI_IDLE},
      {'A', 0, "Wyvorn Storage: Last Job Canceled", IDI_IDLE},
      {'A', 1, "Wyvorn Storage: Last Job Canceled", IDI_JOBWARNING},
  };
  wyvMenu tray;
  ASSERT_NE(tray.hwnd, nullptr);
  EXPECT_EQ(fw.find(TRAY_CLASS_NAME), tray.hwnd);
  EXPECT_TRUE(called("SetTimer 5000"));
  // The constructor alone adds the icon, before any tick; the ticks below then have something to
  // modify.
  ASSERT_EQ(fw.notifications.size(), 1u);
  EXPECT_EQ(fw.notifications[0].first, WIN_NIM_ADD);
  for (const Case& c : cases) {
    fw.daemon.tray_letter = c.letter;
    fw.daemon.errors = c.errors;
    fw.daemon.tray_text = c.tip;
    fw.send(tray.hwnd, WIN_WM_TIMER, TRAY_TIMER_ID, 0);
    const auto& [op, rec] = fw.notifications.back();
    EXPECT_EQ(op, WIN_NIM_MODIFY) << c.tip;
    EXPECT_EQ(rec.icon, icon(c.icon)) << c.tip << " letter " << c.letter;
    EXPECT_STREQ(rec.tip, c.tip);
    EXPECT_EQ(rec.flags, WIN_NIF_ICON | WIN_NIF_MESSAGE | WIN_NIF_TIP);
    EXPECT_EQ(rec.hwnd, tray.hwnd);
    EXPECT_EQ(rec.id, (uint32_t)IDI_WYVORN);
    EXPECT_EQ(rec.callback_message, 1025u);
  }
  EXPECT_TRUE(fw.menu_enabled[ID_CLOSE]);
}

TEST_F(Tray, TipOnlyWhenItsStringLoads) {
  // Both knobs are set before the tray exists, since its constructor already loads the string and
  // makes the first notify call.
  fw.load_string_ok = false;
  fw.notify_ok = false;
  wyvMenu tray;
  const WIN_NOTIFY_ICON& rec = fw.notifications.back().second;
  EXPECT_EQ(rec.flags, WIN_NIF_ICON | WIN_NIF_MESSAGE);
  // Asked with count, because operator[] would itself insert an entry for ID_CLOSE.
  EXPECT_FALSE(fw.menu_enabled.count(ID_CLOSE));  // a failed call enables nothing
}

TEST_F(Tray, ServiceAddsTheIconAgainOnEachTick) {
  shell().as_service = true;
  wyvMenu tray;
  // Drops the constructor's own NIM_ADD, so the two records checked below come from the tick.
  fw.notifications.clear();
  fw.send(tray.hwnd, WIN_WM_TIMER, TRAY_TIMER_ID, 0);
  ASSERT_EQ(fw.notifications.size(), 2u);
  EXPECT_EQ(fw.notifications[0].first, WIN_NIM_ADD);
  EXPECT_EQ(fw.notifications[1].first, WIN_NIM_MODIFY);
}

TEST_F(Tray, MenuAndRegisteredMessagesOpenTheWindows) {
  ASSERT_EQ(shell_win_main(nullptr, "-c sd.conf"), 0);  // registers the messages; the daemon "ran"
  wyvMenu tray;
  fw.send(tray.hwnd, TRAY_CALLBACK_MESSAGE, 0, WIN_WM_RBUTTONUP);
  EXPECT_TRUE(called("default item 40005"));
  EXPECT_TRUE(called("TrackPopupMenu"));

  // A double click runs the first item: Status.
  fw.send(tray.hwnd, TRAY_CALLBACK_MESSAGE, 0, WIN_WM_LBUTTONDBLCLK);
  EXPECT_EQ(fw.dialogs, (std::vector<int>{IDD_STATUS}));
  EXPECT_EQ(tray.status.visible, 1);

  // "/status" from a second copy while the window is open changes nothing.
  fw.send(tray.hwnd, shell().status_message, 0, 0);
  // The dialogs are counted after the queue is drained, so a command the tray posted to itself in
  // answer has had its effect by then.
  dispatch();
  EXPECT_EQ(fw.dialogs.size(), 1u);

  fw.send(tray.hwnd, shell().about_message, 0, 0);
  dispatch();
  EXPECT_EQ(fw.dialogs, (std::vector<int>{IDD_STATUS, IDD_ABOUT}));
  EXPECT_TRUE(tray.about.visible);
  fw.send(fw.dialog(IDD_ABOUT), WIN_WM_COMMAND, IDC_OK, 0);
  EXPECT_FALSE(tray.about.visible);
  EXPECT_EQ(fw.dialog(IDD_ABOUT), nullptr);

  // Closed with cancel, the status window opens again on request.
  WIN_HWND status = fw.dialog(IDD_STATUS);
  // The handle was taken while the window was open, because dialog() finds open dialogs and gives
  // null for a closed one, as with the about window above.
  fw.send(status, WIN_WM_COMMAND, IDC_CANCEL, 0);
  EXPECT_EQ(tray.status.visible, 0);
  EXPECT_TRUE(fw.windows[status].timers.empty());
  fw.send(tray.hwnd, WIN_WM_COMMAND, ID_STATUS, 0);
  // Status, About, then Status once more: closing reset visible, which had held back a second
  // window.
  EXPECT_EQ(fw.dialogs.size(), 3u);
}

TEST_F(Tray, CloseRemovesTheIconThenTerminatesTheDaemon) {
  // On the heap, so that the tray can be deleted before shut_down_daemon runs, as happens when the
  // loop thread leaves its loop.
  wyvMenu* tray = new wyvMenu();
  fw.send(tray->hwnd, WIN_WM_COMMAND, ID_CLOSE, 0);
  ASSERT_EQ(fw.queue.size(), 1u);  // the close is posted
  fw.notifications.clear();
  // Records of the start-up go, so index_of finds the calls of the close itself. The queue is left
  // alone: it holds the posted close.
  fw.calls.clear();
  dispatch();
  ASSERT_FALSE(fw.notifications.empty());
  EXPECT_EQ(fw.notifications[0].first, WIN_NIM_DELETE);
  // "notify 2" is the NIM_DELETE call. In a real run the terminate routine ends the process, so an
  // icon not removed before it would stay behind in the notification area.
  EXPECT_LT(index_of("notify 2"), index_of("terminate 15"));
  // SIGTERM: the daemon's terminate path cancels the running jobs.
  EXPECT_EQ(fw.daemon.terminate_calls, (std::vector<int>{15}));
  EXPECT_EQ(fw.quits, 1);  // the window was destroyed: the loop ends
  delete tray;
  // The loop thread's own shut-down after the loop calls nothing twice.
  shut_down_daemon();
  EXPECT_EQ(fw.daemon.terminate_calls.size(), 1u);
}

// Each query is answered with 1, which lets the session end. What differs is whether the loop
// quits: as a service, a log-off (the high bit of lparam) must leave the daemon running, so quits
// stays at 1 and reaches 2 with the shut-down.
TEST_F(Tray, EndOfSession) {
  wyvMenu tray;
  EXPECT_EQ(fw.send(tray.hwnd, WIN_WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_EQ(fw.quits, 1);
  shell().as_service = true;
  EXPECT_EQ(fw.send(tray.hwnd, WIN_WM_QUERYENDSESSION, 0, (intptr_t)0x80000000), 1);  // a log-off
  EXPECT_EQ(fw.quits, 1);
  EXPECT_EQ(fw.send(tray.hwnd, WIN_WM_QUERYENDSESSION, 0, 0), 1);  // a shut-down
  EXPECT_EQ(fw.quits, 2);
}

// The quit is posted from the constructor, before any loop runs. It waits in the queue, so a loop
// started afterwards ends instead of waiting for a window that does not exist.
TEST_F(Tray, NoWindowEndsTheLoopAtOnce) {
  fw.tray_window_ok = false;
  wyvMenu tray;
  EXPECT_EQ(fw.quits, 1);
  EXPECT_TRUE(fw.notifications.empty());
}

// Tests of the open status window. tray_ belongs to the derived fixture and so is destroyed before
// fw, which the tray's destructor may still call.
class StatusWindow : public Tray {
 protected:
  // Set daemon.report before calling this: showing the window fills the text at once, without
  // waiting for a tick. It returns void because the ASSERT macros require that.
  void open() {
    tray_ = std::make_unique<wyvMenu>();
    tray_->status.Show(true);
    dialog_ = fw.dialog(IDD_STATUS);
    ASSERT_NE(dialog_, nullptr);
    // A pointer into a std::map stays valid when other windows are added.
    edit_ = &fw.windows[fw.control(dialog_, IDC_TEXTDISPLAY)];
  }
  std::unique_ptr<wyvMenu> tray_;
  WIN_HWND dialog_ = nullptr;
  FakeWindow* edit_ = nullptr;
};

// Pieces need not be whole lines: "tail" and " more\n" join into one, the empty piece adds
// nothing, and "last" gets no line end of its own. Each "\n" becomes "\r\n", which an edit control
// needs to break a line.
TEST_F(StatusWindow, ShowsTheReportLineByLine) {
  fw.daemon.report = {"Line one\nLine two\n", "\n", "tail", " more\n", "", "last"};
  open();
  EXPECT_EQ(edit_->text, "Line one\r\nLine two\r\n\r\ntail more\r\nlast");
  EXPECT_EQ(tray_->status.textWin, fw.control(dialog_, IDC_TEXTDISPLAY));
  EXPECT_EQ(fw.windows[dialog_].timers.count(TRAY_TIMER_ID), 1u);

  // Only len characters count, and never past an end mark.
  edit_->text.clear();
  // Five characters are "abc\nd", giving "abc\r\nd". The next call also passes 5 but stops at the
  // zero after "gh", so the two together read "abc\r\ndgh".
  wyvStatus::DisplayString("abc\ndef", 5, &tray_->status);
  wyvStatus::DisplayString("gh\0ij", 5, &tray_->status);
  EXPECT_EQ(edit_->text, "abc\r\ndgh");
}

TEST_F(StatusWindow, RefreshKeepsSelectionAndScrollPositions) {
  fw.daemon.report = {"first\n"};
  open();
  // Four different non-zero values, so a position that is lost or swapped with another shows up
  // after the refresh.
  edit_->sel_start = 2;
  edit_->sel_end = 4;
  edit_->hscroll = 3;
  edit_->vscroll = 17;
  fw.daemon.report = {"second\n", "third\n"};
  fw.send(dialog_, WIN_WM_TIMER, TRAY_TIMER_ID, 0);
  // The refresh replaces the whole text instead of appending, which is why selection and scroll
  // positions have to be saved and put back around it.
  EXPECT_EQ(edit_->text, "second\r\nthird\r\n");
  EXPECT_EQ(edit_->sel_start, 2u);
  EXPECT_EQ(edit_->sel_end, 4u);
  EXPECT_EQ(edit_->hscroll, 3);
  EXPECT_EQ(edit_->vscroll, 17);
}

TEST_F(StatusWindow, ResizeKeepsTheButtonTopRight) {
  open();
  struct Case {
    int width, height;
  } cases[] = {{600, 400}, {823, 488}, {120, 60}};
  for (const Case& c : cases) {
    // WM_SIZE carries the width in the low 16 bits of lparam and the height in the high 16.
    fw.send(dialog_, WIN_WM_SIZE, 0, (intptr_t)((c.height << 16) | c.width));
    WIN_RECT text = edit_->rect, ok = fw.windows[fw.control(dialog_, IDC_OK)].rect;
    EXPECT_EQ(ok.right - ok.left, 80);  // the button keeps its size
    EXPECT_EQ(ok.bottom - ok.top, 25);
    // At width 600 the button starts at 512 and the text, 496 wide from 8, ends at 504: a margin
    // of 8 at both sides and between them. At 120 the text is still 16 wide.
    EXPECT_EQ(ok.left, c.width - 80 - 8);
    EXPECT_EQ(ok.top, 8);
    EXPECT_EQ(text.left, 8);
    EXPECT_EQ(text.top, 8);
    EXPECT_EQ(text.right - text.left, c.width - 80 - 24);
    EXPECT_EQ(text.bottom - text.top, c.height - 16);
  }
}

TEST_F(StatusWindow, DestroyedWindowStopsRefreshing) {
  fw.daemon.report = {"x\n"};
  open();
  // Sent directly, without OK or Cancel, so the clean-up has to hang on WM_DESTROY itself.
  fw.send(dialog_, WIN_WM_DESTROY, 0, 0);
  EXPECT_EQ(tray_->status.textWin, nullptr);
  EXPECT_EQ(tray_->status.visible, 0);
  tray_->status.UpdateDisplay();  // nothing to refill
  tray_->status.ResizeChildren(dialog_, 100, 100);
}

// Either sign of a running copy, the held mutex or a tray window, is enough alone. On the desktop
// the refusal is a box and exit code 0.
TEST_F(Tray, SecondCopyRefusesToStart) {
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
    EXPECT_EQ(shell_win_main(nullptr, "-c sd.conf"), 0) << c.what;
    ASSERT_EQ(f.boxes.size(), 1u) << c.what;
    EXPECT_EQ(f.boxes[0].text, "Another instance of Wyvorn is already running");
    EXPECT_EQ(f.boxes[0].title, "Wyvorn-sd");
    EXPECT_EQ(f.exits, (std::vector<int>{0})) << c.what;
    // The fake records the exit and returns, so this also shows that nothing after the refusal
    // goes on to start the daemon.
    EXPECT_TRUE(f.daemon.main_calls.empty()) << c.what;
  }
  // The Director has no such test.
  FakeWindows f;
  f.init_shell(false);
  f.mutexes_held.insert(RUNNING_MUTEX_NAME);
  f.add_window(TRAY_CLASS_NAME);
  EXPECT_EQ(shell_win_main(nullptr, "-c dir.conf"), 0);
  EXPECT_TRUE(f.boxes.empty());
  EXPECT_EQ(f.daemon.main_calls.size(), 1u);
  EXPECT_EQ(f.threads.size(), 1u);  // the message-loop thread
}

TEST_F(Tray, ApplicationMainConsoleAndOrder) {
  EXPECT_EQ(shell_win_main(nullptr, "/debug -c sd.conf"), 0);
  EXPECT_TRUE(called("AllocConsole"));
  EXPECT_EQ(fw.console, "\r\n");
  EXPECT_TRUE(called("shutdown level 256"));
  // Sockets and the mutex come first because the daemon's main routine normally keeps control
  // until the process ends.
  EXPECT_LT(index_of("InitSockets"), index_of("daemon main"));
  EXPECT_LT(index_of("mutex Global\\Wyvorn-sd.Running"), index_of("daemon main"));
  ASSERT_EQ(fw.daemon.main_calls.size(), 1u);
  EXPECT_EQ(fw.daemon.main_calls[0], (std::vector<std::string>{"wyvorn-sd", "-c", "sd.conf"}));
  // Should the daemon's main routine return, the process ends with 0.
  EXPECT_EQ(fw.exits, (std::vector<int>{0}));

  FakeWindows f;
  f.init_shell(true);
  EXPECT_EQ(shell_win_main(nullptr, "-c sd.conf"), 0);
  EXPECT_FALSE(std::count(f.calls.begin(), f.calls.end(), "AllocConsole"));
}

TEST_F(Tray, SecondCopyReachesTheRunningOne) {
  // Nobody running: the warning box, and a failure exit.
  EXPECT_EQ(shell_win_main(nullptr, "/status"), 1);
  ASSERT_EQ(fw.boxes.size(), 1u);
  EXPECT_EQ(fw.boxes[0].text, "No existing instance of Wyvorn storage service could be contacted");
  EXPECT_EQ(fw.boxes[0].flags, WIN_MB_ICONWARNING);
  EXPECT_FALSE(PostToWyvorn(WIN_WM_USER, 0, 0));
  EXPECT_EQ(shell_win_main(nullptr, "/kill"), 1);
  // With no copy to close, "/kill" fails at once instead of waiting.
  EXPECT_TRUE(fw.sleeps.empty());

  WIN_HWND running = fw.add_window(TRAY_CLASS_NAME);
  // Upper case on purpose: options match whatever their case.
  EXPECT_EQ(shell_win_main(nullptr, "/STATUS"), 0);
  EXPECT_EQ(shell_win_main(nullptr, "/about"), 0);
  ASSERT_EQ(fw.posted.size(), 2u);
  EXPECT_EQ(fw.posted[0].hwnd, running);
  EXPECT_EQ(fw.posted[0].msg, shell().status_message);
  EXPECT_EQ(fw.posted[1].msg, shell().about_message);
  EXPECT_NE(shell().status_message, shell().about_message);

  // "/kill": closes the running copy until its window is gone.
  fw.windows[running].closes_to_go = 2;
  EXPECT_EQ(shell_win_main(nullptr, "/kill"), 0);
  EXPECT_EQ(fw.find(TRAY_CLASS_NAME), nullptr);
  EXPECT_EQ(fw.sleeps, (std::vector<uint32_t>{500, 500}));
  EXPECT_TRUE(fw.daemon.main_calls.empty());

  // A copy that never closes: "/kill" gives up and says it failed.
  fw.add_window(TRAY_CLASS_NAME);
  fw.windows[fw.find(TRAY_CLASS_NAME)].closes_to_go = 1000000;
  fw.sleeps.clear();
  EXPECT_EQ(shell_win_main(nullptr, "/kill"), 1);
  // The waits add up to exactly STOP_WAIT_HINT_MS before "/kill" gives up. The fake records
  // sleeps, so the test does not take that long.
  EXPECT_EQ(fw.sleeps.size() * 500, (size_t)STOP_WAIT_HINT_MS);
}

// A copy running as a service has its windows on the service desktop:
// "/kill" stops it through the service manager, "/status" and "/about" say
// where its status is found instead of claiming no copy runs.
TEST_F(Tray, SecondCopyMeetsAServiceCopy) {
  struct Case {
    const char* cmd;
    bool storage;
    int exit;
    const char* box;  // null: none
  } cases[] = {
      {"/kill", true, 0, nullptr},
      {"/kill", false, 0, nullptr},
      {"/status", true, 1,
       "Wyvorn-sd runs as a service, whose windows this desktop does not show. Its status is reported by the "
       "console's status command (status storage)."},
      {"/about", true, 1,
       "Wyvorn-sd runs as a service, whose windows this desktop does not show. The console's status command "
       "(status storage) reports its version and its jobs."},
  };
  for (const Case& c : cases) {
    FakeWindows f;
    f.init_shell(c.storage);
    const char* name = c.storage ? "Wyvorn-sd" : "Wyvorn-dir";
    f.services[name].state = WIN_SERVICE_RUNNING;
    // Two queries still read STOP_PENDING after the stop, so "/kill" must go on asking until it
    // sees STOPPED.
    f.services[name].stop_polls = 2;
    EXPECT_EQ(shell_win_main(nullptr, c.cmd), c.exit) << c.cmd << " " << name;
    if (c.box) {
      ASSERT_EQ(f.boxes.size(), 1u) << c.cmd;
      EXPECT_EQ(f.boxes[0].text, c.box);
      EXPECT_EQ(f.boxes[0].title, name);
      // Asking for the status must not disturb the service.
      EXPECT_EQ(f.services[name].state, WIN_SERVICE_RUNNING) << c.cmd;
    } else {
      EXPECT_TRUE(f.boxes.empty()) << c.cmd;
      EXPECT_EQ(f.services[name].state, WIN_SERVICE_STOPPED) << c.cmd << " " << name;
    }
    // There is no tray window to reach on this desktop, so no message may be posted.
    EXPECT_TRUE(f.posted.empty()) << c.cmd;
  }

  // A service that does not stop in time: "/kill" failed.
  FakeWindows f;
  f.init_shell(true);
  f.services["Wyvorn-sd"].state = WIN_SERVICE_RUNNING;
  f.services["Wyvorn-sd"].stop_polls = 1000000;
  EXPECT_EQ(shell_win_main(nullptr, "/kill"), 1);
  // A service installed but stopped is no running copy.
  f.services["Wyvorn-sd"].state = WIN_SERVICE_STOPPED;
  EXPECT_EQ(shell_win_main(nullptr, "/status"), 1);
  EXPECT_EQ(f.boxes.back().text, "No existing instance of Wyvorn storage service could be contacted");
  // The same fake now takes the Director's identity, whose service name is Wyvorn-dir, so the
  // Storage service entry does not count.
  f.init_shell(false);
  EXPECT_EQ(shell_win_main(nullptr, "/kill"), 1);  // no Director service at all
}

}  // namespace
