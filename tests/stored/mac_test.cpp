// The copy path: a session read from one file volume is written to another
// as a session of the copying job, and the Director always hears the end.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/jcr.h"
#include "stored/acquire.h"
#include "stored/dev_callbacks.h"
#include "stored/device_use.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/sd_jcr.h"
#include "stored/stored.h"
#include "tests/stored/devuse_fixture.h"

namespace {

struct MacTest : ::testing::Test {
  DevUseEnv env;
  DEVICE* src = nullptr;
  DEVICE* dst = nullptr;
  void SetUp() override {
    DEVRES* a = env.add_file_device("Src");
    DEVRES* b = env.add_file_device("Dst");
    a->dev = src = init_dev(nullptr, a);
    b->dev = dst = init_dev(nullptr, b);
    ASSERT_NE(nullptr, src);
    ASSERT_NE(nullptr, dst);
    env.director.add("Vol1", "Append", 0);
    env.director.add("Vol2", "Append", 0);
  }
  static DCR* pool_dcr(JCR* jcr, DEVICE* dev) {
    DCR* dcr = new_dcr(jcr, dev);
    bstrncpy(dcr->pool_name, "Full", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    return dcr;
  }
  // A backup session on Vol1 of Src: labels around three files of an
  // attribute and a data record each.
  void write_source() {
    env.director.appendable = {"Vol1"};
    SD_JCR* jcr = make_jcr(60);
    DCR* dcr = pool_dcr(jcr, src);
    ASSERT_EQ(dcr, acquire_device_for_append(dcr));
    lock_device(src);
    set_new_volume_parameters(dcr);
    V(src->mutex);
    ASSERT_TRUE(write_session_label(dcr, SOS_LABEL));
    DEV_RECORD* rec = new_record();
    for (int32_t fi = 1; fi <= 3; fi++) {
      for (int32_t stream : {STREAM_UATTR, STREAM_FILE_DATA}) {
        rec->data = check_pool_memory_size(rec->data, 5000);
        fill_pattern(rec->data, 5000, (uint32_t)fi);
        rec->data_len = stream == STREAM_UATTR ? 30 : 5000;
        rec->FileIndex = fi;
        rec->Stream = stream;
        rec->VolSessionId = jcr->VolSessionId;
        rec->VolSessionTime = jcr->VolSessionTime;
        while (!write_record_to_block(dcr->block, rec)) ASSERT_TRUE(write_block_to_device(dcr));
      }
    }
    free_record(rec);
    ASSERT_TRUE(write_session_label(dcr, EOS_LABEL));
    ASSERT_TRUE(write_block_to_device(dcr));
    ASSERT_TRUE(release_device(dcr));
    destroy_jcr(jcr);
  }
  // A copy job of the backup's session from Vol1 of Src to `volume` (Vol2
  // by default) of `to` (Dst by default).
  STORED_JCR* copy_job(DirPair& pair, JobMessages& messages, DEVICE* to = nullptr, const char* volume = "Vol2") {
    STORED_JCR* jcr = new_jcr<STORED_JCR>(nullptr);
    messages.attach(jcr);
    jcr->JobId = 61;
    jcr->JobType = JOBTYPE_COPY;
    bstrncpy(jcr->Job, "Copy.2026-12-27_05.00.00_07", sizeof(jcr->Job));
    jcr->VolSessionId = 11;
    jcr->VolSessionTime = 1766800000u;
    jcr->dir_bsock = pair.dir;
    jcr->read_dcr = pool_dcr(jcr, src);
    // The Director's bootstrap names the backup's session (make_jcr's 7).
    std::ofstream(env.dir.file("copy.bsr")) << "Volume=Vol1\nVolSessionId=7\nVolSessionTime=1766347200\n";
    jcr->bsr = parse_bsr(jcr, env.dir.file("copy.bsr").c_str());
    EXPECT_NE(nullptr, jcr->bsr);
    jcr->dcr = pool_dcr(jcr, to ? to : dst);
    env.director.appendable = {volume};
    return jcr;
  }
  static void end_copy_job(STORED_JCR* jcr) {
    free_bsr(jcr->bsr);
    jcr->bsr = nullptr;
    jcr->dir_bsock = nullptr;
    b_free_jcr(jcr);
  }
  // The records of a volume of `dev`: "FI session" for each.
  std::vector<std::string> records_of(DEVICE* dev, const char* volume) {
    std::vector<std::string> out;
    SD_JCR* jcr = make_jcr(70);
    DCR* dcr = make_dcr(dev, jcr);
    bstrncpy(dcr->VolumeName, volume, sizeof(dcr->VolumeName));
    dev->close();
    EXPECT_GE(dev->open(dcr, OPEN_READ_ONLY), 0) << dev->errmsg;
    DEV_RECORD* rec = new_record();
    while (read_block_from_dev(dcr, false)) {
      while (read_record_from_block(dcr, dcr->block, rec)) {
        if (!(rec->state & REC_PARTIAL)) {
          out.push_back(std::to_string(rec->FileIndex) + " " + std::to_string(rec->VolSessionId));
        }
      }
    }
    free_record(rec);
    dev->close();
    destroy_dcr(dcr);
    destroy_jcr(jcr);
    return out;
  }
};

TEST_F(MacTest, CopyWritesTheSessionAsItsOwnWithoutTheVolumeLabel) {
  write_source();
  DirPair pair;
  JobMessages messages;
  STORED_JCR* jcr = copy_job(pair, messages);
  EXPECT_TRUE(do_mac(jcr)) << testing::PrintToString(messages.all());
  EXPECT_EQ(nullptr, jcr->dcr);
  EXPECT_EQ(nullptr, jcr->read_dcr);
  std::vector<std::string> lines = pair.read_all(300);
  int attributes = 0;
  bool end = false;
  for (const std::string& l : lines) {
    if (l.rfind("UpdCat Job=Copy.2026-12-27_05.00.00_07", 0) == 0) attributes++;
    if (l.rfind("3099 Job Copy.2026-12-27_05.00.00_07 end JobStatus=84 JobFiles=3 JobBytes=", 0) == 0) end = true;
  }
  EXPECT_EQ(3, attributes) << testing::PrintToString(lines);
  EXPECT_TRUE(end) << testing::PrintToString(lines);
  EXPECT_EQ(2u, env.director.jobmedia.size());  // the backup's and the copy's

  // Its own label, then the copied session under the copy's session id.
  EXPECT_EQ((std::vector<std::string>{"-2 11", "-4 11", "1 11", "1 11", "2 11", "2 11", "3 11", "3 11", "-5 11"}),
            records_of(dst, "Vol2"));
  end_copy_job(jcr);
}

// A device of small blocks for copies, spooling (when the job asks) into a
// folder of its own; the spool limit of 1 copies each block on its own.
DEVICE* copy_device(DevUseEnv& env, const std::string& name, const std::string& spool_dir) {
  DEVRES* res = env.add_file_device(name);
  res->max_block_size = 4096;
  res->max_job_spool_size = 1;
  mkdir(spool_dir.c_str(), 0700);
  res->spool_directory = const_cast<char*>(spool_dir.c_str());
  return res->dev = init_dev(nullptr, res);
}

// A migration that spools its data writes, after several copies from the
// spool, the same records and JobMedia ranges to its volume as one that
// does not, and sends the same attributes; the spool file is gone at the end.
TEST_F(MacTest, ASpooledMigrationWritesWhatAnUnspooledOneWrites) {
  write_source();
  const std::string spool_dir = env.dir.file("spool");
  DEVICE* plain = copy_device(env, "Plain", spool_dir);
  DEVICE* spooled = copy_device(env, "Spooled", spool_dir);
  ASSERT_NE(nullptr, plain);
  ASSERT_NE(nullptr, spooled);
  env.director.add("Vol3", "Append", 0);
  env.director.add("Vol4", "Append", 0);
  struct Run {
    std::vector<std::string> records, lines, messages;
    std::vector<FakeDirector::JobMedia> jobmedia;
  };
  auto run = [&](DEVICE* to, const char* volume, bool spool) {
    Run r;
    DirPair pair;
    JobMessages messages;
    STORED_JCR* jcr = copy_job(pair, messages, to, volume);
    jcr->JobType = JOBTYPE_MIGRATE;
    jcr->spool_data = spool;
    const size_t jobmedia_before = env.director.jobmedia.size();
    EXPECT_TRUE(do_mac(jcr)) << testing::PrintToString(messages.all());
    r.lines = pair.read_all(300);
    r.messages = messages.all();
    r.jobmedia.assign(env.director.jobmedia.begin() + (long)jobmedia_before, env.director.jobmedia.end());
    r.records = records_of(to, volume);
    end_copy_job(jcr);
    return r;
  };
  const Run without = run(plain, "Vol3", false);
  const Run with = run(spooled, "Vol4", true);

  auto count = [](const std::vector<std::string>& v, const std::string& part) {
    return std::count_if(v.begin(), v.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  EXPECT_EQ(0, count(without.messages, "Spooling data ..."));
  EXPECT_EQ(1, count(with.messages, "Spooling data ...")) << testing::PrintToString(with.messages);
  EXPECT_GE(count(with.messages, "User specified spool size reached."), 3) << testing::PrintToString(with.messages);
  EXPECT_EQ(1, count(with.messages, "Committing spooled data to Volume \"Vol4\"")) << testing::PrintToString(with.messages);

  EXPECT_EQ(9u, without.records.size()) << testing::PrintToString(without.records);
  EXPECT_EQ(without.records, with.records);
  ASSERT_EQ(without.jobmedia.size(), with.jobmedia.size());
  for (size_t i = 0; i < with.jobmedia.size(); i++) {
    const FakeDirector::JobMedia &a = without.jobmedia[i], &b = with.jobmedia[i];
    EXPECT_EQ((std::vector<uint32_t>{a.FirstIndex, a.LastIndex, a.StartFile, a.StartBlock, a.EndFile, a.EndBlock}),
              (std::vector<uint32_t>{b.FirstIndex, b.LastIndex, b.StartFile, b.StartBlock, b.EndFile, b.EndBlock}))
        << "JobMedia record " << i;
  }
  for (const Run* r : {&without, &with}) {
    EXPECT_EQ(3, count(r->lines, "UpdCat Job=Copy.2026-12-27_05.00.00_07")) << testing::PrintToString(r->lines);
    EXPECT_EQ(1, count(r->lines, "3099 Job Copy.2026-12-27_05.00.00_07 end JobStatus=84 JobFiles=3 "));
  }
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir)) << "the spool file is deleted";
}

// A copy whose spool file cannot be made fails before it reads anything:
// it never runs without the spool it asked for.
TEST_F(MacTest, ACopyThatCannotSpoolFailsAndCopiesNothing) {
  write_source();
  const std::string spool_dir = env.dir.file("spool");
  DEVICE* spooled = copy_device(env, "Spooled", spool_dir);
  ASSERT_NE(nullptr, spooled);
  chmod(spool_dir.c_str(), 0777);  // others may plant files there
  env.director.add("Vol4", "Append", 0);
  DirPair pair;
  JobMessages messages;
  STORED_JCR* jcr = copy_job(pair, messages, spooled, "Vol4");
  jcr->spool_data = true;
  EXPECT_FALSE(do_mac(jcr));
  EXPECT_EQ(1u, messages.containing("Open data spool file").size()) << testing::PrintToString(messages.all());
  EXPECT_EQ(1u, messages.containing("is not private to the daemon").size());
  std::vector<std::string> lines = pair.read_all(300);
  int attributes = 0, failed = 0;
  for (const std::string& l : lines) {
    if (l.rfind("UpdCat ", 0) == 0) attributes++;
    if (l.rfind("3099 Job Copy.2026-12-27_05.00.00_07 end JobStatus=69 JobFiles=0 ", 0) == 0) failed++;
  }
  EXPECT_EQ(0, attributes);
  EXPECT_EQ(1, failed) << testing::PrintToString(lines);
  for (const std::string& r : records_of(spooled, "Vol4")) EXPECT_NE("1 11", r);
  end_copy_job(jcr);
  chmod(spool_dir.c_str(), 0700);
}

bool refuse_jobmedia(DCR*) { return false; }

// Without its JobMedia record the copy cannot be found: the job fails.
TEST_F(MacTest, ACopyWhoseReleaseFailsEndsInError) {
  write_source();
  DEV_CALLBACKS cb = dev_callbacks();
  cb.dir_create_jobmedia_record = refuse_jobmedia;
  set_dev_callbacks(cb);
  DirPair pair;
  JobMessages messages;
  STORED_JCR* jcr = copy_job(pair, messages);
  EXPECT_FALSE(do_mac(jcr));
  std::vector<std::string> lines = pair.read_all(300);
  bool failed = false;
  for (const std::string& l : lines) failed = failed || l.rfind("3099 Job Copy.2026-12-27_05.00.00_07 end JobStatus=69 ", 0) == 0;
  EXPECT_TRUE(failed) << testing::PrintToString(lines);
  end_copy_job(jcr);
}

TEST_F(MacTest, WithoutDevicesTheDirectorStillHearsTheEnd) {
  DirPair pair;
  STORED_JCR* jcr = new_jcr<STORED_JCR>(nullptr);
  JobMessages messages;
  messages.attach(jcr);
  jcr->JobType = JOBTYPE_MIGRATE;
  bstrncpy(jcr->Job, "Migrate.2026-12-27_05.00.00_08", sizeof(jcr->Job));
  jcr->dir_bsock = pair.dir;
  jcr->dcr = pool_dcr(jcr, dst);
  EXPECT_FALSE(do_mac(jcr));
  EXPECT_EQ(1u, messages.containing("Read and write devices not properly initialized.").size());
  std::vector<std::string> lines = pair.read_all(300);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("3099 Job Migrate.2026-12-27_05.00.00_08 end JobStatus=69 JobFiles=0 JobBytes=0\n", lines[lines.size() - 2]);
  EXPECT_EQ("<sig -1>", lines.back());
  free_dcr(jcr->dcr);  // never acquired: the job's end frees it
  jcr->dir_bsock = nullptr;
  b_free_jcr(jcr);
}

}  // namespace

namespace {

// Copies that could not read all they were asked for: the reader reports
// each damage and reads on where it can, but the copy lacks those records
// and must not end as a good one. Under proceed_on_errors a block with a bad
// id is passed over and one with a bad checksum is taken as it is; a volume
// of the bootstrap that cannot be opened ends the reading early.
struct DamageCase {
  const char* what;
  long offset_in_block;  // byte of the session's block to damage; -1 cuts 4000 bytes off the volume
  bool proceed;
  bool missing_volume;
  const char* message;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

struct MacDamageTest : MacTest, ::testing::WithParamInterface<DamageCase> {};

TEST_P(MacDamageTest, ACopyThatCouldNotReadEverythingEndsInError) {
  const DamageCase& c = GetParam();
  write_source();
  const std::string vol = env.dir.file("Src") + "/Vol1";
  std::string bytes;
  {
    std::ifstream in(vol, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 10000u);
  if (c.offset_in_block < 0) {
    bytes.resize(bytes.size() - 4000);
  } else if (!c.missing_volume) {
    // The label block's length is the big-endian word at offset 4; the
    // session's block follows it.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t label_len = (size_t)p[4] << 24 | (size_t)p[5] << 16 | (size_t)p[6] << 8 | p[7];
    ASSERT_LT(label_len + c.offset_in_block, bytes.size());
    bytes[label_len + c.offset_in_block] ^= 0x55;
  }
  std::ofstream(vol, std::ios::binary | std::ios::trunc) << bytes;

  DirPair pair;
  JobMessages messages;
  STORED_JCR* jcr = copy_job(pair, messages);
  if (c.missing_volume) {
    free_bsr(jcr->bsr);
    std::ofstream(env.dir.file("copy2.bsr")) << "Volume=Vol1\nVolSessionId=7\nVolSessionTime=1766347200\n"
                                                "Volume=Gone\nVolSessionId=7\nVolSessionTime=1766347200\n";
    jcr->bsr = parse_bsr(jcr, env.dir.file("copy2.bsr").c_str());
  }
  proceed_on_errors = c.proceed;
  const bool ok = do_mac(jcr);
  proceed_on_errors = false;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(messages.containing(c.message).empty()) << testing::PrintToString(messages.all());
  EXPECT_FALSE(messages.containing("Copy incomplete: ").empty()) << testing::PrintToString(messages.all());
  std::vector<std::string> lines = pair.read_all(300);
  bool failed = false;
  for (const std::string& l : lines) failed = failed || l.rfind("3099 Job Copy.2026-12-27_05.00.00_07 end JobStatus=69 ", 0) == 0;
  EXPECT_TRUE(failed) << testing::PrintToString(lines);
  end_copy_job(jcr);
}

INSTANTIATE_TEST_SUITE_P(Damage, MacDamageTest,
                         ::testing::Values(DamageCase{"ShortBlock", -1, false, false, "Short block"},
                                           DamageCase{"BadBlockIdUnderP", 12, true, false, "Buffer discarded"},
                                           DamageCase{"BadChecksumUnderP", 224, true, false, "checksum"},
                                           DamageCase{"VolumeCannotBeOpened", 0, false, true, "Cannot open Dev="}),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.what); });

}  // namespace
