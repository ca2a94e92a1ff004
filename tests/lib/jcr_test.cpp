// Job records: reference counts, registry walks and lookups, the sticky job
// status and the terminated-jobs list.
#include "lib/jcr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "lib/message.h"

namespace {

// Extends the common record, so new_jcr is used here with a type larger than JCR.
struct TestJcr : JCR {
  int daemon_field;  // zeroed by new_jcr
  std::string* log;
};

// Counts hook calls for every test. It is atomic because in the concurrent test the last reference
// may be dropped on either thread. Tests that check it set it to 0 first.
std::atomic<int> hook_runs{0};
std::mutex events_mutex;
// Each run of the hook appends here, so entries pile up from test to test; a test that compares
// the list must clear it first.
std::vector<std::string> events;

void test_free_hook(JCR* jcr) {
  hook_runs++;
  std::lock_guard<std::mutex> lock(events_mutex);
  events.push_back("hook " + std::to_string(jcr->JobId));
}

// The caller owns the one reference the new record starts with and must give it up with
// b_free_jcr. A backup job with a nonzero id also ends up in the terminated-jobs list when it is
// freed.
TestJcr* make_job(JobId_t id, const char* name) {
  auto* jcr = new_jcr<TestJcr>(test_free_hook);
  jcr->JobId = id;
  bstrncpy(jcr->Job, name, sizeof(jcr->Job));
  jcr->JobType = JOBTYPE_BACKUP;
  return jcr;
}

}  // namespace

TEST(Jcr, FreeHookRunsOnceWhenTheLastReferenceGoes) {
  hook_runs = 0;
  close_memory_pool();  // cached pool buffers count as held
  uint32_t bufs = sm_buffers;
  TestJcr* jcr = make_job(1, "a.2026-12-21_20.00.00_01");
  EXPECT_EQ(jcr->daemon_field, 0);
  EXPECT_EQ(jcr->use_count, 1);
  EXPECT_GT(jcr->sched_time, 0);
  EXPECT_EQ(job_count(), 1);

  JCR* found = get_jcr_by_id(1);  // a lookup adds a reference
  ASSERT_EQ(found, jcr);
  EXPECT_EQ(jcr->use_count, 2);
  // The count goes from 2 to 3, and the next two drops bring it back to 1, so the hook must not
  // have run yet. Only the third drop ends the record.
  jcr->inc_use_count();
  b_free_jcr(jcr);
  b_free_jcr(found);
  EXPECT_EQ(hook_runs, 0);
  EXPECT_EQ(job_count(), 1);
  b_free_jcr(jcr);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(job_count(), 0);
  EXPECT_EQ(get_jcr_by_id(1), nullptr);
  // The ended job left an entry in the terminated-jobs list. It has to go, and the pool has to be
  // emptied again, before the buffer count can match the one taken at the start.
  term_last_jobs_list();
  close_memory_pool();
  EXPECT_EQ(sm_buffers, bufs);  // common buffers freed with the record
}

TEST(Jcr, LookupsByIdNameAndPrefixTakeReferences) {
  TestJcr* a = make_job(10, "backup-a.2026-12-21_20.00.00_01");
  TestJcr* b = make_job(11, "backup-b.2026-12-21_20.00.00_02");
  b->VolSessionId = 3;
  b->VolSessionTime = 777;
  // The lookups run in order while the array is being filled, and each hit keeps its reference
  // until the release loop below. "backup-" fits both jobs and gives the one created first.
  struct {
    JCR* got;
    JCR* want;
  } cases[] = {
      {get_jcr_by_id(11), b},
      {get_jcr_by_id(12), nullptr},
      {get_jcr_by_full_name("backup-a.2026-12-21_20.00.00_01"), a},
      {get_jcr_by_full_name("backup-a"), nullptr},
      {get_jcr_by_full_name(nullptr), nullptr},
      {get_jcr_by_partial_name("backup-b"), b},
      {get_jcr_by_partial_name("backup-"), a},
      {get_jcr_by_partial_name("nope"), nullptr},
      {get_jcr_by_session(3, 777), b},
      {get_jcr_by_session(3, 778), nullptr},
  };
  // Starts at 1 for the reference from make_job. Job a is found twice and job b three times, so
  // the counts end at 3 and 4.
  int refs_a = 1, refs_b = 1;
  for (auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    if (c.got == a) refs_a++;
    if (c.got == b) refs_b++;
  }
  EXPECT_EQ(a->use_count, refs_a);
  EXPECT_EQ(b->use_count, refs_b);
  for (auto& c : cases) {
    if (c.got) b_free_jcr(c.got);
  }
  b_free_jcr(a);
  b_free_jcr(b);
  EXPECT_EQ(job_count(), 0);
}

TEST(Jcr, WalkHoldsOneReferenceAtATimeAndSurvivesRemoval) {
  hook_runs = 0;
  TestJcr* jobs[3] = {make_job(1, "j1"), make_job(2, "j2"), make_job(3, "j3")};
  std::vector<JobId_t> seen;
  JCR* jcr;
  foreach_jcr(jcr) {
    seen.push_back(jcr->JobId);
    // One reference belongs to the test and one to the walk.
    EXPECT_EQ(jcr->use_count, 2);
    // The walk has not reached j2 yet, so this drops its last reference and removes it at once.
    // The step from j1 must then land on j3.
    if (jcr->JobId == 1) b_free_jcr(jobs[1]);  // j2 goes away during the walk
  }
  endeach_jcr(jcr);
  EXPECT_EQ(seen, (std::vector<JobId_t>{1, 3}));
  EXPECT_EQ(jobs[0]->use_count, 1);
  EXPECT_EQ(jobs[2]->use_count, 1);
  EXPECT_EQ(hook_runs, 1);

  // A loop that stops early drops its reference with jcr_walk_end.
  foreach_jcr(jcr) {
    if (jcr->JobId == 1) break;
  }
  EXPECT_EQ(jobs[0]->use_count, 2);
  endeach_jcr(jcr);
  EXPECT_EQ(jobs[0]->use_count, 1);
  b_free_jcr(jobs[0]);
  b_free_jcr(jobs[2]);
  EXPECT_EQ(hook_runs, 3);
}

TEST(Jcr, CanceledAndFailedStatusesAreSticky) {
  struct {
    int first;
    int later;
    int want;
  } cases[] = {
      {JOBSTAT_RUNNING, JOBSTAT_OK, JOBSTAT_OK},
      {JOBSTAT_CREATED, JOBSTAT_CANCELED, JOBSTAT_CANCELED},
      {JOBSTAT_CANCELED, JOBSTAT_RUNNING, JOBSTAT_CANCELED},
      {JOBSTAT_CANCELED, JOBSTAT_OK, JOBSTAT_CANCELED},
      {JOBSTAT_ERROR, JOBSTAT_RUNNING, JOBSTAT_ERROR},
      {JOBSTAT_ERROR, JOBSTAT_CANCELED, JOBSTAT_ERROR},
      {JOBSTAT_FATAL, JOBSTAT_OK, JOBSTAT_FATAL},
      {JOBSTAT_FATAL, JOBSTAT_ERROR, JOBSTAT_FATAL},
      {JOBSTAT_NONFATAL, JOBSTAT_OK, JOBSTAT_OK},
      {JOBSTAT_DIFFERENCES, JOBSTAT_RUNNING, JOBSTAT_RUNNING},
  };
  for (auto& c : cases) {
    // A fresh record for each case, because a sticky status could not be set back for the next
    // one.
    TestJcr* jcr = make_job(5, "s");
    set_jcr_job_status(jcr, c.first);
    set_jcr_job_status(jcr, c.later);
    EXPECT_EQ(jcr->JobStatus, c.want) << (char)c.first << " then " << (char)c.later;
    // Follows the final status, not the first: a job that went from JOBSTAT_NONFATAL to JOBSTAT_OK
    // does not count as canceled.
    EXPECT_EQ(job_canceled(jcr), c.want == 'A' || c.want == 'E' || c.want == 'f');
    b_free_jcr(jcr);
  }
  term_last_jobs_list();
}

TEST(Jcr, TerminatedJobsAreListedNewestLastAndCapped) {
  // The list is shared by the whole process, so entries from earlier tests must go before the
  // sizes are checked.
  term_last_jobs_list();
  // Two jobs more than the list holds, so ids 1 and 2 are pushed out and 3 becomes the oldest.
  for (JobId_t id = 1; id <= MAX_LAST_JOBS + 2; id++) {
    TestJcr* jcr = make_job(id, ("job" + std::to_string(id)).c_str());
    jcr->JobFiles = id * 10;
    jcr->JobBytes = id * 1000;
    jcr->JobLevel = LEVEL_FULL;
    jcr->end_time = 1000 + id;
    // Even ids end in error. The check on the newest job below therefore relies on MAX_LAST_JOBS
    // being even.
    set_jcr_job_status(jcr, id % 2 ? JOBSTAT_OK : JOBSTAT_ERROR);
    b_free_jcr(jcr);
  }
  // Records that are not catalog jobs are not listed.
  JCR* system = new_jcr<TestJcr>(nullptr);
  system->JobId = 99;
  system->JobType = JOBTYPE_SYSTEM;
  b_free_jcr(system);
  JCR* no_id = new_jcr<TestJcr>(nullptr);
  b_free_jcr(no_id);

  lock_last_jobs_list();
  ASSERT_EQ(last_jobs->size(), MAX_LAST_JOBS);
  std::vector<JobId_t> ids;
  LAST_JOB* job;
  foreach_dlist(job, last_jobs) ids.push_back(job->JobId);
  // The entry is still read after the unlock, so no job may end and the list may not be emptied
  // before the last check on it.
  auto* newest = static_cast<LAST_JOB*>(last_jobs->last());
  unlock_last_jobs_list();
  std::vector<JobId_t> want;
  for (JobId_t id = 3; id <= MAX_LAST_JOBS + 2; id++) want.push_back(id);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(newest->JobId, (JobId_t)MAX_LAST_JOBS + 2);
  EXPECT_STREQ(newest->Job, ("job" + std::to_string(MAX_LAST_JOBS + 2)).c_str());
  EXPECT_EQ(newest->JobFiles, (MAX_LAST_JOBS + 2) * 10u);
  EXPECT_EQ(newest->JobBytes, (MAX_LAST_JOBS + 2) * 1000u);
  EXPECT_EQ(newest->JobStatus, JOBSTAT_ERROR);
  EXPECT_EQ(newest->JobLevel, LEVEL_FULL);
  EXPECT_EQ(newest->end_time, 1000 + MAX_LAST_JOBS + 2);
  term_last_jobs_list();
  EXPECT_TRUE(last_jobs->empty());
}

namespace {
void end_cb(JCR* jcr, void* ctx) { events.push_back(std::string("end ") + static_cast<const char*>(ctx)); }
}  // namespace

TEST(Jcr, JobEndCallbacksRunLastFirstBeforeTheHook) {
  events.clear();
  TestJcr* jcr = make_job(7, "cb");
  job_end_push(jcr, end_cb, (void*)"first");
  job_end_push(jcr, end_cb, (void*)"second");
  b_free_jcr(jcr);
  EXPECT_EQ(events, (std::vector<std::string>{"end second", "end first", "hook 7"}));
  term_last_jobs_list();
}

TEST(Jcr, StatusAndTypeTexts) {
  char buf[60];
  struct {
    int status;
    const char* want;
  } cases[] = {{'T', "Completed successfully"}, {'A', "Canceled"}, {'f', "Fatal error"},
               {'t', "Waiting for the start time"}, {'?', "Unknown Job termination status=63"}};
  for (auto& c : cases) {
    jobstatus_to_ascii(c.status, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.want);
  }
  // Five bytes leave room for four characters and the terminating zero.
  jobstatus_to_ascii('T', buf, 5);
  EXPECT_STREQ(buf, "Comp");  // cut to the buffer
  EXPECT_STREQ(job_type_to_str(JOBTYPE_BACKUP), "Backup");
  EXPECT_STREQ(job_type_to_str(JOBTYPE_MIGRATE), "Migrate");
  EXPECT_STREQ(job_type_to_str('x'), "Unknown Type");
}

TEST(Jcr, ConcurrentLookupsAndDropsFreeEachRecordOnce) {
  hook_runs = 0;
  constexpr int kJobs = 50;
  std::vector<TestJcr*> jobs;
  for (int i = 1; i <= kJobs; i++) jobs.push_back(make_job(i, ("c" + std::to_string(i)).c_str()));
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      JCR* jcr;
      foreach_jcr(jcr) { (void)jcr->JobId; }
      endeach_jcr(jcr);
      // Looks up id 25 over and over while the main thread frees the jobs; once that job is gone
      // the result is null and there is nothing to drop.
      if (JCR* j = get_jcr_by_id(kJobs / 2)) b_free_jcr(j);
    }
  });
  // The walker may hold a second reference at this moment, in which case its own drop ends the
  // record.
  for (TestJcr* j : jobs) b_free_jcr(j);
  stop = true;
  // Join before checking: until the walker is done it may still hold the last reference to a job.
  walker.join();
  EXPECT_EQ(hook_runs, kJobs);
  EXPECT_EQ(job_count(), 0);
  term_last_jobs_list();
}

TEST(Jcr, ConnectionsAndBuffersLeftOnTheRecordAreFreedWithIt) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close_memory_pool();
  uint32_t bufs = sm_buffers;
  // With id 0 the job does not enter the terminated-jobs list, so no entry is left to upset the
  // buffer count.
  TestJcr* jcr = make_job(0, "conn");
  jcr->dir_bsock = init_bsock(jcr, fds[0], "Director", "peer", 0, nullptr, 0);
  jcr->bootstrap_file = bstrdup("/tmp/x.bsr");
  jcr->sd_auth_key = bstrdup("key");
  Qmsg(jcr, MSG_INFO, 0, "queued\n");
  // Capture starts after Qmsg, so the text found below was printed while the record was being
  // freed.
  testing::internal::CaptureStdout();
  b_free_jcr(jcr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("queued"), std::string::npos);
  char c;
  EXPECT_EQ(read(fds[1], &c, 1), 0);  // the record's end closed the peer's socket
  close(fds[1]);
  close_memory_pool();
  EXPECT_EQ(sm_buffers, bufs);
}
