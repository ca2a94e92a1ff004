// Reader of everything a File daemon or Storage daemon sends the Director.
#pragma once

#include <cstdint>

struct BSOCK;
struct JCR;

// The text of a job message that a daemon relays on a connection ("Jmsg
// Job=<job> type=<type> level=<time> <text>"), or null when `msg` is not
// such a line.
const char* job_message_text(const char* msg);

// Display flag of response().
enum e_prtmsg { DISPLAY_ERROR = 0, NO_DISPLAY = 1 };

// Reads from a daemon connection, serving signals, job messages, catalog
// requests and updates and status lines itself, until a numbered reply line
// (its length; the text stays in bs->msg) or a signal that ends the read
// (BNET_SIGNAL, code in bs->msglen) arrives, or the connection fails
// (a value below -1, is_bnet_stop true). Lines are taken only for the
// connection's own job (bs->jcr) or "*System*"; catalog lines only on the
// job's Storage daemon connection.
int32_t bget_dirmsg(BSOCK* bs);

// Reads one reply through bget_dirmsg and compares it with `expected`
// (whole text). A socket error is always a fatal job message; a wrong reply
// is one unless `display` is NO_DISPLAY.
bool response(JCR* jcr, BSOCK* bs, const char* expected, const char* cmd, e_prtmsg display);
