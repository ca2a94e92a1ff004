// Tests of the append data path: a File daemon on a socket pair feeds records onto a file volume that is read back.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "lib/message.h"
#include "stored/append.h"
#include "tests/stored/sd_fixture.h"

namespace {

// One message of the File daemon's stream: text/binary data, or a signal.
struct Msg {
  std::string data;
  // Zero means the entry is an ordinary message, so an entry with empty data and no signal still
  // goes out, as a message of length 0.
  int32_t sig = 0;  // non-zero: send this signal instead
  // Looked at before sig and data; the entries after it are not sent.
  bool close = false;  // drop the connection here
};
// Closes the data that follows a header. Sent once more where the next header would stand, it ends
// the whole stream.
Msg sig_eod() { return Msg{"", NETSIG_EOD}; }
Msg drop() { return Msg{"", 0, true}; }

// Holds its own copy of the bytes, because read_back() reuses one DEV_RECORD for every record it
// reads.
struct Seen {
  int32_t fi, stream;
  std::string data;
};

// Sink for append_data_stream(); ctx is the fixture's attrs_, handed over by run(). Returning true
// lets the append go on, while refuse() below makes it fail.
bool collect(DCR*, DEV_RECORD* rec, void* ctx) {
  static_cast<std::vector<Seen>*>(ctx)->push_back({rec->FileIndex, rec->Stream, std::string(rec->data, rec->data_len)});
  return true;
}
bool refuse(DCR*, DEV_RECORD*, void*) { return false; }

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class AppendData : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    hooks.install();
    proceed_on_errors = false;
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
    // Small blocks make the 20000-byte record of the first volume test span at least five of them.
    res->res.max_block_size = 4096;
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    jcr = make_jcr(42);
    log_ = dir.file("job.log");
    // Routes every message type to one file, so that a test can search log() for the text of a
    // fault whatever its type.
    for (int t = 1; t <= MSG_MAX; t++) add_msg_dest(&msgs_, DEST_APPEND, t, log_.c_str(), nullptr);
    init_msg(jcr, &msgs_);
    dcr = make_dcr(dev, jcr);
    bstrncpy(dcr->pool_name, "Default", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "Vol1", "Default", false, false)) << dev->errmsg;
    dev->close();
    // The name read_dev_volume_label() is to find on the volume; eod() then moves past the label
    // before appending is switched on.
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
    ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK);
    ASSERT_TRUE(dev->eod(dcr)) << dev->errmsg;
    dev->set_state(ST_APPEND);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sd_side_ = init_bsock(jcr, sv[0], "client", "localhost", 0, nullptr, 0);
    fd_side_ = init_bsock(nullptr, sv[1], "Storage daemon", "localhost", 0, nullptr, 0);
  }
  void TearDown() override {
    // The sockets go first, since sd_side_ was made with jcr. fd_side_ is null when the stream
    // ended in drop(), which has closed it already.
    bnet_close(sd_side_);
    if (fd_side_) bnet_close(fd_side_);
    destroy_dcr(dcr);
    dev->term();
    destroy_jcr(jcr);
    free_msgs_res(&msgs_);
    reset_dev_callbacks();
  }

  // Feeds `msgs` from a File daemon thread while the append runs; returns its result.
  bool run(const std::vector<Msg>& msgs, bool send_attributes = true, append_attr_sink sink = collect) {
    std::string first_reply;
    // The append reads its socket in this thread, so the File daemon's end needs a thread of its
    // own. It waits for the reply before sending anything, and first_reply and fd_side_ may be
    // looked at here only after the join.
    std::thread fdt([&] {
      if (bnet_recv(fd_side_) > 0) first_reply = fd_side_->msg;
      for (const Msg& m : msgs) {
        if (m.close) {
          bnet_close(fd_side_);
          fd_side_ = nullptr;
          return;
        }
        if (m.sig) {
          bnet_sig(fd_side_, m.sig);
          continue;
        }
        // The buffer may move when it grows, so the returned pointer has to be stored back before
        // the copy.
        fd_side_->msg = check_pool_memory_size(fd_side_->msg, (int32_t)m.data.size() + 1);
        memcpy(fd_side_->msg, m.data.data(), m.data.size());
        fd_side_->msglen = (int32_t)m.data.size();
        bnet_send(fd_side_);
      }
    });
    bool ok = append_data_stream(jcr, dcr, sd_side_, send_attributes, sink, &attrs_);
    // Written even when the append failed: the tests of bad streams expect the end label as the
    // last record. Its result is checked apart from ok, which tells only about the data stream.
    bool ended = append_end_session_label(jcr, dcr);
    fdt.join();
    EXPECT_EQ(first_reply, "3000 OK data\n");
    EXPECT_TRUE(ended) << dev->errmsg;
    return ok;
  }

  // Every complete record of the volume after its label, in order.
  std::vector<Seen> read_back() {
    std::vector<Seen> out;
    dev->close();
    EXPECT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
    // Made outside both loops because a record split over blocks is gathered in it from one block
    // to the next.
    DEV_RECORD* rec = new_record();
    while (read_block_from_dev(dcr, false)) {
      while (read_record_from_block(dcr, dcr->block, rec)) {
        // Only part of the record has arrived; it is counted once, when its last piece has been
        // read.
        if (rec->state & REC_PARTIAL) continue;
        // The session labels are kept, so every expected count includes two for them.
        if (rec->FileIndex != VOL_LABEL && rec->FileIndex != PRE_LABEL)
          out.push_back({rec->FileIndex, rec->Stream, std::string(rec->data, rec->data_len)});
      }
    }
    free_record(rec);
    return out;
  }

  std::string log() { return read_text(log_); }

  MSGS msgs_{};
  std::string log_;
  BSOCK* sd_side_ = nullptr;
  BSOCK* fd_side_ = nullptr;
  std::vector<Seen> attrs_;
};

// Blanks may lead, but just one separates the numbers, so "1  2" fails while "  17\t3" parses.
// Signs are refused, and 2147483647 is the largest value that fits; one more fails.
TEST(DataHeader, ParsesTwoUnsignedNumbersAndIgnoresTheRest) {
  struct Case {
    const char* text;
    bool ok;
    int32_t fi, stream;
  };
  const Case cases[] = {
      {"1 2", true, 1, 2},          {"  17\t3", true, 17, 3},      {"1 2 99", true, 1, 2},
      {"1 2xyz", true, 1, 2},       {"1", false, 0, 0},            {"1 -2", false, 0, 0},
      {"-1 2", false, 0, 0},        {"+1 2", false, 0, 0},         {"1  2", false, 0, 0},
      {"x1 2", false, 0, 0},        {"", false, 0, 0},             {"2147483647 1", true, 2147483647, 1},
      {"2147483648 1", false, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t fi = 0, stream = 0;
    EXPECT_EQ(parse_data_header(c.text, &fi, &stream), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(fi, c.fi) << c.text;
      EXPECT_EQ(stream, c.stream) << c.text;
    }
  }
}

TEST_F(AppendData, RecordsOfOneFileGoToTheVolumeAndItsAttributesToTheDirector) {
  std::string big(20000, 'q');  // larger than several 4 KiB blocks
  // Byte i becomes i * 7 modulo 256 (byte 37: 259, stored as 3), so the data holds every byte
  // value, zeros included, and must be handled by length.
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
  ASSERT_TRUE(run({{"1 1"}, {"1 3 /etc/passwd\0lstat"}, sig_eod(),
                   {"1 2"}, {"part one"}, {big}, sig_eod(),
                   {"1 3"}, {"0123456789abcdef"}, sig_eod(),
                   {"2 1"}, {"attr of two"}, sig_eod(),
                   sig_eod()}));
  // Three headers carry index 1 and one carries index 2: a repeated index is still the same file.
  EXPECT_EQ(jcr->JobFiles, 2u);
  // The literal in the stream ends at its \0, so 15 bytes of it are sent: 15 + 8 + 20000 + 16 + 11
  // = 20050. Headers and session labels are not counted.
  EXPECT_EQ(jcr->JobBytes, std::string("1 3 /etc/passwd").size() + 8 + big.size() + 16 + 11);
  // Streams 1 and 3 of file 1 and stream 1 of file 2; the stream 2 data goes to the volume alone.
  ASSERT_EQ(attrs_.size(), 3u);
  EXPECT_EQ(attrs_[0].stream, 1);
  EXPECT_EQ(attrs_[1].stream, 3);
  EXPECT_EQ(attrs_[1].data, "0123456789abcdef");
  EXPECT_EQ(attrs_[2].fi, 2);

  auto recs = read_back();
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[0].fi, SOS_LABEL);
  EXPECT_EQ(recs[2].data, "part one");
  EXPECT_EQ(recs[3].fi, 1);
  EXPECT_EQ(recs[3].stream, 2);
  EXPECT_EQ(recs[3].data.size(), big.size());
  EXPECT_TRUE(recs[3].data == big);
  EXPECT_EQ(recs[5].data, "attr of two");
  EXPECT_EQ(recs[6].fi, EOS_LABEL);
}

TEST_F(AppendData, NoAttributesSendsNothingToTheDirector) {
  ASSERT_TRUE(run({{"1 1"}, {"a"}, sig_eod(), {"1 3"}, {"d"}, sig_eod(), sig_eod()}, false));
  EXPECT_TRUE(attrs_.empty());
  // Both records are still on the volume, between the two session labels.
  EXPECT_EQ(read_back().size(), 4u);
}

// Faults of the File daemon's stream end the append with a message; the
// volume keeps every record written before and its end label.
TEST_F(AppendData, BadStreamsEndTheJobWithTheirMessageAndLeaveAReadableVolume) {
  struct Case {
    std::vector<Msg> msgs;
    const char* message;
    // For example, index 3 straight after 1 is refused before its data is stored: start label,
    // record "a", end label, so 3. In the dropped connection case "half" had arrived whole and
    // counts too, giving 4.
    size_t records;  // records on the volume, labels included
  };
  std::vector<Case> cases = {
      {{{"1 1"}, {"a"}, sig_eod(), {"3 1"}, {"b"}, sig_eod(), sig_eod()},
       "File index from FD not positive or sequential\n", 3},
      {{{"0 1"}, {"a"}, sig_eod(), sig_eod()}, "File index from FD not positive or sequential\n", 2},
      {{{"1 1"}, {"a"}, sig_eod(), {"1 -2"}, sig_eod()}, "Malformed data header from FD: 1 -2\n", 3},
      {{{"1"}, sig_eod()}, "Malformed data header from FD: 1\n", 2},
      {{{"1 1"}, {"a"}, sig_eod(), {"2 2"}, {"half"}, drop()}, "Network error on data channel.", 4},
      {{{"1 1"}, {"a"}, sig_eod(), drop()}, "Error reading data header from FD.", 3},
      // An empty message in place of a header says what was wrong.
      {{{"1 1"}, {"a"}, sig_eod(), {""}, sig_eod()},
       "Error reading data header from FD. ERR=empty data header\n", 3},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    if (i > 0) {
      // The framework sets up only the first case and tears down only the last, so the ones
      // between are done by hand. The old volume is removed to be labelled afresh, and the log
      // because it is appended to: an earlier case's message could otherwise satisfy this one.
      TearDown();
      attrs_.clear();
      msgs_ = MSGS{};
      unlink(dir.file("Vol1").c_str());
      unlink(log_.c_str());
      SetUp();
    }
    EXPECT_FALSE(run(cases[i].msgs));
    EXPECT_EQ(jcr->JobStatus, JOBSTAT_ERROR);
    EXPECT_NE(log().find(cases[i].message), std::string::npos) << log();
    auto recs = read_back();
    ASSERT_EQ(recs.size(), cases[i].records);
    EXPECT_EQ(recs.front().fi, SOS_LABEL);
    EXPECT_EQ(recs.back().fi, EOS_LABEL);
  }
}

TEST_F(AppendData, AFailedAttributeSendEndsTheAppend) {
  EXPECT_FALSE(run({{"1 1"}, {"a"}, sig_eod(), sig_eod()}, true, refuse));
  EXPECT_NE(log().find("Error updating file attributes. ERR="), std::string::npos) << log();
  EXPECT_EQ(jcr->JobStatus, JOBSTAT_ERROR);
}

}  // namespace
