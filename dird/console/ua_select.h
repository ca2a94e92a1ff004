// Console selectors: resources and catalog records taken from the arguments or chosen from a list, under the access lists.
#pragma once

#include <cstddef>

struct UAContext;
struct CATALOG;
struct CLIENT;
struct JOB;
struct FILESET;
struct POOL;
struct STORE;
struct DIR_JCR;
struct POOL_DBR;
struct CLIENT_DBR;
struct MEDIA_DBR;
struct JOB_DBR;

// Lists the resources of one kind that the console may use and returns the
// chosen one, or null (nothing chosen, empty list, batch mode with several).
POOL* select_pool_resource(UAContext* ua);
CLIENT* select_client_resource(UAContext* ua);
JOB* select_job_resource(UAContext* ua);
JOB* select_restore_job_resource(UAContext* ua);
FILESET* select_fileset_resource(UAContext* ua);
STORE* select_storage_resource(UAContext* ua);

// The resource named by the "pool" / "client" or "fd" argument; a name the
// access list refuses ("No authorization for ...") or that does not exist
// gives null after the message. Without such an argument: the selection list.
POOL* get_pool_resource(UAContext* ua);
CLIENT* get_client_resource(UAContext* ua);

// The Catalog for commands that open the database: the "catalog" argument
// (refused or unknown: null after the message), else (gui mode) the first
// Catalog, else the selection list. Null when none.
CATALOG* get_catalog_resource(UAContext* ua);

// The Storage of a device command. With `use_default`, a plain word names
// it; "storage"/"sd" name it; "jobid", "job"/"jobname", "ujobid" take a
// running job's write storage. Refused or unknown: null after the message;
// none named: the selection list.
STORE* get_storage_resource(UAContext* ua, bool use_default);

// The drive (the "drive" argument, a single drive 0, or asked) and the slot
// (the "slot" argument or asked) of an autochanger; -1 when none. Values
// that are not whole unsigned numbers are refused with a message (-1).
// The drive count of a changer that is the context's write storage is
// asked from its Storage daemon the first time.
int get_storage_drive(UAContext* ua, STORE* store);
int get_storage_slot(UAContext* ua, STORE* store);

// The "mediatype" argument or one chosen from the Storages' media types.
bool get_media_type(UAContext* ua, char* MediaType, int max_media);

// Catalog records: filled into the caller's record, true on success (the
// job selectors return the JobId or 0). Each applies the access lists. A
// record named (by an argument, or a name already in the record) that the
// lists refuse or the catalog lacks ends the choice with the reason: the
// selection list is offered only when nothing was named. The job lists
// show only the jobs the console may see.
bool select_pool_dbr(UAContext* ua, POOL_DBR* pr);
bool get_pool_dbr(UAContext* ua, POOL_DBR* pr);
bool select_client_dbr(UAContext* ua, CLIENT_DBR* cr);
bool get_client_dbr(UAContext* ua, CLIENT_DBR* cr);
bool select_media_dbr(UAContext* ua, MEDIA_DBR* mr);
bool select_pool_and_media_dbr(UAContext* ua, POOL_DBR* pr, MEDIA_DBR* mr);
int get_job_dbr(UAContext* ua, JOB_DBR* jr);
int select_job_dbr(UAContext* ua, JOB_DBR* jr);

// True when the console may use catalog job `jr`: the Job list allows its
// name, the Client list its client, the FileSet list its file set (a job
// without a file set passes that list). With `report`, a refusal sends
// "No authorization for Job|Client|FileSet \"name\"".
bool job_record_allowed(UAContext* ua, const JOB_DBR* jr, bool report);

// Sets jcr->JobLevel from the level table's first row whose name equals
// `level_name` (any case). False when none does.
bool get_level_from_name(DIR_JCR* jcr, const char* level_name);
