// Fuzz target: the console's commands and their keyword handlers (run, restore with its
// selections, list, update, label, delete, prune, query, show, the dot commands...) on a
// seeded catalog. The Client and Storage of the configuration point at a port that
// closes every connection, so a command that calls a daemon fails at once; jobs are
// never queued (there is no job queue in this process).
//
// Input: lines, each one message of the console: the first of each command is the
// command, the following ones answer its prompts. The first byte, when it is '!', logs
// in as the restricted Console "ops" instead of the default console.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_dotcmds.h"
#include "dird/dir_jcr.h"
#include "dird/dird_conf.h"
#include "fuzz/dird_fuzz_conf.h"
#include "fuzz/fuzz_peer.h"
#include "lib/attr_codec.h"
#include "lib/jcr.h"

namespace {

// A loopback port whose listener closes every connection it accepts.
int closing_port() {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 64) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    abort();
  }
  std::thread([lfd] {
    for (;;) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd >= 0) close(fd);
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Rows a console session finds: two clients, jobs with files on volumes of two pools.
void seed_catalog() {
  B_DB* db = db_init_database(nullptr, "catalog", "", "", "", 0, "", 0, fuzz_dird::work_dir().c_str());
  if (!db || !db_open_database(nullptr, db)) abort();
  struct stat st{};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 100;
  st.st_nlink = 1;
  char lstat[LSTAT_TEXT_SIZE];
  encode_stat(lstat, &st, 0, 1);
  const std::string ls = lstat;
  const std::vector<std::string> sql = {
      "INSERT INTO Client (ClientId,Name) VALUES (1,'cl'),(2,'other-fd')",
      "INSERT INTO Pool (PoolId,Name,PoolType,LabelFormat,NumVols) VALUES (1,'Default','Backup','Vol-',2),"
      "(2,'Scratch','Backup','*',1)",
      "INSERT INTO FileSet (FileSetId,FileSet,MD5,CreateTime) VALUES (1,'FS','abc','2026-01-01 00:00:00')",
      "INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobFiles,JobBytes,PoolId,FileSetId,"
      "StartTime,EndTime,VolSessionId,VolSessionTime,JobTDate) VALUES "
      "(1,'Nightly.2026-01-01_01.00.00_01','Nightly','B','F',1,'T',3,300,1,1,'2026-01-01 01:00:00',"
      "'2026-01-01 01:05:00',1,1700000000,1767229200),"
      "(2,'Nightly.2026-01-02_01.00.00_02','Nightly','B','I',1,'T',1,100,1,1,'2026-01-02 01:00:00',"
      "'2026-01-02 01:05:00',2,1700000000,1767315600),"
      "(3,'Nightly.2026-01-03_01.00.00_03','Nightly','B','F',2,'E',0,0,1,1,'2026-01-03 01:00:00',"
      "'2026-01-03 01:05:00',3,1700000000,1767402000)",
      "INSERT INTO Media (MediaId,VolumeName,MediaType,PoolId,VolStatus,Enabled,Recycle,VolRetention) VALUES "
      "(1,'Vol-0001','File',1,'Append',1,1,3600),(2,'Vol-0002','File',1,'Full',1,1,3600),"
      "(3,'Scratch-1','File',2,'Append',1,1,3600)",
      "INSERT INTO JobMedia (JobId,MediaId,FirstIndex,LastIndex,StartBlock,EndBlock) VALUES "
      "(1,1,1,3,1,9),(2,2,1,1,1,3)",
      "INSERT INTO Path (PathId,Path) VALUES (1,'/data/'),(2,'/data/sub/')",
      "INSERT INTO Filename (FilenameId,Name) VALUES (1,''),(2,'a.txt'),(3,'b.txt')",
      "INSERT INTO File (FileIndex,JobId,PathId,FilenameId,LStat) VALUES (1,1,1,1,'" + ls + "'),(2,1,1,2,'" +
          ls + "'),(3,1,2,3,'" + ls + "'),(1,2,1,2,'" + ls + "')",
  };
  for (const std::string& q : sql) db_sql_query(db, q.c_str(), nullptr, nullptr);
  db_close_database(nullptr, db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  fuzz_dird::load_config(closing_port());
  seed_catalog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool restricted = size > 0 && data[0] == '!';
  std::vector<std::string> lines = fuzz_peer::lines_of(data, size, 100);
  if (restricted) lines[0].erase(0, 1);
  fuzz_peer::Peer peer(lines, false, "console");
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = peer.daemon();
  if (restricted) ua->console = (CONSOLE*)GetResWithName(DIR_RES_CONSOLE, "ops");
  DIR_JCR* jcr = new_control_jcr("*Console*", JOBTYPE_CONSOLE);
  ua->jcr = jcr;
  for (int i = 0; i < 100 && !ua->quit; i++) {
    if (bnet_recv(ua->sock) < 0) {
      if (is_bnet_stop(ua->sock)) break;
      continue;  // a signal runs no command
    }
    pm_strcpy(ua->cmd, ua->sock->msg);
    parse_ua_args(ua);
    if (ua->arg_count > 0 && ua->arg_keys[0][0] == '.') {
      do_a_dot_command(ua, ua->cmd);
    } else {
      do_a_command(ua, ua->cmd);
    }
    bnet_sig(ua->sock, NETSIG_EOD);
  }
  close_db(ua);
  free_ua_context(ua);  // closes the console's connection
  peer.finish();
  b_free_jcr(jcr);
  return 0;
}
