// Include right after <windows.h>: takes back the platform's names of its
// text calls (MessageBox for MessageBoxA, ...), which are the field names of
// the shell's platform table. The code here calls the A forms by name.
#pragma once

#undef FormatMessage
#undef GetModuleFileName
#undef WriteConsole
#undef RegisterEventSource
#undef StartServiceCtrlDispatcher
#undef RegisterServiceCtrlHandler
#undef OpenSCManager
#undef OpenService
#undef CreateService
#undef QueryServiceLockStatus
#undef MessageBox
#undef FindWindow
#undef PostMessage
#undef SendMessage
#undef PostThreadMessage
#undef RegisterWindowMessage
#undef DefWindowProc
#undef LoadIcon
#undef LoadMenu
#undef LoadString
#undef DialogBox
#undef SetWindowText
#undef GetWindowTextLength
