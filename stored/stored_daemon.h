// Process-wide state of the Storage daemon and its start-up and shut-down calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/workq.h"

struct STORAGE_RES;

extern STORAGE_RES* this_storage;           // the one Storage resource
extern uint32_t sd_session_time;            // VolSessionTime of every job of this run
extern std::atomic<bool> device_init_finished;  // Director commands wait for it
extern std::atomic<uint32_t> num_jobs_run;  // job lines accepted since start-up
extern workq_t& director_work_queue;        // the listener's connection workers; never destroyed

// The daemon's main routine: options, configuration, checks, devices,
// listener. Never returns.
[[noreturn]] void WyvornMain(int argc, char* argv[]);

// Installs the device layer's hooks as the running daemon has them: the
// in-use volume list, mounting and changers, then the Director requests
// (each layer keeps the hooks installed before it). After
// init_reservations_lock; the Director message hook is separate.
void install_device_layer_hooks();

// The next volume session id of this run (1 for the first job). Thread safe.
uint32_t newVolSessionId();

// The shut-down's first step: marks every job canceled, then wakes whatever
// each waits on: its File daemon wait, its connections (shut down; their
// descriptors stay open until their owner closes them), its devices' waits
// and a wait to reserve a device.
void cancel_all_jobs();

// Orderly end of the daemon with exit code sig: cancels the jobs, wakes and
// waits a bounded time for them, then releases devices and configuration.
// A second call exits at once. Call it from a normal thread, never from a
// signal handler.
[[noreturn]] void terminate_stored(int sig);
