// The Director's conversation with a job's File daemon: job, level, FileSet, bootstrap, client scripts, attributes.
#include "dird/fd_cmds.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "dird/authenticate.h"
#include "dird/dir_jcr.h"
#include "dird/getmsg.h"
#include "dird/job_codes.h"
#include "lib/berrno.h"
#include "lib/bnet.h"
#include "lib/bpipe.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/command_template.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/runscript.h"
#include "lib/scan.h"

namespace {

// Sends line commands to the File daemon over jcr->file_bsock and checks the fixed replies below,
// while bget_dirmsg serves job messages that arrive in between. connect_to_file_daemon comes
// first, because it opens and authenticates the socket that the later senders take from the job
// record. get_level_since_time has to run before send_level_command, which reads the JobLevel,
// stime and since_utime it settles. The FileSet goes out as nested blocks of one-letter lines, and
// bootstrap lines go out unprefixed on a socket the caller chooses. Replies are compared whole,
// line end included, except OKjob, which is a prefix of a longer line.
const char OKjob[] = "2000 OK Job";
const char OKlevel[] = "2000 OK level\n";
const char OKinc[] = "2000 OK include\n";
const char OKRunBefore[] = "2000 OK RunBefore\n";
const char OKRunAfter[] = "2000 OK RunAfter\n";
const char OKRunScript[] = "2000 OK RunScript\n";
const char OKRunBeforeNow[] = "2000 OK RunBeforeNow\n";

// Sets the status only: the caller queues its own message and returns false.
void job_failed(DIR_JCR* jcr) { set_jcr_job_status(jcr, JOBSTAT_ERROR); }

// Sends "F " and one line (with the line end it came with) of a program or file.
bool send_name_line(DIR_JCR* jcr, BSOCK* fd, const char* line, size_t len) {
  // The 3 extra bytes hold 'F', the blank and the closing null; msglen leaves out the null. For
  // "/etc" the buffer needs 7 bytes and msglen is 6. The result is assigned back because growing
  // the buffer may move it.
  fd->msg = check_pool_memory_size(fd->msg, (int32_t)len + 3);
  fd->msg[0] = 'F';
  fd->msg[1] = ' ';
  memcpy(fd->msg + 2, line, len);
  fd->msg[len + 2] = 0;
  fd->msglen = (int32_t)len + 2;
  if (!bnet_send(fd)) {
    Jmsg(jcr, M_FATAL, 0, ">filed: write error on socket\n");
    job_failed(jcr);
    return false;
  }
  return true;
}

// Each line of `f`, whole whatever its length, as one name.
bool send_lines_of(DIR_JCR* jcr, BSOCK* fd, FILE* f) {
  // getline allocates and grows this one buffer across the loop, so it is freed once at the end,
  // also after a failed send. A failed send stops the reading, and send_name_line has already
  // reported it.
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool ok = true;
  while (ok && (n = getline(&line, &cap, f)) > 0) ok = send_name_line(jcr, fd, line, (size_t)n);
  free(line);
  return ok;
}

// `name` still has its leading '|', so name + 1 is the command. It is split into arguments with
// the job's %-codes filled in, and each line of output is sent as it is read.
bool send_program_names(DIR_JCR* jcr, BSOCK* fd, const char* name) {
  std::vector<std::string> argv;
  POOLMEM* err = get_pool_memory(PM_MESSAGE);
  bool built = build_command(name + 1, [jcr](char c, std::string& out) { return job_code(jcr, c, out); },
                             argv, err);
  // A null pipe stands for two failures: the command could not be built, with the reason in `err`,
  // or the program could not be started, with the reason in errno. `built` picks the text for the
  // message.
  BPIPE* bp = built ? open_bpipe_argv(argv, 0, "r") : nullptr;
  if (!bp) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "Cannot run program: %s. ERR=%s\n", name + 1, built ? be.bstrerror() : err);
    free_pool_memory(err);
    job_failed(jcr);
    return false;
  }
  free_pool_memory(err);
  bool ok = send_lines_of(jcr, fd, bp->rfd);
  // The pipe is closed even when sending failed. The exit status counts only if every line was
  // sent, since a send failure has been reported already. A nonzero status fails the job although
  // the names have gone out by then.
  int status = close_bpipe(bp);
  if (ok && status != 0) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "Error running program: %s. ERR=%s\n", name + 1, be.bstrerror(status));
    job_failed(jcr);
    return false;
  }
  return ok;
}

// `name` still has its leading '<'. The file is opened on the Director's machine, and its lines
// are sent exactly like program output.
bool send_file_names(DIR_JCR* jcr, BSOCK* fd, const char* name) {
  FILE* f = fopen(name + 1, "rb");
  if (!f) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "Cannot open included file: %s. ERR=%s\n", name + 1, be.bstrerror());
    job_failed(jcr);
    return false;
  }
  bool ok = send_lines_of(jcr, fd, f);
  fclose(f);
  return ok;
}

// A null or empty list sends nothing and counts as success. A failed send returns false without a
// job message; send_block reports it for the whole options group.
bool send_pattern_list(BSOCK* fd, const char* prefix, alist* list) {
  if (!list) return true;
  for (int i = 0; i < list->size(); i++)
    if (!bnet_fsend(fd, "%s %s\n", prefix, static_cast<const char*>(list->get(i)))) return false;
  return true;
}

// One options group: the "O" line opens it, pattern and program lines follow, and "N" closes it.
// The && chain stops at the first failed send, so nothing more is written after an error.
bool send_options(BSOCK* fd, INCOPTS* o) {
  if (!bnet_fsend(fd, "O %s\n", o->opts)) return false;
  // The letter 'W' in the option string decides how wildbase patterns are labelled. With it, "*.o"
  // goes out as "WB *.o"; without it, as "WF *.o", the same label the wildfile patterns carry.
  bool wildbase_b = strchr(o->opts, 'W') != nullptr;
  const char* wb = wildbase_b ? "WB" : "WF";
  bool ok = send_pattern_list(fd, "R", o->regex) && send_pattern_list(fd, "RD", o->regexdir) &&
            send_pattern_list(fd, "RF", o->regexfile) && send_pattern_list(fd, "W", o->wild) &&
            send_pattern_list(fd, "WD", o->wilddir) && send_pattern_list(fd, "WF", o->wildfile) &&
            send_pattern_list(fd, wb, o->wildbase) && send_pattern_list(fd, "B", o->base) &&
            send_pattern_list(fd, "X", o->fstype) && send_pattern_list(fd, "XD", o->drivetype);
  if (ok && o->reader) ok = bnet_fsend(fd, "D %s\n", o->reader);
  if (ok && o->writer) ok = bnet_fsend(fd, "T %s\n", o->writer);
  return ok && bnet_fsend(fd, "N\n");
}

// One Include or Exclude block. False after a job message.
bool send_block(DIR_JCR* jcr, BSOCK* fd, INCEXE* ie, bool include) {
  bool ok = bnet_fsend(fd, include ? "I\n" : "E\n");
  for (int j = 0; ok && j < ie->num_options; j++) ok = send_options(fd, ie->options[j]);
  // Only the option senders are silent on failure, so their error is reported here. The name
  // senders below report their own, and a second message would be a duplicate.
  if (!ok) {
    Jmsg(jcr, M_FATAL, 0, ">filed: write error on socket\n");
    job_failed(jcr);
    return false;
  }
  for (int k = 0; ie->names && k < ie->names->size(); k++) {
    const char* name = static_cast<const char*>(ie->names->get(k));
    // A leading backslash is dropped and turns off the special meaning of the next character:
    // "\|data" is sent as the plain name "|data" and no program is run.
    if (name[0] == '\\') {
      if (!send_name_line(jcr, fd, name + 1, strlen(name + 1))) return false;
    } else if (name[0] == '|') {
      if (!send_program_names(jcr, fd, name)) return false;
    } else if (name[0] == '<') {
      if (!send_file_names(jcr, fd, name)) return false;
    } else if (!send_name_line(jcr, fd, name, strlen(name))) {
      return false;
    }
  }
  if (!bnet_fsend(fd, "N\n")) {
    Jmsg(jcr, M_FATAL, 0, ">filed: write error on socket\n");
    job_failed(jcr);
    return false;
  }
  return true;
}

// Digest type of a digest stream for the catalog, 0 for other streams.
int digest_stream_type(int stream) {
  switch (stream) {
    case 3: return 1;   // MD5
    case 10: return 2;  // SHA1
    case 17: return 3;  // SHA256
    case 18: return 4;  // SHA512
  }
  return 0;
}

// Used for the index mismatch message. It covers the same stream numbers as digest_stream_type, so
// a stream added there needs a name here too, or it is reported as "unknown".
const char* digest_stream_name(int stream) {
  switch (stream) {
    case 3: return "MD5";
    case 10: return "SHA1";
    case 17: return "SHA256";
    case 18: return "SHA512";
  }
  return "unknown";
}

}  // namespace

// Uses the same job_code callback as the "|program" names of a FileSet, so a code means the same
// in both places.
std::string expand_job_text(DIR_JCR* jcr, const char* text) {
  return expand_text_codes(text, [jcr](char c, std::string& out) { return job_code(jcr, c, out); });
}

bool connect_to_file_daemon(DIR_JCR* jcr, int retry_interval, utime_t max_retry_time, int verbose) {
  // An open connection is reused, but authentication and the JobId line below are done again in
  // either case. After a failure past this point file_bsock stays set, so the caller still has a
  // socket to close.
  if (!jcr->file_bsock) {
    BSOCK* fd = bnet_connect(jcr, retry_interval, max_retry_time, "File daemon", jcr->client->address, nullptr,
                             (int)jcr->client->fd_port, verbose);
    if (!fd) {
      job_failed(jcr);
      return false;
    }
    fd->res = jcr->client;
    jcr->file_bsock = fd;
  }
  BSOCK* fd = jcr->file_bsock;
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  if (!authenticate_file_daemon(jcr)) {
    job_failed(jcr);
    return false;
  }
  char ed1[30];
  // A job without a key sends an empty Authorization value, and there is then nothing to wipe.
  const char* key = jcr->sd_auth_key ? jcr->sd_auth_key : "";
  bnet_fsend(fd, "JobId=%s Job=%s SDid=%u SDtime=%u Authorization=%s\n", edit_int64(jcr->JobId, ed1), jcr->Job,
             jcr->VolSessionId, jcr->VolSessionTime, key);
  // The placeholder key of a console's control record is not a secret.
  if (jcr->sd_auth_key && strcmp(jcr->sd_auth_key, kPlaceholderAuthKey) != 0)
    memset(jcr->sd_auth_key, 0, strlen(jcr->sd_auth_key));
  // Zero is refused along with negative values: an empty message, a signal or a broken connection
  // is no answer to the JobId line.
  if (bget_dirmsg(fd) <= 0) {
    Jmsg(jcr, M_FATAL, 0, "FD gave bad response to JobId command: %s\n", bnet_strerror(fd));
    job_failed(jcr);
    return false;
  }
  Dmsg(110, "<filed: %s", fd->msg);
  // Only the prefix is compared, because the rest of the line carries the daemon's own
  // description, which is stored below.
  if (strncmp(fd->msg, OKjob, strlen(OKjob)) != 0) {
    Jmsg(jcr, M_FATAL, 0, "File daemon \"%s\" rejected Job command: %s\n", jcr->client->hdr.name, fd->msg);
    job_failed(jcr);
    return false;
  }
  if (jcr->db) {
    CLIENT_DBR cr{};
    bstrncpy(cr.Name, jcr->client->hdr.name, sizeof(cr.Name));
    cr.AutoPrune = jcr->client->autoprune;
    cr.FileRetention = (uint64_t)jcr->client->file_retention;
    cr.JobRetention = (uint64_t)jcr->client->job_retention;
    // For the reply "2000 OK Job abc def\n", skipping the prefix and one blank leaves "abc def\n",
    // and the line end is stripped after the copy. This relies on fd->msg being unchanged since
    // the reply was read.
    const char* uname = fd->msg + strlen(OKjob);
    if (*uname == ' ') uname++;
    bstrncpy(cr.Uname, uname, sizeof(cr.Uname));
    strip_trailing_junk(cr.Uname);
    if (!db_update_client_record(jcr, jcr->db, &cr))
      Jmsg(jcr, M_WARNING, 0, "Error updating Client record. ERR=%s\n", db_strerror(jcr->db));
  }
  return true;
}

void get_level_since_time(DIR_JCR* jcr, char* since, int since_len) {
  since[0] = 0;
  // A cloned job keeps the level and start time it was given: neither is searched for or changed,
  // and since_utime is not set here.
  if (jcr->cloned) {
    if (jcr->stime && jcr->stime[0]) {
      bstrncpy(since, ", since=", since_len);
      bstrncat(since, jcr->stime, since_len);
    }
    return;
  }
  if (!jcr->stime) jcr->stime = get_pool_memory(PM_MESSAGE);
  jcr->stime[0] = 0;
  jcr->since_utime = 0;
  if (jcr->JobLevel != LEVEL_DIFFERENTIAL && jcr->JobLevel != LEVEL_INCREMENTAL) return;
  // The job's own record is lent to the catalog searches with JobId zero. The last line of the
  // function puts the real id back, so no return may be added in between.
  jcr->job_record.JobId = 0;
  if (!jcr->db || !db_find_job_start_time(jcr, jcr->db, &jcr->job_record, jcr->stime, &jcr->since_utime)) {
    if (jcr->db) Jmsg(jcr, M_INFO, 0, "%s", db_strerror(jcr->db));
    Jmsg(jcr, M_INFO, 0, "No prior or suitable Full backup found in catalog. Doing FULL backup.\n");
    // The phrase names the old level, so it has to be written before JobLevel is overwritten. The
    // level is stored in both the job and its catalog record to keep the two in agreement.
    snprintf(since, since_len, " (upgraded from %s)", level_to_str(jcr->JobLevel));
    jcr->JobLevel = jcr->job_record.JobLevel = LEVEL_FULL;
  } else {
    // Receives the failed job's level from the search. It is looked for only when the Job reruns
    // failed levels and a start time was found.
    int level = 0;
    if (jcr->job && jcr->job->rerun_failed_levels &&
        db_find_failed_job_since(jcr, jcr->db, &jcr->job_record, jcr->stime, level)) {
      Jmsg(jcr, M_INFO, 0, "Prior failed job found in catalog. Upgrading to %s.\n", level_to_str(level));
      snprintf(since, since_len, " (upgraded from %s)", level_to_str(jcr->JobLevel));
      jcr->JobLevel = jcr->job_record.JobLevel = level;
    } else {
      bstrncpy(since, ", since=", since_len);
      bstrncat(since, jcr->stime, since_len);
    }
  }
  jcr->job_record.JobId = jcr->JobId;
}

bool send_level_command(DIR_JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  switch (jcr->JobLevel) {
    case LEVEL_BASE:
      bnet_fsend(fd, "level = %s%s mtime_only=%d\n", "base", " ", 0);
      break;
    case LEVEL_NONE:
    case LEVEL_FULL:
      bnet_fsend(fd, "level = %s%s mtime_only=%d\n", "full", " ", 0);
      break;
    case LEVEL_DIFFERENTIAL:
    case LEVEL_INCREMENTAL: {
      char ed1[50];
      // Two lines are sent with one format: the level word first, then the time, such as "level =
      // since_utime 1700000000 mtime_only=0". The trailing blank inside "since_utime " separates
      // the word from the number.
      bnet_fsend(fd, "level = %s%s mtime_only=%d\n",
                 jcr->JobLevel == LEVEL_DIFFERENTIAL ? "differential" : "incremental", " ", 0);
      // The catalog row's seconds: the local-time text is ambiguous in the
      // hour repeated at the end of daylight saving time.
      utime_t stime = jcr->since_utime;
      // Without catalog seconds the time text is converted instead, as for a cloned job that
      // brings only stime.
      if (stime == 0) stime = str_to_utime(jcr->stime ? jcr->stime : "");
      bnet_fsend(fd, "level = %s%s mtime_only=%d\n", "since_utime ", edit_uint64((uint64_t)stime, ed1), 0);
      while (bget_dirmsg(fd) >= 0) Jmsg(jcr, M_INFO, 0, "%s\n", fd->msg);
      break;
    }
    default:
      Jmsg(jcr, M_FATAL, 0, "Unimplemented backup level %d %c\n", jcr->JobLevel, jcr->JobLevel);
      return false;
  }
  Dmsg(120, ">filed: %s", fd->msg);
  return response(jcr, fd, OKlevel, "Level", DISPLAY_ERROR);
}

bool send_include_list(DIR_JCR* jcr) {
  FILESET* fs = jcr->fileset;
  BSOCK* fd = jcr->file_bsock;
  // With no Include block seen, nothing is sent, so no reply may be waited for either.
  if (!fs->include_blocks_seen) return true;
  bnet_fsend(fd, "fileset%s\n", fs->enable_vss ? " vss=1" : "");
  for (int i = 0; i < fs->num_includes; i++)
    if (!send_block(jcr, fd, fs->include_items[i], true)) return false;
  for (int i = 0; i < fs->num_excludes; i++)
    if (!send_block(jcr, fd, fs->exclude_items[i], false)) return false;
  // Ends the block list. The reply is read only after this signal; when a block fails, the
  // function returns without sending it.
  bnet_sig(fd, NETSIG_EOD);
  return response(jcr, fd, OKinc, "Include", DISPLAY_ERROR);
}

bool send_exclude_list(DIR_JCR*) { return true; }

bool send_bootstrap_file(DIR_JCR* jcr, BSOCK* sock) {
  if (!jcr->bootstrap_file) return true;
  FILE* f = fopen(jcr->bootstrap_file, "rb");
  if (!f) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "Could not open bootstrap file %s: ERR=%s\n", jcr->bootstrap_file, be.bstrerror());
    job_failed(jcr);
    return false;
  }
  bool ok = bnet_fsend(sock, "bootstrap\n");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (ok && (n = getline(&line, &cap, f)) > 0) {
    sock->msg = check_pool_memory_size(sock->msg, (int32_t)n + 1);
    // The n + 1 bytes take in the null that getline puts after the line, while msglen counts the
    // line alone.
    memcpy(sock->msg, line, (size_t)n + 1);
    sock->msglen = (int32_t)n;
    ok = bnet_send(sock);
  }
  free(line);
  fclose(f);
  ok = ok && bnet_sig(sock, NETSIG_EOD);
  // A generated file is removed even when sending failed, and clearing the flag prevents a second
  // removal. If the file could not be opened, the function has returned earlier with the flag
  // still set.
  if (jcr->unlink_bootstrap) {
    unlink(jcr->bootstrap_file);
    jcr->unlink_bootstrap = false;
  }
  if (!ok) {
    Jmsg(jcr, M_FATAL, 0, "Error sending bootstrap file. ERR=%s\n", bnet_strerror(sock));
    job_failed(jcr);
  }
  return ok;
}

bool send_bootstrap_to_storage_daemon(DIR_JCR* jcr) {
  // send_bootstrap_file deletes the file when the flag is set, so the flag is held back during
  // this send. It is restored on success and failure alike, leaving the deletion to the later send
  // to the File daemon.
  const bool unlink_later = jcr->unlink_bootstrap;
  jcr->unlink_bootstrap = false;
  const bool sent = send_bootstrap_file(jcr, jcr->store_bsock) &&
                    response(jcr, jcr->store_bsock, "3000 OK bootstrap\n", "Bootstrap", DISPLAY_ERROR);
  jcr->unlink_bootstrap = unlink_later;
  return sent;
}

bool send_runscript_with_old_proto(DIR_JCR* jcr, int when, const char* command) {
  BSOCK* fd = jcr->file_bsock;
  POOL_MEM msg(PM_MESSAGE);
  // bash_spaces changes its text in place, so it works on a copy and the script's own command
  // keeps its blanks.
  pm_strcpy(msg.addr(), command);
  bash_spaces(msg.c_str());
  // `when` is a set of bits: a script with the Before bit is sent as RunBeforeJob only, whatever
  // other bits it has.
  if (when & SCRIPT_Before) {
    bnet_fsend(fd, "RunBeforeJob %s\n", msg.c_str());
    return response(jcr, fd, OKRunBefore, "ClientRunBeforeJob", DISPLAY_ERROR);
  }
  bnet_fsend(fd, "RunAfterJob %s\n", msg.c_str());
  return response(jcr, fd, OKRunAfter, "ClientRunAfterJob", DISPLAY_ERROR);
}

bool send_runscripts_commands(DIR_JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  alist* scripts = jcr->job ? jcr->job->RunScripts : nullptr;
  bool new_form = false;
  for (int i = 0; scripts && i < scripts->size(); i++) {
    auto* s = static_cast<RUNSCRIPT*>(scripts->get(i));
    if (!s->target || !s->target[0] || !s->command) continue;
    // The target may hold %-codes, so it is expanded before the comparison: "%c" becomes the
    // client's name and matches. Scripts for other machines are skipped without a message.
    if (expand_job_text(jcr, s->target) != jcr->client->hdr.name) continue;
    bool ok;
    if (s->client_short_form) {
      ok = send_runscript_with_old_proto(jcr, s->when, s->command);
    } else {
      POOL_MEM msg(PM_MESSAGE);
      pm_strcpy(msg.addr(), s->command);
      bash_spaces(msg.c_str());
      bnet_fsend(fd, "Run OnSuccess=%u OnFailure=%u AbortOnError=%u When=%u Command=%s\n", s->on_success ? 1u : 0u,
                 s->on_failure ? 1u : 0u, s->abort_on_error ? 1u : 0u, (unsigned)s->when, msg.c_str());
      ok = response(jcr, fd, OKRunScript, "RunScript", DISPLAY_ERROR);
      new_form = true;
    }
    if (!ok) {
      job_failed(jcr);
      return false;
    }
  }
  // Sent once, after all scripts have been accepted, and only if at least one went out in the
  // "Run" form. Scripts in the short form alone do not cause it.
  if (new_form) {
    bnet_fsend(fd, "RunBeforeNow\n");
    if (!response(jcr, fd, OKRunBeforeNow, "RunBeforeNow", DISPLAY_ERROR)) {
      job_failed(jcr);
      return false;
    }
  }
  return true;
}

bool get_attributes_and_put_in_catalog(DIR_JCR* jcr) {
  BSOCK* fd = jcr->file_bsock;
  // FileIndex holds the index of the latest attributes line. Starting at 0 means that a digest for
  // file 1 arriving before any attributes is reported as a mismatch.
  jcr->job_record.FirstIndex = 1;
  jcr->FileIndex = 0;
  if (!jcr->fname) jcr->fname = get_pool_memory(PM_FNAME);
  int32_t n;
  while ((n = bget_dirmsg(fd)) > 0 && !is_bnet_stop(fd)) {
    long file_index = 0;
    int stream = 0;
    POOL_MEM word(PM_MESSAGE);
    // The third word can't be longer than the message, so n + 1 bytes are enough for the unbounded
    // %s below.
    word.check_size(n + 1);
    int got = sscanf(fd->msg, "%ld %d %s", &file_index, &stream, word.c_str());
    if (got != 3) {
      Jmsg(jcr, M_FATAL, 0, "<filed: bad attributes, expected 3 fields got %d\nmsglen=%d msg=%s\n", got, n, fd->msg);
      job_failed(jcr);
      return false;
    }
    // The name starts one character after the third word and ends at a null;
    // the attributes follow it.
    const char* p = fd->msg;
    // The message is walked again by hand because a file name may contain blanks, which %s would
    // cut. In "1 1 abc /tmp/my file", the walk stops at the blank after "abc", and one step
    // further the name starts whole.
    for (int w = 0; w < 3; w++) {
      skip_spaces(&p);
      skip_nonspaces(&p);
    }
    if (*p) p++;
    const char* name = p;
    // The search for the null is bounded by the message length. If there is none, the rest of the
    // message is the name and the attributes are empty. `attr` points into fd->msg, so it is valid
    // only until the next read.
    size_t name_len = strnlen(name, (size_t)(fd->msg + n - name));
    const char* attr = name + name_len < fd->msg + n ? name + name_len + 1 : "";
    jcr->fname = check_pool_memory_size(jcr->fname, n + 1);
    memcpy(jcr->fname, name, name_len);
    jcr->fname[name_len] = 0;
    // These streams create a file record. Its FileId and index are kept in the job for the digest
    // line that may follow, so the order of the lines matters.
    if (stream == 1 || stream == 5) {
      jcr->JobFiles++;
      jcr->FileIndex = (uint32_t)file_index;
      ATTR_DBR ar{};
      ar.fname = jcr->fname;
      ar.link = nullptr;
      ar.attr = const_cast<char*>(attr);
      ar.FileIndex = (uint32_t)file_index;
      ar.Stream = stream;
      ar.JobId = jcr->JobId;
      ar.DigestType = 0;
      if (!db_create_file_attributes_record(jcr, jcr->db, &ar)) {
        Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
        set_jcr_job_status(jcr, JOBSTAT_NONFATAL);
      }
      jcr->FileId = (uint32_t)ar.FileId;
    } else if (int type = digest_stream_type(stream)) {
      // A digest carries no name of its own to match, so its index has to equal that of the last
      // attributes line. After attributes for file 7, a digest for file 8 is reported and not
      // stored, and the reading goes on.
      if ((uint32_t)file_index != jcr->FileIndex) {
        Jmsg(jcr, M_ERROR, 0, "%s index %d not same as attributes %d\n", digest_stream_name(stream), (int)file_index,
             (int)jcr->FileIndex);
        set_jcr_job_status(jcr, JOBSTAT_NONFATAL);
      } else {
        // Escaping may double every character, plus the closing null: a 32-character digest gets
        // 65 bytes.
        std::string esc(2 * strlen(word.c_str()) + 1, '\0');
        db_escape_string(jcr, jcr->db, esc.data(), word.c_str(), (int)strlen(word.c_str()));
        if (!db_add_digest_to_file_record(jcr, jcr->db, jcr->FileId, esc.c_str(), type)) {
          Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
          set_jcr_job_status(jcr, JOBSTAT_NONFATAL);
        }
      }
    }
    // Runs for every stream, also those stored nowhere above: lines with indexes 1, 1, 2, 2 leave
    // both JobFiles and LastIndex at 2.
    jcr->JobFiles = (uint32_t)file_index;
    jcr->job_record.JobFiles = (uint32_t)file_index;
    jcr->job_record.LastIndex = (uint32_t)file_index;
  }
  // The loop ends the same way for a finished stream and a broken connection; this test tells them
  // apart. Records stored before the break are not taken back here.
  if (is_bnet_error(fd)) {
    Jmsg(jcr, M_FATAL, 0, "<filed: Network error getting attributes. ERR=%s\n", bnet_strerror(fd));
    job_failed(jcr);
    return false;
  }
  set_jcr_job_status(jcr, JOBSTAT_OK);
  return true;
}
