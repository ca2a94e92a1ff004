// Tests of the privilege drop.
#include "lib/daemon.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Null and empty names both mean that no change is asked for, so the call succeeds even without
// root. An unknown name fails and is quoted in the error text.
TEST(Drop, NothingAskedOrUnknownNames) {
  POOL_MEM err(PM_MESSAGE);
  EXPECT_TRUE(drop(nullptr, nullptr, err.addr()));
  EXPECT_TRUE(drop("", "", err.addr()));
  EXPECT_FALSE(drop("wyvorn-no-such-user", nullptr, err.addr()));
  EXPECT_NE(std::string(err.c_str()).find("wyvorn-no-such-user"), std::string::npos);
  EXPECT_FALSE(drop(nullptr, "wyvorn-no-such-group", err.addr()));
  EXPECT_NE(std::string(err.c_str()).find("wyvorn-no-such-group"), std::string::npos);
}

// Runs the drop in a child so this process keeps its ids; the child's exit
// code tells what it saw.
int drop_in_child(const char* user, const char* group, uid_t want_uid, gid_t want_gid) {
  pid_t pid = fork();
  if (pid == 0) {
    POOL_MEM err(PM_MESSAGE);
    // Each check has its own exit code, so a failed comparison in the parent shows which step went
    // wrong. _exit skips the exit handlers inherited from the test process.
    if (!drop(user, group, err.addr())) _exit(10);
    if (getuid() != want_uid || geteuid() != want_uid) _exit(11);
    if (getgid() != want_gid || getegid() != want_gid) _exit(12);
    gid_t groups[64];
    int n = getgroups(64, groups);
    for (int i = 0; i < n; i++) {
      if (groups[i] == 0 && want_gid != 0) _exit(13);  // root group kept
    }
    // If root could be taken back here, the drop would not be final. The check is left out when
    // the child is meant to stay uid 0, since setuid(0) then succeeds rightly.
    if (want_uid != 0 && setuid(0) == 0) _exit(14);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Drop, SwitchesUserAndGroupForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  struct group* nogroup = getgrnam("nogroup");
  if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no nobody/nogroup";
  // The ids are copied out at once, because getpwnam and getgrnam return static storage that later
  // lookups may overwrite.
  uid_t uid = nobody->pw_uid;
  gid_t user_gid = nobody->pw_gid;
  gid_t gid = nogroup->gr_gid;
  EXPECT_EQ(drop_in_child("nobody", nullptr, uid, user_gid), 0);
  EXPECT_EQ(drop_in_child("nobody", "nogroup", uid, gid), 0);
  // With a group alone the user stays root, yet group 0 must still be gone from the supplementary
  // groups.
  EXPECT_EQ(drop_in_child(nullptr, "nogroup", 0, gid), 0);
  std::string numeric = std::to_string(uid);
  EXPECT_EQ(drop_in_child(numeric.c_str(), nullptr, uid, user_gid), 0);
}

}  // namespace
