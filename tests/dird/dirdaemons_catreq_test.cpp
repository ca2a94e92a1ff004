// Tests of the catalog requests and attribute records a scripted Storage daemon sends on a seeded catalog.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dird/catreq.h"
#include "dird/getmsg.h"
#include "lib/serial.h"
#include "tests/cats/sql_rows.h"
#include "tests/dird/dirdaemons_fixture.h"

using dirtest::DaemonJobTest;
using dirtest::ScriptedPeer;

namespace {

// Plays the Storage daemon's side of a job conversation against the Director's catalog code. Each
// test seeds the catalog, then hands serve() a script that sends request lines or binary attribute
// records and checks the replies. serve() returns once the peer has finished, so the checks after
// it can read rows, job messages and variables the script has set. Attribute records may stay
// pending until end_job_attributes(), so tests call that before they look at the File table. The
// job name here has to equal the one SetUp() gives the job record.
const char kJob[] = "NightlySave.2026-12-21_20.00.00_01";

// Adds no newline, so the body must bring its own: "Frobnicate\n" becomes "CatReq
// Job=NightlySave.2026-12-21_20.00.00_01 Frobnicate\n".
std::string line(const std::string& body) { return "CatReq Job=" + std::string(kJob) + " " + body; }

// The 22-field answer's start for a volume.
std::string answer_for(const char* vol) { return std::string("1000 OK VolName=") + vol + " "; }

// One request and its expected outcome; a null message means that job messages are not checked for
// that case.
struct RequestCase {
  const char* name;
  std::string request;
  std::string reply_prefix;  // the answer must start with this
  const char* message;       // part of a job message, or null
};

// The volumes differ from Vol-A in one respect each, such as pool, status, media type or the
// Enabled flag, so that each refusal can be traced to a single cause.
TEST_F(DaemonJobTest, CatalogRequestsAnswered) {
  uint32_t other_pool = make_pool("Other Pool");
  make_volume("Vol-A", pool_id_, "Append", 100);
  make_volume("Vol-Off", pool_id_, "Append", 100);
  make_volume("Vol-Tape", pool_id_, "Append", 100, "LTO");
  make_volume("Vol-Full", pool_id_, "Full", 100);
  make_volume("Vol-X", other_pool, "Append", 100);
  make_volume("Vol-Purged", pool_id_, "Purged", 50);
  // make_volume() creates volumes enabled, so this one is read back whole and rewritten with just
  // the flag changed.
  MEDIA_DBR off = volume("Vol-Off");
  off.Enabled = 0;
  ASSERT_TRUE(db_update_media_record(nullptr, db_, &off));

  // The cases run in this order on one catalog, and changes persist: the purged volume is recycled
  // by its own case. In the pool name, \x01 stands for the blank, since blanks separate the fields
  // of a request. The hex escape ends at the P; a digit or a letter from a to f in that place
  // would be taken into it.
  const RequestCase cases[] = {
      {"find media", line("FindMedia=1 pool_name=Default media_type=File\n"), answer_for("Vol-A"),
       nullptr},
      {"find media in a pool with blanks", line("FindMedia=1 pool_name=Other\x01Pool media_type=File\n"),
       answer_for("Vol-X"), nullptr},
      {"find media, no pool", line("FindMedia=1 pool_name=Nope media_type=File\n"),
       "1901 No Media.\n", nullptr},
      // Ranks start at 1: 0 or less would hand out the pool's oldest volume
      // whatever its state (here the Full one).
      {"find media, index 0", line("FindMedia=0 pool_name=Default media_type=File\n"),
       "1901 No Media.\n", "FindMedia with index 0 refused."},
      {"find media, index -1", line("FindMedia=-1 pool_name=Default media_type=File\n"),
       "1901 No Media.\n", "FindMedia with index -1 refused."},
      {"read info of another pool's volume", line("GetVolInfo VolName=Vol-X write=0\n"),
       answer_for("Vol-X") + "VolJobs=0", nullptr},
      {"write info, other pool", line("GetVolInfo VolName=Vol-X write=1\n"),
       "1998 Volume \"Vol-X\" status is Append, not in Pool.\n", nullptr},
      {"write info, other media type", line("GetVolInfo VolName=Vol-Tape write=1\n"),
       "1998 Volume \"Vol-Tape\" status is Append, not correct MediaType.\n", nullptr},
      {"read info, disabled", line("GetVolInfo VolName=Vol-Off write=0\n"),
       "1998 Volume \"Vol-Off\" status is Append, is not Enabled.\n", nullptr},
      {"write info, full", line("GetVolInfo VolName=Vol-Full write=1\n"),
       "1998 Volume \"Vol-Full\" status is Full, but should be Append, Purged or Recycle.\n",
       nullptr},
      {"write info, purged volume is recycled", line("GetVolInfo VolName=Vol-Purged write=1\n"),
       answer_for("Vol-Purged"), "Recycled current volume \"Vol-Purged\""},
      {"not in catalog", line("GetVolInfo VolName=Nope write=0\n"),
       "1997 Volume \"Nope\" not in catalog.\n", nullptr},
      {"overlong volume name", line("GetVolInfo VolName=" + std::string(200, 'v') + " write=0\n"),
       "1990 Invalid Catalog Request: ", "Invalid Catalog request: "},
      {"garbage", line("Frobnicate\n"), "1990 Invalid Catalog Request: CatReq Job=",
       "Invalid Catalog request: "},
      {"job media", line("CreateJobMedia FirstIndex=1 LastIndex=5 StartFile=0 EndFile=0 StartBlock=1 "
                         "EndBlock=9 Copy=0 Strip=0 MediaId=1\n"),
       "1000 OK CreateJobMedia\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case talks over a connection of its own, because the previous one was closed at the end
    // of the loop. The first pass replaces the peer made by SetUp(), and TearDown() deletes the
    // last one.
    delete peer_;
    peer_ = new ScriptedPeer();
    int32_t n = serve([&](ScriptedPeer& p) {
      p.send(c.request);
      p.expect_prefix(c.reply_prefix);
    });
    EXPECT_GT(n, 0);
    // The buffer still holds the closing line that serve() sends after the script, which shows
    // that the request was answered inside bget_dirmsg() and did not end it.
    EXPECT_STREQ(jcr_->store_bsock->msg, "3000 OK done\n");
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0] << messages_.all();
    if (c.message) {
      EXPECT_TRUE(messages_.has(c.message)) << messages_.all();
    }
    // Releasing the socket takes it away from the peer, so that deleting the peer does not close
    // it a second time. The pointer is then cleared so that the job record keeps no closed
    // connection.
    peer_->release_director();
    bnet_close(jcr_->store_bsock);
    jcr_->store_bsock = nullptr;
  }
  // The request carries no JobId, so the 7 in this row comes from the job record.
  EXPECT_EQ(rows("SELECT FirstIndex,LastIndex,EndBlock FROM JobMedia WHERE JobId=7").size(), 1u);
  // Recycling must reach the catalog and not just the answer sent to the daemon.
  EXPECT_STREQ(volume("Vol-Purged").VolStatus, "Recycle");
}

// Only the volume, file count, relabel flag and status vary. The fixed times differ from each
// other and from the job's start time, so a test can tell which one ended up in which column.
std::string update_line(const char* vol, int files, int relabel, const char* status = "Append") {
  return line(std::string("UpdateMedia VolName=") + vol + " VolJobs=1 VolFiles=" +
              std::to_string(files) +
              " VolBlocks=10 VolBytes=5000 VolMounts=1 VolErrors=0 VolWrites=10 MaxVolBytes=0 "
              "EndTime=1700000500 VolStatus=" + status + " Slot=0 relabel=" + std::to_string(relabel) +
              " InChanger=0 VolReadTime=0 VolWriteTime=7 VolFirstWritten=1700000100 VolParts=0\n");
}

TEST_F(DaemonJobTest, UpdateMediaKeepsFileCountsFromGoingDown) {
  make_volume("Vol-U", pool_id_, "Append", 0);
  // The three updates share one conversation because the second depends on the first: 3 files are
  // stored, then 2 are reported and refused as fewer than the catalog's 3.
  int32_t n = serve([&](ScriptedPeer& p) {
    p.send(update_line("Vol-U", 3, 1));  // just labelled: no file-count check
    p.expect_prefix(answer_for("Vol-U") + "VolJobs=1 VolFiles=3 VolBlocks=10 VolBytes=5000");
    p.send(update_line("Vol-U", 2, 0));
    p.expect("1992 Update Media error. VolFiles=2, CatFiles=3\n");
    p.send(update_line("Nope", 2, 0));
    p.expect_prefix("1991 Catalog Request for vol=Nope failed: ");
  });
  EXPECT_GT(n, 0);
  EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
  MEDIA_DBR mr = volume("Vol-U");
  // Still the value of the first update, so the refused one has changed nothing.
  EXPECT_EQ(mr.VolFiles, 3u);
  EXPECT_EQ(mr.VolBytes, 5000u);
  // The request has no label time. With relabel=1 both label dates take the job's start time,
  // which SetUp() sets to 1700000000.
  EXPECT_EQ(mr.LabelDate, 1700000000);
  EXPECT_EQ(mr.FirstLabelDate, 1700000000);
  EXPECT_EQ(mr.FirstWritten, 1700000100);
  // Taken from EndTime in the request, while FirstWritten comes from VolFirstWritten.
  EXPECT_EQ(mr.LastWritten, 1700000500);
  EXPECT_EQ(mr.StorageId, 1u);
  EXPECT_TRUE(messages_.has("Volume Files at 3 being set to 2 for Volume \"Vol-U\". This is incorrect."));
}

// An UpdCat record: text head, five serialized header fields, the data.
std::string updcat(int32_t file_index, int32_t stream, const std::string& data,
                   int32_t claimed_len = -1) {
  std::string out = "UpdCat Job=" + std::string(kJob) + " FileAttributes ";
  // Five 32-bit fields of 4 bytes each make 20; the serial calls move p along as they write.
  uint8_t hdr[20];
  uint8_t* p = hdr;
  serial_uint32(&p, 1);
  serial_uint32(&p, 2);
  serial_int32(&p, file_index);
  serial_int32(&p, stream);
  // A negative claimed_len means the true data size. Any other value goes into the header as it
  // is, so a record can announce 4000 bytes and carry far fewer.
  serial_uint32(&p, claimed_len < 0 ? (uint32_t)data.size() : (uint32_t)claimed_len);
  // The length is passed explicitly because the header contains zero bytes, at which a plain C
  // string append would stop.
  out.append((const char*)hdr, sizeof(hdr));
  return out + data;
}

// Gives "1 3 /etc/passwd", a zero byte, the LStat text and a second zero byte. The zero bytes are
// built as one-character strings because appending the literal "\0" would add nothing.
std::string attr_data(int fi, const std::string& name, const std::string& lstat = dirtest::lstat_text()) {
  return std::to_string(fi) + " 3 " + name + std::string(1, '\0') + lstat + std::string(1, '\0');
}

TEST_F(DaemonJobTest, AttributeAndDigestRecordsArePaired) {
  const std::string md5(16, '\x11');
  int32_t n = serve([&](ScriptedPeer& p) {
    // Records hold zero bytes, so they are sent with their length and not as text lines.
    auto send = [&](const std::string& rec) { p.send_raw(rec.data(), (int32_t)rec.size()); };
    send(updcat(1, 1, attr_data(1, "/etc/passwd")));
    send(updcat(1, 3, md5));                            // paired with file 1
    send(updcat(2, 1, attr_data(2, "/etc/group")));
    send(updcat(3, 3, md5));                            // not the same file: warned
    // The text head is 11 + 34 + 16 = 61 bytes long, so a cut at 60 drops its last blank and the
    // whole serialized header.
    send(updcat(2, 5, attr_data(2, "/etc/x")).substr(0, 60));  // truncated header/data
    send(updcat(4, 1, attr_data(4, "/etc/hosts"), 4000));  // length beyond the message
    send(updcat(5, 1, attr_data(5, "/etc/last")));     // still pending at the end
  });
  EXPECT_GT(n, 0);
  // The truncated records never reached the catalog: the job has failed attributes.
  EXPECT_FALSE(end_job_attributes(jcr_));
  EXPECT_TRUE(job_attributes_failed(jcr_));
  auto files = rows("SELECT Path.Path||Filename.Name,File.Digest,File.DigestType FROM File,Path,Filename "
                    "WHERE File.PathId=Path.PathId AND File.FilenameId=Filename.FilenameId "
                    "AND File.JobId=7 ORDER BY FileIndex");
  // Files 1, 2 and 5 remain. The cut record and the one for file 4 are missing, yet the record
  // sent after them is still stored.
  ASSERT_EQ(files.size(), 3u) << messages_.all();
  EXPECT_EQ(files[0][0], "/etc/passwd");
  // Base64 without padding: each three bytes of 0x11 give "ERER", five times over, and the
  // sixteenth byte gives "EQ", 22 characters in all.
  EXPECT_EQ(files[0][1], "EREREREREREREREREREREQ");
  EXPECT_EQ(files[0][2], "1");
  EXPECT_EQ(files[1][0], "/etc/group");
  // The digest sent after this file named FileIndex 3, so it was not attached to file 2.
  EXPECT_EQ(files[1][2], "0");
  EXPECT_EQ(files[2][0], "/etc/last");
  EXPECT_TRUE(messages_.has("but not same File as attributes")) << messages_.all();
  EXPECT_TRUE(messages_.has("Truncated catalog update record")) << messages_.all();
}

// A File daemon that sends a second attribute record under a FileIndex
// already stored, or an LStat of one field, gets neither stored, and the
// job's attributes count as failed.
TEST_F(DaemonJobTest, ForgedAttributeRecordsAreRefused) {
  // Two good records, then the forged one.
  struct Case {
    const char* name;
    std::string forged;
    const char* message;
  } cases[] = {
      {"repeated FileIndex", updcat(2, 1, attr_data(2, "/etc/shadow")),
       "Attribute record for FileIndex 2 refused: not above the last one stored, 2."},
      {"falling FileIndex", updcat(1, 1, attr_data(1, "/etc/shadow")),
       "Attribute record for FileIndex 1 refused: not above the last one stored, 2."},
      {"FileIndex 0", updcat(0, 1, attr_data(0, "/etc/shadow")), "Attribute record for FileIndex 0 refused"},
      {"LStat of one field", updcat(3, 1, attr_data(3, "/etc/shadow", "P0A")),
       "Malformed attribute record for FileIndex 3 refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete peer_;
    peer_ = new ScriptedPeer();
    // The job record is reused, so the last stored index of the previous case has to go; otherwise
    // FileIndex 1 would be refused as not above 2.
    forget_job_catalog_state(jcr_);
    rows("DELETE FROM File");
    int32_t n = serve([&](ScriptedPeer& p) {
      // The good records leave 2 as the last index stored. The malformed LStat case uses 3, which
      // passes the order check, so its LStat alone causes the refusal.
      for (const auto& rec : {updcat(1, 1, attr_data(1, "/etc/passwd")), updcat(2, 1, attr_data(2, "/etc/group")),
                              c.forged}) {
        p.send_raw(rec.data(), (int32_t)rec.size());
      }
    });
    EXPECT_GT(n, 0);
    EXPECT_FALSE(end_job_attributes(jcr_));
    EXPECT_TRUE(job_attributes_failed(jcr_));
    auto files = rows("SELECT Path.Path||Filename.Name FROM File,Path,Filename "
                      "WHERE File.PathId=Path.PathId AND File.FilenameId=Filename.FilenameId "
                      "AND File.JobId=7 ORDER BY FileIndex");
    EXPECT_EQ(files, (std::vector<std::vector<std::string>>{{"/etc/passwd"}, {"/etc/group"}}));
    EXPECT_TRUE(messages_.has(c.message)) << messages_.all();
    peer_->release_director();
    bnet_close(jcr_->store_bsock);
    jcr_->store_bsock = nullptr;
  }
}

// A digest the catalog has no type for is reported; the file is stored
// without a digest.
TEST_F(DaemonJobTest, UnsupportedDigestStreamIsReported) {
  int32_t n = serve([&](ScriptedPeer& p) {
    auto send = [&](const std::string& rec) { p.send_raw(rec.data(), (int32_t)rec.size()); };
    send(updcat(1, 1, attr_data(1, "/etc/signed")));
    send(updcat(1, 19, std::string(40, '\x22')));
    send(updcat(2, 1, attr_data(2, "/etc/next")));
  });
  EXPECT_GT(n, 0);
  // Unlike a refused attribute record, an unsupported digest does not make the job's attributes
  // fail.
  EXPECT_TRUE(end_job_attributes(jcr_));
  EXPECT_TRUE(messages_.has("Catalog error updating file digest. Unsupported digest stream type: 19"))
      << messages_.all();
  auto files = rows("SELECT File.FileIndex,File.Digest,File.DigestType FROM File WHERE File.JobId=7 ORDER BY FileIndex");
  EXPECT_EQ(files, (std::vector<std::vector<std::string>>{{"1", "", "0"}, {"2", "", "0"}}));
}

// A record the catalog refuses fails the job's attributes (the job cannot
// end OK), and what the job's Storage daemon was told OK for meanwhile is
// committed: no other statement runs inside the job's batch.
TEST_F(DaemonJobTest, RefusedRecordFailsTheJobAndAcknowledgedRowsAreCommitted) {
  uint32_t vol = make_volume("Vol-J", pool_id_, "Append", 100);
  // Makes SQLite reject the insert for FileIndex 2 alone; the text given to RAISE comes back in
  // the job message checked below.
  ASSERT_TRUE(db_sql_query(db_,
                           "CREATE TRIGGER refused BEFORE INSERT ON File WHEN NEW.FileIndex=2 "
                           "BEGIN SELECT RAISE(ABORT, 'row refused'); END",
                           nullptr, nullptr))
      << db_strerror(db_);
  // The 1 asks for a separate connection, where the fixture passes 0 for the shared handle.
  // Through the shared one, uncommitted rows would be visible too and the count would prove
  // nothing.
  B_DB* other = db_init_database(nullptr, "catalog", "", "", "", 0, "", 1, dir_.c_str());
  ASSERT_TRUE(db_open_database(nullptr, other)) << db_strerror(other);
  std::string committed;
  int32_t n = serve([&](ScriptedPeer& p) {
    auto send = [&](const std::string& rec) { p.send_raw(rec.data(), (int32_t)rec.size()); };
    send(updcat(1, 1, attr_data(1, "/a/one")));
    send(updcat(2, 1, attr_data(2, "/a/two")));
    send(updcat(3, 1, attr_data(3, "/a/three")));
    p.send(line("CreateJobMedia FirstIndex=1 LastIndex=3 StartFile=0 EndFile=0 StartBlock=1 EndBlock=9 Copy=0 "
                "Strip=0 MediaId=" + std::to_string(vol) + "\n"));
    p.expect_prefix("1000 OK CreateJobMedia\n");
    // Seen from another connection once the Storage daemon has its answer.
    committed = sql_rows(other, "SELECT count(*) FROM JobMedia")[0][0];
  });
  EXPECT_GT(n, 0);
  EXPECT_EQ(committed, "1");
  EXPECT_FALSE(end_job_attributes(jcr_));
  EXPECT_TRUE(job_attributes_failed(jcr_));
  EXPECT_TRUE(messages_.has("Attribute create error. row refused\n")) << messages_.all();
  // Files 1 and 3 are there: the rejected row took neither neighbour with it.
  EXPECT_EQ(sql_rows(other, "SELECT count(*) FROM File")[0][0], "2");
  db_close_database(nullptr, other);
}

TEST_F(DaemonJobTest, PoolWithoutFileRecordsStoresNothing) {
  pool_.catalog_files = false;
  int32_t n = serve([&](ScriptedPeer& p) {
    std::string rec = updcat(1, 1, attr_data(1, "/etc/passwd"));
    p.send_raw(rec.data(), (int32_t)rec.size());
  });
  EXPECT_GT(n, 0);
  // Flushes a record that might still be pending; without this, an empty table could just mean
  // that it had not been written yet.
  end_job_attributes(jcr_);
  EXPECT_TRUE(rows("SELECT FileId FROM File").empty());
}

TEST_F(DaemonJobTest, RequestWithoutCatalogIsRefused) {
  // Both kinds of message must then be answered with an error, 1990 for a request and 1991 for an
  // attribute record.
  jcr_->db = nullptr;
  int32_t n = serve([&](ScriptedPeer& p) {
    p.send(line("FindMedia=1 pool_name=Default media_type=File\n"));
    p.expect_prefix("1990 Invalid Catalog Request: CatReq");
    std::string rec = updcat(1, 1, attr_data(1, "/a"));
    p.send_raw(rec.data(), (int32_t)rec.size());
    p.expect_prefix("1991 Invalid Catalog Update: UpdCat");
  });
  // TearDown() passes the job record to forget_job_catalog_state() before clearing the handle
  // itself, so it is put back first.
  jcr_->db = db_;
  EXPECT_GT(n, 0);
  EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
  EXPECT_TRUE(messages_.has("Invalid Catalog request; DB not open"));
}

}  // namespace
