// Names with quotes, percent signs, backslashes or SQL text are data, never SQL.
#include "tests/cats/catalog_fixture.h"

// Stores each awkward string under several kinds of catalog name, then reads it back through the
// record calls, a named SQL text and a listing, expecting the same text each time. One pass of the
// loop makes a pool, client, volume, job and file tied together by the ids the creates filled in,
// so the calls can't be reordered freely. The counts at the end expect one pool, job and file for
// each string.
class InjectionTest : public CatalogTest {};

namespace {

// The strings are copied with strcpy into fixed record fields, so a new entry has to fit each of
// them with its terminator. Entries must also differ, since a second volume of the same name is
// refused.
const char* const kEvil[] = {
    "O'Brien",
    "100% done_%s",
    "x'; DROP TABLE Job; --",
    "back\\slash\\'",
    "tab\there\nnewline",
    "\"double\" 'single'",
    "?$1 placeholder",
};

}  // namespace

TEST_P(InjectionTest, NamesRoundTripAsData) {
  for (const char* evil : kEvil) {
    SCOPED_TRACE(evil);
    POOL_DBR pr{};
    strcpy(pr.Name, evil);
    ASSERT_TRUE(db_create_pool_record(nullptr, db_, &pr)) << db_strerror(db_);
    POOL_DBR got{};
    strcpy(got.Name, evil);
    ASSERT_TRUE(db_get_pool_record(nullptr, db_, &got)) << db_strerror(db_);
    EXPECT_EQ(got.PoolId, pr.PoolId);
    EXPECT_STREQ(got.Name, evil);

    CLIENT_DBR cr{};
    strcpy(cr.Name, evil);
    ASSERT_TRUE(db_create_client_record(nullptr, db_, &cr)) << db_strerror(db_);
    MEDIA_DBR mr{};
    strcpy(mr.VolumeName, evil);
    strcpy(mr.MediaType, evil);
    strcpy(mr.VolStatus, "Append");
    mr.PoolId = pr.PoolId;
    ASSERT_TRUE(db_create_media_record(nullptr, db_, &mr)) << db_strerror(db_);
    MEDIA_DBR gm{};
    strcpy(gm.VolumeName, evil);
    ASSERT_TRUE(db_get_media_record(nullptr, db_, &gm));
    EXPECT_STREQ(gm.MediaType, evil);

    // A file whose path and name hold the text, inside and outside a batch.
    std::string path = std::string("/d/") + evil + "/" + evil;
    uint32_t job = make_job(evil, 'B', 'F', 'T', cr.ClientId, 1, pr.PoolId, 1000);
    ASSERT_TRUE(db_start_transaction(nullptr, db_));
    // For the first string the path is /d/O'Brien/O'Brien, which puts the text in both the
    // directory and the file name; it is passed once more as the digest.
    ASSERT_TRUE(add_file(job, 1, path.c_str(), evil));
    ASSERT_TRUE(db_end_transaction(nullptr, db_, nullptr)) << db_strerror(db_);
    FILE_DBR f{};
    f.JobId = job;
    ASSERT_TRUE(db_get_file_attributes_record(nullptr, db_, path.c_str(), nullptr, &f)) << db_strerror(db_);
    EXPECT_STREQ(f.Digest, evil);

    // Escaped into a named text, the value matches exactly its own rows.
    auto r = rows(fmt(uar_file, escaped(evil).c_str(), escaped(evil).c_str()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][1], evil);
    EXPECT_EQ(r[0][3], evil);

    std::string listing;
    ASSERT_TRUE(db_list_media_records(nullptr, db_, &gm,
                                      [](void* c, const char* t) { *static_cast<std::string*>(c) += t; }, &listing,
                                      VERT_LIST));
    EXPECT_NE(listing.find(evil), std::string::npos);
  }
  // Nothing was dropped or changed on the way.
  const int n = static_cast<int>(sizeof(kEvil) / sizeof(kEvil[0]));
  // The list has seven strings, so 7 is expected. Had the DROP TABLE text run, there would be no
  // Job table left to count.
  EXPECT_EQ(rows("SELECT count(*) FROM Job")[0][0], std::to_string(n));
  EXPECT_EQ(rows("SELECT count(*) FROM Pool")[0][0], std::to_string(n));
  EXPECT_EQ(rows("SELECT count(*) FROM File")[0][0], std::to_string(n));
}

INSTANTIATE_TEST_SUITE_P(Engines, InjectionTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
