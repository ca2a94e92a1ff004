// The Storage daemon's notification-area icon, its popup menu, and the about
// and status windows it opens. Everything here runs on the message-loop
// thread.
#pragma once

#include <cstdint>

#include "service/shell_platform.h"

// Tray callback message and the timer of the tray and the status window.
constexpr uint32_t TRAY_CALLBACK_MESSAGE = WIN_WM_USER + 1;
constexpr uintptr_t TRAY_TIMER_ID = 1;
constexpr uint32_t TRAY_TIMER_MS = 5000;

// The about window; at most one is open.
struct wyvAbout {
  bool visible = false;  // true while the window is open

  // Opens dialog 201 modally unless it is open; returns when it closes.
  void Show(bool show);
  static intptr_t DialogProc(WIN_HWND dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam);
};

// The status window: the daemon's status report, refreshed every 5 seconds.
struct wyvStatus {
  int32_t visible = 0;        // non-zero while the window is open
  WIN_HWND textWin = nullptr;  // its text control (1000), null once destroyed

  // Opens dialog 202 modally unless it is open; returns when it closes.
  void Show(bool show);
  static intptr_t DialogProc(WIN_HWND dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam);
  // Refills the text control with the report, keeping selection and scroll
  // positions. Nothing without a text control.
  void UpdateDisplay();
  // The report's send callback (ctx: the wyvStatus): appends text, each line
  // feed as "\r\n".
  static void DisplayString(const char* text, int len, void* ctx);
  // Text control at 8,8 filling the client area beside the OK button, which
  // stays at the top right.
  void ResizeChildren(WIN_HWND dialog, int width, int height);
};

// The tray object: the hidden window that owns the icon. Creating it adds
// the icon; when the window cannot be made a quit message is posted, so the
// message loop ends at once.
struct wyvMenu {
  wyvAbout about;
  wyvStatus status;
  WIN_HWND hwnd = nullptr;
  WIN_NOTIFY_ICON nid = {};
  WIN_HANDLE idle_icon = nullptr, running_icon = nullptr, error_icon = nullptr, warning_icon = nullptr;
  WIN_HANDLE menu = nullptr;

  wyvMenu();
  ~wyvMenu();  // deletes the icon and destroys the menu
  wyvMenu(const wyvMenu&) = delete;
  wyvMenu& operator=(const wyvMenu&) = delete;

  void AddTrayIcon();
  void DelTrayIcon();
  void UpdateTrayIcon(int state);
  // The icon for state (a job status letter, 'R' running, 0 idle) and the
  // daemon's tray text as tip; on success the Close item is enabled.
  void SendTrayMsg(uint32_t operation, int state);
  static intptr_t WndProc(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);

 private:
  void refresh();  // recompute the daemon's tray state and show it
};
