// Daemon commands: setdebug on one or all daemons, the mount/unmount/release relays and the FileSet estimate.
#include "dird/console/ua_daemon.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/job.h"
#include "dird/msgchan.h"
#include "lib/bsock.h"
#include "lib/edit.h"

namespace {

// Sends every message of a daemon's reply to the console until the daemon
// ends it (a signal) or the connection fails; a relayed job message shows
// as its text.
void relay_reply(UAContext* ua, BSOCK* sock) {
  while (bnet_recv(sock) >= 0) show_daemon_reply(ua, sock->msg);
}

// Ends a daemon session of the control record.
void end_session(BSOCK*& sock) {
  // A null socket is accepted, so a failure path may call this whether or not the connect got as
  // far as creating one.
  if (!sock) return;
  bnet_sig(sock, NETSIG_TERMINATE);
  bnet_close(sock);
  // The parameter is a reference to the record's own field. Clearing it makes a second call do
  // nothing and leaves no closed socket behind for the next command on the same record.
  sock = nullptr;
}

// Has to run before connect_to_storage_daemon, which is handed only the control record and no
// STORE.
void use_storage(DIR_JCR* ctl, STORE* store) {
  USTORE us{store, "unknown source"};
  set_wstorage(ctl, &us);
}

}  // namespace

// Points the console's control record at `store`, connects, sends one command line and shows one
// reply. The record outlives the command, so JobStatus is read before the connect and passed to
// keep_control_status when the connect fails.
void do_storage_setdebug(UAContext* ua, STORE* store, int level, int trace_flag) {
  DIR_JCR* ctl = ua->jcr;
  use_storage(ctl, store);
  bsendmsg(ua, "Connecting to Storage daemon %s at %s:%d\n", store->hdr.name, store->address, (int)store->sd_port);
  int status = ctl->JobStatus;
  if (!connect_to_storage_daemon(ctl, 1, 15, 0)) {
    bsendmsg(ua, "Failed to connect to Storage daemon.\n");
    keep_control_status(ctl, status);
    return;
  }
  Dmsg(120, "Connected to storage daemon\n");
  bnet_fsend(ctl->store_bsock, "setdebug=%d trace=%d\n", level, trace_flag);
  // Exactly one message is read here, unlike relay_reply, which loops. A negative result means a
  // signal or a failed connection, and then nothing is shown.
  if (bnet_recv(ctl->store_bsock) >= 0) bsendmsg(ua, "%s", ctl->store_bsock->msg);
  end_session(ctl->store_bsock);
}

// Same exchange as do_storage_setdebug over the File daemon socket. The client pointer and its
// name must be in the record before the connect. `client` is dereferenced at once, so callers pass
// a non-null resource.
void do_client_setdebug(UAContext* ua, CLIENT* client, int level, int trace_flag) {
  DIR_JCR* ctl = ua->jcr;
  ctl->client = client;
  pm_strcpy(ctl->client_name, client->hdr.name);
  bsendmsg(ua, "Connecting to Client %s at %s:%d\n", client->hdr.name, client->address, (int)client->fd_port);
  int status = ctl->JobStatus;
  if (!connect_to_file_daemon(ctl, 1, 15, 0)) {
    bsendmsg(ua, "Failed to connect to Client.\n");
    // After a failed connect the record may still hold a socket; end_session clears it, or does
    // nothing if there is none.
    end_session(ctl->file_bsock);
    keep_control_status(ctl, status);
    return;
  }
  Dmsg(120, "Connected to file daemon\n");
  bnet_fsend(ctl->file_bsock, "setdebug=%d trace=%d\n", level, trace_flag);
  if (bnet_recv(ctl->file_bsock) >= 0) bsendmsg(ua, "%s", ctl->file_bsock->msg);
  end_session(ctl->file_bsock);
}

// Appends to both vectors without clearing them, and entries already present count as seen. They
// receive pointers to the resources, not copies. Addresses are compared as text: two Storages at
// "sd1" port 9103 give one entry, the first configured, while "sd1" and "SD1" give two.
void distinct_daemons(UAContext* ua, std::vector<STORE*>* stores, std::vector<CLIENT*>* clients) {
  ResLockGuard guard(__FILE__, __LINE__);
  for (STORE* s = nullptr; (s = (STORE*)GetNextRes(DIR_RES_STORAGE, (RES*)s));) {
    // The access check comes before the duplicate check, so a refused resource can't hide an
    // allowed one that has the same address and port.
    if (!acl_access_ok(ua, ACL_STORAGE, s->hdr.name)) continue;
    bool seen = false;
    for (STORE* o : *stores) seen = seen || (strcmp(o->address, s->address) == 0 && o->sd_port == s->sd_port);
    if (seen) {
      Dmsg(140, "Stuffing: %s:%d\n", s->address, (int)s->sd_port);
    } else {
      stores->push_back(s);
    }
  }
  // Clients are compared only with other clients, by fd_port, so a host running both a Storage and
  // a File daemon is listed once in each vector.
  for (CLIENT* c = nullptr; (c = (CLIENT*)GetNextRes(DIR_RES_CLIENT, (RES*)c));) {
    if (!acl_access_ok(ua, ACL_CLIENT, c->hdr.name)) continue;
    bool seen = false;
    for (CLIENT* o : *clients) seen = seen || (strcmp(o->address, c->address) == 0 && o->fd_port == c->fd_port);
    if (seen) {
      Dmsg(140, "Stuffing: %s:%d\n", c->address, (int)c->fd_port);
    } else {
      clients->push_back(c);
    }
  }
}

// Collects the targets first: the resource lock is released when distinct_daemons returns, and is
// therefore not held by it during the connects that follow. A daemon that can't be reached reports
// its failure and the loops go on to the next one.
void do_all_setdebug(UAContext* ua, int level, int trace_flag) {
  debug_level = level;
  std::vector<STORE*> stores;
  std::vector<CLIENT*> clients;
  distinct_daemons(ua, &stores, &clients);
  for (STORE* s : stores) do_storage_setdebug(ua, s, level, trace_flag);
  for (CLIENT* c : clients) do_client_setdebug(ua, c, level, trace_flag);
}

// Settles the level, then the trace flag, then the target. The arguments are scanned from left to
// right and the first target that resolves ends the command: "setdebug level=50 client=a
// storage=b" reaches only client a. Without a target the menu at the end asks for one.
int setdebug_cmd(UAContext* ua, const char* cmd) {
  if (!open_client_db(ua)) return 1;
  Dmsg(120, "setdebug:%s:\n", cmd);
  int level;
  int i = find_arg_with_value(ua, "level");
  uint64_t v;
  // Index 0 is the command word, hence i > 0. The INT32_MAX limit keeps the cast to int exact. A
  // level that doesn't parse isn't an error here; it leads to the question below.
  if (i > 0 && parse_unsigned(ua->arg_values[i], INT32_MAX, &v)) {
    level = (int)v;
  } else {
    if (!get_pint(ua, "Enter new debug level: ")) return 1;
    // get_pint accepts values up to 4294967295, more than an int holds. An answer of 3000000000 is
    // refused here instead of turning negative in the cast.
    if (ua->last_int64 > INT32_MAX) {
      bsendmsg(ua, "Debug level too large: %s\n", ua->cmd);
      return 1;
    }
    level = (int)ua->last_uint;
  }
  int trace_flag = -1;
  // Without the keyword the flag stays -1, which leaves tracing as it is. trace=0 gives 0 and
  // trace=5 gives 1; a bare "trace" is refused.
  if ((i = find_arg(ua, "trace")) > 0) {
    if (!ua->arg_values[i] || !parse_unsigned(ua->arg_values[i], INT32_MAX, &v)) {
      bsendmsg(ua, "Invalid trace value: %s\n", ua->arg_values[i] ? ua->arg_values[i] : "");
      return 1;
    }
    trace_flag = v > 0 ? 1 : 0;
  }
  for (i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    if (strcasecmp(key, "all") == 0) {
      do_all_setdebug(ua, level, trace_flag);
      return 1;
    }
    if (strcasecmp(key, "dir") == 0 || strcasecmp(key, "director") == 0) {
      debug_level = level;
      set_trace(trace_flag);
      return 1;
    }
    if (strcasecmp(key, "client") == 0 || strcasecmp(key, "fd") == 0) {
      CLIENT* client = nullptr;
      // A name that is refused or unknown leaves `client` null, and the operator is asked to
      // select one. If that yields nothing either, the scan goes on with the next argument.
      if (val && acl_access_ok(ua, ACL_CLIENT, val)) client = (CLIENT*)GetResWithName(DIR_RES_CLIENT, val);
      if (!client) client = select_client_resource(ua);
      if (client) {
        do_client_setdebug(ua, client, level, trace_flag);
        return 1;
      }
    }
    if (strcasecmp(key, "store") == 0 || strcasecmp(key, "storage") == 0 || strcasecmp(key, "sd") == 0) {
      STORE* store = nullptr;
      if (val && acl_access_ok(ua, ACL_STORAGE, val)) store = (STORE*)GetResWithName(DIR_RES_STORAGE, val);
      if (!store) store = get_storage_resource(ua, false);
      if (store) {
        do_storage_setdebug(ua, store, level, trace_flag);
        return 1;
      }
    }
  }
  // The case numbers below are the positions in this list, counted from 0: Director 0, Storage 1,
  // Client 2, All 3. Reordering the names means renumbering the cases. A cancelled prompt gives -1
  // and lands in the default case.
  start_prompt(ua, "Available daemons are: \n");
  for (const char* d : {"Director", "Storage", "Client", "All"}) add_prompt(ua, d);
  switch (do_prompt(ua, "", "Select daemon type to set debug level", nullptr, 0)) {
    case 0:
      debug_level = level;
      set_trace(trace_flag);
      break;
    case 1:
      if (STORE* store = get_storage_resource(ua, false)) do_storage_setdebug(ua, store, level, trace_flag);
      break;
    case 2:
      if (CLIENT* client = select_client_resource(ua)) do_client_setdebug(ua, client, level, trace_flag);
      break;
    case 3:
      do_all_setdebug(ua, level, trace_flag);
      break;
    default:
      break;
  }
  return 1;
}

namespace {

// Shared body of mount, unmount and release; `command` is both the word sent to the daemon and the
// test for whether a slot matters. Storage, drive, slot and device are all settled before the
// connect, so no session is opened for a request that can't be completed.
void do_mount_cmd(UAContext* ua, const char* command) {
  if (!open_client_db(ua)) return;
  Dmsg(120, "%s: %s\n", command, ua->cmd);
  STORE* store = get_storage_resource(ua, true);
  if (!store) return;
  DIR_JCR* ctl = ua->jcr;
  use_storage(ctl, store);
  // A drive or slot that was given but is not a whole number, or a question
  // that was cancelled, ends the command: no negative number reaches the
  // Storage daemon. A Storage without an autochanger has the one drive 0.
  int drive = get_storage_drive(ua, store);
  if (drive < 0) {
    // find_arg also matches a bare "drive" without a value, so that ends the command too, even on
    // a Storage without an autochanger.
    if (store->autochanger || find_arg(ua, "drive") > 0) return;
    drive = 0;
  }
  // Only mount asks for a slot; unmount and release keep -1 and so use the command form without
  // one.
  int slot = -1;
  if (strcmp(command, "mount") == 0) {
    slot = get_storage_slot(ua, store);
    // Without an autochanger, a negative slot is tolerated unless a slot value was typed.
    if (slot < 0 && (store->autochanger || find_arg_with_value(ua, "slot") > 0)) return;
  }
  Dmsg(120, "Found storage, MediaType=%s DevName=%s drive=%d\n", store->media_type ? store->media_type : "",
       store->device && store->device->size() > 0 ? ((STORE_DEVICE*)store->device->get(0))->hdr.name : "", drive);
  // The first device is read unconditionally further down, so an empty list has to stop here.
  if (!store->device || store->device->size() == 0) {
    bsendmsg(ua, "Storage \"%s\" has no device.\n", store->hdr.name);
    return;
  }
  int status = ctl->JobStatus;
  if (!connect_to_storage_daemon(ctl, 10, sd_connect_time_limit, 1)) {
    bsendmsg(ua, "Failed to connect to Storage daemon.\n");
    keep_control_status(ctl, status);
    return;
  }
  char dev_name[128];
  // The name is changed in a local copy, leaving the resource untouched. bash_spaces replaces its
  // blanks, because blanks separate the fields of the command line sent below.
  bstrncpy(dev_name, ((STORE_DEVICE*)store->device->get(0))->hdr.name, sizeof(dev_name));
  bash_spaces(dev_name);
  // Slot 0 is treated like no slot: "mount slot=0" is sent without the slot field, "mount slot=3"
  // with slot=3.
  if (slot < 1) {
    bnet_fsend(ctl->store_bsock, "%s %s drive=%d", command, dev_name, drive);
  } else {
    bnet_fsend(ctl->store_bsock, "%s %s drive=%d slot=%d", command, dev_name, drive, slot);
  }
  relay_reply(ua, ctl->store_bsock);
  end_session(ctl->store_bsock);
}

}  // namespace

// The command text is ignored, as do_mount_cmd reads its arguments from `ua`. The result is 1
// after a failure too, since do_mount_cmd reports problems only to the console.
int mount_cmd(UAContext* ua, const char*) {
  do_mount_cmd(ua, "mount");
  return 1;
}

int unmount_cmd(UAContext* ua, const char*) {
  do_mount_cmd(ua, "unmount");
  return 1;
}

int release_cmd(UAContext* ua, const char*) {
  do_mount_cmd(ua, "release");
  return 1;
}

namespace {

// A resource named by an estimate keyword, refused (after the message) when
// its access list does not allow it.
template <class T>
bool named(UAContext* ua, int type, int acl, const char* what, const char* name, T** out) {
  // Checked before the lookup, so a refused name gets the same answer whether or not such a
  // resource exists.
  if (!acl_access_ok(ua, acl, name)) {
    bsendmsg(ua, "No authorization for %s \"%s\"\n", what, name);
    return false;
  }
  *out = (T*)GetResWithName(type, name);
  // True means "not refused", not "found": an unknown name leaves *out null, and estimate_cmd then
  // falls back to a selection or to the Job's own resource.
  return true;
}

}  // namespace

// Resolves job, client and file set, switches to the client's catalog, makes sure the client and
// file set records exist, then runs one File daemon session. The choices are stored in the
// session's control record, which the called steps read.
int estimate_cmd(UAContext* ua, const char*) {
  DIR_JCR* ctl = ua->jcr;
  JOB* job = nullptr;
  CLIENT* client = nullptr;
  FILESET* fileset = nullptr;
  bool listing = false;
  // The default has to be set before the loop, where a level argument is applied to the same
  // record. An invalid level is reported but doesn't end the command.
  ctl->JobLevel = LEVEL_FULL;
  for (int i = 1; i < ua->arg_count; i++) {
    const char* key = ua->arg_keys[i];
    const char* val = ua->arg_values[i];
    if ((strcasecmp(key, "client") == 0 || strcasecmp(key, "fd") == 0) && val) {
      if (!named(ua, DIR_RES_CLIENT, ACL_CLIENT, "Client", val, &client)) return 1;
    } else if (strcasecmp(key, "job") == 0 && val) {
      if (!named(ua, DIR_RES_JOB, ACL_JOB, "Job", val, &job)) return 1;
    } else if (strcasecmp(key, "fileset") == 0 && val) {
      if (!named(ua, DIR_RES_FILESET, ACL_FILESET, "FileSet", val, &fileset)) return 1;
    } else if (strcasecmp(key, "listing") == 0) {
      listing = true;
    } else if (strcasecmp(key, "level") == 0) {
      if (!val || !get_level_from_name(ctl, val)) bsendmsg(ua, "Level %s not valid.\n", val ? val : "");
    }
  }
  if (!job && client && fileset) {
    // With client and file set given but no job, the first keyword after the command word is taken
    // as the job name: "estimate nightly client=a fileset=b" looks up Job nightly. Two arguments
    // were matched by then, so index 1 exists.
    job = (JOB*)GetResWithName(DIR_RES_JOB, ua->arg_keys[1]);
    if (!job) {
      bsendmsg(ua, "No job specified.\n");
      return 1;
    }
    if (!acl_access_ok(ua, ACL_JOB, job->hdr.name)) {
      bsendmsg(ua, "No authorization for Job \"%s\"\n", job->hdr.name);
      return 1;
    }
  } else if (!job) {
    job = select_job_resource(ua);
    if (!job) return 1;
  }
  // A client or file set named on the command line takes precedence; the Job only fills the gaps.
  if (!client) client = job->client;
  if (!fileset) fileset = job->fileset;
  // The Job's own client and file set pass the access lists too.
  if (!client || !acl_access_ok(ua, ACL_CLIENT, client->hdr.name)) {
    bsendmsg(ua, "No authorization for Client \"%s\"\n", client ? client->hdr.name : "");
    return 1;
  }
  if (!fileset || !acl_access_ok(ua, ACL_FILESET, fileset->hdr.name)) {
    bsendmsg(ua, "No authorization for FileSet \"%s\"\n", fileset ? fileset->hdr.name : "");
    return 1;
  }
  ctl->client = client;
  pm_strcpy(ctl->client_name, client->hdr.name);
  ctl->fileset = fileset;
  // open_db returns at once while a catalog is open, so without this close the command would go on
  // using the previous catalog rather than the client's.
  close_db(ua);
  ua->catalog = client->catalog;
  if (!open_db(ua)) return 1;

  ctl->job = job;
  // The record poses as a backup from here until JobType is put back at the end. The early returns
  // all lie above this line; a new one below it would have to restore the type first.
  ctl->JobType = JOBTYPE_BACKUP;
  init_jcr_job_record(ctl);
  // The file set record is attempted only after the client record succeeded. If either fails, the
  // daemon is not contacted.
  bool ready = get_or_create_client_record(ctl) && get_or_create_fileset_record(ctl);
  if (ready) {
    char since[256];
    get_level_since_time(ctl, since, sizeof(since));
    bsendmsg(ua, "Connecting to Client %s at %s:%d\n", client->hdr.name, client->address, (int)client->fd_port);
    int status = ctl->JobStatus;
    // Each step runs only if the one before it succeeded, and the estimate request goes out last,
    // after the lists and the level. Every branch then falls through to the shared end_session and
    // keep_control_status.
    if (!connect_to_file_daemon(ctl, 1, 15, 0)) {
      bsendmsg(ua, "Failed to connect to Client.\n");
    } else if (!send_include_list(ctl)) {
      bsendmsg(ua, "Error sending include list.\n");
    } else if (!send_exclude_list(ctl)) {
      bsendmsg(ua, "Error sending exclude list.\n");
    } else if (send_level_command(ctl)) {
      bnet_fsend(ctl->file_bsock, "estimate listing=%d\n", listing ? 1 : 0);
      relay_reply(ua, ctl->file_bsock);
    }
    end_session(ctl->file_bsock);
    keep_control_status(ctl, status);
  }
  // The record stays the session's control record for later commands.
  ctl->JobType = JOBTYPE_CONSOLE;
  return 1;
}
