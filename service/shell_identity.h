// Who the shell is running: the texts and the features of the Storage
// daemon's and the Director's Windows programs.
#pragma once

struct SHELL_IDENTITY {
  const char* program_name;   // argument 0 of the daemon's main routine
  const char* service_name;   // service name, event source and box title
  const char* display_name;
  const char* description;
  const char* service_word;   // how boxes name the service ("Wyvorn Storage")
  const char* usage;          // the usage box's text
  bool has_tray;              // tray window, "/about" and "/status", one copy at a time
};

// The two identities; static, never freed.
const SHELL_IDENTITY& storage_identity();
const SHELL_IDENTITY& director_identity();

// The tray window's class name: the running Storage daemon is found by it.
constexpr const char* TRAY_CLASS_NAME = "WyvornSD Tray Icon";
// The mutex the running Storage daemon holds: it is found even where its
// tray window cannot be seen (a service on another desktop).
constexpr const char* RUNNING_MUTEX_NAME = "Global\\Wyvorn-sd.Running";
