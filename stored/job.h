// Job set-up on a Director session ("JobId=", "run"), the File daemon's joining of its job, and the job record's free hook.
#pragma once

struct BSOCK;
struct JCR;

// "JobId=" handler: fills the session's record from the job line (accepted
// once per session), answers with the session id, time and a fresh
// authorization key. False after a "3915" refusal.
bool job_cmd(JCR* jcr);

// "run" handler: waits for the job's File daemon (none for copy-like jobs),
// runs the job and returns false, which ends the session.
bool run_cmd(JCR* jcr);

// A connection that sent "Hello Start Job <job>": authenticates it with the
// job's key and only then, under the job's lock, hands it to the job waiting
// for it. Owns bs (closes it when it is not attached).
void handle_filed_connection(BSOCK* bs, const char* job_name);

// Free hook of every STORED_JCR (see new_jcr).
void stored_free_jcr(JCR* jcr);
