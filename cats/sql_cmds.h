// Named SQL format texts that the Director fills (with Mmsg) and runs; each is
// valid on both engines. Every quoted '%s' takes a value escaped with
// db_escape_string; every other %s takes a decimal number. A text compared
// with a file or folder name column goes through name_bytes(), which gives
// it the column's form on each engine (its bytes, as the text has them).
#pragma once

// Prune (arguments in order).
extern const char* select_job;           // cutoff, ClientId -> JobId
extern const char* drop_deltabs[];       // null-terminated statement list
extern const char* create_deltabs[];     // null-terminated statement list
extern const char* insert_delcand;       // type letter (%c), cutoff, ClientId
extern const char* cnt_DelCand;          // -> count
extern const char* select_backup_del;    // cutoff, cutoff, ClientId -> JobId, PurgedFiles
extern const char* select_admin_del;     // cutoff, cutoff, ClientId -> JobId, PurgedFiles
extern const char* select_restore_del;   // cutoff, cutoff, ClientId -> JobId, PurgedFiles
extern const char* select_verify_del;    // cutoff, cutoff, ClientId -> JobId, PurgedFiles
extern const char* select_migrate_del;   // cutoff, cutoff, ClientId -> JobId, PurgedFiles
extern const char* cnt_JobMedia;         // MediaId -> count
extern const char* sel_JobMedia;         // MediaId -> JobId

// Purge.
extern const char* del_File;             // JobId
extern const char* upd_Purged;           // JobId

// Listings and dot commands.
extern const char* list_pool;            // PoolId
extern const char* client_backups;       // 'client', 'fileset' -> 8 columns

// Restore selection. The work tables are temporary, so each connection has its own.
extern const char* uar_list_jobs;        // -> last 20 good backups
extern const char* uar_file;             // 'client', 'file name'
extern const char* uar_count_files;      // JobId -> JobFiles
extern const char* uar_sel_files;        // JobId -> Path, Name, FileIndex, JobId, LStat
extern const char* uar_del_temp;
extern const char* uar_del_temp1;
extern const char* uar_create_temp;
extern const char* uar_create_temp1;
extern const char* uar_last_full;        // ClientId, ClientId, 'date', 'fileset', pool clause
extern const char* uar_full;
extern const char* uar_dif;              // JobTDate, 'date', ClientId, 'fileset', pool clause
extern const char* uar_inc;              // JobTDate, 'date', ClientId, 'fileset', pool clause
extern const char* uar_sel_all_temp1;    // -> JobId, JobTDate (latest last)
extern const char* uar_sel_all_temp;     // -> JobId, JobTDate (latest last)
extern const char* uar_sel_jobid_temp;   // -> JobId in start order
extern const char* uar_list_temp;        // -> the selected jobs
extern const char* uar_sel_fileset;      // ClientId, ClientId -> FileSet
extern const char* uar_jobid_fileindex;  // 'date', 'path', 'name', 'client' -> JobId, FileIndex
extern const char* uar_jobids_fileindex; // JobIds, 'date', 'path', 'name', 'client' -> JobId, FileIndex
extern const char* uar_jobid_fileindex_from_dir;    // JobIds, 'path/', 'path/', 'client' -> JobId, FileIndex of the subtree
extern const char* uar_jobid_fileindex_from_table;  // table -> JobId, FileIndex
