// Deletion of catalog records regardless of retention: a job's files, whole jobs, the jobs of a volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct MEDIA_DBR;
struct UAContext;

// JobIds (and PurgedFiles flags) collected from query rows, up to a cap.
struct del_ctx {
  std::vector<uint32_t> JobId;
  std::vector<int> PurgedFiles;
  size_t max_ids;  // the row handlers stop taking rows at this count
};

// Row handlers. count_handler stores field 0 (0 when null) into *(int64_t*)ctx;
// file_count_handler adds one per row; job_delete_handler takes JobId and
// PurgedFiles, file_delete_handler the JobId, into a del_ctx (1 once full).
int count_handler(void* ctx, int num_fields, char** row);
int file_count_handler(void* ctx, int num_fields, char** row);
int job_count_handler(void* ctx, int num_fields, char** row);
int job_delete_handler(void* ctx, int num_fields, char** row);
int file_delete_handler(void* ctx, int num_fields, char** row);

// Deletes the File rows of a job and marks it PurgedFiles (errors ignored).
void purge_files_from_job(UAContext* ua, uint32_t JobId);
// purge_files_from_job, then the job's JobMedia and Log rows.
void purge_job_records_from_catalog(UAContext* ua, uint32_t JobId);
// purge_job_records_from_catalog, then the Job row itself.
void purge_job_from_catalog(UAContext* ua, uint32_t JobId);

// Purges the jobs of a volume ("jobid" on the command line: only that job)
// and marks the volume "Purged" when none is left. 0 when its status
// forbids purging, else 1. A volume a running job writes is left alone.
int purge_jobs_from_volume(UAContext* ua, MEDIA_DBR* mr);

// Marks an Append, Full, Used or Error volume "Purged". True when it is
// (or already was) "Purged".
bool mark_media_purged(UAContext* ua, MEDIA_DBR* mr);

// True when a job record other than the context's own is registered with
// this JobId (its rows must not be deleted while it runs).
bool job_is_running(UAContext* ua, uint32_t JobId);
// True when a running job may have data on the volume: a registered job
// named it to its Storage daemon (it is the job's current volume, or the
// job was given it before), or the volume was written (its LastWritten)
// since a registered job started that writes volumes of its pool and media
// type (a job writing elsewhere, or nothing, leaves it). Such a volume is never
// pruned, purged or recycled: its JobMedia rows may not be in yet.
bool volume_in_use(const MEDIA_DBR* mr);
