// Every named SQL text, run against a seeded catalog with the arguments its callers pass.
#include <ctime>

#include "tests/cats/catalog_fixture.h"

namespace {

// The nine seeded jobs lie between T0 + 100 and T0 + 4000, so the cutoffs the tests use (T0 +
// 4500, T0 + 4600, T0 + 9999) fall after all of them. Jobs that a test adds later start at T0 +
// 5000 or beyond; keep that gap when adding seeds, or the expected counts and "newest" results
// shift.
constexpr utime_t T0 = 1766000000;  // seed times are T0 + seconds

// Formats in the process's local time zone, so the text suits date columns compared as strings,
// such as StartTime. Numeric columns such as JobTDate are compared with the plain seconds instead.
std::string when(utime_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Takes one field from each row, keeping row order, so a comparison with a literal list checks the
// order too. at() throws on a row that is too short, where [] would read past its end; an empty
// result gives an empty list.
std::vector<std::string> column(const std::vector<std::vector<std::string>>& rows, size_t i) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(i));
  return out;
}

}  // namespace

// Gives each test the same small history: one client, fileset and pool, two volumes, and nine jobs
// whose ids are kept in members. The catalog assigns the ids, so expectations are built from the
// members and not from literal numbers.
class NamedSqlTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    CLIENT_DBR cr{};
    strcpy(cr.Name, "alpha");
    ASSERT_TRUE(db_create_client_record(nullptr, db_, &cr));
    // The create call fills in the id in the record passed to it; the jobs below need it, as they
    // do the fileset's.
    client = cr.ClientId;
    FILESET_DBR fs{};
    strcpy(fs.FileSet, "Set1");
    strcpy(fs.MD5, "m");
    ASSERT_TRUE(db_create_fileset_record(nullptr, db_, &fs));
    fileset = fs.FileSetId;
    pool = make_pool("Default");
    // The statuses differ on purpose for the Director's statements: those listing
    // 'Full','Used','Error' match V1 alone, while the one that adds 'Append' matches V2 as well.
    v1 = make_volume("V1", pool, "Full", T0 + 3000);
    v2 = make_volume("V2", pool, "Append", T0 + 5000);
    // One job to create: `id` points at the fixture member that receives the new JobId, and
    // `media` 0 means the job wrote to no volume.
    struct Seed {
      uint32_t* id;
      char type, level, status;
      utime_t at;
      uint32_t media;
    } seeds[] = {
        {&f1, 'B', 'F', 'T', T0 + 1000, v1}, {&d1, 'B', 'D', 'T', T0 + 2000, v1},
        {&i1, 'B', 'I', 'T', T0 + 3000, v1}, {&e1, 'B', 'I', 'E', T0 + 3500, v2},
        {&i2, 'B', 'I', 'T', T0 + 4000, v2}, {&admin, 'D', ' ', 'T', T0 + 100, 0},
        {&restore, 'R', ' ', 'T', T0 + 200, 0}, {&verify, 'V', 'V', 'T', T0 + 300, 0},
        {&migrate, 'g', 'F', 'T', T0 + 400, 0},
    };
    for (const Seed& s : seeds) {
      *s.id = make_job("Nightly", s.type, s.level, s.status, client, fileset, pool, s.at);
      // Leaves V1 with three JobMedia rows (f1, d1, i1) and V2 with two (e1, i2); PruneTexts
      // counts on exactly these.
      if (s.media) add_jobmedia(*s.id, s.media, 1, 2);
    }
    // Of the three files, passwd exists in two versions, in the Full f1 and the later Incremental
    // i2, while group exists only in f1. The look-ups rely on this to tell "newest version" from
    // "only version".
    ASSERT_TRUE(add_file(f1, 1, "/etc/passwd"));
    ASSERT_TRUE(add_file(f1, 2, "/etc/group"));
    ASSERT_TRUE(add_file(i2, 1, "/etc/passwd"));
  }

  std::vector<std::vector<std::string>> q(const std::string& sql) { return rows(sql); }
  std::string id(uint32_t v) { return std::to_string(v); }

  // Zero until SetUp has run; a seeding step that fails early leaves the later ones at zero.
  uint32_t client = 0, fileset = 0, pool = 0, v1 = 0, v2 = 0;
  uint32_t f1 = 0, d1 = 0, i1 = 0, e1 = 0, i2 = 0, admin = 0, restore = 0, verify = 0, migrate = 0;
};

TEST_P(NamedSqlTest, ClientBackupsAndPoolListing) {
  auto r = q(fmt(client_backups, escaped("alpha").c_str(), escaped("Set1").c_str()));
  // Fatal, because the checks below index rows 0 and 3.
  ASSERT_EQ(r.size(), 4u);  // the failed job is left out
  EXPECT_EQ(column(r, 0), (std::vector<std::string>{id(f1), id(d1), id(i1), id(i2)}));
  EXPECT_EQ(r[0].size(), 8u);
  EXPECT_EQ(r[0][1], "alpha");
  // Rows come oldest first, so row 3 is i2, the one good backup on V2.
  EXPECT_EQ(r[3][6], "V2");
  EXPECT_EQ(r[3][7], "File");

  std::string out;
  // The callback is a plain function pointer, so the lambda captures nothing and the string to
  // append to travels through the context argument.
  ASSERT_TRUE(db_list_sql_query(nullptr, db_, fmt(list_pool, id(pool).c_str()).c_str(),
                                [](void* c, const char* t) { *static_cast<std::string*>(c) += t; }, &out, 1,
                                VERT_LIST));
  EXPECT_NE(out.find("LabelFormat: *"), std::string::npos) << out;
  EXPECT_NE(out.find("Name: Default"), std::string::npos) << out;
}

TEST_P(NamedSqlTest, PruneTexts) {
  // The cutoff is later than every seeded job, so select_job returns all nine, whatever their type
  // or status.
  std::string cutoff = std::to_string(T0 + 4500), cid = id(client);
  EXPECT_EQ(column(q(fmt(select_job, cutoff.c_str(), cid.c_str())), 0).size(), 9u);

  // Rebuilds the candidate tables for one job type. The results of the drops are ignored because
  // the first call may find no tables to drop. The text arrays end with a null pointer. A failed
  // ASSERT here leaves only the lambda, and the test goes on.
  auto prepare = [&](char type) {
    for (int i = 0; drop_deltabs[i]; i++) db_sql_query(db_, drop_deltabs[i], nullptr, nullptr);
    for (int i = 0; create_deltabs[i]; i++) ASSERT_TRUE(db_sql_query(db_, create_deltabs[i], nullptr, nullptr));
    ASSERT_TRUE(db_sql_query(db_, fmt(insert_delcand, type, cutoff.c_str(), cid.c_str()).c_str(), nullptr, nullptr))
        << db_strerror(db_);
  };
  // The five candidates are f1, d1, i1, e1 and i2; the failed job counts as a candidate too.
  prepare('B');
  EXPECT_EQ(q(cnt_DelCand)[0][0], "5");
  // Without a later Full only the failed backup may go.
  EXPECT_EQ(q(fmt(select_backup_del, cutoff.c_str(), cutoff.c_str(), cid.c_str())),
            (std::vector<std::vector<std::string>>{{id(e1), "0"}}));
  // This Full is newer than the cutoff and the candidate table was filled before it existed, so it
  // is not up for deletion itself. Its presence alone releases the five older backups: the same
  // query that returned only e1 now returns all of them.
  uint32_t f2 = make_job("Nightly", 'B', 'F', 'T', client, fileset, pool, T0 + 5000);
  EXPECT_EQ(column(q(fmt(select_backup_del, cutoff.c_str(), cutoff.c_str(), cid.c_str())), 0),
            (std::vector<std::string>{id(f1), id(d1), id(i1), id(e1), id(i2)}));
  EXPECT_NE(f2, 0u);

  struct Kind {
    char type;
    const char* text;
    uint32_t expect;
  } kinds[] = {{'D', select_admin_del, admin},
               {'R', select_restore_del, restore},
               {'V', select_verify_del, verify},
               {'g', select_migrate_del, migrate}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    // Starts again from empty tables; with the previous type's candidates still there, the count
    // of 1 below would not hold, since each of these types has a single seeded job.
    prepare(k.type);
    EXPECT_EQ(q(cnt_DelCand)[0][0], "1");
    EXPECT_EQ(q(fmt(k.text, cutoff.c_str(), cutoff.c_str(), cid.c_str())),
              (std::vector<std::vector<std::string>>{{id(k.expect), "0"}}));
  }
  // Here the drops must succeed, unlike in prepare, because the last prepare has just created the
  // tables.
  for (int i = 0; drop_deltabs[i]; i++) EXPECT_TRUE(db_sql_query(db_, drop_deltabs[i], nullptr, nullptr));

  // Still three after f2 was added, since that job was given no JobMedia row.
  EXPECT_EQ(q(fmt(cnt_JobMedia, id(v1).c_str()))[0][0], "3");
  EXPECT_EQ(column(q(fmt(sel_JobMedia, id(v2).c_str())), 0), (std::vector<std::string>{id(e1), id(i2)}));

  // Purge texts.
  ASSERT_TRUE(db_sql_query(db_, fmt(del_File, id(f1).c_str()).c_str(), nullptr, nullptr));
  // Deleting the File rows and marking the job are separate texts, so both effects are checked:
  // f1's two rows go, i2's single row stays, and PurgedFiles becomes 1.
  ASSERT_TRUE(db_sql_query(db_, fmt(upd_Purged, id(f1).c_str()).c_str(), nullptr, nullptr));
  EXPECT_EQ(q("SELECT count(*) FROM File")[0][0], "1");
  EXPECT_EQ(q(fmt("SELECT PurgedFiles FROM Job WHERE JobId=%u", f1))[0][0], "1");
}

// Walks the restore selection in its required order: last Full, then the newest Differential after
// it, then the Incrementals after that. Each step takes its lower time bound from the row the step
// before it left in the work tables.
TEST_P(NamedSqlTest, RestoreSelectionBeforeADate) {
  std::string date = escaped(when(T0 + 4600).c_str()), cid = id(client), set = escaped("Set1");
  // The drops come first and are asserted too, so they have to succeed on a connection that has
  // not made the tables yet.
  for (const char* t : {uar_del_temp, uar_del_temp1, uar_create_temp, uar_create_temp1})
    ASSERT_TRUE(db_sql_query(db_, t, nullptr, nullptr)) << t << ": " << db_strerror(db_);

  // A pool clause naming another pool finds no Full.
  std::string other_pool = fmt("AND Media.PoolId=%u ", pool + 100);
  // This run must leave the table empty, because the next run fills the same one and expects a
  // single row in it.
  ASSERT_TRUE(db_sql_query(db_, fmt(uar_last_full, cid.c_str(), cid.c_str(), date.c_str(), set.c_str(),
                                    other_pool.c_str()).c_str(), nullptr, nullptr)) << db_strerror(db_);
  EXPECT_TRUE(q(uar_sel_all_temp1).empty());

  std::string this_pool = fmt("AND Media.PoolId=%u ", pool);
  ASSERT_TRUE(db_sql_query(db_, fmt(uar_last_full, cid.c_str(), cid.c_str(), date.c_str(), set.c_str(),
                                    this_pool.c_str()).c_str(), nullptr, nullptr)) << db_strerror(db_);
  // Carries the chosen Full over into the table that the Differential and Incremental steps add
  // to; uar_sel_jobid_temp later lists f1 from there.
  ASSERT_TRUE(db_sql_query(db_, uar_full, nullptr, nullptr)) << db_strerror(db_);
  auto full = q(uar_sel_all_temp1);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0][0], id(f1));
  // The size check above makes back() valid. The value, T0 + 1000, becomes the lower bound for
  // Differentials.
  std::string tdate = full.back()[1];  // the JobTDate is in the second column
  EXPECT_EQ(tdate, std::to_string(T0 + 1000));

  ASSERT_TRUE(db_sql_query(db_, fmt(uar_dif, tdate.c_str(), date.c_str(), cid.c_str(), set.c_str(), "").c_str(),
                           nullptr, nullptr)) << db_strerror(db_);
  // The last row is now d1, so the bound moves to T0 + 2000. Had no Differential been found, the
  // last row would still be the Full and the Incrementals would be counted from T0 + 1000.
  tdate = q(uar_sel_all_temp).back()[1];
  EXPECT_EQ(tdate, std::to_string(T0 + 2000));
  ASSERT_TRUE(db_sql_query(db_, fmt(uar_inc, tdate.c_str(), date.c_str(), cid.c_str(), set.c_str(), "").c_str(),
                           nullptr, nullptr)) << db_strerror(db_);
  // e1, at T0 + 3500, lies inside the range but ended in error, so it is missing from the list.
  EXPECT_EQ(column(q(uar_sel_jobid_temp), 0), (std::vector<std::string>{id(f1), id(d1), id(i1), id(i2)}));
  std::string out;
  ASSERT_TRUE(db_list_sql_query(nullptr, db_, uar_list_temp,
                                [](void* c, const char* t) { *static_cast<std::string*>(c) += t; }, &out, 0,
                                HORZ_LIST));
  EXPECT_NE(out.find("| JobId |"), std::string::npos) << out;
  // Only i2 brings V2 into the selection, so this shows that the Incremental step reached the
  // listing.
  EXPECT_NE(out.find("V2"), std::string::npos) << out;

  // The work tables are the connection's own: another console can make its own.
  B_DB* other = open_handle(true);
  ASSERT_NE(other, nullptr);
  extra_.push_back(other);
  for (const char* t : {uar_del_temp, uar_create_temp}) EXPECT_TRUE(db_sql_query(other, t, nullptr, nullptr));
  // Checked after the other connection has dropped and recreated its table: these rows survive,
  // and that table is empty.
  EXPECT_TRUE(q("SELECT JobId FROM RestoreJobs").size() > 0);
  EXPECT_TRUE(rows("SELECT JobId FROM RestoreJobs", other).empty());

  for (const char* t : {uar_del_temp, uar_del_temp1}) EXPECT_TRUE(db_sql_query(db_, t, nullptr, nullptr));
}

TEST_P(NamedSqlTest, RestoreFileLookups) {
  std::string cid = id(client), late = escaped(when(T0 + 9999).c_str());
  EXPECT_EQ(q(fmt(uar_sel_fileset, cid.c_str(), cid.c_str())), (std::vector<std::vector<std::string>>{{"Set1"}}));
  auto jobs = q(uar_list_jobs);
  // The four good backups; e1 is left out here as well.
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0][0], id(i2));  // newest first
  auto files = q(fmt(uar_file, escaped("alpha").c_str(), escaped("passwd").c_str()));
  EXPECT_EQ(column(files, 0), (std::vector<std::string>{id(i2), id(f1)}));
  EXPECT_EQ(files[0][2], "/etc/");
  EXPECT_EQ(q(fmt(uar_count_files, id(f1).c_str()))[0][0], "2");

  auto tree = q(fmt(uar_sel_files, id(f1).c_str()));
  ASSERT_EQ(tree.size(), 2u);
  // The columns are path, name, file index, JobId and the stored attributes, in that order.
  EXPECT_EQ(tree[0], (std::vector<std::string>{"/etc/", "passwd", "1", id(f1), "P0A CHt B A A A"}));

  // Both f1 and i2 hold passwd, and the newer i2 wins. This text is given its names plain, whereas
  // uar_file above gets them through escaped(); keep to the form each text is given here.
  EXPECT_EQ(q(fmt(uar_jobid_fileindex, late.c_str(), "/etc/", "passwd", "alpha")),
            (std::vector<std::vector<std::string>>{{id(i2), "1"}}));
  std::string ids = id(f1) + "," + id(d1);
  // With the choice limited to f1 and d1, group comes from f1, where it has file index 2.
  EXPECT_EQ(q(fmt(uar_jobids_fileindex, ids.c_str(), late.c_str(), "/etc/", "group", "alpha")),
            (std::vector<std::vector<std::string>>{{id(f1), "2"}}));
  EXPECT_EQ(q(fmt(uar_jobid_fileindex_from_dir, ids.c_str(), "/etc/", "/etc/", "alpha")),
            (std::vector<std::vector<std::string>>{{id(f1), "1"}, {id(f1), "2"}}));
  ASSERT_TRUE(db_sql_query(db_, "CREATE TABLE Picked (JobId INTEGER, FileIndex INTEGER)", nullptr, nullptr));
  // Neither job i1 nor index 7 has a File row, so the pair can only come from the named table.
  ASSERT_TRUE(db_sql_query(db_, fmt("INSERT INTO Picked VALUES (%u, 7)", i1).c_str(), nullptr, nullptr));
  EXPECT_EQ(q(fmt(uar_jobid_fileindex_from_table, "Picked")), (std::vector<std::vector<std::string>>{{id(i1), "7"}}));
}

// A file restore by name takes the newest good backup holding the file: a
// later verify that stored the file, or a later failed or canceled backup,
// holds no version to restore.
TEST_P(NamedSqlTest, FileLookupsTakeOnlyGoodBackups) {
  std::string cid = id(client), late = escaped(when(T0 + 9999).c_str());
  const uint32_t init = make_job("Check", 'V', 'V', 'T', client, fileset, pool, T0 + 6000);
  const uint32_t failed = make_job("Nightly", 'B', 'I', 'E', client, fileset, pool, T0 + 6100);
  const uint32_t canceled = make_job("Nightly", 'B', 'I', 'A', client, fileset, pool, T0 + 6200);
  // Later than i2 but holding no file yet, so it cannot affect the look-ups until passwd is added
  // to it below.
  const uint32_t warned = make_job("Nightly", 'B', 'I', 'W', client, fileset, pool, T0 + 5500);
  // Index 3 differs from i2's index 1, so a wrong choice would show in both result columns.
  for (uint32_t job : {init, failed, canceled}) ASSERT_TRUE(add_file(job, 3, "/etc/passwd"));
  EXPECT_EQ(q(fmt(uar_jobid_fileindex, late.c_str(), "/etc/", "passwd", "alpha")),
            (std::vector<std::vector<std::string>>{{id(i2), "1"}}));
  // Naming the unsuitable jobs explicitly must not let them in: the filter applies to a given job
  // list too.
  const std::string all = id(i2) + "," + id(init) + "," + id(failed) + "," + id(canceled);
  EXPECT_EQ(q(fmt(uar_jobids_fileindex, all.c_str(), late.c_str(), "/etc/", "passwd", "alpha")),
            (std::vector<std::vector<std::string>>{{id(i2), "1"}}));
  EXPECT_EQ(column(q(fmt(uar_file, escaped("alpha").c_str(), escaped("passwd").c_str())), 0),
            (std::vector<std::string>{id(i2), id(f1)}));
  // A backup that ended with 'W' counts as good: at T0 + 5500 it is newer than i2 at T0 + 4000, so
  // the answer changes to its index 4, although the failed and canceled jobs are later still.
  ASSERT_TRUE(add_file(warned, 4, "/etc/passwd"));
  EXPECT_EQ(q(fmt(uar_jobid_fileindex, late.c_str(), "/etc/", "passwd", "alpha")),
            (std::vector<std::vector<std::string>>{{id(warned), "4"}}));
}

// A folder restore takes the folder's whole subtree, and nothing of a
// folder whose name only begins like it.
TEST_P(NamedSqlTest, FolderLookupTakesTheSubtree) {
  ASSERT_TRUE(add_file(f1, 3, "/etc/ssh/sshd_config"));
  ASSERT_TRUE(add_file(f1, 4, "/etc/ssh/keys/host_key"));
  // Shares the prefix "/etc" but not "/etc/", so it catches a comparison that drops the final
  // slash.
  ASSERT_TRUE(add_file(f1, 5, "/etcetera/other"));
  ASSERT_TRUE(add_file(f1, 6, "/et_/wild"));
  const std::string ids = id(f1);
  using Rows = std::vector<std::vector<std::string>>;
  // Indexes 1 and 2 lie directly in the folder, 3 and 4 one and two levels below it; 5 and 6 stay
  // out.
  EXPECT_EQ(q(fmt(uar_jobid_fileindex_from_dir, ids.c_str(), "/etc/", "/etc/", "alpha")),
            (Rows{{id(f1), "1"}, {id(f1), "2"}, {id(f1), "3"}, {id(f1), "4"}}));
  EXPECT_EQ(q(fmt(uar_jobid_fileindex_from_dir, ids.c_str(), "/etc/ssh/", "/etc/ssh/", "alpha")),
            (Rows{{id(f1), "3"}, {id(f1), "4"}}));
  // Wildcards of SQL patterns are plain characters in a folder name.
  EXPECT_EQ(q(fmt(uar_jobid_fileindex_from_dir, ids.c_str(), "/e__/", "/e__/", "alpha")), Rows{});
}

// The statements the Director writes itself name these tables and columns;
// each must run on the schema as written (values filled in as the Director does).
TEST_P(NamedSqlTest, DirectorStatementsRunOnTheSchema) {
  std::string p = "Default", vid = id(v1), jid = id(f1), pid = id(pool), cut = when(T0 + 5000);
  // Run in array order, and the order matters: the reading statements come first, and the updates
  // and deletes at the end change the seeded rows. The check after the loop picks one by its
  // index, 3, so an entry inserted before it moves that index.
  const std::string statements[] = {
      fmt("SELECT MediaId FROM Media,Pool WHERE VolStatus in ('Full','Used','Error') AND Media.Enabled=1 AND "
          "Media.PoolId=Pool.PoolId AND Pool.Name='%s' ORDER BY VolBytes ASC LIMIT 1", p.c_str()),
      fmt("SELECT MediaId FROM Media,Pool WHERE VolStatus in ('Full','Used','Error') AND Media.Enabled=1 AND "
          "Media.PoolId=Pool.PoolId AND Pool.Name='%s' ORDER BY LastWritten ASC", p.c_str()),
      fmt("SELECT SUM(VolBytes) FROM Media,Pool WHERE VolStatus in ('Full','Used','Error','Append') AND "
          "Media.Enabled=1 AND Media.PoolId=Pool.PoolId AND Pool.Name='%s'", p.c_str()),
      fmt("SELECT DISTINCT Job.JobId,Job.StartTime FROM JobMedia,Job WHERE JobMedia.JobId=Job.JobId AND "
          "JobMedia.MediaId=%s AND Job.Type='B' ORDER by Job.StartTime", vid.c_str()),
      fmt("SELECT SUM(JobBytes) FROM Job WHERE JobId IN (%s)", jid.c_str()),
      fmt("SELECT DISTINCT Job.JobId from Pool,Job,Media,JobMedia WHERE Pool.Name='%s' AND "
          "Media.PoolId=Pool.PoolId AND VolStatus in ('Full','Used','Error') AND Media.Enabled=1 AND "
          "Job.Type='B' AND JobMedia.JobId=Job.JobId AND Job.PoolId=Media.PoolId AND Job.RealEndTime<='%s'",
          p.c_str(), cut.c_str()),
      fmt("SELECT DISTINCT Client.Name from Client,Pool,Job WHERE Pool.Name='%s' AND "
          "Job.ClientId=Client.ClientId AND Job.PoolId=Pool.PoolId", p.c_str()),
      fmt("SELECT DISTINCT Job.JobId,Job.StartTime FROM Job,Pool,Client WHERE Client.Name='%s' AND "
          "Pool.Name='%s' AND Job.PoolId=Pool.PoolId AND Job.ClientId=Client.ClientId AND Job.Type='B' "
          "ORDER by Job.StartTime", "alpha", p.c_str()),
      fmt("SELECT DISTINCT VolumeName FROM Media,Pool WHERE VolStatus in ('Full','Used','Error') AND "
          "Media.Enabled=1 AND Media.PoolId=Pool.PoolId AND Pool.Name='%s'", p.c_str()),
      fmt("SELECT DISTINCT Job.JobId,Job.StartTime FROM Media,JobMedia,Job WHERE Media.VolumeName='%s' AND "
          "Media.MediaId=JobMedia.MediaId AND JobMedia.JobId=Job.JobId AND Job.Type='B' ORDER by Job.StartTime",
          "V1"),
      fmt("SELECT DISTINCT Job.Name from Job,Pool WHERE Pool.Name='%s' AND Job.PoolId=Pool.PoolId", p.c_str()),
      fmt("SELECT DISTINCT Job.JobId,Job.StartTime FROM Job,Pool WHERE Job.Name='%s' AND Pool.Name='%s' AND "
          "Job.PoolId=Pool.PoolId ORDER by Job.StartTime", "Nightly", p.c_str()),
      fmt("SELECT Path.Path,Filename.Name FROM File,Path,Filename WHERE File.JobId=%d AND File.MarkId!=%d AND "
          "File.PathId=Path.PathId AND File.FilenameId=Filename.FilenameId", f1, 99),
      fmt("SELECT MediaId,LastWritten FROM Media WHERE PoolId=%s AND Recycle=1 AND VolStatus='Purged' AND "
          "Enabled=1 AND MediaType='%s' %sORDER BY LastWritten ASC,MediaId LIMIT 1", pid.c_str(), "File",
          "AND InChanger=1 AND StorageId=1 "),
      fmt("SELECT JobStatus FROM Job WHERE JobId='%i'", f1),
      fmt("SELECT JobId FROM Job WHERE ClientId=%s AND PurgedFiles=0", id(client).c_str()),
      fmt("SELECT JobId, PurgedFiles FROM Job WHERE ClientId=%s", id(client).c_str()),
      fmt("SELECT count(*) FROM JobMedia WHERE MediaId=%s", vid.c_str()),
      fmt("SELECT JobId FROM JobMedia WHERE MediaId=%s", vid.c_str()),
      fmt("UPDATE Media SET PoolId=%s WHERE MediaId=%s", pid.c_str(), vid.c_str()),
      "UPDATE Media SET InChanger=0 WHERE StorageId=0",
      fmt("UPDATE Media SET VolStatus='%s' WHERE MediaId=%s", "Used", vid.c_str()),
      fmt("UPDATE Media SET VolRetention=%s WHERE MediaId=%s", "100", vid.c_str()),
      fmt("UPDATE Media SET VolUseDuration=%s WHERE MediaId=%s", "100", vid.c_str()),
      fmt("UPDATE Media SET MaxVolJobs=%s WHERE MediaId=%s", "3", vid.c_str()),
      fmt("UPDATE Media SET MaxVolFiles=%s WHERE MediaId=%s", "3", vid.c_str()),
      fmt("UPDATE Media SET MaxVolBytes=%s WHERE MediaId=%s", "30000000000", vid.c_str()),
      fmt("UPDATE Media SET Recycle=%d WHERE MediaId=%s", 1, vid.c_str()),
      fmt("UPDATE Job SET StartTime='%s',EndTime='%s',JobTDate=%s WHERE JobId=%s", cut.c_str(), cut.c_str(),
          "12345", id(i2).c_str()),
      fmt("UPDATE Job SET Type='%c' WHERE JobId=%s", 'M', id(i1).c_str()),
      fmt("DELETE FROM JobMedia WHERE JobId=%s", id(e1).c_str()),
      fmt("DELETE FROM Log WHERE JobId=%s", id(e1).c_str()),
      fmt("DELETE FROM Job WHERE JobId=%s", id(e1).c_str()),
  };
  for (const std::string& sql : statements) {
    // Not fatal, so one refused statement does not hide the result of those after it.
    EXPECT_TRUE(db_sql_query(db_, sql.c_str(), nullptr, nullptr)) << sql << "\n" << db_strerror(db_);
  }
  // A few results, to be sure the statements mean what the Director expects.
  EXPECT_EQ(q(statements[3]).size(), 2u);  // the backups on V1, less the one now marked migrated
  // The local-time text written to StartTime must come back unchanged on both engines.
  EXPECT_EQ(q(fmt("SELECT StartTime,JobTDate FROM Job WHERE JobId=%u", i2)),
            (std::vector<std::vector<std::string>>{{cut, "12345"}}));
  EXPECT_EQ(q(fmt("SELECT Type FROM Job WHERE JobId=%u", i1))[0][0], "M");
}

// Runs each test once per engine, so a text that only one of them accepts fails under the other's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, NamedSqlTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
