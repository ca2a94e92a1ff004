// File daemon session commands of a running job.
#include "stored/fd_cmds.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/berrno.h"
#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/events.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/scan.h"
#include "lib/smartall.h"
#include "stored/askdir.h"
#include "stored/dcr.h"
#include "stored/device_use.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

// Serves the File daemon's session of a job and reports the job's start and end to the Director.
// run_job calls do_fd_commands, which reads messages and hands each to a handler found by prefix
// until the connection stops or a handler returns false. The handlers share session_open and
// append_ended in the job record: an open sets the first and clears the second, data and close
// commands need an open session, and run_job derives the final status from both. A bootstrap may
// come from either daemon; the Director's is kept as the limit for the File daemon's.
const char Job_start[] = "3010 Job %s start\n";
const char Job_end[] = "3099 Job %s end JobStatus=%d JobFiles=%d JobBytes=%s\n";
const char ferrmsg[] = "3900 Invalid command\n";
const char OK_open[] = "3000 OK open ticket = %d\n";
const char OK_end[] = "3000 OK end\n";
const char OK_close[] = "3000 OK close Status = %d\n";
const char OK_bootstrap[] = "3000 OK bootstrap\n";
const char ERROR_open[] = "3901 Error session already open\n";
const char NOT_opened[] = "3902 Error session not opened\n";
const char ERROR_append[] = "3903 Error append data\n";
const char ERROR_bootstrap[] = "3904 Error bootstrap\n";
const char read_open[] = "read open session = %127s %ld %ld %ld %ld %ld %ld";

// Guards the counter that numbers bootstrap files. Without distinct numbers, two sessions that
// both use the word "session" in the name would share one file.
pthread_mutex_t bootstrap_file_mutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t bootstrap_file_counter = 0;

STORED_JCR* S(JCR* jcr) { return stored_jcr(jcr); }

// Returns false so that a handler can pass the result straight on, which ends the command loop.
bool not_opened(JCR* jcr) {
  bnet_fsend(jcr->file_bsock, NOT_opened);
  return false;
}

bool append_open_session(JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  Dmsg(120, "Append open session: %s", fd->msg);
  // A second open without a close is answered with an error and ends the session.
  if (S(jcr)->session_open) {
    bnet_fsend(fd, ERROR_open);
    return false;
  }
  S(jcr)->session_open = true;
  // Cleared at each open, so a job with several sessions is judged by its last one.
  S(jcr)->append_ended = false;
  bnet_fsend(fd, OK_open, jcr->VolSessionId);
  return true;
}

bool append_data_cmd(JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  Dmsg(120, "Append data: %s", fd->msg);
  if (!S(jcr)->session_open) return not_opened(jcr);
  jcr->JobType = JOBTYPE_BACKUP;
  if (do_append_data(jcr)) return true;
  // Silences socket errors before the reply, as the connection itself may be what failed.
  bnet_suppress_error_messages(fd, true);
  bnet_fsend(fd, ERROR_append);
  return false;
}

bool append_end_session(JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  Dmsg(120, "store<file: %s", fd->msg);
  if (!S(jcr)->session_open) return not_opened(jcr);
  // Marks the data as complete, but the session stays open until "append close"; run_job needs
  // both for a normal end.
  S(jcr)->append_ended = true;
  set_jcr_job_status(jcr, JOBSTAT_OK);
  return bnet_fsend(fd, OK_end);
}

bool close_session(JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  if (!S(jcr)->session_open) return not_opened(jcr);
  // The status goes out before the end-of-data signal that closes the reply.
  bnet_fsend(fd, OK_close, jcr->JobStatus);
  bnet_sig(fd, NETSIG_EOD);
  S(jcr)->session_open = false;
  return true;
}

bool append_close_session(JCR* jcr) {
  Dmsg(120, "<filed: %s", jcr->file_bsock->msg);
  return close_session(jcr);
}

bool read_open_session(JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  Dmsg(120, "%s\n", fd->msg);
  if (S(jcr)->session_open) {
    bnet_fsend(fd, ERROR_open);
    return false;
  }
  char volume[MAX_NAME_LENGTH] = "";
  long sess_id = 0, sess_time = 0, start_file = 0, end_file = 0, start_block = 0, end_block = 0;
  // Of the seven fields only the volume name is kept, and only when the job has a read DCR; the
  // six numbers serve the debug lines.
  if (bsscanf(fd->msg, read_open, volume, &sess_id, &sess_time, &start_file, &end_file,
              &start_block, &end_block) == 7) {
    if (S(jcr)->read_dcr) {
      bstrncpy(S(jcr)->read_dcr->VolumeName, volume, sizeof(S(jcr)->read_dcr->VolumeName));
    }
    Dmsg(100, "read_open_session got: JobId=%d Vol=%s VolSessId=%ld VolSessT=%ld\n",
         jcr->JobId, volume, sess_id, sess_time);
    Dmsg(100, "  StartF=%ld EndF=%ld StartB=%ld EndB=%ld\n", start_file, end_file,
         start_block, end_block);
  }
  S(jcr)->session_open = true;
  S(jcr)->append_ended = false;
  jcr->JobType = JOBTYPE_RESTORE;
  bnet_fsend(fd, OK_open, jcr->VolSessionId);
  return true;
}

bool read_data_cmd(JCR* jcr) {
  Dmsg(120, "Read data: %s", jcr->file_bsock->msg);
  if (!S(jcr)->session_open) return not_opened(jcr);
  return do_read_data(jcr);
}

bool read_close_session(JCR* jcr) {
  Dmsg(120, "Read close session: %s", jcr->file_bsock->msg);
  if (!S(jcr)->session_open) return not_opened(jcr);
  // A read session that the File daemon closes has ended normally.
  S(jcr)->append_ended = true;
  return close_session(jcr);
}

bool bootstrap_cmd(JCR* jcr) { return get_bootstrap_file(jcr, jcr->file_bsock); }

struct FdCommand {
  const char* cmd;         // matched as a prefix of the message, case-sensitive
  bool (*func)(JCR* jcr);  // false ends the session
};

// Searched in order, and the first prefix that fits wins. A command that begins with the whole
// text of another would have to stand before it.
const FdCommand fd_command_table[] = {
    {"append open", append_open_session}, {"append data", append_data_cmd},
    {"append end", append_end_session},   {"append close", append_close_session},
    {"read open", read_open_session},     {"read data", read_data_cmd},
    {"read close", read_close_session},   {"bootstrap", bootstrap_cmd},
};

}  // namespace

void run_job(JCR* jcr) {
  STORED_JCR* sjcr = S(jcr);
  BSOCK* dir = jcr->dir_bsock;
  dir->jcr = jcr;
  Dmsg(120, "Start run Job=%s\n", jcr->Job);
  bnet_fsend(dir, Job_start, jcr->Job);
  jcr->start_time = jcr->run_time = time(nullptr);
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  dir_send_job_status(jcr);
  // Cleared before any command arrives, so a File daemon that connects and sends nothing leaves a
  // failed job.
  sjcr->append_ended = false;
  do_fd_commands(jcr);
  jcr->end_time = time(nullptr);
  // Messages still queued on the job are sent ahead of the line that reports its end.
  dequeue_messages(jcr);
  // 'T' only for a job whose last session ended normally; a File daemon
  // that went away mid-session, or sent nothing, leaves a failed job.
  // A read that skipped unreadable blocks sent less than was asked for.
  bool normal = !sjcr->session_open && sjcr->append_ended && sjcr->read_errors == 0;
  set_jcr_job_status(jcr, normal ? JOBSTAT_OK : JOBSTAT_ERROR);
  generate_daemon_event(jcr, "JobEnd");
  char ed1[50];
  bnet_fsend(dir, Job_end, jcr->Job, jcr->JobStatus, jcr->JobFiles,
             edit_uint64(jcr->JobBytes, ed1));
  bnet_sig(dir, NETSIG_EOD);
}

void do_fd_commands(JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  fd->jcr = jcr;
  for (;;) {
    int32_t n = bnet_recv(fd);
    // Tested before the length, because a stopped connection also yields no data and the next line
    // would loop on it.
    if (is_bnet_stop(fd)) break;
    // Signals and empty messages carry no command and are passed over.
    if (n <= 0) continue;
    Dmsg(110, "<filed: %s", fd->msg);
    const FdCommand* row = nullptr;
    for (const FdCommand& r : fd_command_table) {
      // Compares just the length of the table entry, so arguments may follow: "read open session =
      // ..." matches "read open", and the handler scans the rest from fd->msg.
      if (strncmp(r.cmd, fd->msg, strlen(r.cmd)) == 0) {
        row = &r;
        break;
      }
    }
    if (!row) {
      Dmsg(110, "<filed: Command not found: %s\n", fd->msg);
      bnet_fsend(fd, ferrmsg);
      break;
    }
    // Cancellation is looked at after a handler returns, so a command in progress has to notice it
    // by itself.
    if (!row->func(jcr) || job_canceled(jcr)) {
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
      break;
    }
  }
  bnet_sig(fd, NETSIG_TERMINATE);
}

bool get_bootstrap_file(JCR* jcr, BSOCK* bs) {
  STORED_JCR* sjcr = S(jcr);
  bool ok = false;
  // Drops the file of an earlier reception before its name is replaced.
  if (jcr->bootstrap_file) {
    unlink(jcr->bootstrap_file);
    bfree_and_null(jcr->bootstrap_file);
  }
  const char* daemon_wd = working_directory;
  const char* wd = this_storage && this_storage->working_directory
                       ? this_storage->working_directory
                       : (daemon_wd ? daemon_wd : ".");
  const char* sd_name = this_storage ? this_storage->hdr.name : my_name;
  POOL_MEM fname(PM_FNAME);
  pthread_mutex_lock(&bootstrap_file_mutex);
  uint32_t number = ++bootstrap_file_counter;
  pthread_mutex_unlock(&bootstrap_file_mutex);
  // A record without a checked unique name (a Director session without a
  // job line) uses a fixed word instead, never outside text.
  Mmsg(fname, "%s/%s.%s.%u.bootstrap", wd, sd_name, jcr->Job[0] ? jcr->Job : "session", number);
  Dmsg(400, "bootstrap=%s\n", fname.c_str());
  jcr->bootstrap_file = bstrdup(fname.c_str());
  FILE* bs_file = fopen(jcr->bootstrap_file, "a+b");
  if (!bs_file) {
    berrno be;
    Jmsg(jcr, MSG_FATAL, 0, "Could not create bootstrap file %s: ERR=%s\n", jcr->bootstrap_file,
         be.bstrerror());
  } else {
    Dmsg(10, "=== Bootstrap file ===\n");
    bool write_ok = true;
    // Reads up to the first signal or error. After a failed write it goes on receiving, so the
    // rest of the bootstrap is not taken for commands.
    while (bnet_recv(bs) >= 0) {
      Dmsg(10, "%s", bs->msg);
      if (fwrite(bs->msg, 1, (size_t)bs->msglen, bs_file) != (size_t)bs->msglen) write_ok = false;
    }
    // A lost connection ends the loop as well. Requiring the end-of-data signal keeps a cut-off
    // bootstrap from being parsed as a complete one.
    bool ended_by_eod = bs->msglen == NETSIG_EOD && !is_bnet_stop(bs);
    // Buffered data may reach the disk only here, so a failing close counts as a failed write.
    if (fclose(bs_file) != 0) write_ok = false;
    Dmsg(10, "=== end bootstrap file ===\n");
    if (write_ok && ended_by_eod && sjcr) {
      BSR* bsr = parse_bsr(jcr, jcr->bootstrap_file);
      if (!bsr) {
        Jmsg(jcr, MSG_FATAL, 0, "Error parsing bootstrap file.\n");
      } else if (bs == jcr->dir_bsock) {
        // The Director's bootstrap is the job's, and the bound of any the
        // File daemon sends later.
        BSR* bound = parse_bsr(jcr, jcr->bootstrap_file);
        // The file was parsed twice to get two separately owned trees: bsr can be replaced later
        // while director_bsr stays. Both are replaced together or neither is.
        if (bound) {
          free_bsr(sjcr->director_bsr);
          sjcr->director_bsr = bound;
          free_bsr(sjcr->bsr);
          sjcr->bsr = bsr;
          ok = true;
        } else {
          free_bsr(bsr);
        }
      } else if (!sjcr->director_bsr) {
        Jmsg(jcr, MSG_FATAL, 0, "Bootstrap refused: the Director sent none for this job.\n");
        free_bsr(bsr);
      } else if (!bsr_within(bsr, sjcr->director_bsr)) {
        Jmsg(jcr, MSG_FATAL, 0,
             "Bootstrap refused: it asks for volumes or sessions the Director did not send for this job.\n");
        free_bsr(bsr);
      } else {
        // The old tree is freed only after the new one has passed the checks, so a refused
        // bootstrap leaves the previous one in force.
        free_bsr(sjcr->bsr);
        sjcr->bsr = bsr;
        ok = true;
      }
    }
  }
  // Reached on success and failure alike; the parsed tree is what remains of the file.
  unlink(jcr->bootstrap_file);
  bfree_and_null(jcr->bootstrap_file);
  if (ok) return bnet_fsend(bs, OK_bootstrap);
  bnet_fsend(bs, ERROR_bootstrap);
  return false;
}
