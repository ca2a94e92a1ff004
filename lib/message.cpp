// Message routing: formatting of job and daemon messages, delivery to the
// destinations of a Messages resource, queued job messages, debug output.
#include "lib/message.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/berrno.h"
#include "lib/bpipe.h"
#include "lib/command_template.h"
#include "lib/jcr.h"
#include "lib/signals.h"

int debug_level = 0;
int verbose = 0;
utime_t daemon_start_time = 0;
char my_name[MAX_NAME_LENGTH] = "wyvorn";
std::atomic<const char*> working_directory{nullptr};

FILE* con_fd = nullptr;
brwlock_t con_lock;
volatile bool console_msg_pending = false;

namespace {

// con_lock must be usable before main() runs any code of ours.
struct ConLockInit {
  ConLockInit() { rwl_init(&con_lock); }
} con_lock_init;

// Guards daemon_msgs, every MSGS copy's open files and the job copies. It is
// re-entrant so that a fault reported while delivering cannot deadlock.
brmutex_t msg_mutex;
pthread_once_t msg_mutex_once = PTHREAD_ONCE_INIT;
void make_msg_mutex() { brmutex_init(&msg_mutex); }
class MsgLock {
 public:
  MsgLock() {
    pthread_once(&msg_mutex_once, make_msg_mutex);
    brmutex_lock(&msg_mutex);
  }
  ~MsgLock() { brmutex_unlock(&msg_mutex); }
};

// The Director cancels job threads; a thread cancelled inside stdio calls
// while it holds a message lock would leave every later message blocked, so
// delivery runs with cancellation held off.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }

 private:
  int old_;
};

MSGS* daemon_msgs = nullptr;  // the daemon's own copy; null: standard output

pthread_mutex_t trace_mutex = PTHREAD_MUTEX_INITIALIZER;
FILE* trace_fd = nullptr;
bool trace_on = false;

DIRECTOR_MSG_HOOK* director_hook = nullptr;
CATALOG_MSG_HOOK* catalog_hook = nullptr;
MSG_EXIT_HOOK* exit_hook = nullptr;
std::atomic<bool> daemon_ending{false};

bool type_bit(const uint8_t* bits, int type) { return (bits[type >> 3] >> (type & 7)) & 1; }
void set_type_bit(uint8_t* bits, int type) { bits[type >> 3] |= (uint8_t)(1u << (type & 7)); }
void clear_type_bit(uint8_t* bits, int type) { bits[type >> 3] &= (uint8_t) ~(1u << (type & 7)); }

void recompute_send_msg(MSGS* msgs) {
  memset(msgs->send_msg, 0, sizeof(msgs->send_msg));
  for (DEST* d = msgs->dest_chain; d; d = d->next) {
    for (int i = 0; i < MSG_TYPE_BYTES; i++) msgs->send_msg[i] |= d->msg_types[i];
  }
}

void free_dest_chain(DEST* d) {
  while (d) {
    DEST* next = d->next;
    if (d->fd) fclose(d->fd);
    if (d->mail_filename) {
      unlink(d->mail_filename);
      bfree(d->mail_filename);
    }
    bfree(d->where);
    bfree(d->mail_cmd);
    bfree(d);
    d = next;
  }
}

// A private copy of a Messages resource: the same destinations, no open files.
MSGS* copy_msgs(const MSGS* src) {
  auto* m = static_cast<MSGS*>(bcalloc(1, sizeof(MSGS)));
  m->mail_command = bstrdup(src->mail_command);
  m->operator_command = bstrdup(src->operator_command);
  DEST** tail = &m->dest_chain;
  for (const DEST* s = src->dest_chain; s; s = s->next) {
    auto* d = static_cast<DEST*>(bcalloc(1, sizeof(DEST)));
    d->dest_code = s->dest_code;
    memcpy(d->msg_types, s->msg_types, sizeof(d->msg_types));
    d->where = bstrdup(s->where);
    d->mail_cmd = bstrdup(s->mail_cmd);
    *tail = d;
    tail = &d->next;
  }
  recompute_send_msg(m);
  return m;
}

void free_msgs_copy(MSGS* m) {
  if (!m) return;
  free_dest_chain(m->dest_chain);
  bfree(m->mail_command);
  bfree(m->operator_command);
  bfree(m);
}

// "21-Dec 20:15 " for the message's time.
std::string date_prefix(utime_t mtime) {
  time_t t = (time_t)mtime;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%d-%b %H:%M ", &tm);
  return buf;
}

// The unique job name without its date-time suffix (three '.' parts).
std::string job_base_name(const char* job) {
  std::string name = job;
  for (int i = 0; i < 3; i++) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) break;
    name.erase(dot);
  }
  return name;
}

const char* job_status_word(int status) {
  switch (status) {
    case JOBSTAT_OK: return "OK";
    case JOBSTAT_ERROR:
    case JOBSTAT_FATAL: return "Error";
    case JOBSTAT_CANCELED: return "Canceled";
    case JOBSTAT_DIFFERENCES: return "Differences";
    default: return "Unknown";
  }
}

// Seconds a mail or operator command may run before it is killed.
constexpr int kMsgCommandWait = 300;

// Value of a %-code of a mail or operator command: %c client name, %d daemon
// name, %e job exit status, %i JobId, %j unique job name, %n job name,
// %r recipients (the destination's where text).
bool msg_code_value(char code, const JCR* jcr, const char* where, std::string& out) {
  switch (code) {
    case 'c': out = jcr && jcr->client_name ? jcr->client_name : ""; return true;
    case 'd': out = my_name; return true;
    case 'e': out = jcr ? job_status_word(jcr->JobStatus) : ""; return true;
    case 'i': out = jcr ? std::to_string(jcr->JobId) : "0"; return true;
    case 'j': out = jcr ? jcr->Job : ""; return true;
    case 'n': out = jcr ? job_base_name(jcr->Job) : ""; return true;
    case 'r': out = where ? where : ""; return true;
    default: return false;
  }
}

// The argument vector of a mail or operator command: the template is split
// into words before the %-codes are filled in (build_command), so that no
// job or client name can change the command's shape. A word that is exactly
// "%r" becomes one argument per recipient, since the where text lists them
// separated by blanks.
bool build_msg_argv(const char* tmpl, const JCR* jcr, const char* where,
                    std::vector<std::string>& argv, std::string& err) {
  POOL_MEM errmsg(PM_EMSG);
  std::vector<std::string> words;
  if (!split_command_template(tmpl, words, errmsg.addr()) ||
      !build_command(
          tmpl, [&](char code, std::string& out) { return msg_code_value(code, jcr, where, out); },
          argv, errmsg.addr())) {
    err = errmsg.c_str();
    return false;
  }
  std::vector<std::string> expanded;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i >= words.size() || words[i] != "%r") {
      expanded.push_back(argv[i]);
      continue;
    }
    const char* p = where ? where : "";
    while (*p) {
      while (*p == ' ') p++;
      const char* start = p;
      while (*p && *p != ' ') p++;
      if (p > start) expanded.emplace_back(start, p);
    }
  }
  argv.swap(expanded);
  return true;
}

std::string join_words(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& w : argv) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line;
}

// Writes to a child's standard input with SIGPIPE blocked: a child that
// ends without reading must not kill the daemon. A SIGPIPE raised by these
// writes is taken off the thread before the mask is restored.
bool write_to_child(FILE* to, FILE* input, const char* text) {
  PipeSignalBlock no_sigpipe;
  bool ok = true;
  if (input) {
    rewind(input);
    char buf[4096];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof(buf), input)) > 0) ok = fwrite(buf, 1, n, to) == n;
  }
  if (ok && text) ok = fputs(text, to) >= 0;
  if (fflush(to) != 0) ok = false;
  return ok;
}

// Runs a mail or operator command with `input` (may be null) and then
// `text` (may be null) on its standard input. False with the reason in err
// when it could not be started or did not end well.
bool run_msg_command(const std::vector<std::string>& argv, FILE* input, const char* text,
                     std::string& err) {
  BPIPE* bpipe = open_bpipe_argv(argv, kMsgCommandWait, "w");
  if (!bpipe) {
    berrno be;
    err = std::string("could not start the program: ") + be.bstrerror();
    return false;
  }
  bool written = write_to_child(bpipe->wfd, input, text);
  int status = close_bpipe(bpipe);
  if (status != 0) {
    berrno be;
    err = be.bstrerror(status);
    return false;
  }
  if (!written) {
    err = "the program did not read all of its input";
    return false;
  }
  return true;
}

void report_internal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report_internal(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  bvsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s", my_name, buf);
  fflush(stderr);
}

// Appends a dated message to the console spool.
void write_console(const std::string& dated) {
  rwl_writelock(&con_lock);
  const char* wd = working_directory;
  if (!con_fd && wd) {
    std::string name = std::string(wd) + "/" + my_name + ".conmsg";
    con_fd = fopen(name.c_str(), "a+b");
    if (!con_fd) {
      report_internal("Could not open console message file %s: ERR=%s\n", name.c_str(),
                      strerror(errno));
    }
  }
  if (con_fd) {
    fputs(dated.c_str(), con_fd);
    fflush(con_fd);
    console_msg_pending = true;
  } else {
    fputs(dated.c_str(), stdout);
    fflush(stdout);
  }
  rwl_writeunlock(&con_lock);
}

FILE* open_mail_spool(DEST* d) {
  const char* wd = working_directory;
  std::string dir = wd ? wd : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string tmpl = dir + "/" + my_name + ".mail.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    report_internal("Could not create mail spool file %s: ERR=%s\n", tmpl.c_str(), strerror(errno));
    return nullptr;
  }
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    unlink(name.data());
    return nullptr;
  }
  d->mail_filename = bstrdup(name.data());
  return f;
}

// Names of the "file" destinations emptied since the daemon started; under
// msg_mutex. Never destroyed: a thread may still deliver while the process exits.
std::set<std::string>& emptied_files() {
  static auto* names = new std::set<std::string>;
  return *names;
}

// Opens a "file" or "append" destination for this copy of the Messages
// resource. Every copy (the daemon's, each job's) appends, so that writers
// never overwrite each other; a "file" destination is emptied by its first
// opening after the daemon started only. Requires msg_mutex.
FILE* open_message_file(const DEST* d) {
  const char* where = d->where ? d->where : "";
  bool empty_it = d->dest_code == DEST_FILE && emptied_files().count(where) == 0;
  int fd = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty_it ? O_TRUNC : 0), 0666);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "ab");
  if (!f) {
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return nullptr;
  }
  if (empty_it) emptied_files().insert(where);
  return f;
}

// Work that must run without msg_mutex held: it may block on a peer or a child.
struct Deferred {
  int dest_code;
  std::string where;
  std::vector<std::string> argv;  // operator command
  std::string text;
};

// Delivers to one destination; requires msg_mutex.
void deliver(JCR* jcr, DEST* d, int type, utime_t mtime, const char* msg,
             std::vector<Deferred>& later) {
  switch (d->dest_code) {
    case DEST_STDOUT:
      fputs(msg, stdout);
      fflush(stdout);
      break;
    case DEST_STDERR:
      fputs(msg, stderr);
      fflush(stderr);
      break;
    case DEST_SYSLOG:
      syslog(LOG_DAEMON | LOG_ERR, "%s", msg);
      break;
    case DEST_CONSOLE:
      write_console(date_prefix(mtime) + msg);
      break;
    case DEST_FILE:
    case DEST_APPEND:
      if (!d->fd) {
        d->fd = open_message_file(d);
        if (!d->fd) {
          report_internal("Could not open message file %s: ERR=%s\n%s", d->where ? d->where : "",
                          strerror(errno), msg);
          break;
        }
      }
      fputs(date_prefix(mtime).c_str(), d->fd);
      fputs(msg, d->fd);
      fflush(d->fd);
      break;
    case DEST_MAIL:
    case DEST_MAIL_ON_ERROR:
    case DEST_MAIL_ON_SUCCESS:
      if (!d->fd && !(d->fd = open_mail_spool(d))) break;
      fputs(date_prefix(mtime).c_str(), d->fd);
      fputs(msg, d->fd);
      fflush(d->fd);
      break;
    case DEST_OPERATOR: {
      const char* where = d->where ? d->where : "";
      std::vector<std::string> argv;
      std::string err;
      if (!d->mail_cmd) {
        report_internal("Operator command not defined; message for %s not sent:\n%s", where, msg);
      } else if (!build_msg_argv(d->mail_cmd, jcr, d->where, argv, err)) {
        report_internal("Bad operator command \"%s\": %s\n%s", d->mail_cmd, err.c_str(), msg);
      } else {
        later.push_back({DEST_OPERATOR, where, std::move(argv), date_prefix(mtime) + msg});
      }
      break;
    }
    case DEST_DIRECTOR:
      later.push_back({DEST_DIRECTOR, d->where ? d->where : "", {}, msg});
      break;
    case DEST_CATALOG:
      later.push_back({DEST_CATALOG, "", {}, msg});
      break;
    default:
      break;
  }
}

// Set while this thread runs a director or catalog hook: a hook that fails
// may report through Jmsg, and that report must not call the hook again.
thread_local bool in_msg_hook = false;

void run_deferred(JCR* jcr, int type, utime_t mtime, std::vector<Deferred>& later) {
  for (Deferred& w : later) {
    if (in_msg_hook && w.dest_code != DEST_OPERATOR) {
      report_internal("%s", w.text.c_str());
      continue;
    }
    std::string err;
    switch (w.dest_code) {
      case DEST_OPERATOR:
        if (!run_msg_command(w.argv, nullptr, w.text.c_str(), err)) {
          report_internal("Operator message to %s not sent: %s\nCMD=%s\n%s", w.where.c_str(),
                          err.c_str(), join_words(w.argv).c_str(), w.text.c_str());
        }
        break;
      case DEST_DIRECTOR:
        if (director_hook) {
          in_msg_hook = true;
          director_hook(jcr, w.where.c_str(), type, mtime, w.text.c_str());
          in_msg_hook = false;
        } else {
          report_internal("No route to the Director for: %s", w.text.c_str());
        }
        break;
      case DEST_CATALOG:
        if (catalog_hook) {
          in_msg_hook = true;
          catalog_hook(jcr, type, mtime, w.text.c_str());
          in_msg_hook = false;
        } else {
          report_internal("No catalog route for: %s", w.text.c_str());
        }
        break;
    }
  }
}

// Sends a mail destination's collected messages, if its kind calls for it.
void send_mail(JCR* jcr, DEST* d) {
  bool send = true;
  if (d->dest_code == DEST_MAIL_ON_ERROR) send = !jcr || jcr->JobStatus != JOBSTAT_OK;
  if (d->dest_code == DEST_MAIL_ON_SUCCESS) send = jcr && jcr->JobStatus == JOBSTAT_OK;
  if (!send) return;
  if (!d->mail_cmd) {
    report_internal("Mail command not defined; mail to %s not sent.\n", d->where ? d->where : "");
    return;
  }
  std::vector<std::string> argv;
  std::string err;
  if (!build_msg_argv(d->mail_cmd, jcr, d->where, argv, err)) {
    report_internal("Bad mail command \"%s\": %s\n", d->mail_cmd, err.c_str());
  } else if (!run_msg_command(argv, d->fd, nullptr, err)) {
    report_internal("Mail to %s not sent: %s\nCMD=%s\n", d->where ? d->where : "", err.c_str(),
                    join_words(argv).c_str());
  }
}

// "<name> JobId <n>: " and the type word; ending types also name the source place.
void format_prefix(POOLMEM*& buf, const char* file, int line, JCR* jcr, int type) {
  if (jcr && jcr->JobId) {
    Mmsg(buf, "%s JobId %u: ", my_name, jcr->JobId);
  } else {
    Mmsg(buf, "%s: ", my_name);
  }
  char word[300];
  word[0] = 0;
  switch (type) {
    case MSG_ABORT: bsnprintf(word, sizeof(word), "ABORTING due to ERROR in %s:%d\n", file, line); break;
    case MSG_ERROR_EXIT: bsnprintf(word, sizeof(word), "ERROR TERMINATION at %s:%d\n", file, line); break;
    case MSG_FATAL: bstrncpy(word, "Fatal error: ", sizeof(word)); break;
    case MSG_ERROR: bstrncpy(word, "Error: ", sizeof(word)); break;
    case MSG_WARNING: bstrncpy(word, "Warning: ", sizeof(word)); break;
    case MSG_SECURITY: bstrncpy(word, "Security violation: ", sizeof(word)); break;
    default: break;
  }
  pm_strcat(buf, word);
}

// Prefix and formatted text in one buffer; counts the job's errors.
void format_job_message(POOL_MEM& out, const char* file, int line, JCR* jcr, int type,
                        const char* fmt, va_list ap) {
  format_prefix(out.addr(), file, line, jcr, type);
  POOL_MEM body(PM_MESSAGE);
  Mmsgv(body.addr(), fmt, ap);
  pm_strcat(out, body.c_str());
  if (jcr && (type == MSG_FATAL || type == MSG_ERROR)) {
    jcr->lock();
    jcr->JobErrors++;
    jcr->unlock();
  }
}

[[noreturn]] void end_daemon(int type) {
  if (!daemon_ending.exchange(true) && exit_hook) exit_hook(type);
  if (type == MSG_ABORT) abort();
  exit(1);
}

bool ends_daemon(int type) { return type == MSG_ABORT || type == MSG_ERROR_EXIT; }

const char* base_name(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

void add_msg_dest(MSGS* msgs, int dest_code, int msg_type, const char* where, const char* mail_cmd) {
  if (msg_type < 1 || msg_type > MSG_MAX || dest_code < 1 || dest_code > DEST_MAX) return;
  DEST* d = msgs->dest_chain;
  DEST* last = nullptr;
  for (; d; last = d, d = d->next) {
    if (d->dest_code == dest_code && bstrcmp(d->where, where)) break;
  }
  if (!d) {
    d = static_cast<DEST*>(bcalloc(1, sizeof(DEST)));
    d->dest_code = dest_code;
    d->where = bstrdup(where);
    d->mail_cmd = bstrdup(mail_cmd);
    if (last) {
      last->next = d;
    } else {
      msgs->dest_chain = d;
    }
  } else if (mail_cmd && !d->mail_cmd) {
    d->mail_cmd = bstrdup(mail_cmd);
  }
  set_type_bit(d->msg_types, msg_type);
  set_type_bit(msgs->send_msg, msg_type);
}

void rem_msg_dest(MSGS* msgs, int dest_code, int msg_type, const char* where) {
  if (msg_type < 1 || msg_type > MSG_MAX) return;
  for (DEST* d = msgs->dest_chain; d; d = d->next) {
    if (d->dest_code == dest_code && bstrcmp(d->where, where)) {
      clear_type_bit(d->msg_types, msg_type);
      recompute_send_msg(msgs);
      return;
    }
  }
}

bool msgs_send_type(const MSGS* msgs, int msg_type) {
  return msg_type >= 1 && msg_type <= MSG_MAX && type_bit(msgs->send_msg, msg_type);
}

void free_msgs_res(MSGS* msgs) {
  free_dest_chain(msgs->dest_chain);
  msgs->dest_chain = nullptr;
  bfree_and_null(msgs->mail_command);
  bfree_and_null(msgs->operator_command);
  memset(msgs->send_msg, 0, sizeof(msgs->send_msg));
}

void my_name_is(int argc, char* const argv[], const char* name) {
  bstrncpy(my_name, name, sizeof(my_name));
}

bool set_working_directory(const char* dir) {
  // Other threads read working_directory without a lock while a reload sets
  // it again: each value is a text of its own that never changes and is
  // never freed, and only the pointer to it is replaced.
  static auto* values = new std::vector<std::unique_ptr<char[]>>;
  struct stat st;
  if (!dir || strlen(dir) >= 4096 || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;
  }
  MsgLock lock;
  for (const auto& v : *values) {
    if (strcmp(v.get(), dir) == 0) {  // a value seen before is used again
      working_directory = v.get();
      return true;
    }
  }
  size_t len = strlen(dir) + 1;
  values->emplace_back(new char[len]);
  memcpy(values->back().get(), dir, len);
  working_directory = values->back().get();
  return true;
}

void init_msg(JCR* jcr, MSGS* msgs) {
  MsgLock lock;
  if (jcr) {
    free_msgs_copy(jcr->jcr_msgs);
    jcr->jcr_msgs = msgs ? copy_msgs(msgs) : nullptr;
    return;
  }
  free_msgs_copy(daemon_msgs);
  if (msgs) {
    daemon_msgs = copy_msgs(msgs);
  } else {
    daemon_msgs = static_cast<MSGS*>(bcalloc(1, sizeof(MSGS)));
    for (int t = 1; t <= MSG_MAX; t++) add_msg_dest(daemon_msgs, DEST_STDOUT, t, nullptr, nullptr);
  }
}

void close_msg(JCR* jcr) {
  NoCancel no_cancel;
  MSGS* msgs;
  {
    MsgLock lock;
    if (jcr) {
      msgs = jcr->jcr_msgs;
      jcr->jcr_msgs = nullptr;
    } else {
      msgs = daemon_msgs;
      daemon_msgs = nullptr;
    }
  }
  if (!msgs) return;
  for (DEST* d = msgs->dest_chain; d; d = d->next) {
    if (!d->fd) continue;
    if (d->dest_code == DEST_MAIL || d->dest_code == DEST_MAIL_ON_ERROR ||
        d->dest_code == DEST_MAIL_ON_SUCCESS) {
      fflush(d->fd);
      send_mail(jcr, d);
    }
  }
  free_msgs_copy(msgs);
}

void term_msg() {
  close_msg(nullptr);
  {
    MsgLock lock;
    emptied_files().clear();  // a daemon started again empties its files again
  }
  rwl_writelock(&con_lock);
  if (con_fd) {
    fclose(con_fd);
    con_fd = nullptr;
  }
  rwl_writeunlock(&con_lock);
  set_trace(0);
}

void dispatch_message(JCR* jcr, int type, utime_t mtime, const char* msg) {
  NoCancel no_cancel;
  if (mtime == 0) mtime = time(nullptr);
  std::vector<Deferred> later;
  {
    MsgLock lock;
    MSGS* msgs = jcr && jcr->jcr_msgs ? jcr->jcr_msgs : daemon_msgs;
    if (!msgs) {
      fputs(msg, stdout);
      fflush(stdout);
      return;
    }
    if (type < 1 || type > MSG_MAX || !type_bit(msgs->send_msg, type)) return;
    for (DEST* d = msgs->dest_chain; d; d = d->next) {
      if (type_bit(d->msg_types, type)) deliver(jcr, d, type, mtime, msg, later);
    }
  }
  run_deferred(jcr, type, mtime, later);
}

void j_msg(const char* file, int line, JCR* jcr, int type, utime_t mtime, const char* fmt, ...) {
  POOL_MEM out(PM_MESSAGE);
  va_list ap;
  va_start(ap, fmt);
  format_job_message(out, file, line, jcr, type, fmt, ap);
  va_end(ap);
  dispatch_message(jcr, type, mtime, out.c_str());
  if (ends_daemon(type)) end_daemon(type);
}

void q_msg(const char* file, int line, JCR* jcr, int type, utime_t mtime, const char* fmt, ...) {
  POOL_MEM out(PM_MESSAGE);
  va_list ap;
  va_start(ap, fmt);
  format_job_message(out, file, line, jcr, type, fmt, ap);
  va_end(ap);
  if (!jcr || ends_daemon(type)) {
    dispatch_message(jcr, type, mtime, out.c_str());
    if (ends_daemon(type)) end_daemon(type);
    return;
  }
  size_t len = strlen(out.c_str());
  auto* item = static_cast<MQUEUE_ITEM*>(bmalloc(sizeof(MQUEUE_ITEM) + len));
  item->type = type;
  item->mtime = mtime ? mtime : time(nullptr);
  memcpy(item->msg, out.c_str(), len + 1);
  pthread_mutex_lock(&jcr->msg_queue_mutex);
  jcr->msg_queue.append(item);
  pthread_mutex_unlock(&jcr->msg_queue_mutex);
}

void e_msg(const char* file, int line, int type, int level, const char* fmt, ...) {
  POOL_MEM out(PM_MESSAGE);
  va_list ap;
  va_start(ap, fmt);
  format_job_message(out, file, line, nullptr, type, fmt, ap);
  va_end(ap);
  dispatch_message(nullptr, type, 0, out.c_str());
  if (ends_daemon(type)) end_daemon(type);
}

void dequeue_messages(JCR* jcr) {
  pthread_mutex_lock(&jcr->msg_queue_mutex);
  if (jcr->dequeuing) {
    pthread_mutex_unlock(&jcr->msg_queue_mutex);
    return;
  }
  jcr->dequeuing = true;
  // One item at a time, so that a message queued while delivering (by a
  // hook, say) is delivered in this pass without holding the queue's mutex.
  while (auto* item = static_cast<MQUEUE_ITEM*>(jcr->msg_queue.first())) {
    jcr->msg_queue.remove(item);
    pthread_mutex_unlock(&jcr->msg_queue_mutex);
    dispatch_message(jcr, item->type, item->mtime, item->msg);
    bfree(item);
    pthread_mutex_lock(&jcr->msg_queue_mutex);
  }
  jcr->dequeuing = false;
  pthread_mutex_unlock(&jcr->msg_queue_mutex);
}

namespace {

void write_debug(const char* file, int line, int level, const char* fmt, va_list ap, bool to_trace) {
  POOL_MEM out(PM_MESSAGE);
  if (level > 0) {
    Mmsg(out, "%s: %s:%d ", my_name, base_name(file), line);
  }
  POOL_MEM body(PM_MESSAGE);
  Mmsgv(body.addr(), fmt, ap);
  pm_strcat(out, body.c_str());
  NoCancel no_cancel;
  pthread_mutex_lock(&trace_mutex);
  FILE* f = to_trace && trace_fd ? trace_fd : stdout;
  fputs(out.c_str(), f);
  fflush(f);
  pthread_mutex_unlock(&trace_mutex);
}

}  // namespace

void d_msg(const char* file, int line, int level, const char* fmt, ...) {
  if (debug_level < level) return;
  va_list ap;
  va_start(ap, fmt);
  write_debug(file, line, level, fmt, ap, true);
  va_end(ap);
}

void p_msg(const char* file, int line, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_debug(file, line, level, fmt, ap, false);
  va_end(ap);
}

int Mmsgv(POOLMEM*& buf, const char* fmt, va_list ap) {
  for (;;) {
    int32_t size = sizeof_pool_memory(buf);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, (size_t)size, fmt, copy);
    va_end(copy);
    if (n < 0) {
      buf[0] = 0;
      return 0;
    }
    if (n < size) return n;
    buf = realloc_pool_memory(buf, n + 1);
  }
}

int Mmsg(POOLMEM*& buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Mmsgv(buf, fmt, ap);
  va_end(ap);
  return n;
}

int Mmsg(POOL_MEM& buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Mmsgv(buf.addr(), fmt, ap);
  va_end(ap);
  return n;
}

int m_msg(const char* file, int line, POOLMEM*& buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Mmsgv(buf, fmt, ap);
  va_end(ap);
  return n;
}

void set_trace(int trace_flag) {
  if (trace_flag < 0) return;
  pthread_mutex_lock(&trace_mutex);
  if (trace_flag == 0) {
    if (trace_fd) fclose(trace_fd);
    trace_fd = nullptr;
    trace_on = false;
  } else if (!trace_on) {
    const char* wd = working_directory;
    std::string name = std::string(wd ? wd : ".") + "/" + my_name + ".trace";
    trace_fd = fopen(name.c_str(), "a+b");
    trace_on = trace_fd != nullptr;
    if (!trace_fd) {
      fprintf(stderr, "%s: Could not open trace file %s: ERR=%s\n", my_name, name.c_str(),
              strerror(errno));
    }
  }
  pthread_mutex_unlock(&trace_mutex);
}

bool get_trace() {
  pthread_mutex_lock(&trace_mutex);
  bool on = trace_on;
  pthread_mutex_unlock(&trace_mutex);
  return on;
}

void set_director_msg_hook(DIRECTOR_MSG_HOOK* hook) { director_hook = hook; }
void set_catalog_msg_hook(CATALOG_MSG_HOOK* hook) { catalog_hook = hook; }
void set_msg_exit_hook(MSG_EXIT_HOOK* hook) { exit_hook = hook; }
