// Job and daemon messages: types, the Messages resource record and its
// destinations, routing, queued job messages, debug output and trace.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "lib/base.h"
#include "lib/locks.h"
#include "lib/mem_pool.h"
#include "lib/parse_conf.h"

struct JCR;

// Message types.
enum {
  MSG_ABORT = 1,        // ends the daemon (abort)
  MSG_DEBUG = 2,
  MSG_FATAL = 3,        // fatal job error
  MSG_ERROR = 4,
  MSG_WARNING = 5,
  MSG_INFO = 6,
  MSG_SAVED = 7,
  MSG_NOTSAVED = 8,
  MSG_SKIPPED = 9,
  MSG_MOUNT = 10,
  MSG_ERROR_EXIT = 11,  // ends the daemon (exit)
  MSG_TERM = 12,
  MSG_RESTORED = 13,
  MSG_SECURITY = 14,
  MSG_ALERT = 15,
  MSG_VOLMGMT = 16,
  MSG_ALL = 17,         // "all" in a Messages destination: types 1 to 16
};
constexpr int MSG_MAX = MSG_VOLMGMT;  // highest real type

// Short aliases of the message types.
enum {
  M_ABORT = MSG_ABORT,
  M_DEBUG = MSG_DEBUG,
  M_FATAL = MSG_FATAL,
  M_ERROR = MSG_ERROR,
  M_WARNING = MSG_WARNING,
  M_INFO = MSG_INFO,
  M_SAVED = MSG_SAVED,
  M_NOTSAVED = MSG_NOTSAVED,
  M_SKIPPED = MSG_SKIPPED,
  M_MOUNT = MSG_MOUNT,
  M_ERROR_TERM = MSG_ERROR_EXIT,
  M_TERM = MSG_TERM,
  M_RESTORED = MSG_RESTORED,
  M_SECURITY = MSG_SECURITY,
  M_ALERT = MSG_ALERT,
  M_VOLMGMT = MSG_VOLMGMT,
};

// Destination kinds of a Messages resource (the store routine's codes).
enum {
  DEST_SYSLOG = 1,
  DEST_MAIL = 2,
  DEST_FILE = 3,
  DEST_APPEND = 4,
  DEST_STDOUT = 5,
  DEST_STDERR = 6,
  DEST_DIRECTOR = 7,
  DEST_OPERATOR = 8,
  DEST_CONSOLE = 9,
  DEST_MAIL_ON_ERROR = 10,
  DEST_MAIL_ON_SUCCESS = 11,
  DEST_CATALOG = 12,
  DEST_MAX = DEST_CATALOG,
};
enum {
  MD_SYSLOG = DEST_SYSLOG,
  MD_MAIL = DEST_MAIL,
  MD_FILE = DEST_FILE,
  MD_APPEND = DEST_APPEND,
  MD_STDOUT = DEST_STDOUT,
  MD_STDERR = DEST_STDERR,
  MD_DIRECTOR = DEST_DIRECTOR,
  MD_OPERATOR = DEST_OPERATOR,
  MD_CONSOLE = DEST_CONSOLE,
  MD_MAIL_ON_ERROR = DEST_MAIL_ON_ERROR,
  MD_MAIL_ON_SUCCESS = DEST_MAIL_ON_SUCCESS,
  MD_CATALOG = DEST_CATALOG,
};

constexpr int MSG_TYPE_BYTES = (MSG_MAX + 8) / 8;  // one bit per type 0..MSG_MAX

// One destination of a Messages resource: a kind, what it names, and the
// message types it takes. Owned by its MSGS.
struct DEST {
  DEST* next;
  int dest_code;                   // DEST_*
  uint8_t msg_types[MSG_TYPE_BYTES];
  char* where;                     // file name, addresses or director names; heap, may be null
  char* mail_cmd;                  // command for mail and operator kinds; heap, may be null
  FILE* fd;                        // open file or mail spool while in use (job copies)
  char* mail_filename;             // the mail spool file's name while one is open
};

// The Messages resource record. The parser fills mail_command and
// operator_command directly; the destinations change only through
// add_msg_dest and rem_msg_dest.
struct MSGS {
  RES hdr;
  char* mail_command;              // heap, may be null
  char* operator_command;          // heap, may be null
  DEST* dest_chain;                // in the order the directives named them
  uint8_t send_msg[MSG_TYPE_BYTES];  // union of every destination's types
};

// Adds msg_type (1..MSG_MAX) to the destination of kind dest_code that names
// `where` (null for kinds without a where text), creating the destination at
// the end of the chain when there is none. `where` and `mail_cmd` are copied.
// A type outside 1..MSG_MAX or an unknown kind is ignored.
void add_msg_dest(MSGS* msgs, int dest_code, int msg_type, const char* where, const char* mail_cmd);
// Takes msg_type away from the destination of kind dest_code naming `where`;
// nothing happens when there is none.
void rem_msg_dest(MSGS* msgs, int dest_code, int msg_type, const char* where);
// True when some destination of `msgs` takes msg_type.
bool msgs_send_type(const MSGS* msgs, int msg_type);
// Frees the destination chain and both commands of a Messages resource (not
// its RES header nor the record); the parser's free routine calls it.
void free_msgs_res(MSGS* msgs);

// Daemon-wide state.
extern int debug_level;           // Dmsg prints when debug_level >= its level
extern int verbose;               // -v count
extern utime_t daemon_start_time;
extern char my_name[MAX_NAME_LENGTH];  // the daemon's name in every message
// Null until set_working_directory; the text it points at never changes.
extern std::atomic<const char*> working_directory;

// Sets my_name (argc and argv are the program's, may be 0 and null).
void my_name_is(int argc, char* const argv[], const char* name);
// Records the working directory (mail spool, console spool, trace file) in
// working_directory. False (and nothing changed) when it is not an existing
// directory or its name is longer than 4095 bytes.
bool set_working_directory(const char* dir);

// Sets up messages. With jcr null: the daemon's messages follow `msgs` (null:
// every type goes to standard output until the configuration is read). With
// a job: the job gets its own copy of `msgs` (null: the daemon's are used).
// Every copy opens its "file" and "append" destinations for appending; a
// "file" destination is emptied by its first opening after the daemon
// started (or after term_msg), never again by a later job or a reload.
void init_msg(JCR* jcr, MSGS* msgs);
// Ends a job's (or, with null, the daemon's) messages: files are closed and
// collected mail is sent through the mail command (mail on error only when
// the job did not end 'T', mail on success only when it did).
void close_msg(JCR* jcr);
// Ends all message handling at shut-down (daemon messages, console spool,
// trace file); "file" destinations are emptied again by a next start.
void term_msg();

// Delivers one message text through the job's messages (or the daemon's when
// jcr is null or the job has none). mtime is the message's time (0: now).
// The text should end in "\n"; file, append, console, mail and operator
// destinations put the message's date ("21-Dec 20:15 ") before it, the others
// take it as given. Mail is collected and sent by close_msg; operator
// commands, the director hook and the catalog hook run before the call
// returns. Never ends the daemon, whatever the type (a peer's message may
// carry any type). Delivery faults are reported on standard error.
void dispatch_message(JCR* jcr, int type, utime_t mtime, const char* msg);

// Formats a job message with the daemon's name, the JobId and a type word,
// counts fatal and error messages in the job's JobErrors, and dispatches it.
// Type MSG_ABORT and MSG_ERROR_EXIT then end the daemon (see set_msg_exit_hook).
__attribute__((format(printf, 6, 7))) void j_msg(const char* file, int line, JCR* jcr, int type,
                                                 utime_t mtime, const char* fmt, ...);
// As j_msg but the message is queued on the job and delivered later by
// dequeue_messages (immediately when jcr is null or the type ends the daemon).
__attribute__((format(printf, 6, 7))) void q_msg(const char* file, int line, JCR* jcr, int type,
                                                 utime_t mtime, const char* fmt, ...);
// Daemon message (no job), formatted as j_msg without a JobId and delivered
// through the daemon's messages. `level` is kept for the callers' form and
// does not change delivery.
__attribute__((format(printf, 5, 6))) void e_msg(const char* file, int line, int type, int level,
                                                 const char* fmt, ...);
// Debug output: printed (to standard output, or the trace file when trace
// is on) when debug_level >= level, with the daemon name, file and line.
__attribute__((format(printf, 4, 5))) void d_msg(const char* file, int line, int level,
                                                 const char* fmt, ...);
// Prints to the daemon's standard output; with a level above 0 the text is
// preceded by the daemon name, file and line.
__attribute__((format(printf, 4, 5))) void p_msg(const char* file, int line, int level,
                                                 const char* fmt, ...);
// Delivers and frees the job's queued messages in order.
void dequeue_messages(JCR* jcr);

#define Jmsg(jcr, type, mtime, ...) j_msg(__FILE__, __LINE__, (jcr), (type), (mtime), __VA_ARGS__)
#define Qmsg(jcr, type, mtime, ...) q_msg(__FILE__, __LINE__, (jcr), (type), (mtime), __VA_ARGS__)
#define Emsg(type, level, ...) e_msg(__FILE__, __LINE__, (type), (level), __VA_ARGS__)
#define Dmsg(level, ...)                                                \
  do {                                                                  \
    if (debug_level >= (level)) d_msg(__FILE__, __LINE__, (level), __VA_ARGS__); \
  } while (0)
#define Pmsg(level, ...) p_msg(__FILE__, __LINE__, (level), __VA_ARGS__)

// Formats into a pool buffer, growing (and maybe moving) it; returns the length.
__attribute__((format(printf, 2, 3))) int Mmsg(POOLMEM*& buf, const char* fmt, ...);
__attribute__((format(printf, 2, 3))) int Mmsg(POOL_MEM& buf, const char* fmt, ...);
// The va_list form has its own name: where va_list is a plain pointer
// (Windows), an overload would catch Mmsg(buf, "%s", text) calls.
int Mmsgv(POOLMEM*& buf, const char* fmt, va_list ap);
// Mmsg with the caller's file and line (kept for callers that pass them).
__attribute__((format(printf, 4, 5))) int m_msg(const char* file, int line, POOLMEM*& buf,
                                                const char* fmt, ...);

// Trace: on (1) debug output goes to "<working directory>/<my_name>.trace";
// off (0) back to standard output; a negative value leaves it as it is.
void set_trace(int trace_flag);
bool get_trace();

// The console message spool, shared with the Director's console sessions:
// messages for the console destination are appended to con_fd (the file
// "<working directory>/<my_name>.conmsg") under the write lock of con_lock
// and console_msg_pending is set. Readers take the write lock to read and
// truncate it.
extern FILE* con_fd;
extern brwlock_t con_lock;
extern volatile bool console_msg_pending;

// Hook for the director destination: delivers the message to the Director
// (the Storage daemon sends it on the job's Director connection). jcr is
// null for a daemon message; `where` is the destination's name list. Without a hook such messages are reported as
// undeliverable on standard error.
typedef void(DIRECTOR_MSG_HOOK)(JCR* jcr, const char* where, int type, utime_t mtime,
                                const char* msg);
void set_director_msg_hook(DIRECTOR_MSG_HOOK* hook);

// Hook for the catalog destination (the Director stores the message in the
// job's log). Without a hook such messages are reported on standard error.
typedef void(CATALOG_MSG_HOOK)(JCR* jcr, int type, utime_t mtime, const char* msg);
void set_catalog_msg_hook(CATALOG_MSG_HOOK* hook);

// Routine that ends the daemon after a MSG_ABORT or MSG_ERROR_EXIT message
// was delivered (the daemon's terminate routine). If it returns, or none is
// set, MSG_ABORT aborts the process and MSG_ERROR_EXIT exits with code 1.
typedef void(MSG_EXIT_HOOK)(int type);
void set_msg_exit_hook(MSG_EXIT_HOOK* hook);
