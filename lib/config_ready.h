// How a daemon tells the program hosting it (the Windows service shell) that
// its configuration was read, or why it could not be used.
#pragma once

// The host's listener: ok true once the configuration is read and checked;
// ok false with the reason (never null) when the daemon is about to end
// over its configuration. Called on the daemon's main thread.
typedef void (*CONFIG_READY_HOOK)(bool ok, const char* message);

// Installs the listener (null removes it). The host sets it before it starts
// the daemon's main routine; only the first report after that reaches it.
void set_config_ready_hook(CONFIG_READY_HOOK hook);

// The daemon's side: reports how reading its configuration went. Without a
// listener (every Linux start) nothing happens; a null message on failure
// becomes "The configuration could not be used". Thread safe.
void report_config_ready(bool ok, const char* message);
