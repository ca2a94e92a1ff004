// The label types of the resource tables and of the catalog records are one definition.
#include "lib/store_routines.h"  // with cats/cats.h in the same file: one set of names
#include "tests/cats/catalog_fixture.h"

class ReviewLabelTypesTest : public CatalogTest {};

// A volume's label type, as the store routines name it, comes back from the catalog unchanged.
TEST_P(ReviewLabelTypesTest, MediaKeepsEachLabelType) {
  uint32_t pool = make_pool("Default");
  const struct {
    const char* volume;
    int32_t label_type;
  } cases[] = {{"Native-1", LABEL_NATIVE}, {"Ansi-1", LABEL_ANSI}, {"Ibm-1", LABEL_IBM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    MEDIA_DBR mr{};
    strcpy(mr.VolumeName, c.volume);
    strcpy(mr.MediaType, "File");
    strcpy(mr.VolStatus, "Append");
    mr.PoolId = pool;
    mr.Enabled = 1;
    mr.LabelType = c.label_type;
    ASSERT_TRUE(db_create_media_record(nullptr, db_, &mr)) << db_strerror(db_);
    MEDIA_DBR got{};
    got.MediaId = mr.MediaId;
    ASSERT_TRUE(db_get_media_record(nullptr, db_, &got)) << db_strerror(db_);
    EXPECT_EQ(got.LabelType, c.label_type);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ReviewLabelTypesTest,
                         testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL), engine_name);
