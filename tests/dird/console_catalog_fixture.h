// Fixture of the console catalog-command tests: the Director on a catalog seeded with known rows, and a console restricted by its lists.
#pragma once

#include "tests/dird/console_fixture.h"

namespace e2e {

// "clerk" may use the catalog commands, but only Job E2eJob, Client e2e-fd
// and Pool Full. "Talker" is an Admin job whose messages go to the console
// spool.
inline const char* kCatalogConsoles =
    "Console {\n Name = clerk\n Password = \"clerk-pw\"\n"
    " CommandACL = list, llist, show, messages, autodisplay, gui, .messages, update, query, delete, create, add, run\n"
    " JobACL = E2eJob, Talker\n ClientACL = e2e-fd\n PoolACL = Full\n StorageACL = File\n FileSetACL = Tree\n"
    " ScheduleACL = Nightly\n CatalogACL = *all*\n}\n"
    "Messages {\n Name = ToConsole\n console = all\n}\n"
    "Job {\n Name = Talker\n Type = Admin\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
    " Messages = ToConsole\n Pool = Full\n}\n"
    "Schedule {\n Name = Nightly\n Run = Full daily at 23:10\n}\n"
    "Schedule {\n Name = Hidden\n Run = Full daily at 01:10\n}\n";

class ConsoleCatalog : public ConsoleE2e {
 protected:
  // Starts the Director with the resources above plus `more` and seeds the
  // catalog: clients e2e-fd (1) and other-fd (2); pools Full and Other;
  // jobs 1 E2eJob on e2e-fd, 2 Secret on e2e-fd, 3 E2eJob on other-fd;
  // volumes Full-A (job 1) and Full-B in Full, Other-A (job 2) in Other.
  void start_seeded(const std::string& more = "") {
    std::string why;
    ASSERT_TRUE(start_director("", std::string(kCatalogConsoles) + more, {}, &why)) << why;
    // Any command opens the catalog, so that its tables exist.
    console({"list clients"});
    exec("INSERT INTO Client (ClientId,Name) VALUES (1,'e2e-fd'),(2,'other-fd')");
    exec("INSERT INTO Pool (Name,PoolType,LabelFormat) SELECT 'Full','Backup','Full-' WHERE NOT EXISTS "
         "(SELECT 1 FROM Pool WHERE Name='Full')");
    exec("INSERT INTO Pool (Name,PoolType) SELECT 'Other','Backup' WHERE NOT EXISTS "
         "(SELECT 1 FROM Pool WHERE Name='Other')");
    full_ = pool_id("Full");
    other_ = pool_id("Other");
    exec("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobFiles,JobBytes,PoolId) VALUES "
         "(1,'E2eJob.2026-01-01_01.00.00_01','E2eJob','B','F',1,'T',11,1100," + full_ + "),"
         "(2,'Secret.2026-01-01_02.00.00_02','Secret','B','F',1,'T',22,2200," + other_ + "),"
         "(3,'E2eJob.2026-01-01_03.00.00_03','E2eJob','B','F',2,'T',33,3300," + full_ + ")");
    exec("INSERT INTO Media (VolumeName,MediaType,PoolId,VolStatus) VALUES ('Full-A','File'," + full_ +
         ",'Append'),('Full-B','File'," + full_ + ",'Full'),('Other-A','File'," + other_ + ",'Append')");
    exec("UPDATE Pool SET NumVols=2 WHERE PoolId=" + full_);
    exec("UPDATE Pool SET NumVols=1 WHERE PoolId=" + other_);
    exec("INSERT INTO JobMedia (JobId,MediaId) SELECT 1,MediaId FROM Media WHERE VolumeName='Full-A'");
    exec("INSERT INTO JobMedia (JobId,MediaId) SELECT 2,MediaId FROM Media WHERE VolumeName='Other-A'");
  }

  void exec(const std::string& sql) { query(sql); }
  std::string pool_id(const std::string& name) {
    auto rows = query("SELECT PoolId FROM Pool WHERE Name='" + name + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }
  // One field of the volume `name`'s row ("" when there is none).
  std::string media_field(const std::string& name, const std::string& field) {
    auto rows = query("SELECT " + field + " FROM Media WHERE VolumeName='" + name + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

  std::string full_, other_;
};

}  // namespace e2e
