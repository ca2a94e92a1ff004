// Authentication of the peers of the Storage daemon: the Director hello and the File daemon's session key.
#pragma once

struct BSOCK;
struct JCR;

// Reads the Director's hello on jcr->dir_bsock, finds its Director resource
// and runs CRAM-MD5 both ways and the TLS agreement. Success: the record's
// director is set and "3000 OK Hello" was sent. Failure: "3999 No go" was
// sent, the fault reported with the peer's address, and the caller has
// paused 5 s before it returns false.
bool authenticate_director(JCR* jcr);

// CRAM-MD5 both ways on bs with the authorization key `key` and the Storage
// resource's TLS settings; failures are reported on msg_jcr (null: daemon
// messages). Touches no job record. Sends no reply line of its own.
bool authenticate_filed_connection(JCR* msg_jcr, BSOCK* bs, const char* key);

// The same on jcr->file_bsock with the job's key; sets and returns
// jcr->authenticated.
bool authenticate_filed(JCR* jcr);
