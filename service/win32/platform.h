// The real Win32 calls behind the service shell's platform table (Windows
// build only).
#pragma once

#include "service/shell_platform.h"

// The table of the real calls; static, never freed.
const WIN_SHELL_API* win32_shell_api();
