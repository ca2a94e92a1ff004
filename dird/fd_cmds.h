// The Director's conversation with a job's File daemon: job, level, FileSet, bootstrap, client scripts, attributes.
#pragma once

#include <string>

#include "lib/base.h"

struct BSOCK;
struct DIR_JCR;

// A text with the job's %-codes filled in (%c client, %d Director, %i JobId,
// %j unique job name, %l level, %n Job name, %t type, %% a percent); an
// unknown code stays as written.
std::string expand_job_text(DIR_JCR* jcr, const char* text);

// The key a control record (a console's job record) carries in place of a
// Storage daemon key: connect_to_file_daemon sends it like a real key but
// does not wipe it, so the record can connect more than once.
inline constexpr char kPlaceholderAuthKey[] = "dummy";

// Connects jcr->file_bsock to the job's Client, authenticates and announces
// the job (its session and the Storage daemon's key, which is wiped here
// after it is sent). The Client's catalog row gets the File daemon's version
// text. False, with status 'E' and a fatal job message, on any failure.
bool connect_to_file_daemon(DIR_JCR* jcr, int retry_interval, utime_t max_retry_time, int verbose);

// Settles the level of an Incremental or Differential backup against the
// catalog (upgrades to Full, or to the level of a failed job when the Job
// reruns failed levels) and writes the since phrase of the report into `since`.
void get_level_since_time(DIR_JCR* jcr, char* since, int since_len);

// Sends the level (and the since time) and waits for "2000 OK level".
bool send_level_command(DIR_JCR* jcr);

// Sends the job's FileSet ("|program" and "<file" names expanded here) and
// waits for "2000 OK include". A program or included file line too long for
// one name fails the job instead of being split into two names.
bool send_include_list(DIR_JCR* jcr);
// The Exclude blocks travel with send_include_list: nothing to do, true.
bool send_exclude_list(DIR_JCR* jcr);

// Sends the job's bootstrap file on `sock` ("bootstrap", its lines, end of
// data); true without a bootstrap. The caller reads the acknowledgement. A
// generated bootstrap (unlink_bootstrap) is deleted once sent.
bool send_bootstrap_file(DIR_JCR* jcr, BSOCK* sock);

// Sends the job's bootstrap on its Storage daemon session and waits for
// "3000 OK bootstrap". The Storage daemon reads only what this bootstrap
// names and takes the File daemon's only within it, so it goes first; a
// generated file is kept for the File daemon's copy. False on a failed
// send or refusal (reported).
bool send_bootstrap_to_storage_daemon(DIR_JCR* jcr);

// Sends the Job's scripts that run on this Client and have them acknowledged.
bool send_runscripts_commands(DIR_JCR* jcr);
// Sends one script in the older form; true when acknowledged.
bool send_runscript_with_old_proto(DIR_JCR* jcr, int when, const char* command);

// Stores the attribute stream of a verify of level InitCatalog in the
// catalog; true when the stream ended normally (status 'T').
bool get_attributes_and_put_in_catalog(DIR_JCR* jcr);
