// Retention pruning: old File and Job records of a client, old jobs of a volume.
#pragma once

struct CLIENT;
struct MEDIA_DBR;
struct UAContext;

// Deletes the File records of the client's jobs older than its File
// Retention. 0 when the client's catalog record cannot be found or made.
int prune_files(UAContext* ua, CLIENT* client);

// Deletes the client's jobs of type `JobType` older than its Job Retention.
// 0 when the client's catalog record cannot be found or made.
int prune_jobs(UAContext* ua, CLIENT* client, int JobType);

// Deletes the jobs of the volume older than its Volume Retention; true when
// the volume then has no jobs and is marked "Purged" (or needed no pruning).
// Archived volumes and volumes a running job may have written (see
// volume_in_use) are never touched.
bool prune_volume(UAContext* ua, MEDIA_DBR* mr);
