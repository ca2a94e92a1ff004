// Catalog library: the Director's only way to its catalog database (SQLite or PostgreSQL).
#pragma once

#include <cstdint>

#include "lib/mem_pool.h"
#include "cats/cats_records.h"
#include "cats/sql_cmds.h"

struct JCR;
struct B_DB;  // one catalog connection; defined inside the library

// Row handler of db_sql_query: (context, number of fields, field texts; a
// NULL column is a null pointer). Return 0 to take the next row, non-zero to
// stop taking rows (the query still counts as a success).
typedef int(DB_RESULT_HANDLER)(void* ctx, int num_fields, char** row);

// Text callback of the listing calls: receives pieces of output text.
typedef void(DB_LIST_HANDLER)(void* ctx, const char* text);

// Layout of a listing: a table, or one "name: value" line per field.
enum e_list_type { HORZ_LIST = 0, VERT_LIST = 1 };

// ---------------------------------------------------------------- handles

// Makes a handle for the catalog `db_name`. With `db_address` or `db_socket`
// set (non-empty) the catalog is a PostgreSQL database reached through libpq
// (socket: the folder of the server's Unix socket); otherwise it is the SQLite
// file "<db_name>.db" in `working_directory`. Without `mult_db_connections`
// handles of the same catalog are shared (reference counted). Returns null
// only when `db_name` is missing. Nothing is connected yet.
B_DB* db_init_database(JCR* jcr, const char* db_name, const char* db_user, const char* db_password,
                       const char* db_address, int db_port, const char* db_socket,
                       int mult_db_connections, const char* working_directory);

// Connects the handle (once for a shared handle), creates the schema on first
// use and checks its version. False with the reason in db_strerror.
bool db_open_database(JCR* jcr, B_DB* mdb);

// Drops the reference of `jcr`, ending the job's open batch first; the last
// reference ends every open batch (committing it), closes the connection and
// frees the handle. Null is accepted.
void db_close_database(JCR* jcr, B_DB* mdb);

// The text of the last failure on the handle ("" when none). Valid until the
// next call on the handle.
const char* db_strerror(B_DB* mdb);

// Re-entrant lock around work of several statements (volume choice, pruning,
// ...); the holder may take it again. It is one lock per catalog, shared by
// every handle of that catalog, so it also excludes the holders of other
// connections. Single calls do not take it; each call is safe by itself.
void _db_lock(const char* file, int line, B_DB* mdb);
void _db_unlock(const char* file, int line, B_DB* mdb);
#define db_lock(mdb) _db_lock(__FILE__, __LINE__, (mdb))
#define db_unlock(mdb) _db_unlock(__FILE__, __LINE__, (mdb))

// Escapes `len` bytes of `old` for use between single quotes in an SQL text of
// this handle's engine. `snew` must hold 2 * len + 1 bytes.
void db_escape_string(JCR* jcr, B_DB* mdb, char* snew, const char* old, int len);

// ---------------------------------------------------------------- queries

// Runs an SQL text (one statement, or several separated by ";", in order) and
// gives every row it yields to `handler` (may be null). False on an SQL error,
// with the engine's message in db_strerror; statements after it do not run.
bool db_sql_query(B_DB* mdb, const char* query, DB_RESULT_HANDLER* handler, void* ctx);

// Context of db_int64_handler: the first field of the last row and the row count.
struct db_int64_ctx {
  int64_t value;
  int count;
};
int db_int64_handler(void* ctx, int num_fields, char** row);

// Runs `query` and prints its rows through `sendit` in `type` layout. With
// `verbose` the failure text is printed too. False on an SQL error.
bool db_list_sql_query(JCR* jcr, B_DB* mdb, const char* query, DB_LIST_HANDLER* sendit, void* ctx,
                       int verbose, e_list_type type);

// Listings (rows printed through `sendit`; false on an SQL error).
// Jobs: by JobId when set, else by unique name `Job` when set, else by `Name`
// when set, else every job; newest `limit` rows when limit > 0.
bool db_list_job_records(JCR* jcr, B_DB* mdb, JOB_DBR* jr, DB_LIST_HANDLER* sendit, void* ctx,
                         e_list_type type);
bool db_list_job_totals(JCR* jcr, B_DB* mdb, JOB_DBR* jr, DB_LIST_HANDLER* sendit, void* ctx);
bool db_list_files_for_job(JCR* jcr, B_DB* mdb, uint32_t JobId, DB_LIST_HANDLER* sendit, void* ctx);
// JobId 0 lists the stretches of every job.
bool db_list_jobmedia_records(JCR* jcr, B_DB* mdb, uint32_t JobId, DB_LIST_HANDLER* sendit,
                              void* ctx, e_list_type type);
// The pool named `Name`, or every pool when the name is empty.
bool db_list_pool_records(JCR* jcr, B_DB* mdb, POOL_DBR* pr, DB_LIST_HANDLER* sendit, void* ctx,
                          e_list_type type);
bool db_list_client_records(JCR* jcr, B_DB* mdb, DB_LIST_HANDLER* sendit, void* ctx,
                            e_list_type type);
// The volume named `VolumeName` when set, else the volumes of `PoolId`.
bool db_list_media_records(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr, DB_LIST_HANDLER* sendit, void* ctx,
                           e_list_type type);

// ---------------------------------------------------------------- transactions

// Opens the attribute batch of job `jcr` on the handle (nothing when one is
// open). Each job's batch is its own: on PostgreSQL it has a connection of
// its own, so that a row the server refuses fails only this job's calls; on
// SQLite its rows go in at once. No other statement ever runs inside a batch:
// whatever else runs on the handle is committed when its call returns. The
// library commits and reopens a long batch by itself, so other connections
// are never shut out for long. False with the reason in db_strerror.
bool db_start_transaction(JCR* jcr, B_DB* mdb);

// Ends the batch of `jcr`: creates `pending` first when it is not null (the
// attribute record still waiting for its digest; the caller clears its
// pending flag), writes buffered rows and commits. False with the reason in
// db_strerror when rows the batch took were not stored and no earlier call
// said so; the batch is ended either way. Closing the job's handle ends its
// batch too.
bool db_end_transaction(JCR* jcr, B_DB* mdb, ATTR_DBR* pending);

// False once the batch of `jcr` can store no more rows because the
// connection to the catalog is gone; every later row would fail the same way.
bool db_batch_usable(JCR* jcr, B_DB* mdb);

// ---------------------------------------------------------------- file attributes

// Inserts one file's attributes (path, name and File rows); fills `FileId`.
// Inside the job's batch the rows may be buffered until the batch is ended
// or committed; a failure may then concern rows taken by earlier calls.
bool db_create_file_attributes_record(JCR* jcr, B_DB* mdb, ATTR_DBR* ar);
// Sets the digest of the file row `FileId` (buffered or written).
bool db_add_digest_to_file_record(JCR* jcr, B_DB* mdb, FileId_t FileId, const char* digest,
                                  int type);
// Looks up the full file name `fname` in job `jr->JobId` (or `fdbr->JobId`
// when `jr` is null); fills `fdbr`. False when the file is not in that job.
bool db_get_file_attributes_record(JCR* jcr, B_DB* mdb, const char* fname, JOB_DBR* jr,
                                   FILE_DBR* fdbr);
// Marks the file row as seen by job `JobId`.
bool db_mark_file_record(JCR* jcr, B_DB* mdb, FileId_t FileId, uint32_t JobId);

// ---------------------------------------------------------------- records

bool db_get_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr);
bool db_create_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr);
bool db_update_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr);
// Deletes the volume and every job recorded on it (File, JobMedia, Log, Job rows).
bool db_delete_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr);
// Writes the volume defaults (Recycle, VolRetention, VolUseDuration, MaxVolJobs,
// MaxVolFiles, MaxVolBytes) into volume `MediaId`, or into every volume of `PoolId`.
bool db_update_media_defaults(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr);
// Every volume other than `MediaId` recorded in `Slot` of `StorageId` gets InChanger 0.
bool db_make_inchanger_unique(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr);
// Finds the index-th (from 1) enabled volume of `PoolId`, `MediaType` with
// `VolStatus` ("Append": most recently written first, then unwritten ones in
// creation order; other states: least recently written first); with InChanger
// only volumes in the changer of `StorageId`. Index -1: the least recently
// written volume in any reusable state. Fills `mr`; 1 found, 0 not.
int db_find_next_volume(JCR* jcr, B_DB* mdb, int index, bool InChanger, MEDIA_DBR* mr);

bool db_get_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr);
bool db_create_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr);
// 1 when the row was written, 0 on failure.
int db_update_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr);
bool db_delete_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr);

// By JobId, or by unique name `Job` when JobId is 0.
bool db_get_job_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr);
// Inserts the job (its JobTDate is taken from SchedTime when 0); fills JobId.
bool db_create_job_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr);
// Writes Job, Name, Type, Level, JobStatus, SchedTime, StartTime, JobTDate,
// ClientId, PoolId, FileSetId, PriorJobId of `JobId`.
bool db_update_job_start_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr);
// Writes EndTime, RealEndTime (EndTime when 0), JobStatus, JobFiles, JobBytes,
// JobErrors, VolSessionId, VolSessionTime, FirstIndex, LastIndex, PriorJobId.
bool db_update_job_end_record(JCR* jcr, B_DB* mdb, JOB_DBR* jr);
// JobId of the job to verify against (level Catalog: the last InitCatalog
// verify of this client and file set, by Job `Name` when given; other levels:
// the last good backup of Job `Name`, or of this client). False when none.
bool db_find_last_jobid(JCR* jcr, B_DB* mdb, const char* Name, JOB_DBR* jr);
// Start time text of the job a backup of `jr` (level, Name, ClientId,
// FileSetId) is based on: the last good Full for a Differential, the last good
// Full, Differential or Incremental after it for an Incremental. False with a
// reason when there is no suitable Full. With `tdate`, that job's exact
// start in seconds (its JobTDate) goes there too: the text is local time and
// names two instants in the hour repeated at the end of daylight saving time.
bool db_find_job_start_time(JCR* jcr, B_DB* mdb, JOB_DBR* jr, POOLMEM*& stime, utime_t* tdate = nullptr);
// True when a Full or Differential job of `jr->Name`, ClientId and FileSetId
// ended in failure after `stime`; its level goes to `JobLevel`.
bool db_find_failed_job_since(JCR* jcr, B_DB* mdb, JOB_DBR* jr, const char* stime, int& JobLevel);

// Find or insert by Name; fills ClientId and Uname.
bool db_create_client_record(JCR* jcr, B_DB* mdb, CLIENT_DBR* cr);
bool db_get_client_record(JCR* jcr, B_DB* mdb, CLIENT_DBR* cr);
// Writes Uname, AutoPrune and both retentions of the client `Name` (inserted when missing).
bool db_update_client_record(JCR* jcr, B_DB* mdb, CLIENT_DBR* cr);

// By FileSetId, or by name `FileSet` (and `MD5` when set; newest row wins).
bool db_get_fileset_record(JCR* jcr, B_DB* mdb, FILESET_DBR* fsr);
// Find by name and MD5, or insert; fills FileSetId and CreateTimeText.
bool db_create_fileset_record(JCR* jcr, B_DB* mdb, FILESET_DBR* fsr);

bool db_create_jobmedia_record(JCR* jcr, B_DB* mdb, JOBMEDIA_DBR* jm);

// Find by Counter name or insert with the given values; the stored values come back.
bool db_create_counter_record(JCR* jcr, B_DB* mdb, COUNTER_DBR* cr);
bool db_get_counter_record(JCR* jcr, B_DB* mdb, COUNTER_DBR* cr);
bool db_update_counter_record(JCR* jcr, B_DB* mdb, COUNTER_DBR* cr);

// Find by Name or insert; fills StorageId and `created`.
bool db_create_storage_record(JCR* jcr, B_DB* mdb, STORAGE_DBR* sr);
// Writes AutoChanger of `StorageId`.
bool db_update_storage_record(JCR* jcr, B_DB* mdb, STORAGE_DBR* sr);
// Find by MediaType or insert; fills MediaTypeId.
bool db_create_mediatype_record(JCR* jcr, B_DB* mdb, MEDIATYPE_DBR* mt);

// ---------------------------------------------------------------- searches

// Names of the volumes of a job in the order written, joined by "|", into
// `VolumeNames` (empty when none). Returns the count; 0 for none or an error.
int db_get_job_volume_names(JCR* jcr, B_DB* mdb, uint32_t JobId, POOLMEM*& VolumeNames);
// One element per JobMedia stretch of the job, in the order written, into a
// new array (caller frees it with sm_free, also when 0 is returned). Returns
// the count; 0 for none or an error.
int db_get_job_volume_parameters(JCR* jcr, B_DB* mdb, uint32_t JobId, VOL_PARAMS** VolParams);

// Id lists in ascending order into a new array (caller frees it with sm_free;
// null when the count is 0). False on an SQL error.
bool db_get_pool_ids(JCR* jcr, B_DB* mdb, int* num_ids, uint32_t** ids);
bool db_get_client_ids(JCR* jcr, B_DB* mdb, int* num_ids, uint32_t** ids);
// The volumes of `mr->PoolId`.
bool db_get_media_ids(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr, int* num_ids, uint32_t** ids);
