// Verify jobs on the Director: set-up, the run with the File daemon (and for a volume verify the Storage daemon),
// the comparison with the catalog, the end and the report.
#include "dird/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "dird/backup.h"
#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "dird/msgchan.h"
#include "dird/restore_bsr.h"
#include "dird/verify_line.h"
#include "dird/console/ua.h"
#include "lib/attr_codec.h"
#include "lib/berrno.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/smartall.h"
#include "lib/stream_names.h"
#include "lib/version.h"

namespace {

// The replies do_verify waits for from the File daemon. A volume verify gets storage, bootstrap
// and verify in that order; the other levels get only the verify reply.
const char OKverify[] = "2000 OK verify\n";
const char OKstore[] = "2000 OK storage\n";
const char OKbootstrap[] = "2000 OK bootstrap\n";

// What the File daemon is told after "verify level=", by level; null for a
// level this Director does not run.
const char* fd_level_word(int level) {
  // Both do_verify_init and do_verify take null as "cannot run". A new level needs its word here
  // and, when it compares with an earlier job, an entry in uses_reference too: without that,
  // prior_job_record stays zeroed and the comparison would run against JobId 0.
  switch (level) {
    case LEVEL_VERIFY_INIT: return "init";
    case LEVEL_VERIFY_CATALOG: return "catalog";
    case LEVEL_VERIFY_VOLUME_TO_CATALOG: return "volume";
    case LEVEL_VERIFY_DISK_TO_CATALOG: return "disk_to_catalog";
  }
  return nullptr;
}

// InitCatalog is absent because it stores attributes in the catalog and compares them with
// nothing.
bool uses_reference(int level) {
  return level == LEVEL_VERIFY_CATALOG || level == LEVEL_VERIFY_VOLUME_TO_CATALOG ||
         level == LEVEL_VERIFY_DISK_TO_CATALOG;
}

// JOBSTAT_DIFFERENCES does not count as stopped: a verify that found differences still runs to its
// normal end and report.
bool stopped(DIR_JCR* jcr) {
  const int s = jcr->JobStatus;
  return s == JOBSTAT_CANCELED || s == JOBSTAT_ERROR || s == JOBSTAT_FATAL;
}


// Streams whose lines go to compare_digest. They do not overlap with the attribute streams 1 and
// 5, and the read loop passes over a line of any other stream.
bool digest_stream(int stream) { return stream == 3 || stream == 10 || stream == 17 || stream == 18; }

// The state of one comparison. The files seen are kept here, per verify:
// two verifies of one reference job never see each other's marks.
struct Compare {
  DIR_JCR* jcr;
  // Moves from OK to DIFFERENCES and never back, so one difference decides the whole verify.
  char result = JOBSTAT_OK;
  // Set by the option letters of an attribute line, cleared by the next attribute line and after a
  // digest line, so at most one digest is compared per file.
  bool digest_wanted = false;
  std::string digest_cat;                 // the catalog's digest of the current file
  // A set, so a file sent twice is harmless. missing_handler reports the rows whose FileId is not
  // in it.
  std::unordered_set<uint64_t> seen;      // FileIds of the reference job seen
};

// Prints the name above the first difference of a file and not again for later ones.
// compare_attributes clears the flag for each file, and the digest line that follows shares it, so
// a digest difference appears under the same heading.
void file_header(Compare& c) {
  if (c.jcr->file_name_printed) return;
  Jmsg(c.jcr, M_INFO, 0, "File: %s\n", c.jcr->fname);
  c.jcr->file_name_printed = true;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void differ(Compare& c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void differ(Compare& c, const char* fmt, ...) {
  // A longer text is cut to 255 characters. It goes to Jmsg through "%s", so a percent sign in the
  // finished text is not read as a format again.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  file_header(c);
  Jmsg(c.jcr, M_INFO, 0, "%s", text);
  c.result = JOBSTAT_DIFFERENCES;
}

// Applies the option letters to the catalog's status `cat` and the file's `st`.
void compare_fields(Compare& c, const char* opts, const struct stat& cat, const struct stat& st) {
  // Two buffers, because both edited numbers are used in the same differ call; with one, the
  // second number would overwrite the first.
  char e1[30], e2[30];
  // Each letter is an independent check, so one file can report several differences. Letters
  // without a case are ignored, and an empty option string compares nothing.
  for (const char* o = opts; *o; o++) {
    switch (*o) {
      case 'i':
        if (cat.st_ino != st.st_ino)
          differ(c, "      st_ino   differ. Cat: %s File: %s\n", edit_uint64((uint64_t)cat.st_ino, e1),
                 edit_uint64((uint64_t)st.st_ino, e2));
        break;
      // Compares the low 16 bits, which on Unix hold file type and permissions, and prints them in
      // hex. A regular file changed from 0644 to 0600 shows as Cat: 81a4 File: 8180.
      case 'p':
        if ((cat.st_mode & 0xffff) != (st.st_mode & 0xffff))
          differ(c, "      st_mode  differ. Cat: %x File: %x\n", (unsigned)(cat.st_mode & 0xffff),
                 (unsigned)(st.st_mode & 0xffff));
        break;
      case 'n':
        if (cat.st_nlink != st.st_nlink)
          differ(c, "      st_nlink differ. Cat: %d File: %d\n", (int)cat.st_nlink, (int)st.st_nlink);
        break;
      case 'u':
        if (cat.st_uid != st.st_uid)
          differ(c, "      st_uid   differ. Cat: %u File: %u\n", (unsigned)cat.st_uid, (unsigned)st.st_uid);
        break;
      case 'g':
        if (cat.st_gid != st.st_gid)
          differ(c, "      st_gid   differ. Cat: %u File: %u\n", (unsigned)cat.st_gid, (unsigned)st.st_gid);
        break;
      case 's':
        if (cat.st_size != st.st_size)
          differ(c, "      st_size  differ. Cat: %s File: %s\n", edit_uint64((uint64_t)cat.st_size, e1),
                 edit_uint64((uint64_t)st.st_size, e2));
        break;
      // Reports only a file that shrank. With 500 bytes in the catalog, 400 on disk is a
      // difference and 600 is not, whereas 's' reports both.
      case 'd':
        if (st.st_size < cat.st_size)
          differ(c, "      st_size  decrease. Cat: %s File: %s\n", edit_uint64((uint64_t)cat.st_size, e1),
                 edit_uint64((uint64_t)st.st_size, e2));
        break;
      case 'a':
        if (cat.st_atime != st.st_atime) differ(c, "      st_atime differs\n");
        break;
      case 'm':
        if (cat.st_mtime != st.st_mtime) differ(c, "      st_mtime differs\n");
        break;
      case 'c':
        if (cat.st_ctime != st.st_ctime) differ(c, "      st_ctime differs\n");
        break;
      // Either letter only asks for the comparison. The digest itself arrives in a later line,
      // where compare_digest tests it.
      case '5':
      case '1':
        c.digest_wanted = true;
        break;
    }
  }
}

// An attribute line: counts the file, looks it up in the reference job and
// compares. False for a fatal error.
void compare_attributes(Compare& c, uint32_t JobId, const VerifyLine& line) {
  DIR_JCR* jcr = c.jcr;
  jcr->JobFiles++;
  // Remembered so that compare_digest can check that a digest line belongs to this file.
  jcr->FileIndex = (uint32_t)line.file_index;
  // State of the previous file is cleared before the lookup. A file without a catalog row returns
  // early below, and its digest line must then find nothing to compare.
  c.digest_wanted = false;
  c.digest_cat.clear();
  jcr->file_name_printed = false;
  const size_t len = strlen(line.fname);
  // The buffer may move when it grows, so the returned pointer has to replace the old one. The
  // extra byte is for the null, which scan_verify_line has already found in the message.
  jcr->fname = check_pool_memory_size(jcr->fname, (int32_t)len + 1);
  memcpy(jcr->fname, line.fname, len + 1);

  struct stat st {};
  int32_t link_fi = 0;
  const std::string attr(line.attr, line.attr_len);  // need not end with a null in the message
  decode_stat(attr.c_str(), &st, &link_fi);
  JOB_DBR ref{};
  ref.JobId = JobId;
  FILE_DBR fdbr{};
  fdbr.JobId = JobId;
  // A failed lookup is treated as a file the reference job does not have: it counts as a
  // difference and the verify goes on with the next line.
  if (!db_get_file_attributes_record(jcr, jcr->db, jcr->fname, &ref, &fdbr)) {
    Jmsg(jcr, M_INFO, 0, "New file: %s\n", jcr->fname);
    c.result = JOBSTAT_DIFFERENCES;
    return;
  }
  // Marked before the fields are compared: a file that differs was still seen and must not be
  // listed as missing too.
  c.seen.insert((uint64_t)fdbr.FileId);
  struct stat cat {};
  decode_stat(fdbr.LStat, &cat, &link_fi);
  c.digest_cat = fdbr.Digest;
  // For an attribute stream the third word of the line holds the option letters, not a digest.
  compare_fields(c, line.word, cat, st);
  // Replaces the count made above with the daemon's own index, so at the end JobFiles is normally
  // the index of the last file. verify_cleanup compares it with ExpectedFiles for a volume verify.
  jcr->JobFiles = (uint32_t)line.file_index;
}

bool compare_digest(Compare& c, const VerifyLine& line) {
  DIR_JCR* jcr = c.jcr;
  // A digest line must follow the attribute line of the same file. After attributes with index 7,
  // a digest with index 8 is fatal, since it would be compared with the wrong catalog row.
  if ((uint32_t)line.file_index != jcr->FileIndex) {
    Jmsg(jcr, M_FATAL, 0, "MD5/SHA1 index %d not same as attributes %d\n", (int)line.file_index,
         (int)jcr->FileIndex);
    return false;
  }
  if (c.digest_wanted) {
    const size_t n = strlen(line.word);
    // Room for every character being escaped, plus the null: a word of 100 characters needs at
    // most 201 bytes.
    std::string esc(2 * n + 1, '\0');
    db_escape_string(jcr, jcr->db, esc.data(), line.word, (int)n);
    // Compared as C strings, because the std::string keeps its full allocated length and ends in
    // unused nulls.
    if (strcmp(esc.c_str(), c.digest_cat.c_str()) != 0) {
      file_header(c);
      char buf[30];
      const char* name = stream_to_ascii(buf, line.stream, (int)line.file_index);
      // Both digest values are shown only at debug level 10 or higher; otherwise the report just
      // names the digest that differs.
      if (debug_level >= 10) {
        Jmsg(jcr, M_INFO, 0, "      %s not same. File=%s Cat=%s\n", name, esc.c_str(), c.digest_cat.c_str());
      } else {
        Jmsg(jcr, M_INFO, 0, "      %s differs.\n", name);
      }
      c.result = JOBSTAT_DIFFERENCES;
    }
  }
  c.digest_wanted = false;
  jcr->JobFiles = (uint32_t)line.file_index;
  return true;
}


// Row handler of the reference job's files: lists those this verify never saw.
int missing_handler(void* ctx, int num_fields, char** row) {
  // The context is the Compare of the running verify, so the list uses that verify's own set of
  // seen files.
  Compare& c = *static_cast<Compare*>(ctx);
  DIR_JCR* jcr = c.jcr;
  if (job_canceled(jcr)) return 1;
  if (num_fields < 3 || !row[0]) return 0;
  if (c.seen.count((uint64_t)str_to_int64(row[0]))) return 0;
  // Here file_name_printed means that the heading of the missing list was printed, not a file's
  // name. The caller clears it before the query and reads it afterwards.
  if (!jcr->file_name_printed) {
    Jmsg(jcr, M_INFO, 0, "\n");
    Jmsg(jcr, M_INFO, 0, "The following files are in the Catalog but not on disk:\n");
    jcr->file_name_printed = true;
  }
  Jmsg(jcr, M_INFO, 0, "      %s%s\n", row[1] ? row[1] : "", row[2] ? row[2] : "");
  return 0;
}

}  // namespace

bool get_attributes_and_compare_to_catalog(DIR_JCR* jcr, uint32_t JobId) {
  BSOCK* fd = jcr->file_bsock;
  Compare c{jcr};
  jcr->FileIndex = 0;
  // Allocated here if needed because compare_attributes only resizes an existing pool buffer. The
  // buffer stays with the job record.
  if (!jcr->fname) jcr->fname = get_pool_memory(PM_FNAME);
  int32_t n;
  // A negative count ends the loop, both for a normal end of data and for a connection error;
  // is_bnet_error tells them apart below. The status is tested after each read, so a message that
  // arrives once the job is stopped is not compared.
  while ((n = bget_dirmsg(fd)) >= 0 && !stopped(jcr)) {
    VerifyLine line;
    int fields = 0;
    char why[100];
    if (!scan_verify_line(fd->msg, n, &line, &fields, why, sizeof(why))) {
      Jmsg(jcr, M_FATAL, 0, "bird<filed: bad attributes, expected 3 fields got %d\n mslen=%d msg=%s\n", fields, n,
           fd->msg);
      Jmsg(jcr, M_FATAL, 0, "The line was refused: %s.\n", why);
      return false;
    }
    // Each file sends its attribute line first and then, if it has one, its digest line. The two
    // calls share their state through `c`.
    if (verify_attribute_stream(line.stream)) {
      compare_attributes(c, JobId, line);
    } else if (digest_stream(line.stream)) {
      if (!compare_digest(c, line)) return false;
    }
  }
  if (is_bnet_error(fd)) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "bdird<filed: bad attributes from filed n=%d : %s\n", n, be.bstrerror());
    return false;
  }
  // A stopped job returns before the missing list: files not yet sent would otherwise all be
  // reported as missing. The status that stopped it is left as it is.
  if (stopped(jcr)) return false;

  // From here on the flag tells whether missing_handler has listed anything.
  jcr->file_name_printed = false;
  char query[300];
  snprintf(query, sizeof(query),
           "SELECT File.FileId,Path.Path,Filename.Name FROM File,Path,Filename WHERE File.JobId=%u "
           "AND File.PathId=Path.PathId AND File.FilenameId=Filename.FilenameId",
           JobId);
  if (!db_sql_query(jcr->db, query, missing_handler, &c)) {
    Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
  }
  // Files that are only in the catalog make the verify differ, even when each file sent was equal.
  if (jcr->file_name_printed) c.result = JOBSTAT_DIFFERENCES;
  set_jcr_job_status(jcr, c.result);
  // False here can also mean differences rather than failure; do_verify tells the two apart by the
  // job status set just above.
  return c.result == JOBSTAT_OK;
}

// Selects all files of the reference job, completes the selection from the catalog and writes it
// out. If the selection cannot be completed, the count stays 0, which do_verify_init takes as
// failure.
uint32_t create_restore_bootstrap_file(DIR_JCR* jcr) {
  UAContext* ua = new_ua_context(jcr);
  RBSR* bsr = new_bsr();
  add_findex_all(bsr, jcr->prior_job_record.JobId);
  uint32_t files = 0;
  if (complete_bsr(ua, bsr)) {
    STORE* store = jcr->rstore;
    char ids[30];
    files = write_bsr_file(ua, edit_uint64(jcr->prior_job_record.JobId, ids), bsr, &store);
    // write_bsr_file can hand back another Storage through `store`. The job then reads from that
    // one, so this must happen before do_verify connects to the Storage daemon.
    if (files && store && store != jcr->rstore) {
      USTORE u{store, "bootstrap"};
      set_rstorage(jcr, &u);
    }
  }
  free_bsr(bsr);
  free_ua_context(ua);
  // The number verify_cleanup later holds against the files examined.
  jcr->ExpectedFiles = files;
  return files;
}

bool do_verify_init(DIR_JCR* jcr) {
  // A verify writes no volume, so it keeps no write Storage.
  free_wstorage(jcr);
  // Zeroed first because InitCatalog never fills it: its report then shows Verify JobId 0 instead
  // of an old value.
  memset(&jcr->prior_job_record, 0, sizeof(jcr->prior_job_record));
  const int level = jcr->JobLevel;
  // A level this Director cannot run is refused here, before any daemon
  // hears of the job.
  if (!fd_level_word(level)) {
    Jmsg(jcr, M_FATAL, 0, "Unimplemented Verify level %d(%c)\n", level, level);
    return false;
  }
  if (uses_reference(level)) {
    if (!jcr->db) {
      Jmsg(jcr, M_FATAL, 0, "The job's catalog is not open.\n");
      return false;
    }
    // Only VolumeToCatalog and DiskToCatalog can name the job to verify. A null name leaves the
    // lookup to the other fields of `jr`.
    const char* name = level != LEVEL_VERIFY_CATALOG && jcr->verify_job ? jcr->verify_job->hdr.name : nullptr;
    JOB_DBR jr = jcr->job_record;  // the lookup overwrites JobId
    jr.JobLevel = level;
    if (!db_find_last_jobid(jcr, jcr->db, name, &jr)) {
      if (level == LEVEL_VERIFY_CATALOG) {
        Jmsg(jcr, M_FATAL, 0,
             "Unable to find JobId of previous InitCatalog Job.\nPlease run a Verify with Level=InitCatalog before\n"
             "running the current Job.\n");
      } else {
        Jmsg(jcr, M_FATAL, 0, "Unable to find JobId of previous Job for this client.\n");
      }
      return false;
    }
    jcr->prior_job_record.JobId = jr.JobId;
    if (!db_get_job_record(jcr, jcr->db, &jcr->prior_job_record)) {
      Jmsg(jcr, M_FATAL, 0, "Could not get job record for previous Job. ERR=%s", db_strerror(jcr->db));
      return false;
    }
    // Only a reference job that ended with status OK is accepted; one that ended with warnings or
    // differences is refused like a failed one.
    if (jcr->prior_job_record.JobStatus != JOBSTAT_OK) {
      Jmsg(jcr, M_FATAL, 0, "Last Job %d did not terminate normally. JobStatus=%c\n",
           (int)jcr->prior_job_record.JobId, (char)jcr->prior_job_record.JobStatus);
      return false;
    }
    Jmsg(jcr, M_INFO, 0, "Verifying against JobId=%d Job=%s\n", (int)jcr->prior_job_record.JobId,
         jcr->prior_job_record.Job);
  }
  if (level == LEVEL_VERIFY_VOLUME_TO_CATALOG) {
    if (!jcr->rstore) {
      Jmsg(jcr, M_FATAL, 0, "No Storage resource found for the verify.\n");
      return false;
    }
    // A reference job that yields no files stops here too, as the count returned is then 0.
    if (!create_restore_bootstrap_file(jcr)) return false;
  } else {
    // No Storage daemon takes part: the job holds no read Storage, so
    // verifies of other jobs do not wait for it.
    free_rstorage(jcr);
    bfree_and_null(jcr->sd_auth_key);
    jcr->sd_auth_key = bstrdup(kPlaceholderAuthKey);
  }
  // The files on disk are checked with the FileSet of the job being verified rather than this
  // job's own. The report names that FileSet as well.
  if (level == LEVEL_VERIFY_DISK_TO_CATALOG && jcr->verify_job && jcr->verify_job->fileset) {
    jcr->fileset = jcr->verify_job->fileset;
  }
  return true;
}

bool do_verify(DIR_JCR* jcr) {
  const int level = jcr->JobLevel;
  const char* word = fd_level_word(level);
  if (!word) {
    Jmsg(jcr, M_FATAL, 0, "Unimplemented Verify level %d(%c)\n", level, level);
    return false;
  }
  // Without an open catalog the update is skipped by the short circuit, and the message below
  // tests the pointer again before asking for the catalog's error text.
  if (!jcr->db || !db_update_job_start_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, M_FATAL, 0, "%s", jcr->db ? db_strerror(jcr->db) : "The job's catalog is not open.\n");
    return false;
  }
  char ed1[30];
  Jmsg(jcr, M_INFO, 0, "Start Verify JobId=%s Level=%s Job=%s\n", edit_uint64(jcr->JobId, ed1), level_to_str(level),
       jcr->Job);

  const bool volume = level == LEVEL_VERIFY_VOLUME_TO_CATALOG;
  // The Storage daemon has to hold the bootstrap and be running before the File daemon is told to
  // read from it. A failure in this block returns directly: the message thread has not started, so
  // there is nothing to wait for.
  if (volume) {
    set_jcr_job_status(jcr, JOBSTAT_WAIT_SD);
    if (!connect_to_storage_daemon(jcr, 10, this_director->sd_connect_timeout, 1)) return false;
    if (!start_storage_daemon_job(jcr, jcr->read_storages, nullptr)) return false;
    if (!send_bootstrap_to_storage_daemon(jcr)) return false;
    if (!bnet_fsend(jcr->store_bsock, "run\n")) return false;
    if (!start_storage_daemon_message_thread(jcr)) return false;
  }
  // For failures after this point. In a volume verify the message thread is running by now and
  // must be waited for before the job is left to its cleanup. It always returns false, so callers
  // can return its result.
  auto fail_with_storage = [&]() {
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
    if (volume) wait_for_storage_daemon_termination(jcr);
    return false;
  };

  set_jcr_job_status(jcr, JOBSTAT_WAIT_FD);
  if (!connect_to_file_daemon(jcr, 10, this_director->fd_connect_timeout, 1)) return fail_with_storage();
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  BSOCK* fd = jcr->file_bsock;
  if (!send_include_list(jcr) || !send_exclude_list(jcr)) return fail_with_storage();
  if (volume) {
    STORE* store = jcr->rstore;
    // A zero sdd_port falls back to sd_port, and the value is kept in the Storage resource. The
    // ssl number sent below is 0 with TLS off, 1 with TLS enabled and 2 when it is also required.
    if (store->sdd_port == 0) store->sdd_port = store->sd_port;
    // The File daemon reads the volumes from the Storage daemon itself: it
    // must know whether that storage wants TLS.
    bnet_fsend(fd, "storage address=%s port=%d ssl=%d\n", store->address, (int)store->sdd_port,
               !store->tls_enable ? 0 : store->tls_require ? 2 : 1);
    // Each command's reply is read before the next command is sent, so a refusal is reported for
    // the command that caused it.
    if (!response(jcr, fd, OKstore, "Storage", DISPLAY_ERROR)) return fail_with_storage();
    if (!send_bootstrap_file(jcr, fd) || !response(jcr, fd, OKbootstrap, "Bootstrap", DISPLAY_ERROR))
      return fail_with_storage();
    if (!jcr->bootstrap_file) {
      Jmsg(jcr, M_FATAL, 0, "Deprecated feature ... use bootstrap.\n");
      return fail_with_storage();
    }
  }
  if (!send_runscripts_commands(jcr)) return fail_with_storage();
  bnet_fsend(fd, "verify level=%s\n", word);
  if (!response(jcr, fd, OKverify, "Verify", DISPLAY_ERROR)) return fail_with_storage();

  bool got;
  // InitCatalog stores what the File daemon sends instead of comparing it. As no Storage daemon
  // takes part, its side is marked finished and good beforehand; the other levels without a volume
  // do the same below.
  if (level == LEVEL_VERIFY_INIT) {
    jcr->sd_reader_done = true;
    jcr->SDJobStatus = JOBSTAT_OK;
    got = get_attributes_and_put_in_catalog(jcr);
  } else {
    if (!volume) {
      jcr->sd_reader_done = true;
      jcr->SDJobStatus = JOBSTAT_OK;
    }
    got = get_attributes_and_compare_to_catalog(jcr, jcr->prior_job_record.JobId);
    // The comparison's letter; the File daemon's end line below sets the
    // job status again.
  }
  const int compared = jcr->JobStatus;
  // A comparison that found differences also returns false, but it is a completed verify and goes
  // on. Any other false is a failure: it becomes fatal unless the job already has a stopped
  // status, which is kept.
  if (!got && compared != JOBSTAT_DIFFERENCES) {
    if (!stopped(jcr)) set_jcr_job_status(jcr, JOBSTAT_FATAL);
    wait_for_job_termination(jcr);
    return false;
  }
  if (wait_for_job_termination(jcr) != JOBSTAT_OK) return false;
  // Passes on the comparison's result, saved before the wait, so that a good end line from the
  // File daemon does not turn differences into "Verify OK".
  verify_cleanup(jcr, compared == JOBSTAT_DIFFERENCES ? JOBSTAT_DIFFERENCES : JOBSTAT_OK);
  return true;
}

void verify_cleanup(DIR_JCR* jcr, int TermCode) {
  // Nothing below runs unless this call obtains the job's end, so there is one end record and one
  // report.
  if (!claim_job_end(jcr)) return;
  const bool volume = jcr->JobLevel == LEVEL_VERIFY_VOLUME_TO_CATALOG;
  // A volume verify that examined another number of files than its
  // bootstrap selects is no good verify; one that never got as far as a
  // bootstrap ends as it was asked, never "Verify OK" by default.
  if (volume && (TermCode == JOBSTAT_OK || TermCode == JOBSTAT_DIFFERENCES) && jcr->JobFiles != jcr->ExpectedFiles) {
    Jmsg(jcr, M_ERROR, 0, "Examined %u of the %u files expected.\n", jcr->JobFiles, jcr->ExpectedFiles);
    // With 12 files expected and 11 examined, the verify ends in error even if all 11 matched. A
    // canceled or failed job keeps its own code, since a short count is expected there.
    TermCode = JOBSTAT_ERROR;
  }
  update_job_end(jcr, TermCode);
  // Only a bootstrap marked for deletion is removed. Clearing the flag keeps a later step from
  // deleting the path again.
  if (jcr->unlink_bootstrap && jcr->bootstrap_file) {
    unlink(jcr->bootstrap_file);
    jcr->unlink_bootstrap = false;
  }
  // A stopped job may leave the Storage daemon still working, so it is told to end. The wait is
  // made only while the message thread runs.
  if (stopped(jcr) && jcr->store_bsock) {
    bnet_sig(jcr->store_bsock, NETSIG_TERMINATE);
    if (storage_daemon_message_thread_running(jcr)) wait_for_storage_daemon_termination(jcr);
  }
  // Read again after update_job_end, so that the report shows the times stored in the catalog. A
  // failure only gives a warning, and the report uses the record at hand.
  if (jcr->db && !db_get_job_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, M_WARNING, 0, "Error getting job record for stats: %s", db_strerror(jcr->db));
  }

  char term_code[100], fd_term_msg[100], sd_term_msg[100], sdt[50], edt[50], ec1[30], ec2[30];
  // Points to a fixed text for the known codes. The buffer is filled only for an unknown code,
  // which is printed as number and letter.
  const char* term_msg = term_code;
  int msg_type = M_INFO;
  switch (TermCode) {
    case JOBSTAT_OK: term_msg = "Verify OK"; break;
    case JOBSTAT_DIFFERENCES: term_msg = "Verify Differences"; break;
    case JOBSTAT_NONFATAL: term_msg = "Verify warnings"; break;
    case JOBSTAT_CANCELED: term_msg = "Verify Canceled"; break;
    case JOBSTAT_ERROR:
    case JOBSTAT_FATAL:
      term_msg = "*** Verify Error ***";
      msg_type = M_ERROR;
      break;
    default:
      snprintf(term_code, sizeof(term_code), "Inappropriate term code: %d %c\n", TermCode, TermCode);
      break;
  }
  bstrftimes(sdt, sizeof(sdt), jcr->job_record.StartTime);
  bstrftimes(edt, sizeof(edt), jcr->job_record.EndTime);
  jobstatus_to_ascii(jcr->FDJobStatus, fd_term_msg, sizeof(fd_term_msg));
  const char* fileset = jcr->fileset ? jcr->fileset->hdr.name : "";
  const char* client = jcr->client ? jcr->client->hdr.name : "";
  const char* vjob = jcr->verify_job ? jcr->verify_job->hdr.name : "";
  // A volume verify's report adds the files expected and the Storage
  // daemon's status.
  char expected[80] = "", sd_line[160] = "";
  // For other levels both strings stay empty, and their places in the report below print nothing.
  if (volume) {
    jobstatus_to_ascii(jcr->SDJobStatus, sd_term_msg, sizeof(sd_term_msg));
    snprintf(expected, sizeof(expected), "  Files Expected:         %s\n",
             edit_uint64_with_commas(jcr->ExpectedFiles, ec1));
    snprintf(sd_line, sizeof(sd_line), "  SD termination status:  %s\n", sd_term_msg);
  }
  Jmsg(jcr, msg_type, 0,
       "Wyvorn %s (%s): %s\n"
       "  JobId:                  %d\n"
       "  Job:                    %s\n"
       "  FileSet:                %s\n"
       "  Verify Level:           %s\n"
       "  Client:                 %s\n"
       "  Verify JobId:           %d\n"
       "  Verify Job:             %s\n"
       "  Start time:             %s\n"
       "  End time:               %s\n"
       "%s"
       "  Files Examined:         %s\n"
       "  Non-fatal FD errors:    %d\n"
       "  FD termination status:  %s\n"
       "%s"
       "  Termination:            %s\n\n",
       WYVORN_VERSION, WYVORN_BUILD_DATE, edt, (int)jcr->job_record.JobId, jcr->job_record.Job, fileset,
       level_to_str(jcr->JobLevel), client, (int)jcr->prior_job_record.JobId, vjob, sdt, edt, expected,
       edit_uint64_with_commas(jcr->JobFiles, ec2), (int)jcr->Errors, fd_term_msg, sd_line, term_msg);
}
