// Catalog requests ("CatReq") and updates ("UpdCat") from a job's Storage daemon.
#pragma once

#include "lib/base.h"

struct BSOCK;
struct JCR;
struct MEDIA_DBR;

// Answers the CatReq line in bs->msg for `jcr` (null for "*System*"):
// FindMedia, GetVolInfo, UpdateMedia or CreateJobMedia. Every failure is
// answered with its 19xx line and reported; the connection stays usable.
void catalog_request(JCR* jcr, BSOCK* bs);

// Stores the UpdCat attribute or digest record in bs->msg (bs->msglen bytes)
// into the job's attribute batch. Never answered except when the job has no
// open catalog. A truncated record is refused with a job message.
void catalog_update(JCR* jcr, BSOCK* bs);

// Sends the 22-field "1000 OK VolName=..." answer for `mr`; records the
// volume as the job's current one. False when the send failed.
bool send_volume_info_to_storage_daemon(JCR* jcr, BSOCK* bs, MEDIA_DBR* mr);

// Ends the job's attribute batch (the pending attribute record is created
// first) and forgets the job's request state. False when the catalog
// refused, or when any attribute of the job failed to reach the catalog.
bool end_job_attributes(JCR* jcr);

// True once an attribute record of the job failed to reach the catalog.
bool job_attributes_failed(JCR* jcr);

// Name of the volume last sent to the job's Storage daemon ("" for none).
void job_volume_name(JCR* jcr, char out[MAX_NAME_LENGTH]);
// Records `name` as the job's current volume (the volume choice found it).
void set_job_volume_name(JCR* jcr, const char* name);

// Drops the job's request state (at the end of the job's Storage daemon work).
void forget_job_catalog_state(JCR* jcr);
