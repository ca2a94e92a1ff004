// The File daemon session of a job: its command table, the append and read session replies, and bootstrap reception.
#pragma once

struct BSOCK;
struct JCR;

// Runs the job on the calling worker: tells the Director it started, serves
// the File daemon's commands until its connection ends, reports the end.
// The job ends 'T' only when its last session ended normally.
void run_job(JCR* jcr);

// The File daemon command loop on jcr->file_bsock.
void do_fd_commands(JCR* jcr);

// Receives a bootstrap on `bs` (File daemon's or Director's connection) up
// to its end-of-data signal into a file of the working directory, parses it
// into the job's bsr and removes the file. Replies "3000 OK bootstrap" or
// "3904 Error bootstrap"; false on any failure.
bool get_bootstrap_file(JCR* jcr, BSOCK* bs);
