// The status command through the console port: golden reports of the Director and the relayed daemons, a catalog left as it was, daemons asked at once.
#include <regex>

#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleStatus : public ConsoleE2e {
 protected:
  // A time zone in which the local clock reads 12:00:01 now, so that every
  // time of the reports is known but for the date.
  std::string noon_zone() {
    const time_t now = time(nullptr);
    offset_ = (long)(now % 86400) - 43201;  // local = UTC - offset
    const long a = labs(offset_);
    char tz[40];
    snprintf(tz, sizeof(tz), "WYV%c%02ld:%02ld:%02ld", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
    const time_t local = now - offset_;
    midnight_ = local - local % 86400 + offset_;
    return tz;
  }
  // The epoch of the local time `hh:mm` today (day 0) or `day` days on.
  time_t local_epoch(int hh, int mm, int day = 0) const { return midnight_ + day * 86400 + hh * 3600 + mm * 60; }
  // The local date of `day` days on as the reports print it.
  std::string local_date(int day) const {
    time_t t = local_epoch(12, 0, day) - offset_;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[20];
    strftime(buf, sizeof(buf), "%d-%b-%y", &tm);
    return buf;
  }

  // The Storage daemon again, in the time zone `tz`.
  void restart_sd(const char* tz) {
    stop_child(sd_pid_);
    sd_pid_ = spawn({kBin + "/stored/wyvorn-sd", "-f", "-c", w_ + "/sd.conf"}, w_ + "/sd.out", tz);
    ASSERT_TRUE(wait_for([&] { return port_accepts(sd_port_); }, 5)) << read_file(w_ + "/sd.out");
  }

  // Terminated jobs of an earlier run of the Director, read at its start.
  void write_state_file(const std::vector<std::string>& jobs) {
    std::string text = "wyvorn state 1\n";
    for (const std::string& j : jobs) text += j + "\n";
    write_file(w_ + "/wyvorn-dir." + std::to_string(dir_port_) + ".state", text);
  }

  // `text` with each known varying part replaced by its ${NAME}.
  std::string normalized(std::string text, const std::vector<std::pair<std::string, std::string>>& known) const {
    for (const auto& [value, name] : known) {
      for (size_t at; !value.empty() && (at = text.find(value)) != std::string::npos;) text.replace(at, value.size(), name);
    }
    text = std::regex_replace(text, std::regex("Heap: bytes=[0-9,]+ max_bytes=[0-9,]+ bufs=[0-9,]+ max_bufs=[0-9,]+"),
                              "Heap: ${HEAP}");
    return text;
  }

  // Compares with the golden file `name`; WYVORN_UPDATE_GOLDEN=1 rewrites it.
  void expect_golden(const std::string& text, const std::string& name) {
    const std::string path = std::string(WYVORN_SOURCE_DIR) + "/tests/dird/golden/" + name;
    if (getenv("WYVORN_UPDATE_GOLDEN")) write_file(path, text);
    EXPECT_EQ(text, read_file(path)) << name;
  }

  // The console's output once the Director has ended the sessions of the
  // consoles before (each shows as a connected console until it has).
  std::string report(const std::vector<std::string>& commands, const std::string& name) {
    std::string out;
    for (int i = 0; i < 50; i++) {
      out = console(commands, name);
      if (count(out, "Console connected at") == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }

  long offset_ = 0;
  time_t midnight_ = 0;
};

TEST_F(ConsoleStatus, GoldenReportsOfTheDirectorAndItsDaemons) {
  const std::string tz = noon_zone();
  restart_sd(tz.c_str());
  auto job = [&](int id, char type, char level, char status, int files, long bytes, time_t end, const std::string& name) {
    char line[300];
    snprintf(line, sizeof(line), "%d %d %d %d %d %ld 0 %ld %ld %s", id, type, level, status, files, bytes,
             (long)end - 600, (long)end, name.c_str());
    return std::string(line);
  };
  write_state_file({
      job(101, 'B', 'F', 'T', 1234567, 73400320L, local_epoch(11, 0), "E2eJob.2026-12-27_10.50.00"),
      job(102, 'D', ' ', 'E', 0, 0, local_epoch(11, 5), "E2eAdmin.2026-12-27_10.55.00"),
      job(103, 'B', 'I', 'A', 12, 4096, local_epoch(11, 10), "Secret.2026-12-27_11.00.00"),
      job(104, 'B', 'D', 'f', 0, 0, local_epoch(11, 15), "nodots"),
      job(105, 'B', 'F', 'T', 8, 700033, local_epoch(11, 20), "Secret.odd"),
  });
  const std::string more =
      "Schedule {\n Name = Daily\n Run = Full daily at 13:30\n Run = Level=Incremental Priority=4 daily at 11:00\n}\n"
      "Schedule {\n Name = Hourly\n Run = Full hourly at 0:45\n}\n"
      "Job {\n Name = Noon-admin\n Type = Admin\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
      " Messages = Standard\n Pool = Full\n Schedule = Daily\n Priority = 3\n}\n"
      "Job {\n Name = Hourly-job\n Type = Backup\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
      " Messages = Standard\n Pool = Other\n Schedule = Hourly\n}\n"
      "Job {\n Name = Switched-off\n Type = Backup\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
      " Messages = Standard\n Pool = Full\n Schedule = Hourly\n Enabled = no\n}\n";
  std::string why;
  ASSERT_TRUE(start_director(" Schedule = Daily\n", more, {"--delay-ms", "3000"}, &why, tz.c_str())) << why;
  std::vector<std::pair<std::string, std::string>> known = {
      {dir_, "${DIR}"},
      {"127.0.0.1:" + std::to_string(sd_port_), "127.0.0.1:${SD_PORT}"},
      {"127.0.0.1:" + std::to_string(atoi(read_file(w_ + "/fd.port").c_str())), "127.0.0.1:${FD_PORT}"},
      {local_date(0), "${TODAY}"},
      {local_date(1), "${TOMORROW}"},
  };
  // The daemons' own reports, relayed, before any job runs.
  expect_golden(normalized(console({"status storage=File"}), known), "status-storage.txt");
  expect_golden(normalized(console({"status client=e2e-fd"}), known), "status-client.txt");

  // A backup that sends slowly: it runs, writing its first volume, while
  // the reports are made.
  const std::string jobid = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_FALSE(jobid.empty());
  ASSERT_TRUE(wait_for([&] { return read_file(w_ + "/fd.log").find("<SD: 3000 OK data") != std::string::npos; }, 10))
      << read_file(w_ + "/fd.log");
  auto name = query("SELECT Job FROM Job WHERE JobId=" + jobid);
  ASSERT_EQ(name.size(), 1u);
  known.insert(known.begin(), {name[0][0], "${RUNNING}"});
  expect_golden(normalized(report({"status dir days=2"}, ""), known), "status-dir.txt");
  // A named console sees only the jobs on its Job list; as its Client list
  // is limited too, a terminated job must also be its client's by the
  // catalog, which holds none of the earlier run's (the state file's).
  expect_golden(normalized(report({"status director"}, "ops"), known), "status-dir-ops.txt");
  const std::string none = console({"status dir days=0", "status dir days=51", "status dir days=-1"});
  EXPECT_EQ(count(none, "No Scheduled Jobs.\n"), 1u) << none;
  EXPECT_EQ(count(none, "Ignoring invalid value for days. Max is 50.\n"), 2u) << none;
}

// The next-volume previews of the report leave the catalog as it was, byte
// for byte, where the search for a job would retire, move, recycle or create.
TEST_F(ConsoleStatus, DirectorReportLeavesTheCatalogAsItWas) {
  const std::string more =
      "Schedule {\n Name = Often\n Run = Full hourly at 0:30\n}\n"
      "Pool {\n Name = Scratch\n Pool Type = Backup\n}\n"
      "Pool {\n Name = Gone\n Pool Type = Backup\n}\n"
      "Job {\n Name = PurgedJob\n Type = Backup\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
      " Messages = Standard\n Pool = Other\n Schedule = Often\n}\n"
      "Job {\n Name = GoneJob\n Type = Backup\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
      " Messages = Standard\n Pool = Gone\n Schedule = Often\n}\n";
  std::string why;
  ASSERT_TRUE(start_director(" Schedule = Often\n", more, {}, &why)) << why;
  ASSERT_TRUE(wait_for([&] { return query("SELECT PoolId FROM Pool WHERE Name='Gone'").size() == 1; }, 5));
  // A volume at its job limit, a Scratch volume, a purged one, and a pool
  // without its catalog row.
  B_DB* db = db_init_database(nullptr, cat_.name.c_str(), cat_.user.c_str(), "", "", 0, nullptr, 0, w_.c_str());
  ASSERT_TRUE(db && db_open_database(nullptr, db));
  auto pool_id = [&](const char* pool) { return (uint32_t)atoi(query(std::string("SELECT PoolId FROM Pool WHERE Name='") + pool + "'")[0][0].c_str()); };
  auto volume = [&](const char* name, const char* pool, const char* status) {
    MEDIA_DBR mr{};
    bstrncpy(mr.VolumeName, name, sizeof(mr.VolumeName));
    bstrncpy(mr.MediaType, "File", sizeof(mr.MediaType));
    bstrncpy(mr.VolStatus, status, sizeof(mr.VolStatus));
    mr.PoolId = pool_id(pool);
    mr.Recycle = 1;
    mr.Enabled = 1;
    mr.VolRetention = 3600;
    EXPECT_TRUE(db_create_media_record(nullptr, db, &mr)) << db_strerror(db);
  };
  volume("AtLimit", "Full", "Append");
  volume("Scr-1", "Scratch", "Append");
  volume("Pur-1", "Other", "Purged");
  db_close_database(nullptr, db);
  query("UPDATE Media SET VolJobs=1, MaxVolJobs=1 WHERE VolumeName='AtLimit'");
  query("UPDATE Pool SET NumVols=1");
  query("DELETE FROM Pool WHERE Name='Gone'");
  const std::string catalog = w_ + "/" + cat_.name + ".db";
  const std::string before = read_file(catalog);
  ASSERT_FALSE(before.empty());
  const std::string out = console({"status dir"});
  EXPECT_EQ(read_file(catalog), before) << out;
  // What the jobs would write now: the Scratch volume once the one at its
  // limit is retired, the purged volume, nothing for a pool not in the catalog.
  for (const char* line : {"E2eJob             Scr-1\n", "PurgedJob          Pur-1\n", "GoneJob            *unknown*\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The next-volume listing previews the same volumes and changes nothing
  // either; a pool without its catalog row ends the walk with its message.
  const std::string listed =
      console({"list nextvol job=E2eJob", "list nextvol job=PurgedJob days=2", "list nextvol job=GoneJob"});
  EXPECT_EQ(read_file(catalog), before) << listed;
  for (const char* line : {"The next Volume to be used by Job \"E2eJob\" (Full, Full) will be Scr-1\n",
                           "The next Volume to be used by Job \"PurgedJob\" (Other, Full) will be Pur-1\n"})
    EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
  EXPECT_EQ(listed.find("GoneJob\" ("), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Could not find next Volume for Job GoneJob.\n"), std::string::npos) << listed;
  EXPECT_EQ(query("SELECT VolStatus, PoolId FROM Media WHERE VolumeName='AtLimit'")[0][0], "Append");
  EXPECT_TRUE(query("SELECT PoolId FROM Pool WHERE Name='Gone'").empty());
}

// Daemons that cannot be reached, or that accept and say nothing, are asked
// together: the report waits one time limit for all of them.
TEST_F(ConsoleStatus, StatusAllAsksTheDaemonsAtOnce) {
  // Two listeners that accept connections (the kernel completes them) and
  // never answer, and two ports where nothing listens.
  std::vector<int> mute;
  std::vector<int> mute_ports;
  for (int i = 0; i < 2; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr*)&sa, &len);
    mute.push_back(fd);
    mute_ports.push_back(ntohs(sa.sin_port));
  }
  const int dead1 = free_port(), dead2 = free_port();
  auto client = [](const std::string& name, int port) {
    return "Client {\n Name = " + name + "\n Address = 127.0.0.1\n FD Port = " + std::to_string(port) +
           "\n Catalog = Cat\n Password = \"x\"\n}\n";
  };
  const std::string more = client("mute1-fd", mute_ports[0]) + client("mute2-fd", mute_ports[1]) +
                           client("dead1-fd", dead1) +
                           "Storage {\n Name = DeadSD\n Address = 127.0.0.1\n SD Port = " + std::to_string(dead2) +
                           "\n Password = \"y\"\n Device = FileStorage\n Media Type = File\n}\n";
  std::string why;
  ASSERT_TRUE(start_director("", more, {}, &why)) << why;
  auto start = std::chrono::steady_clock::now();
  const std::string out = console({"status all"}, "", "", 120);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : mute) close(fd);
  // One connect limit (15 s) and one relay limit (20 s) overlap; one after
  // the other they would take more than a minute and a half.
  EXPECT_LT(took, 35.0) << out;
  const std::vector<std::string> in_order = {
      "Connecting to Storage daemon File at",
      "Connecting to Storage daemon DeadSD at",
      "\nFailed to connect to Storage daemon DeadSD.\n====\n",
      "Connecting to Client e2e-fd at",
      "Running Jobs: 0\n",
      "Connecting to Client other-fd at 127.0.0.1:1\n",
      "Failed to connect to Client other-fd.\n====\n",
      "Connecting to Client mute1-fd at",
      "\nClient mute1-fd did not finish its status within 20 seconds.\n====\n",
      "Connecting to Client mute2-fd at",
      "\nClient mute2-fd did not finish its status within 20 seconds.\n====\n",
      "Connecting to Client dead1-fd at",
      "Failed to connect to Client dead1-fd.\n====\n",
  };
  size_t at = 0;
  for (const std::string& text : in_order) {
    size_t found = out.find(text, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << text << "\n" << out;
    if (found != std::string::npos) at = found + text.size();
  }
}

}  // namespace
