// Verify jobs on the Director: set-up, the run with the File daemon (and for a volume verify the Storage daemon),
// the comparison with the catalog, the end and the report.
#pragma once

#include <cstdint>

struct DIR_JCR;

// Prepares a Verify job at set-up: refuses a level it cannot run, finds and
// checks the reference job (levels Catalog, VolumeToCatalog, DiskToCatalog)
// and for VolumeToCatalog writes the bootstrap of that job. False after the
// reason was sent as a fatal message; nothing has been sent to a daemon.
bool do_verify_init(DIR_JCR* jcr);

// Runs the verify. True when the job reached its cleanup through the File
// daemon's good end line (the report then says "Verify OK" or "Verify
// Differences"); false (cleanup left to the caller) when it failed before.
bool do_verify(DIR_JCR* jcr);

// Reads the File daemon's attribute and digest lines and compares each with
// the row of the same file in job `JobId`; lists the files of that job never
// sent. Sets the job status 'T' or 'D'; true for 'T'. False with a fatal
// message on a bad line or connection error.
bool get_attributes_and_compare_to_catalog(DIR_JCR* jcr, uint32_t JobId);

// Ends the job with `TermCode`, deletes a bootstrap file made for it and
// sends the report. A VolumeToCatalog verify that examined another number of
// files than its bootstrap selects ends in error.
void verify_cleanup(DIR_JCR* jcr, int TermCode);

// Writes the bootstrap of every file of the reference job (prior_job_record)
// into the working directory and makes it the job's bootstrap; sets
// ExpectedFiles. Returns that count, 0 after a reported failure.
uint32_t create_restore_bootstrap_file(DIR_JCR* jcr);
