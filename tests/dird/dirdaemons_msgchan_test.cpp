// Tests of the job line, reservations, message thread and daemon message reader against a scripted Storage daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "dird/catreq.h"
#include "dird/getmsg.h"
#include "dird/msgchan.h"
#include "lib/cram_md5.h"
#include "lib/serial.h"
#include "tests/dird/dirdaemons_fixture.h"

using dirtest::DaemonJobTest;
using dirtest::ScriptedPeer;

namespace {

// Plays the Director's side of a Storage or File daemon conversation against a scripted peer that
// runs in its own thread and collects mismatches as failures. The tests put the Director's end of
// the socket into jcr_, call one function, then compare its result with the job record, the
// catalog and the collected messages. Both sides wait on reads, so the order of sends and expects
// in a script matters. The peer is joined before its failures are read, but a script that waits
// for the Director to close must see that close before the join.
const char kJob[] = "NightlySave.2026-12-21_20.00.00_01";

const std::string kJobLine =
    std::string("JobId=7 job=") + kJob +
    " job_name=NightlySave client_name= type=66 level=70 FileSet= NoAttr=0 SpoolAttr=0 "
    "FileSetMD5=**Dummy** SpoolData=0 WritePartAfterJob=0 PreferMountedVols=0\n";

// A null device_reply goes with a row that makes no reservation, and a null message skips the
// message check.
struct StartCase {
  const char* name;
  bool read_list;
  bool write_list;
  int reschedule_count;
  const char* device_reply;  // answer to each reservation
  bool ok;
  const char* message;
};

TEST_F(DaemonJobTest, JobLineAndReservations) {
  const StartCase cases[] = {
      {"no lists: job line only", false, false, 0, nullptr, true, nullptr},
      {"read and write", true, true, 0, "3000 OK use device device=dev1\n", true, nullptr},
      {"rescheduled job cancels first", false, true, 1, "3000 OK use device device=dev1\n", true,
       nullptr},
      {"device refused", false, true, 0, "3924 Device \"dev1\" not in SD Device resources.\n",
       false, "Storage daemon didn't accept Device \"dev1\" because:\n     3924 Device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer and socket for each case keep unread bytes of one case from reaching the next.
    delete peer_;
    peer_ = new ScriptedPeer();
    jcr_->reschedule_count = c.reschedule_count;
    peer_->start([&](ScriptedPeer& p) {
      // A rescheduled job first cancels its earlier run under the same job name. The peer's reply
      // to that ends with an end-of-data signal, and only then may the job line come.
      if (c.reschedule_count) {
        p.expect(std::string("cancel Job=") + kJob + "\n");
        p.send("3904 Job not found.\n");
        p.signal(NETSIG_EOD);
      }
      // Without a matching job line the rest of the script would run out of step, so it stops
      // here.
      if (!p.expect(kJobLine)) return;
      // This job message arrives where the reply is awaited. It has to be delivered as a message
      // and the following line still taken as the reply.
      p.send("Jmsg Job=" + std::string(kJob) + " type=6 level=0 before the reply\n");
      p.send("3000 OK Job SDid=3 SDtime=1700000001 Authorization=ABCDEFGH\n");
      // One store with one device gives one "use storage" and one "use device" line, then two
      // end-of-data signals. The peer answers only after both signals. The argument is 0 for the
      // read list and 1 for the write list.
      auto reservation = [&](int append) {
        p.expect("use storage=st media_type=File pool_name=Default pool_type=Backup append=" +
                 std::to_string(append) + " copy=0 stripe=0\n");
        p.expect("use device=dev1\n");
        p.expect_signal(NETSIG_EOD);
        p.expect_signal(NETSIG_EOD);
        p.send(c.device_reply);
      };
      // With both lists the read reservation comes before the write reservation.
      if (c.read_list) reservation(0);
      if (c.write_list) reservation(1);
    });
    jcr_->store_bsock = peer_->director();
    // The test does by hand what connect_to_storage_daemon does for a real connection: the job
    // holds the socket and the socket points back to the job.
    jcr_->store_bsock->jcr = jcr_;
    // store_ belongs to the fixture, so the list must not free it.
    alist list(1, not_owned_by_alist);
    list.append(&store_);
    bool ok = start_storage_daemon_job(jcr_, c.read_list ? &list : nullptr,
                                       c.write_list ? &list : nullptr);
    peer_->join();
    EXPECT_EQ(ok, c.ok) << messages_.all();
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
    // These hold for the refused device too, because the job line is answered before the
    // reservation starts.
    EXPECT_EQ(jcr_->VolSessionId, 3u);
    EXPECT_STREQ(jcr_->sd_auth_key, "ABCDEFGH");
    EXPECT_TRUE(messages_.has("before the reply"));
    if (c.message) {
      EXPECT_TRUE(messages_.has(c.message)) << messages_.all();
    }
    // The test closes this socket itself, so the peer gives it up first.
    peer_->release_director();
    bnet_close(jcr_->store_bsock);
    jcr_->store_bsock = nullptr;
  }
}

TEST_F(DaemonJobTest, ReaderServesSignalsAndJobMessages) {
  int32_t n = serve([&](ScriptedPeer& p) {
    // The reader answers these signals itself and reads on: a poll gets "1000 OK", a time request
    // a "btime" line, and a status request a line followed by end-of-data. The heartbeat further
    // down gets no reply.
    p.signal(NETSIG_POLL);
    p.expect("1000 OK\n");
    p.signal(NETSIG_BTIME);
    p.expect_prefix("btime ");
    p.signal(NETSIG_STATUS);
    p.expect("Status OK\n");
    p.expect_signal(NETSIG_EOD);
    p.signal(NETSIG_HEARTBEAT);
    p.send("");  // empty: malformed, skipped
    p.send("Jmsg Job=*System* type=6 level=0 daemon note\n");
    // A type that would end the Director arrives as an error.
    p.send("Jmsg Job=" + std::string(kJob) + " type=1 level=0 peer abort\n");
    p.send("Jmsg Job=" + std::string(kJob) + " type=99 level=0 out of range\n");
    // The level field is absent, which makes the line malformed.
    p.send("Jmsg Job=" + std::string(kJob) + " type=6\n");  // malformed
    p.send("Jmsg Job=Gone.2026-01-01_00.00.00_09 type=6 level=0 x\n");  // not this job
    // The status travels as a decimal character code: 82 is 'R', the value expected in SDJobStatus
    // below.
    p.send("Status Job=" + std::string(kJob) + " JobStatus=82\n");
    // A line naming another job is refused; a catalog request still gets an answer.
    p.send("CatReq Job=Other.2026-01-01_00.00.00_02 FindMedia=1 pool_name=Default media_type=File\n");
    p.expect_prefix("1990 Invalid Catalog Request: ");
  });
  EXPECT_GT(n, 0);
  EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
  EXPECT_EQ(jcr_->SDJobStatus, 'R');
  // The flags start false, so a message that never arrives fails the test just like one delivered
  // with the wrong type.
  bool abort_as_error = false, range_as_error = false, system_info = false;
  for (const auto& e : messages_.entries()) {
    if (e.text == "peer abort\n") abort_as_error = e.type == MSG_ERROR;
    if (e.text == "out of range\n") range_as_error = e.type == MSG_ERROR;
    if (e.text == "daemon note\n") system_info = e.type == MSG_INFO && e.jcr == nullptr;
  }
  EXPECT_TRUE(abort_as_error) << messages_.all();
  EXPECT_TRUE(range_as_error) << messages_.all();
  EXPECT_TRUE(system_info) << messages_.all();
  // The line break right after the colon matches only the report of the empty line, since the
  // other malformed line puts its own text there.
  EXPECT_TRUE(messages_.has("Malformed message: \n")) << messages_.all();
  EXPECT_TRUE(messages_.has("Malformed message: Jmsg")) << messages_.all();
  EXPECT_TRUE(messages_.has("Message for another job refused: Jmsg Job=Gone")) << messages_.all();
  EXPECT_TRUE(messages_.has("Message for another job refused: CatReq")) << messages_.all();
}

TEST_F(DaemonJobTest, FileDaemonConnectionMayNotSendCatalogLines) {
  peer_->start([&](ScriptedPeer& p) {
    p.send("CatReq Job=" + std::string(kJob) + " FindMedia=1 pool_name=Default media_type=File\n");
    p.expect_prefix("1990 Invalid Catalog Request: ");
    // Only the Storage daemon reports its own job status.
    p.send("Status Job=" + std::string(kJob) + " JobStatus=84\n");
    p.send("Jmsg Job=" + std::string(kJob) + " type=6 level=0 from the client\n");
    p.send("2000 OK done\n");
  });
  jcr_->file_bsock = peer_->director();
  jcr_->file_bsock->jcr = jcr_;
  // The refused status line carries 84, the code of 'T'. Starting from another value makes an
  // accepted line visible.
  jcr_->SDJobStatus = JOBSTAT_ERROR;
  // The reader deals with the first three lines itself and returns at "2000 OK done", so the
  // result is a length above zero.
  EXPECT_GT(bget_dirmsg(jcr_->file_bsock), 0);
  EXPECT_EQ(jcr_->SDJobStatus, JOBSTAT_ERROR);
  EXPECT_TRUE(messages_.has("Status line refused on this connection: Status Job=")) << messages_.all();
  peer_->join();
  // The socket stays with the peer in this test, so it is only detached from the job and not
  // closed.
  jcr_->file_bsock = nullptr;
  EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
  EXPECT_TRUE(messages_.has("Catalog line refused on this connection: CatReq")) << messages_.all();
  EXPECT_TRUE(messages_.has("from the client")) << messages_.all();
}

TEST_F(DaemonJobTest, ConnectsAndAuthenticatesToTheStorageDaemon) {
  std::unique_ptr<ScriptedPeer> sd(ScriptedPeer::listening());
  store_.address = (char*)"127.0.0.1";
  store_.sd_port = (uint32_t)sd->port();
  store_.password = (char*)"0123456789abcdef0123456789abcdef";
  sd->start([&](ScriptedPeer& p) {
    p.expect_prefix("Hello Director ");
    // The peer challenges first and responds second, so the Director has to respond first and then
    // challenge. With both sides in the same order each would wait for the other.
    bool ok = cram_md5_challenge(p.sock(), store_.password, 0, true) &&
              cram_md5_respond(p.sock(), store_.password, nullptr, nullptr);
    if (!ok) p.fail("handshake");
    p.send("3000 OK Hello\n");
  });
  EXPECT_TRUE(connect_to_storage_daemon(jcr_, 1, 5, 0)) << messages_.all();
  sd->join();
  EXPECT_TRUE(sd->failures().empty()) << sd->failures()[0];
  ASSERT_NE(jcr_->store_bsock, nullptr);
  EXPECT_EQ(jcr_->store_bsock->jcr, jcr_);
  // The peer's script has ended and nobody would answer a second handshake, so success here means
  // the existing socket was kept.
  EXPECT_TRUE(connect_to_storage_daemon(jcr_, 1, 5, 0));  // already connected
}

TEST_F(DaemonJobTest, ReaderEndsOnEndOfDataSignals) {
  const int32_t signals[] = {NETSIG_EOD, NETSIG_EOD_POLL, NETSIG_TERMINATE, NETSIG_PROMPT};
  for (int32_t sig : signals) {
    SCOPED_TRACE(sig);
    ScriptedPeer peer;
    peer.start([&](ScriptedPeer& p) {
      p.signal(sig);
      // This signal asks for a reply, which the reader sends before it returns.
      if (sig == NETSIG_EOD_POLL) p.expect("1000 OK\n");
    });
    EXPECT_EQ(bget_dirmsg(peer.director()), BNET_SIGNAL);
    // The return value says only that a signal came; msglen tells which one.
    EXPECT_EQ(peer.director()->msglen, sig);
    peer.join();
    EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
  }
  // Even the signal reported as unknown is handed back to the caller, as the checks in the loop
  // show.
  EXPECT_TRUE(messages_.has("bget_dirmsg: unknown bnet signal -8"));
}

// The longer reply shares the text "2000 OK Hello" with the wanted one and differs from the line
// break on, so a comparison of the beginning alone would accept it.
TEST_F(DaemonJobTest, ResponseComparesTheWholeLine) {
  ScriptedPeer peer;
  peer.start([](ScriptedPeer& p) {
    p.send("2000 OK Hello\n");
    p.send("2000 OK Hello there\n");
    p.send("2000 OK Hello there\n");
  });
  BSOCK* bs = peer.director();
  EXPECT_TRUE(response(jcr_, bs, "2000 OK Hello\n", "Hello", DISPLAY_ERROR));
  EXPECT_FALSE(response(jcr_, bs, "2000 OK Hello\n", "Hello", NO_DISPLAY));
  EXPECT_FALSE(messages_.has("Bad response"));
  EXPECT_FALSE(response(jcr_, bs, "2000 OK Hello\n", "Hello", DISPLAY_ERROR));
  EXPECT_TRUE(messages_.has("Bad response to Hello command: wanted 2000 OK Hello\n, got 2000 OK Hello there"));
  peer.join();
  peer.fail_silently_close();  // closing the peer makes the next read fail
  // NO_DISPLAY silences a wrong reply but not a failed read, which is still reported.
  EXPECT_FALSE(response(jcr_, bs, "2000 OK Hello\n", "Hello", NO_DISPLAY));
  EXPECT_TRUE(messages_.has("Socket error on Hello command"));
}

// Builds one attribute record: a text prefix, a binary header of five 32-bit values (5 * 4 = 20
// bytes), then the data with a zero byte after the name and another after the lstat text. The
// header ends with the data length, so data is built first.
std::string attr_record(int fi, const std::string& name) {
  std::string data = std::to_string(fi) + " 3 " + name + std::string(1, '\0') + dirtest::lstat_text() +
                     std::string(1, '\0');
  std::string out = "UpdCat Job=" + std::string(kJob) + " FileAttributes ";
  uint8_t hdr[20];
  uint8_t* p = hdr;
  serial_uint32(&p, 3);
  serial_uint32(&p, 1700000001);
  serial_int32(&p, fi);
  serial_int32(&p, 1);
  serial_uint32(&p, (uint32_t)data.size());
  // The explicit length keeps zero bytes in the header, where a plain C string would end.
  return out + std::string((const char*)hdr, 20) + data;
}

struct ThreadCase {
  const char* name;
  bool bad_record;      // a truncated attribute record arrives
  bool end_line;        // the Storage daemon sends its end line
  int job_status;       // the job's status afterwards
  int sd_status;
};

TEST_F(DaemonJobTest, MessageThreadToItsEnd) {
  const ThreadCase cases[] = {
      {"good end", false, true, 'T', 'T'},
      {"failed attribute ends the job in error", true, true, 'E', 'T'},
      {"connection lost", false, false, 'T', 'E'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete peer_;
    peer_ = new ScriptedPeer();
    // Each case counts the File rows of job 7, so rows of the previous case must go.
    rows("DELETE FROM File");
    jcr_->JobStatus = JOBSTAT_RUNNING;  // a fresh run for each case
    jcr_->SDJobStatus = 0;
    peer_->start([&](ScriptedPeer& p) {
      p.send("3010 Job " + std::string(kJob) + " start\n");
      std::string rec = attr_record(1, "/data/one");
      // The record contains zero bytes and is sent by length, not as text.
      p.send_raw(rec.data(), (int32_t)rec.size());
      // The prefix before the binary header is 11 + 34 + 16 = 61 bytes long, so 50 bytes end
      // inside the word FileAttributes.
      if (c.bad_record) p.send_raw(rec.data(), 50);
      p.send("3099 Job " + std::string(kJob) + " end JobStatus=84 JobFiles=2\n");  // no bytes: ignored
      if (c.end_line) {
        p.send("3099 Job " + std::string(kJob) + " end JobStatus=84 JobFiles=1 JobBytes=1234\n");
        p.next();  // wait for the Director to close
      } else {
        p.fail_silently_close();
      }
    });
    jcr_->store_bsock = peer_->director();
    jcr_->store_bsock->jcr = jcr_;
    ASSERT_TRUE(start_storage_daemon_message_thread(jcr_));
    wait_for_storage_daemon_termination(jcr_);
    EXPECT_TRUE(jcr_->sd_reader_done);
    EXPECT_EQ(jcr_->JobStatus, c.job_status) << messages_.all();
    EXPECT_EQ(jcr_->SDJobStatus, c.sd_status);
    if (c.end_line) {
      // A value of 2 would mean that the end line without JobBytes had been accepted.
      EXPECT_EQ(jcr_->SDJobFiles, 1u);
      EXPECT_EQ(jcr_->SDJobBytes, 1234u);
    }
    // The last attribute record was created when the batch ended.
    EXPECT_EQ(rows("SELECT FileId FROM File WHERE JobId=7").size(), 1u);
    peer_->release_director();
    // In the cases with an end line the peer waits for this close, so joining it earlier would
    // hang.
    bnet_close(jcr_->store_bsock);
    jcr_->store_bsock = nullptr;
    peer_->join();
    // A count of one shows that the message thread has let go of its reference to the job.
    EXPECT_EQ(jcr_->use_count, 1);
  }
}

TEST_F(DaemonJobTest, CanceledJobInterruptsTheBlockedReader) {
  peer_->start([&](ScriptedPeer& p) { p.next(); });  // silent until the Director closes
  jcr_->store_bsock = peer_->director();
  jcr_->store_bsock->jcr = jcr_;
  ASSERT_TRUE(start_storage_daemon_message_thread(jcr_));
  usleep(200000);  // the thread is blocked in its read by now
  set_jcr_job_status(jcr_, JOBSTAT_CANCELED);
  time_t start = time(nullptr);
  wait_for_storage_daemon_termination(jcr_);
  // The peer sends nothing, so only an interrupted read lets the wait finish within this bound.
  EXPECT_LE(time(nullptr) - start, 7);
  EXPECT_TRUE(jcr_->sd_reader_done);
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_CANCELED);
  peer_->release_director();
  bnet_close(jcr_->store_bsock);
  jcr_->store_bsock = nullptr;
}

}  // namespace
