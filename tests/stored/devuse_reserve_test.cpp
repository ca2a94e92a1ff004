// Device reservation: the drive rules against device states, the use
// command's single reply, jobs waiting for fewer devices, and the in-use
// volume list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "lib/jcr.h"
#include "lib/locks.h"
#include "stored/acquire.h"
#include "stored/lock.h"
#include "stored/reserve.h"
#include "stored/stored_daemon.h"
#include "stored/vol_mgr.h"
#include "stored/wait.h"
#include "tests/stored/devuse_fixture.h"

namespace {

// Sink for functions that hand out text in pieces. ctx must point to a std::string. Exactly len
// bytes are appended, so several calls build up one text and msg needs no terminator.
void collect(const char* msg, int len, void* ctx) {
  static_cast<std::string*>(ctx)->append(msg, (size_t)len);
}

// How a device looks before the request.
struct DevState {
  // pool and volume must not be null, because apply() copies them as strings; "" stands for none.
  int writers;
  int reserved;
  uint32_t state;
  int blocked;
  const char* pool;
  const char* volume;
};

struct Request {
  bool append;
  const char* pool;
  bool prefer_mounted;
  bool exact_match;
  bool any_drive;
  bool autochanger_only;
};

// Overwrites the fields without taking the device mutex, so call it only while no other thread
// uses the device. state is assigned whole, which drops any bits set before. The pool type is
// fixed to the one the requests here ask for.
void apply(DEVICE* dev, const DevState& s) {
  dev->num_writers = s.writers;
  dev->num_reserved = s.reserved;
  dev->state = s.state;
  dev->dev_blocked = s.blocked;
  bstrncpy(dev->pool_name, s.pool, sizeof(dev->pool_name));
  bstrncpy(dev->pool_type, "Backup", sizeof(dev->pool_type));
  bstrncpy(dev->vol_label.VolumeName, s.volume, sizeof(dev->vol_label.VolumeName));
}

TEST(Reservation, DriveRulesTable) {
  const uint32_t APP = ST_APPEND | ST_LABEL;
  struct {
    const char* what;
    DevState dev;
    Request req;
    // 1 means a drive was reserved and 0 that it was refused with a note. -1 is the autochanger
    // pass, which skips the plain device and leaves no note.
    int want;
    const char* note;  // expected first four characters, "" none
  } rows[] = {
      {"free drive, append", {0, 0, 0, BST_NOT_BLOCKED, "", ""}, {true, "Full", false, false, false, false}, 1, ""},
      {"reading refuses append", {0, 1, ST_READ, BST_NOT_BLOCKED, "", ""}, {true, "Full", false, false, true, false}, 0, "3603"},
      {"unmounted refuses append", {0, 0, 0, BST_UNMOUNTED, "", ""}, {true, "Full", false, false, false, false}, 0, "3604"},
      {"busy drive refused when free wanted", {1, 0, APP, BST_NOT_BLOCKED, "Full", "V1"}, {true, "Full", false, false, false, false}, 0, "3605"},
      {"shared appending drive, same pool", {1, 0, APP, BST_NOT_BLOCKED, "Full", "V1"}, {true, "Full", true, false, false, false}, 1, ""},
      {"appending drive of another pool", {1, 0, APP, BST_NOT_BLOCKED, "Full", "V1"}, {true, "Inc", true, false, false, false}, 0, "3609"},
      {"reserved drive of another pool", {0, 1, 0, BST_NOT_BLOCKED, "Full", ""}, {true, "Inc", true, false, false, false}, 0, "3608"},
      {"reserved drive, same pool", {0, 1, 0, BST_NOT_BLOCKED, "Full", ""}, {true, "Full", true, false, false, false}, 1, ""},
      {"wrong volume for exact match", {0, 0, APP, BST_NOT_BLOCKED, "Full", "V9"}, {true, "Full", true, true, false, false}, 0, "3607"},
      {"read from a free drive", {0, 0, 0, BST_NOT_BLOCKED, "", ""}, {false, "Full", false, false, false, false}, 1, ""},
      {"read from a busy drive", {1, 0, APP, BST_NOT_BLOCKED, "Full", "V1"}, {false, "Full", false, false, false, false}, 0, "3602"},
      {"read from an unmounted drive", {0, 0, 0, BST_UNMOUNTED, "", ""}, {false, "Full", false, false, false, false}, 0, "3601"},
      {"autochanger pass skips a plain device", {0, 0, 0, BST_NOT_BLOCKED, "", ""}, {true, "Full", false, false, false, true}, -1, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh environment per row keeps one row's reservation or volume entry from changing the
    // result of the next.
    DevUseEnv env;
    DEVRES* res = env.add_file_device("File-1");
    res->dev = init_dev(nullptr, res);
    apply(res->dev, row.dev);
    SD_JCR* jcr = make_jcr(21);
    env.director.add("V1", "Append", 100);
    // V1 is the one volume offered for appending, so the exact-match row, whose drive holds V9, is
    // refused with 3607.
    env.director.appendable = {"V1"};
    DIR_STORE_REQUEST store;
    bstrncpy(store.media_type, "File", sizeof(store.media_type));
    bstrncpy(store.pool_name, row.req.pool, sizeof(store.pool_name));
    bstrncpy(store.pool_type, "Backup", sizeof(store.pool_type));
    RCTX rctx;
    rctx.jcr = jcr;
    rctx.store = &store;
    rctx.device_name = "File-*";
    rctx.append = row.req.append;
    rctx.PreferMountedVols = row.req.prefer_mounted;
    rctx.exact_match = row.req.exact_match;
    rctx.any_drive = row.req.any_drive;
    rctx.autochanger_only = row.req.autochanger_only;
    // The notes are restarted and the search run under one hold of the reservation lock; the notes
    // are read back after it is released.
    lock_reservations();
    new_reservation_notes(jcr);
    int got = search_res_for_device(rctx);
    unlock_reservations();
    EXPECT_EQ(row.want, got);
    std::string notes;
    send_drive_reserve_messages(jcr, collect, &notes);
    if (row.note[0]) {
      // A note line begins with three blanks and then its code, so the first seven characters are
      // compared, for example "   3605".
      EXPECT_EQ("   " + std::string(row.note), notes.substr(0, 7)) << notes;
    } else {
      EXPECT_EQ("", notes);
    }
    int before = row.dev.reserved;
    if (got == 1) {
      // An append reservation hangs on jcr->dcr, a read one on jcr->read_dcr.
      DCR* dcr = row.req.append ? jcr->dcr : jcr->read_dcr;
      ASSERT_NE(nullptr, dcr);
      EXPECT_TRUE(dcr->reserved);
      // An append adds to the reservations already there: the row that starts with one reserved
      // for the same pool ends at 2. The read row that succeeds starts at 0 and ends at 1.
      EXPECT_EQ(row.req.append ? before + 1 : 1, res->dev->num_reserved);
      if (!row.req.append) {
        EXPECT_TRUE(res->dev->can_read());
      }
      // Cleared before the record is freed, so that the job does not keep a pointer to it when it
      // is destroyed.
      jcr->read_dcr = nullptr;
      free_dcr(dcr);
    }
    // Freeing the record must give back exactly what the search took, and a refused request must
    // leave the count as the row set it.
    EXPECT_EQ(row.req.append ? before : (got == 1 ? 0 : before), res->dev->num_reserved);
    release_msgs(jcr);
    res->dev->num_writers = 0;
    res->dev->dev_blocked = BST_NOT_BLOCKED;
    destroy_jcr(jcr);
  }
}

// Runs a use command for `jcr` on `pair` with the given lines (each
// storage's device lines end with a signal, a second one closes).
void send_use(DirPair& pair, const char* pool, const std::vector<std::string>& devices,
              const char* media = "File") {
  char line[512];
  snprintf(line, sizeof(line),
           "use storage=Storage1 media_type=%s pool_name=%s pool_type=Backup append=1 copy=0 stripe=0\n",
           media, pool);
  // The whole command is queued on the socket before anything reads it, so the tests need no
  // separate sender thread.
  pair.send(line);
  for (const std::string& d : devices) pair.send(("use device=" + d + "\n").c_str());
  pair.signal(NETSIG_EOD);
  pair.signal(NETSIG_EOD);
}

// Reads the first line itself, because use_cmd() expects the command line to have been received
// already. The job borrows the pair's socket for the call and lets go of it afterwards, so the
// pair must outlive the call. False can also mean that the receive failed.
bool run_use(SD_JCR* jcr, DirPair& pair) {
  jcr->dir_bsock = pair.dir;
  if (bnet_recv(pair.dir) < 0) return false;
  bool ok = use_cmd(jcr);
  jcr->dir_bsock = nullptr;
  return ok;
}

TEST(UseCommand, ExactlyOneReplyPerRequest) {
  DevUseEnv env;
  DEVRES* busy = env.add_file_device("File-1");
  env.add_file_device("File-2");
  busy->dev = init_dev(nullptr, busy);
  // File-1 is named first in the request but is appending for pool Other, so a request for pool
  // Full has to pass over it and take File-2.
  apply(busy->dev, {1, 0, ST_APPEND | ST_LABEL, BST_NOT_BLOCKED, "Other", "V1"});

  SD_JCR* jcr = make_jcr(31);
  DirPair pair;
  send_use(pair, "Full", {"File-1", "File-2"});
  EXPECT_TRUE(run_use(jcr, pair));
  // Comparing the complete list of replies also catches a stray second reply, not just a wrong
  // first one.
  EXPECT_EQ((std::vector<std::string>{"3000 OK use device device=File-2\n"}), pair.read_all(200));
  ASSERT_NE(nullptr, jcr->dcr);
  free_dcr(jcr->dcr);
  destroy_jcr(jcr);

  // A malformed line: one 3913 reply quoting it.
  jcr = make_jcr(32);
  // Only the stripe field is absent. No device lines or signals follow, so nothing stays unread in
  // the pair, which the media type case below uses again.
  pair.send("use storage=Storage1 media_type=File pool_name=Full pool_type=Backup append=1 copy=0\n");
  EXPECT_FALSE(run_use(jcr, pair));
  auto replies = pair.read_all(200);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(0u, replies[0].find("3913 Bad use command: use storage=Storage1"));
  EXPECT_EQ(JOBSTAT_ERROR, jcr->JobStatus);
  destroy_jcr(jcr);

  // More storage entries than any Director names: one 3913 reply that says
  // so, and nothing reserved.
  {
    jcr = make_jcr(34);
    DirPair many;  // the refused command's rest stays unread
    // 101 is the smallest count above the limit of 100 that the reply names. The entries carry no
    // device lines.
    for (int i = 0; i < 101; i++) {
      many.send("use storage=Storage1 media_type=File pool_name=Full pool_type=Backup append=1 copy=0 stripe=0\n");
      many.signal(NETSIG_EOD);
    }
    many.signal(NETSIG_EOD);
    EXPECT_FALSE(run_use(jcr, many));
    EXPECT_EQ((std::vector<std::string>{"3913 Bad use command: more than 100 storage entries in one use command\n"}),
              many.read_all(200));
    EXPECT_EQ(nullptr, jcr->dcr);
    destroy_jcr(jcr);
  }

  // No device of that media type: 3924 at once, no wait.
  jcr = make_jcr(33);
  send_use(pair, "Full", {"File-*"}, "LTO");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_use(jcr, pair));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ((std::vector<std::string>{"3924 Device \"File-*\" not in SD Device resources.\n"}),
            pair.read_all(200));
  destroy_jcr(jcr);
}

TEST(UseCommand, FailedReplyFreesTheReservation) {
  DevUseEnv env;
  DEVRES* res = env.add_file_device("File-1");
  SD_JCR* jcr = make_jcr(41);
  DirPair pair;
  send_use(pair, "Full", {"File-1"});
  jcr->dir_bsock = pair.dir;
  ASSERT_GE(bnet_recv(pair.dir), 0);
  // Let the rest of the command arrive, then close the Director's end so
  // that the success reply cannot be sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shutdown(pair.peer->fd, SHUT_RDWR);
  // Set before the canceler starts, so that its later change to canceled is not overwritten.
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  // After the failed reply the command may go on to wait for a device. Canceling the job first and
  // then waking the waiters lets it see the cancel and return, so the test cannot hang there.
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_jcr_job_status(jcr, JOBSTAT_CANCELED);
    wake_device_release_waiters();
  });
  // Writing to a socket whose other end is shut down raises SIGPIPE, which by default ends the
  // process. The setting holds for the whole process and is not restored here.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(use_cmd(jcr));
  canceler.join();
  jcr->dir_bsock = nullptr;
  // A null device would mean the command never got as far as the drive, and the zero count below
  // would then show nothing.
  ASSERT_NE(nullptr, res->dev);
  EXPECT_EQ(0, res->dev->num_reserved);
  EXPECT_EQ(nullptr, jcr->dcr);
  destroy_jcr(jcr);
}

// The shut-down wakes a job waiting to reserve a device whose holder never
// lets it go (a writer that is no job of this daemon's list): the job sees
// itself canceled at once instead of waiting out its device wait.
TEST(UseCommand, ShutDownWakesAJobWaitingToReserveADevice) {
  DevUseEnv env;
  DEVRES* res = env.add_file_device("File-1");
  res->dev = init_dev(nullptr, res);
  apply(res->dev, {1, 0, ST_APPEND | ST_LABEL, BST_NOT_BLOCKED, "Other", "V1"});
  SD_JCR* jcr = make_jcr(61);
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  DirPair pair;
  send_use(pair, "Full", {"File-1"});
  signal(SIGPIPE, SIG_IGN);
  // Atomic because this thread polls it while the worker runs. The plain bool below is read only
  // after the join, and starts as true so that a result never written fails the test.
  std::atomic<bool> done{false};
  bool reserved = true;
  std::thread worker([&] {
    reserved = run_use(jcr, pair);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);  // it waits for the device
  cancel_all_jobs();
  // Polls for at most 250 times 20 ms, about 5 seconds.
  for (int i = 0; i < 250 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Recorded before the fallback wake, so a job that ends only through that wake still counts as
  // not woken by the shut-down.
  const bool woken = done;
  if (!woken) wake_device_release_waiters();  // ends the test's wait, not the daemon's
  worker.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(JOBSTAT_CANCELED, jcr->JobStatus);
  EXPECT_EQ(nullptr, jcr->dcr);
  apply(res->dev, {0, 0, 0, BST_NOT_BLOCKED, "", ""});
  destroy_jcr(jcr);
}

TEST(UseCommand, WaitingJobsGetHeartbeatsAndOneReplyAfterARelease) {
  DevUseEnv env;
  DEVRES* res = env.add_file_device("File-1");
  res->dev = init_dev(nullptr, res);
  DEVICE* dev = res->dev;
  apply(dev, {1, 0, ST_APPEND | ST_LABEL, BST_NOT_BLOCKED, "Other", "V1"});

  const int M = 3;
  SD_JCR* jobs[M];
  DirPair pairs[M];
  bool results[M] = {};
  std::thread workers[M];
  for (int i = 0; i < M; i++) {
    jobs[i] = make_jcr(50 + i);
    send_use(pairs[i], "Full", {"File-1"});
    // i is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of results, which is read after the joins, so no lock is needed.
    workers[i] = std::thread([&, i] { results[i] = run_use(jobs[i], pairs[i]); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < M; i++) EXPECT_TRUE(pairs[i].read_all(0).empty());  // nobody replied yet

  auto released = std::chrono::steady_clock::now();
  // The workers are live here, so the fields change under the device mutex, and the waiters are
  // woken once it is released. pool_name still says Other; with no writer, reservation or state
  // left, that must not keep jobs for pool Full away.
  P(dev->mutex);
  dev->num_writers = 0;
  dev->state = 0;
  dev->vol_label.VolumeName[0] = 0;
  V(dev->mutex);
  wake_device_release_waiters();
  for (int i = 0; i < M; i++) workers[i].join();
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(3));
  for (int i = 0; i < M; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]);
    auto got = pairs[i].read_all(100);
    // A heartbeat after the wait, then the one reply.
    EXPECT_EQ((std::vector<std::string>{"<sig -6>", "3000 OK use device device=File-1\n"}), got);
  }
  // All three jobs want pool Full, so they share the drive and their reservations add up; the
  // frees below bring the count from 3 back to 0.
  EXPECT_EQ(M, dev->num_reserved);
  for (int i = 0; i < M; i++) {
    free_dcr(jobs[i]->dcr);
    destroy_jcr(jobs[i]);
  }
  EXPECT_EQ(0, dev->num_reserved);
}

TEST(InUseVolumes, AVolumeIsNeverOnTwoBusyDevices) {
  DevUseEnv env;
  DEVRES* r1 = env.add_file_device("File-1");
  DEVRES* r2 = env.add_file_device("File-2");
  r1->dev = init_dev(nullptr, r1);
  r2->dev = init_dev(nullptr, r2);
  SD_JCR* jcr = make_jcr(61);
  DCR* a = new_dcr(jcr, r1->dev);
  DCR* b = new_dcr(jcr, r2->dev);
  bstrncpy(r1->dev->vol_label.VolumeName, "V1", sizeof(r1->dev->vol_label.VolumeName));
  EXPECT_TRUE(new_volume(a, "V1"));

  // The holder writes: the second device gets nothing, the list is unchanged.
  r1->dev->num_writers = 1;
  // False does not by itself mean refused: here the entry stays put, while further down the same
  // result comes with a moved entry. That is why find_volume() is asked after each call.
  EXPECT_FALSE(new_volume(b, "V1"));
  IN_USE_VOLUME v;
  ASSERT_TRUE(find_volume("V1", &v));
  EXPECT_EQ(r1->dev, v.dev);
  // is_volume_in_use() is given no name, so the record itself has to carry it.
  bstrncpy(b->VolumeName, "V1", sizeof(b->VolumeName));
  EXPECT_TRUE(is_volume_in_use(b));
  // Freeing the DCR that entered it keeps a busy device's entry.
  free_dcr(a);
  ASSERT_TRUE(find_volume("V1", &v));
  EXPECT_EQ(r1->dev, v.dev);
  // The entry outlives the record that made it, so it must no longer point to that record.
  EXPECT_EQ(nullptr, v.dcr);

  // Idle holder: the entry moves and the idle device forgets the name.
  r1->dev->num_writers = 0;
  EXPECT_FALSE(is_volume_in_use(b));
  EXPECT_FALSE(new_volume(b, "V1"));
  ASSERT_TRUE(find_volume("V1", &v));
  EXPECT_EQ(r2->dev, v.dev);
  EXPECT_STREQ("", r1->dev->vol_label.VolumeName);

  // A holder whose lock another thread holds is treated as busy.
  bstrncpy(r2->dev->vol_label.VolumeName, "V1", sizeof(r2->dev->vol_label.VolumeName));
  DCR* c = new_dcr(jcr, r1->dev);
  P(r2->dev->mutex);
  bool got = true;
  // The test thread holds the holder's mutex until after the join, so new_volume() has to give up
  // rather than wait for the lock; waiting would hang the test.
  std::thread t([&] { got = new_volume(c, "V1"); });
  t.join();
  V(r2->dev->mutex);
  EXPECT_FALSE(got);
  ASSERT_TRUE(find_volume("V1", &v));
  EXPECT_EQ(r2->dev, v.dev);

  std::string listing;
  list_volumes(collect, &listing);
  EXPECT_EQ("V1 on device " + std::string(r2->dev->print_name) + "\n", listing);
  EXPECT_TRUE(free_volume(r2->dev));
  // With a null second argument the call just tells whether an entry exists.
  EXPECT_FALSE(find_volume("V1", nullptr));
  free_dcr(b);
  free_dcr(c);
  destroy_jcr(jcr);
}

}  // namespace
