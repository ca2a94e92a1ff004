// Daemon message reader: signals answered, job messages routed, catalog and status lines served.
#include "dird/getmsg.h"

#include <cstring>

#include "dird/catreq.h"
#include "dird/dir_jcr.h"
#include "dird/msgchan.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/scan.h"

namespace {

// Delivers a peer's job message. Types that would end the Director (abort,
// error-exit) arrive as errors; a type outside the table is an error too.
int peer_message_type(int type) {
  if (type == MSG_ABORT || type == MSG_ERROR_EXIT || type < 1 || type > MSG_MAX) return M_ERROR;
  return type;
}

// The text of a "Jmsg" line: after the word, the job, type and level fields
// (each run of blanks skipped) and one more blank when there is one.
const char* jmsg_text(const char* msg) {
  const char* p = msg;
  for (int field = 0; field < 4; field++) {
    skip_nonspaces(&p);
    if (field < 3) skip_spaces(&p);
  }
  if (*p == ' ') p++;
  return p;
}

// Serves one request line for `jcr` (null for "*System*").
void serve_request(JCR* jcr, BSOCK* bs, bool* hand_back) {
  const char* msg = bs->msg;
  char job[MAX_NAME_LENGTH];
  int type = 0;
  switch (msg[0]) {
    case 'J': {
      utime_t mtime = 0;
      long long t = 0;
      if (bsscanf(msg, "Jmsg Job=%127s type=%d level=%lld", job, &type, &t) != 3) {
        Emsg(M_ERROR, 0, "Malformed message: %s\n", msg);
        return;
      }
      mtime = (utime_t)t;
      dispatch_message(jcr, peer_message_type(type), mtime, jmsg_text(msg));
      return;
    }
    case 'C':
      catalog_request(jcr, bs);
      return;
    case 'U':
      catalog_update(jcr, bs);
      return;
    case 'M': {
      const char* p = msg;
      skip_nonspaces(&p);
      skip_spaces(&p);
      skip_nonspaces(&p);
      skip_spaces(&p);
      mount_request(jcr, bs, p);
      return;
    }
    case 'S': {
      int status = 0;
      if (bsscanf(msg, "Status Job=%127s JobStatus=%d\n", job, &status) != 2) {
        Emsg(M_ERROR, 0, "Malformed message: %s\n", msg);
        return;
      }
      if (jcr) dir_jcr(jcr)->SDJobStatus = status;
      return;
    }
    default:
      *hand_back = true;
  }
}

// True when a line of this kind may come on this connection: catalog and
// job status lines only on the job's own Storage daemon connection
// ("*System*" lines are answered by the catalog routines as having no
// catalog). A File daemon must not set the Storage daemon's job status.
bool line_allowed(JCR* jcr, BSOCK* bs, char kind) {
  if (kind != 'C' && kind != 'U' && kind != 'S') return true;
  return !jcr || jcr->store_bsock == bs;
}

// A refused line is reported; a catalog request still gets its answer so
// that the peer, which waits for one, goes on.
void refuse_line(BSOCK* bs, const char* why) {
  Emsg(M_ERROR, 0, "%s: %s\n", why, bs->msg);
  if (bs->msg[0] == 'C') {
    POOL_MEM copy;
    pm_strcpy(copy.addr(), bs->msg);
    bnet_fsend(bs, "1990 Invalid Catalog Request: %s", copy.c_str());
  }
}

}  // namespace

const char* job_message_text(const char* msg) {
  char job[MAX_NAME_LENGTH];
  int type = 0;
  long long t = 0;
  if (strncmp(msg, "Jmsg ", 5) != 0 || bsscanf(msg, "Jmsg Job=%127s type=%d level=%lld", job, &type, &t) != 3) {
    return nullptr;
  }
  return jmsg_text(msg);
}

int32_t bget_dirmsg(BSOCK* bs) {
  for (;;) {
    int32_t n = bnet_recv(bs);
    if (is_bnet_stop(bs)) return n;
    if (n == BNET_SIGNAL) {
      switch (bs->msglen) {
        case NETSIG_BTIME: {
          char ed1[50];
          bnet_fsend(bs, "btime %s\n", edit_uint64((uint64_t)get_current_btime(), ed1));
          continue;
        }
        case NETSIG_HEARTBEAT:
        case NETSIG_HB_RESPONSE:
          continue;
        case NETSIG_POLL:
          bnet_fsend(bs, "1000 OK\n");
          continue;
        case NETSIG_TERMINATE:
          bs->terminated = true;
          return n;
        case NETSIG_STATUS:
          bnet_fsend(bs, "Status OK\n");
          bnet_sig(bs, NETSIG_EOD);
          continue;
        case NETSIG_EOD_POLL:
          bnet_fsend(bs, "1000 OK\n");
          bs->msglen = NETSIG_EOD_POLL;  // the answer used the buffer; the caller sees the signal
          return n;
        case NETSIG_EOD:
          return n;
        default:
          Emsg(M_WARNING, 0, "bget_dirmsg: unknown bnet signal %d\n", bs->msglen);
          return n;
      }
    }
    if (n < 0) return n;
    if (n > 0 && bs->msg[0] >= '0' && bs->msg[0] <= '9') return n;

    char word[21], job[MAX_NAME_LENGTH];
    if (bsscanf(bs->msg, "%020s Job=%127s ", word, job) != 2) {
      Emsg(M_ERROR, 0, "Malformed message: %s\n", bs->msg);
      continue;
    }
    JCR* jcr = nullptr;
    if (strcmp(job, "*System*") != 0) {
      // A connection speaks only for its own job: another job's name is a forgery.
      if (bs->jcr && strcmp(job, bs->jcr->Job) != 0) {
        refuse_line(bs, "Message for another job refused");
        continue;
      }
      jcr = get_jcr_by_full_name(job);
      if (!jcr) {
        Emsg(M_ERROR, 0, "Job not found: %s\n", bs->msg);
        continue;
      }
    }
    if (!line_allowed(jcr, bs, bs->msg[0])) {
      refuse_line(bs, bs->msg[0] == 'S' ? "Status line refused on this connection"
                                        : "Catalog line refused on this connection");
      b_free_jcr(jcr);
      continue;
    }
    bool hand_back = false;
    serve_request(jcr, bs, &hand_back);
    if (jcr) b_free_jcr(jcr);
    if (hand_back) return n;
  }
}

bool response(JCR* jcr, BSOCK* bs, const char* expected, const char* cmd, e_prtmsg display) {
  if (is_bnet_error(bs)) return false;
  if (bget_dirmsg(bs) < 0) {
    Jmsg(jcr, M_FATAL, 0, "Socket error on %s command: ERR=%s\n", cmd, bnet_strerror(bs));
    return false;
  }
  if (strcmp(bs->msg, expected) == 0) return true;
  if (display != NO_DISPLAY) {
    Jmsg(jcr, M_FATAL, 0, "Bad response to %s command: wanted %s, got %s\n", cmd, expected,
         bs->msg);
  }
  return false;
}
