// The console's catalog maintenance commands: delete, create and add records without a Storage daemon.
#pragma once

struct UAContext;

// "delete [volume|pool|jobid] ...": a volume and its jobs, an empty pool, or
// jobs by JobId lists and ranges (bounded, confirmed with their count,
// under the access lists, running jobs left alone). Always 1.
int delete_cmd(UAContext* ua, const char* cmd);

// "create [pool=name]": the catalog record of a Pool resource. Always 1.
int create_cmd(UAContext* ua, const char* cmd);

// "add": volume records in a pool for volumes labelled later; the pool's
// volume count grows by the records really made. Always 1.
int add_cmd(UAContext* ua, const char* cmd);
