// Tray icon, popup menu, about and status windows of the Storage daemon.
#include "service/tray.h"

#include <cstring>
#include <string>

#include "service/resource_ids.h"
#include "service/shell.h"

namespace {

// Shows the Storage daemon's state as a notification-area icon and answers clicks on it. The
// wyvMenu constructor makes a hidden window, and from then on WndProc drives the work: a timer
// tick leads through refresh to SendTrayMsg, which chooses icon and tip, and popup commands come
// back as WM_COMMAND. The about and status windows are modal, so Show blocks inside WndProc while
// the dialog's own message loop keeps dispatching tray messages. A second Show can therefore
// arrive while a window is open, which is what the visible flags are for.
constexpr intptr_t RIGHT_BUTTON_UP = WIN_WM_RBUTTONUP;          // tray callback lparam
constexpr intptr_t LEFT_DOUBLE_CLICK = WIN_WM_LBUTTONDBLCLK;
constexpr int CHILD_MARGIN = 8;

const WIN_SHELL_API* api() { return shell().api; }

uint32_t command_id(uintptr_t wparam) { return (uint32_t)(wparam & 0xFFFF); }

// Packs a scroll request the way WM_HSCROLL and WM_VSCROLL expect it: the code in the low 16 bits,
// the position in the next 16. Position 300 (0x12C) gives 0x012C0004.
uintptr_t thumb_position(int pos) { return WIN_SB_THUMBPOSITION | ((uintptr_t)(uint16_t)pos << 16); }

// Appends text at the end of the edit control.
void append_text(WIN_HWND edit, const std::string& text) {
  int end = api()->GetWindowTextLength(edit);
  // An empty selection at the end puts the caret there, so the replacement below inserts text and
  // overwrites nothing.
  api()->SendMessage(edit, WIN_EM_SETSEL, (uintptr_t)end, end);
  api()->SendMessage(edit, WIN_EM_REPLACESEL, 0, (intptr_t)text.c_str());
}

}  // namespace

wyvMenu::wyvMenu() {
  const char* cls = TRAY_CLASS_NAME;
  hwnd = api()->CreateTrayWindow(cls, WndProc);
  if (!hwnd) {
    api()->PostQuitMessage(0);
    return;
  }
  // WndProc finds the object through this pointer; until it is set, messages get default handling.
  api()->SetWindowData(hwnd, this);
  api()->SetTimer(hwnd, TRAY_TIMER_ID, TRAY_TIMER_MS);
  idle_icon = api()->LoadIcon(IDI_IDLE);
  running_icon = api()->LoadIcon(IDI_RUNNING);
  error_icon = api()->LoadIcon(IDI_JOBERROR);
  warning_icon = api()->LoadIcon(IDI_JOBWARNING);
  menu = api()->LoadMenu(IDR_TRAYMENU);
  AddTrayIcon();
}

wyvMenu::~wyvMenu() {
  // Detach first: the window is not destroyed here, and WndProc must not reach an object that is
  // gone.
  if (hwnd) api()->SetWindowData(hwnd, nullptr);
  DelTrayIcon();
  if (menu) api()->DestroyMenu(menu);
}

void wyvMenu::AddTrayIcon() { SendTrayMsg(WIN_NIM_ADD, shell().daemon->tray_state()); }

void wyvMenu::DelTrayIcon() { SendTrayMsg(WIN_NIM_DELETE, 0); }

void wyvMenu::UpdateTrayIcon(int state) { SendTrayMsg(WIN_NIM_MODIFY, state); }

void wyvMenu::SendTrayMsg(uint32_t operation, int state) {
  if (!hwnd) return;
  const SHELL_DAEMON* d = shell().daemon;
  WIN_HANDLE icon;
  switch (state) {
    case 'E':
    case 'f': icon = error_icon; break;
    case 'R': icon = running_icon; break;
    case 0: icon = idle_icon; break;
    // Any other letter lets the newest ended job decide: 3 errors show the warning icon, 0 errors
    // the idle one.
    default: icon = d->last_job_errors() != 0 ? warning_icon : idle_icon; break;
  }
  nid.hwnd = hwnd;
  nid.id = IDI_WYVORN;
  nid.flags = WIN_NIF_ICON | WIN_NIF_MESSAGE;
  nid.callback_message = TRAY_CALLBACK_MESSAGE;
  nid.icon = icon;
  // The string resource serves as a test: when it loads, the tip flag is set and the daemon gets
  // the same buffer for its own text.
  if (api()->LoadString(IDS_WYVORN, nid.tip, sizeof(nid.tip)) > 0) {
    nid.flags |= WIN_NIF_TIP;
    d->tray_status(nid.tip, sizeof(nid.tip));
  }
  if (api()->NotifyIcon(operation, &nid) && menu) api()->EnableMenuItem(menu, ID_CLOSE, true);
}

void wyvMenu::refresh() {
  const SHELL_DAEMON* d = shell().daemon;
  // Called without a buffer just to recompute the state letter, which tray_state reads next; in
  // the other order the icon would show the letter of the tick before.
  d->tray_status(nullptr, 0);
  UpdateTrayIcon(d->tray_state());
}

intptr_t wyvMenu::WndProc(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  SHELL_STATE& s = shell();
  auto* self = static_cast<wyvMenu*>(api()->GetWindowData(hwnd));
  if (msg == WIN_WM_CREATE) return 0;
  // Messages before the object is attached (or after it let go): defaults.
  if (!self) return api()->DefWindowProc(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WIN_WM_TIMER:
      // The shell of a service session may restart and forget the icon.
      if (s.as_service) self->AddTrayIcon();
      // Adding fails while the icon is still there, so this modify is what brings an existing icon
      // up to date.
      self->refresh();
      break;
    case TRAY_CALLBACK_MESSAGE: {
      WIN_HANDLE popup = self->menu ? api()->GetSubMenu(self->menu, 0) : nullptr;
      if (!popup) return 0;
      if (lparam == RIGHT_BUTTON_UP) {
        api()->SetMenuDefaultItem(popup, api()->GetMenuItemID(popup, 0));
        // A popup whose owner is not the foreground window would stay open when the user clicks
        // elsewhere.
        api()->SetForegroundWindow(hwnd);
        api()->TrackPopupMenu(popup, hwnd);
      } else if (lparam == LEFT_DOUBLE_CLICK) {
        api()->SendMessage(hwnd, WIN_WM_COMMAND, api()->GetMenuItemID(popup, 0), 0);
      }
      return 0;
    }
    case WIN_WM_COMMAND:
      switch (command_id(wparam)) {
        case ID_CLOSE: api()->PostMessage(hwnd, WIN_WM_CLOSE, 0, 0); break;
        case ID_ABOUT: self->about.Show(true); break;
        case ID_STATUS:
          self->status.Show(true);
          self->refresh();
          break;
        default: break;
      }
      return 0;
    case WIN_WM_CLOSE:
      // The icon goes first: the terminate routine ends the process, and an
      // icon whose window died stays in the notification area.
      self->DelTrayIcon();
      shut_down_daemon();
      break;
    case WIN_WM_DESTROY:
      api()->PostQuitMessage(0);
      return 0;
    case WIN_WM_QUERYENDSESSION:
      // A service lives on when the user logs off.
      if (!(s.as_service && lparam != 0)) api()->PostQuitMessage(0);
      return 1;
    default:
      // Registered message numbers are known only at run time, so they cannot be case labels; 0
      // means not registered. The command is posted so that this call returns before the modal
      // window opens.
      if (msg != 0 && msg == s.about_message) {
        api()->PostMessage(hwnd, WIN_WM_COMMAND, ID_ABOUT, 0);
        return 0;
      }
      if (msg != 0 && msg == s.status_message) {
        api()->PostMessage(hwnd, WIN_WM_COMMAND, ID_STATUS, 0);
        return 0;
      }
      break;
  }
  return api()->DefWindowProc(hwnd, msg, wparam, lparam);
}

void wyvAbout::Show(bool show) {
  if (show && !visible) api()->DialogBox(IDD_ABOUT, DialogProc, this);
}

intptr_t wyvAbout::DialogProc(WIN_HWND dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == WIN_WM_INITDIALOG) {
    auto* self = reinterpret_cast<wyvAbout*>(lparam);
    api()->SetWindowData(dialog, self);
    api()->SetForegroundWindow(dialog);
    self->visible = true;
    return 1;
  }
  auto* self = static_cast<wyvAbout*>(api()->GetWindowData(dialog));
  if (!self) return 0;
  if (msg == WIN_WM_COMMAND && (command_id(wparam) == IDC_OK || command_id(wparam) == IDC_CANCEL)) {
    api()->EndDialog(dialog, 1);
    self->visible = false;
    return 1;
  }
  if (msg == WIN_WM_DESTROY) {
    api()->EndDialog(dialog, 0);
    self->visible = false;
    return 1;
  }
  return 0;
}

void wyvStatus::Show(bool show) {
  if (show && !visible) api()->DialogBox(IDD_STATUS, DialogProc, this);
}

intptr_t wyvStatus::DialogProc(WIN_HWND dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == WIN_WM_INITDIALOG) {
    auto* self = reinterpret_cast<wyvStatus*>(lparam);
    api()->SetWindowData(dialog, self);
    self->textWin = api()->GetDlgItem(dialog, IDC_TEXTDISPLAY);
    api()->SetForegroundWindow(dialog);
    api()->SetTimer(dialog, TRAY_TIMER_ID, TRAY_TIMER_MS);
    self->visible = 1;
    self->UpdateDisplay();
    return 1;
  }
  auto* self = static_cast<wyvStatus*>(api()->GetWindowData(dialog));
  if (!self) return 0;
  switch (msg) {
    case WIN_WM_TIMER: self->UpdateDisplay(); return 1;
    case WIN_WM_SIZE:
      // Width is in the low word and height in the high word: 0x012C0190 is 400 wide and 300 high.
      self->ResizeChildren(dialog, (int)(lparam & 0xFFFF), (int)((lparam >> 16) & 0xFFFF));
      return 1;
    case WIN_WM_COMMAND:
      if (command_id(wparam) != IDC_OK && command_id(wparam) != IDC_CANCEL) return 0;
      api()->KillTimer(dialog, TRAY_TIMER_ID);
      api()->EndDialog(dialog, 1);
      self->visible = 0;
      return 1;
    case WIN_WM_DESTROY:
      // Later UpdateDisplay and DisplayString calls test this pointer and leave the dying control
      // alone.
      self->textWin = nullptr;
      api()->KillTimer(dialog, TRAY_TIMER_ID);
      api()->EndDialog(dialog, 0);
      self->visible = 0;
      return 1;
    default: return 0;
  }
}

void wyvStatus::UpdateDisplay() {
  if (!textWin) return;
  // Scroll positions and selection are read before the text is cleared, because clearing resets
  // them.
  int hpos = api()->GetScrollPos(textWin, WIN_SB_HORZ);
  int vpos = api()->GetScrollPos(textWin, WIN_SB_VERT);
  uint32_t sel_start = 0, sel_end = 0;
  api()->SendMessage(textWin, WIN_EM_GETSEL, (uintptr_t)&sel_start, (intptr_t)&sel_end);
  api()->SetWindowText(textWin, "");
  shell().daemon->status_report(DisplayString, this);
  api()->SendMessage(textWin, WIN_EM_SETSEL, sel_start, sel_end);
  api()->SendMessage(textWin, WIN_WM_HSCROLL, thumb_position(hpos), 0);
  api()->SendMessage(textWin, WIN_WM_VSCROLL, thumb_position(vpos), 0);
}

void wyvStatus::DisplayString(const char* text, int len, void* ctx) {
  auto* self = static_cast<wyvStatus*>(ctx);
  if (!self->textWin || !text || len <= 0) return;
  // The report's callers count the text's end mark in some messages.
  const char* end = text + strnlen(text, (size_t)len);
  // With the text "ab\n" and len 4 the end mark is left out: "ab" is appended, then "\r\n". An
  // empty line adds just the line break.
  const char* p = text;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
    const char* piece_end = nl ? nl : end;
    if (piece_end > p) append_text(self->textWin, std::string(p, piece_end));
    if (!nl) break;
    append_text(self->textWin, "\r\n");
    p = nl + 1;
  }
}

void wyvStatus::ResizeChildren(WIN_HWND dialog, int width, int height) {
  WIN_HWND ok = api()->GetDlgItem(dialog, IDC_OK);
  WIN_RECT r = {};
  if (ok) api()->GetWindowRect(ok, &r);
  // The rectangle is in screen coordinates, but its differences are the button's size. At width
  // 400 with a button 80 wide the text gets 296 (from 8 to 304) and the button starts at 312,
  // leaving 8 on its right. Without a button both sizes are 0.
  int button_width = r.right - r.left, button_height = r.bottom - r.top;
  if (textWin) {
    api()->MoveWindow(textWin, CHILD_MARGIN, CHILD_MARGIN, width - button_width - 3 * CHILD_MARGIN,
                      height - 2 * CHILD_MARGIN);
  }
  if (ok) api()->MoveWindow(ok, width - button_width - CHILD_MARGIN, CHILD_MARGIN, button_width, button_height);
}
