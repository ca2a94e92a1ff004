// A fake Windows for the service shell's tests: records every call the shell
// makes, plays the service manager, and keeps windows, controls and posted
// messages in memory. One per test (the table's functions reach it through
// a global pointer); nothing runs on other threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/shell.h"

struct FakeBox {
  std::string text, title;
  uint32_t flags;
};

struct FakeMessage {
  WIN_HWND hwnd;
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
};

struct FakeWindow {
  std::string cls;             // "tray", "dialog", "edit", "button", "foreign"
  SHELL_WNDPROC proc = nullptr;
  void* data = nullptr;
  int dialog_id = 0;
  std::set<uintptr_t> timers;
  WIN_RECT rect = {};          // the last MoveWindow, or the preset size
  std::string text;            // edit control text
  uint32_t sel_start = 0, sel_end = 0;
  int hscroll = 0, vscroll = 0;
  bool destroyed = false;
  int closes_to_go = 1;        // foreign tray window: WM_CLOSE posts before it goes away
};

struct FakeService {
  WIN_CREATE_SERVICE args = {};
  std::string name, display, command, dependency;
  std::string description;
  uint32_t state = WIN_SERVICE_STOPPED;
  int stop_polls = 1;          // queries that still read STOP_PENDING after a stop
  bool deleted = false;
};

struct FakeDaemon {
  std::vector<std::vector<std::string>> main_calls;  // argv of each WyvornMain call
  std::vector<int> terminate_calls;
  std::string tray_text = "Wyvorn Storage: Idle";
  int tray_letter = 0;
  int errors = 0;
  std::vector<std::string> report;  // pieces sent by the status report
  bool config_ok = true;            // what main reports, when it reports
  bool report_config = true;
  std::string config_message;
  std::function<void()> during_main;  // what happens while the daemon runs (after its report)
};

class FakeWindows {
 public:
  FakeWindows();
  ~FakeWindows();

  // The shell set up with this fake as its platform and a fake daemon
  // (storage: the Storage daemon's identity, else the Director's).
  void init_shell(bool storage);

  const WIN_SHELL_API api;
  SHELL_DAEMON daemon_ops;
  FakeDaemon daemon;

  // Knobs: what the platform answers.
  uint32_t thread_id = 1;
  uint32_t last_error = 0;
  std::string module_path = "C:\\Program Files\\Wyvorn\\wyvorn-sd.exe";
  bool dispatcher_ok = true, handler_ok = true, set_status_ok = true, thread_ok = true;
  bool scm_ok = true, create_service_ok = true;
  bool has_config2 = true, lock_ok = true, notify_ok = true, tray_window_ok = true;
  bool load_string_ok = true;
  std::set<std::string> mutexes_held;  // names held by another process

  // Records.
  std::vector<std::string> calls;  // one line per call of interest, in order
  std::vector<FakeBox> boxes;
  std::vector<WIN_SERVICE_STATUS> statuses;
  std::vector<std::vector<std::string>> events;  // the strings of each error event
  std::vector<std::pair<void (*)(void*), void*>> threads;
  std::vector<void (*)()> exit_handlers;
  std::vector<int> exits;
  std::vector<uint32_t> sleeps;
  std::vector<FakeMessage> posted;              // every PostMessage / PostThreadMessage
  std::deque<FakeMessage> queue;                // what MessageLoop still dispatches
  std::vector<std::pair<uint32_t, WIN_NOTIFY_ICON>> notifications;
  std::vector<int> dialogs;                     // dialog ids opened
  std::map<std::string, FakeService> services;
  std::map<WIN_HWND, FakeWindow> windows;
  std::map<uint32_t, bool> menu_enabled;
  void (*service_main)(uint32_t, char**) = nullptr;
  void (*ctrl_handler)(uint32_t) = nullptr;
  std::string console;
  int quits = 0;

  // Helpers for tests.
  WIN_HWND add_window(const std::string& cls);  // a window of another program
  WIN_HWND find(const std::string& cls) const;  // first live window of that class
  WIN_HWND dialog(int id) const;                // the open dialog id
  WIN_HWND control(WIN_HWND dialog, int id);
  intptr_t send(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
  void run_exit_handlers();
  uint32_t last_state() const { return statuses.empty() ? 0 : statuses.back().dwCurrentState; }

  WIN_HWND new_window(const std::string& cls, SHELL_WNDPROC proc);  // one of the shell's
  WIN_HANDLE new_handle() { return reinterpret_cast<WIN_HANDLE>(next_handle_++); }

  static FakeWindows* current;  // the fake the table's functions reach

 private:
  uintptr_t next_handle_ = 0x1000;
  FakeWindows* previous_;  // the fake current before this one (a test may nest a second)
  bool storage_ = true;
};
