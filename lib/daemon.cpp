// Daemon start-up: fork into the background, and the privilege drop to a configured user and group.
#include "lib/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/message.h"
#include "lib/signals.h"

namespace {

// Detaches the process from its terminal and switches it from root to configured ids. Dropping
// resolves the user and group first, so an unknown name fails before any id has changed. It then
// sets supplementary groups, group and user in that order, because each step needs the root rights
// that the last one gives up. Failures are reported through errmsg, and steps already made are not
// undone.
bool is_empty(const char* s) { return s == nullptr || *s == '\0'; }

bool parse_id(const char* text, unsigned long& id) {
  // strtoul itself accepts leading blanks and a sign, so "-1" would convert; requiring a digit
  // first rejects it, and the empty string too.
  if (*text < '0' || *text > '9') return false;
  char* end;
  errno = 0;
  id = strtoul(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Finds a user by name, or by number when no user has that name.
bool find_user(const char* user, uid_t& uid, gid_t& gid, bool& have_gid, std::string& name,
               POOLMEM*& errmsg) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
  unsigned long id;
  // The name lookup goes first, so an account literally named "1000" wins over uid 1000.
  if (found == nullptr && parse_id(user, id)) {
    rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr && rc == 0) {  // a bare uid without an entry
      uid = static_cast<uid_t>(id);
      have_gid = false;
      name.clear();
      return true;
    }
  }
  if (found == nullptr) {
    Mmsg(errmsg, "Could not find userid=%s: ERR=%s\n", user, rc ? strerror(rc) : "no such user");
    return false;
  }
  uid = pw.pw_uid;
  gid = pw.pw_gid;
  have_gid = true;
  // pw's strings point into buf, which dies on return, so the name is copied out.
  name = pw.pw_name;
  return true;
}

bool find_group(const char* group, gid_t& gid, POOLMEM*& errmsg) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  int rc = getgrnam_r(group, &gr, buf.data(), buf.size(), &found);
  unsigned long id;
  // A number that is no group's name is taken as the gid without looking for an entry, so "100"
  // gives gid 100.
  if (found == nullptr && rc == 0 && parse_id(group, id)) {
    gid = static_cast<gid_t>(id);
    return true;
  }
  if (found == nullptr) {
    Mmsg(errmsg, "Could not find group=%s: ERR=%s\n", group, rc ? strerror(rc) : "no such group");
    return false;
  }
  gid = gr.gr_gid;
  return true;
}

}  // namespace

bool daemon_start() {
  fflush(nullptr);  // nothing buffered may be written twice
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) _exit(0);  // the parent's part ends here; its cleanup is the child's now

  // A fresh child is never a process group leader, which setsid requires.
  setsid();
  umask(027);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    if (debug_level <= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // If a standard descriptor was closed at entry, open may have returned 0, 1 or 2, which must
    // stay open.
    if (null_fd > 2) close(null_fd);
  }
  // Only the thread that called fork exists in the child.
  restart_signal_thread_after_fork();
  return true;
}

bool drop_possible(const char*, const char*, POOLMEM*&) { return true; }

bool drop(const char* user, const char* group, POOLMEM*& errmsg) {
  if (is_empty(user) && is_empty(group)) return true;
  uid_t uid = getuid();
  gid_t gid = getgid();
  bool have_gid = false;
  std::string name;
  if (!is_empty(user) && !find_user(user, uid, gid, have_gid, name, errmsg)) return false;
  if (!is_empty(group)) {
    if (!find_group(group, gid, errmsg)) return false;
    have_gid = true;
  }
  if (!have_gid) gid = getgid();

  if (geteuid() != 0) {
    // Without root nothing can be switched; being the wanted ids already is fine.
    if (uid == getuid() && geteuid() == uid && gid == getgid() && getegid() == gid) return true;
    Mmsg(errmsg, "Cannot switch to user %s group %s: not running as root\n",
         is_empty(user) ? "(unchanged)" : user, is_empty(group) ? "(unchanged)" : group);
    return false;
  }
  // A bare uid has no name to look up memberships with, so its list becomes gid alone.
  int rc = (!is_empty(user) && !name.empty()) ? initgroups(name.c_str(), gid) : setgroups(1, &gid);
  if (rc != 0) {
    Mmsg(errmsg, "Could not set supplementary groups for gid=%u: ERR=%s\n", (unsigned)gid,
         strerror(errno));
    return false;
  }
  if (setgid(gid) != 0) {
    Mmsg(errmsg, "Could not set group=%u: ERR=%s\n", (unsigned)gid, strerror(errno));
    return false;
  }
  if (!is_empty(user) && setuid(uid) != 0) {
    Mmsg(errmsg, "Could not set userid=%u: ERR=%s\n", (unsigned)uid, strerror(errno));
    return false;
  }
  // Tries to become root again, which must fail; a target of uid 0 is exempt.
  bool root_regained = uid != 0 && !is_empty(user) && setuid(0) == 0;
  if (getgid() != gid || getegid() != gid || (!is_empty(user) && (getuid() != uid || geteuid() != uid)) ||
      root_regained) {
    Mmsg(errmsg, "Privilege drop to uid=%u gid=%u did not take effect\n", (unsigned)uid,
         (unsigned)gid);
    return false;
  }
  return true;
}
