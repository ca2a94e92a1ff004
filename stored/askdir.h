// Requests of the Storage daemon to its Director on a job's Director session: volume facts, next volume, volume updates, JobMedia, attributes, status, operator waits.
#pragma once

#include "lib/mem_pool.h"
#include "stored/stored.h"

struct DCR;
struct DEV_RECORD;
struct JCR;

// Sends "Status Job=<job> JobStatus=<letter as number>". False when the send
// fails or the job has no Director session.
bool dir_send_job_status(JCR* jcr);

// Reads one "1000 OK VolName=..." answer into the DCR's VolumeName and
// VolCatInfo. Numbers are range-checked before they land in their fields;
// any other answer leaves the DCR untouched and puts the reason in the job's
// errmsg. Requires the caller to hold the Director request mutex.
bool do_get_volume_info(DCR* dcr);

// Volume facts for the DCR's VolumeName (rw: VOL_INFO_FOR_WRITE or _READ).
bool dir_get_volume_info(DCR* dcr, int rw);

// Asks for up to 19 candidates and takes the first not in use on another
// device; false with an empty VolumeName when none is usable.
bool dir_find_next_appendable_volume(DCR* dcr);

// Sends the device's volume values (label: the volume was just labelled) and
// takes the Director's answer into the DCR and the device.
bool dir_update_volume_info(DCR* dcr, bool label);

// Sends a JobMedia record for what was written since the last one (nothing
// when nothing was written, nor for a system job). The record names the
// DCR's own VolMediaId, the volume its range lies on.
bool dir_create_jobmedia_record(DCR* dcr);
// Formats the CreateJobMedia request of the DCR's current range into `msg`
// (grown to fit); its length.
int edit_jobmedia_request(DCR* dcr, POOLMEM*& msg);

// Sends one attribute or digest record as an "UpdCat" message; no answer.
bool dir_update_file_attributes(DCR* dcr, DEV_RECORD* rec);

// As dir_update_file_attributes, but the message may wait on the Director
// connection with others (bnet_send_deferred) until the caller flushes it or
// anything else is sent there.
bool dir_queue_file_attributes(DCR* dcr, DEV_RECORD* rec);

// Operator waits (the caller holds the device blocked): true once a volume
// may be tried, false on cancel, timeout or error with the reason in the
// device's or job's errmsg.
bool dir_ask_sysop_to_create_appendable_volume(DCR* dcr);
bool dir_ask_sysop_to_mount_volume(DCR* dcr);

// Installs these requests as the device layer's Director hooks.
void install_director_request_hooks();
