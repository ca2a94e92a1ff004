// The console's purge command and its client purges: catalog records deleted regardless of retention.
#pragma once

struct UAContext;
struct CLIENT;
struct MEDIA_DBR;

// "purge files|jobs|volume ...": always 1.
int purgecmd(UAContext* ua, const char* cmd);

// The File records of every job of the client not yet purged of its files
// (purge_files_from_client) or the client's whole jobs (purge_jobs_from_client).
// A job that is running is left alone. 0 when the client's catalog record
// can be neither found nor made, else 1.
int purge_files_from_client(UAContext* ua, CLIENT* client);
int purge_jobs_from_client(UAContext* ua, CLIENT* client);

// The File records of a volume's jobs are not purged by volume: nothing is done.
void purge_files_from_volume(UAContext* ua, MEDIA_DBR* mr);
