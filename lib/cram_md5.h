// CRAM-MD5 challenge and response over a connection, carrying each side's TLS need.
#pragma once

struct BSOCK;

// Challenging side: sends "auth cram-md5 <random.time@my_name> ssl=<tls_local_need>\n",
// reads the peer's Base64 HMAC-MD5 (key: password text) of the "<...>" part, compares
// it in constant time and answers "1000 OK auth\n" or "1999 Authorization failed.\n".
// The wire form is the same whatever `compatible` says (it is accepted for callers).
// True only when the peer proved the password and the answer was sent.
bool cram_md5_challenge(BSOCK* bsock, const char* password, int tls_local_need, bool compatible);

// Responding side: reads the challenge, stores the peer's TLS need (0, 1 or 2) in
// *tls_remote_need, answers with the Base64 HMAC-MD5 and reads the verdict.
// *compatible is set true (the challenge has the one form this library speaks); either
// pointer may be null. True only when the peer answered exactly "1000 OK auth\n".
bool cram_md5_respond(BSOCK* bsock, const char* password, int* tls_remote_need,
                      bool* compatible);

// The response text for a challenge "<...>" and a password: the standard Base64 (with
// padding) of HMAC-MD5(key = password, data = challenge); 24 characters plus NUL
// are written to out, which needs room for 25.
void cram_md5_response_text(const char* challenge, const char* password, char out[25]);
