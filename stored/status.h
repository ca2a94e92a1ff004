// The Storage daemon's status report, its ".status" short form and the tray summary.
#pragma once

#include "stored/device_use.h"

class DEVICE;
struct BSOCK;
struct JCR;

// The whole report, one sendit call per line or block.
void output_status(SD_SENDIT sendit, void* ctx);

// Takes the device mutex, waiting at most `secs` seconds: a device held
// through a long operation (a drive that does not answer its open) must
// not hold up a status report or a cancel. False when it was not taken.
bool lock_device_mutex_for(DEVICE* dev, int secs);
// How long the status report and a cancel wait for a device's mutex.
constexpr int DEVICE_MUTEX_WAIT_SECS = 2;

// The blocked-state lines of one device (null: "No DEVICE structure.").
void send_blocked_status(DEVICE* dev, SD_SENDIT sendit, void* ctx);

// Sends text and its terminating zero byte as one message on ctx (a BSOCK).
void bsock_sendit(const char* text, int len, void* ctx);

// Director commands "status" (always true) and ".status current|last".
bool status_cmd(JCR* jcr);
bool qstatus_cmd(JCR* jcr);

// The tray text (at most size-1 characters into buf when buf is not null)
// and state letter; returns buf.
char* wyv_status(char* buf, int size);
// The tray state letter last computed by wyv_status.
extern int wyv_state;
