// Device reservation: the Director's "use storage=" command, the rules that
// pick a device for a job, the reservations lock and the refusal notes.
#pragma once

#include <string>
#include <vector>

#include "lib/base.h"

class DEVICE;
struct DCR;
struct DEVRES;
struct JCR;

// One "use storage=" entry with the device names of its "use device=" lines.
struct DIR_STORE_REQUEST {
  std::vector<std::string> device;
  bool append = false;
  char name[MAX_NAME_LENGTH] = "";
  char media_type[MAX_NAME_LENGTH] = "";
  char pool_name[MAX_NAME_LENGTH] = "";
  char pool_type[MAX_NAME_LENGTH] = "";
};

// The reservation context of one use command.
struct RCTX {
  JCR* jcr = nullptr;
  const char* device_name = nullptr;      // the requested name being tried
  DIR_STORE_REQUEST* store = nullptr;
  DEVRES* device = nullptr;               // the Device resource being tried
  DEVICE* low_use_drive = nullptr;
  int32_t num_writers = 20000000;
  bool try_low_use_drive = false;
  bool any_drive = false;
  bool PreferMountedVols = false;
  bool exact_match = false;
  bool have_volume = false;
  bool suitable_device = false;
  bool autochanger_only = false;
  bool notify_dir = false;
  bool append = false;
  char VolumeName[MAX_NAME_LENGTH] = "";
};

// The reservations lock (its holder may take it again). Aborts on failure.
void init_reservations_lock();
void term_reservations_lock();
void lock_reservations();
void unlock_reservations();

// Reads the use command's lines from the job's Director connection (the
// first line is in its msg), reserves a device and sends exactly one final
// reply: "3000 OK use device", 3913 or 3924. False on failure (job status
// 'E', authorization key wiped).
bool use_cmd(JCR* jcr);

// The job's PreferMountedVols from its job line (false until set).
void set_job_prefer_mounted_vols(JCR* jcr, bool prefer);
// The job's storage requests of the last use command with append=1 or 0.
const std::vector<DIR_STORE_REQUEST>* job_store_list(JCR* jcr, bool append);
// Frees the job's reservation state (notes, storage requests) and its
// restore volume list; for the job record's free hook.
void free_job_reservations(JCR* jcr);

// One round over the requested devices; true when one was reserved.
bool find_suitable_device_for_job(JCR* jcr, RCTX& rctx);
// 1 reserved, 0 found but busy, -1 none suitable. With notify_dir the
// success reply goes to the Director; when it cannot be sent the
// reservation is given back and the result is -1. Caller holds the
// reservations lock.
int search_res_for_device(RCTX& rctx);
// 1 reserved (the DCR is the job's dcr or read_dcr), 0 busy, -1 unsuitable.
int reserve_device(RCTX& rctx);

// Gives the job a new, empty notes list (dropping any old one).
void new_reservation_notes(JCR* jcr);
// Sends each note, newest first, as "   " then the text.
void send_drive_reserve_messages(JCR* jcr, void (*sendit)(const char* msg, int len, void* ctx),
                                 void* ctx);
// Frees the job's notes, under the reservations lock.
void release_msgs(JCR* jcr);
