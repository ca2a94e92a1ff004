// Tests of the job queue: priority order, Storage/Client/Job limits, read and write counts, cancel, reschedule.
#include "dird/jobq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/job.h"

namespace {

using namespace std::chrono_literals;

// Everything the test engine saw, and a gate that holds chosen jobs.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;           // JobIds in the order they ran
  std::vector<int> status_at_run;   // JobStatus when the engine got the job
  int running = 0;
  int max_running = 0;
  int gate_job = -1;                // this JobId waits until `open`
  bool open = false;
  int run_ms = 150;
  int fail_job = -1;                // this JobId ends 'E'
};
Recorder* rec = nullptr;

void test_engine(DIR_JCR* jcr) {
  {
    std::unique_lock<std::mutex> lk(rec->m);
    rec->order.push_back((int)jcr->JobId);
    rec->status_at_run.push_back(jcr->JobStatus);
    rec->running++;
    rec->max_running = std::max(rec->max_running, rec->running);
    rec->cv.notify_all();
    if ((int)jcr->JobId == rec->gate_job) rec->cv.wait(lk, [] { return rec->open; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(rec->run_ms));
  std::lock_guard<std::mutex> lk(rec->m);
  rec->running--;
  set_jcr_job_status(jcr, (int)jcr->JobId == rec->fail_job ? JOBSTAT_ERROR : JOBSTAT_OK);
}

// Resources made by hand; only the fields the queue reads are set.
struct Resources {
  STORE store_a{}, store_b{};
  CLIENT client{};
  JOB job{};
  std::string names[4] = {"StoreA", "StoreB", "Client", "Job"};
  Resources() {
    store_a.hdr.name = names[0].data();
    store_b.hdr.name = names[1].data();
    client.hdr.name = names[2].data();
    job.hdr.name = names[3].data();
    store_a.max_concurrent_jobs = store_b.max_concurrent_jobs = 10;
    client.max_concurrent_jobs = 10;
    job.max_concurrent_jobs = 10;
    job.JobType = JOBTYPE_ADMIN;
  }
};

class JobQueue : public ::testing::Test {
 protected:
  Recorder r;
  Resources res;
  jobq_t jq{};
  std::vector<DIR_JCR*> jobs;

  void SetUp() override {
    rec = &r;
    jobq_set_intervals_ms(100, 50, 300);
  }
  void TearDown() override {
    jobq_wait_idle(&jq);
    EXPECT_EQ(jobq_destroy(&jq), 0);
    for (DIR_JCR* j : jobs) b_free_jcr(j);
    rec = nullptr;
  }
  DIR_JCR* make(int id, int priority, STORE* wstore, STORE* rstore = nullptr) {
    DIR_JCR* jcr = new_dir_jcr();
    jcr->JobId = id;
    jcr->JobPriority = priority;
    jcr->JobType = res.job.JobType;
    jcr->job = &res.job;
    jcr->client = &res.client;
    jcr->wstore = wstore;
    jcr->rstore = rstore;
    jcr->sched_time = 0;
    snprintf(jcr->Job, sizeof(jcr->Job), "job%d", id);
    jobs.push_back(jcr);
    return jcr;
  }
  void wait_started(int n) {
    std::unique_lock<std::mutex> lk(r.m);
    ASSERT_TRUE(r.cv.wait_for(lk, 5s, [&] { return (int)r.order.size() >= n; }));
  }
  void open_gate() {
    std::lock_guard<std::mutex> lk(r.m);
    r.open = true;
    r.cv.notify_all();
  }
};

TEST_F(JobQueue, RunsByPriorityThenArrival) {
  // Two workers, so that one walks the waiting list while the other runs;
  // the Job allows one job at a time, so the start order is the admission order.
  ASSERT_EQ(jobq_init(&jq, 2, test_engine), 0);
  res.job.max_concurrent_jobs = 1;
  r.gate_job = 1;
  ASSERT_EQ(jobq_add(&jq, make(1, 1, &res.store_a)), 0);
  wait_started(1);
  DIR_JCR* a = make(2, 10, &res.store_a);
  DIR_JCR* b = make(3, 5, &res.store_a);
  DIR_JCR* c = make(4, 10, &res.store_a);
  ASSERT_EQ(jobq_add(&jq, a), 0);
  ASSERT_EQ(jobq_add(&jq, b), 0);
  ASSERT_EQ(jobq_add(&jq, c), 0);
  // While priority 1 runs, the first waiting job (priority 5) is held back by priority.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b->JobStatus, JOBSTAT_WAIT_PRIORITY);
  open_gate();
  jobq_wait_idle(&jq);
  EXPECT_EQ(r.order, (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(r.max_running, 1);
}

TEST_F(JobQueue, ConcurrencyLimitsTable) {
  struct Case {
    const char* what;
    int store_limit, client_limit, job_limit;
    int want_max_running;
    int want_wait_status;  // status of the second job while the first runs (0: not checked)
  } cases[] = {
      {"storage limited to one", 1, 10, 10, 1, JOBSTAT_WAIT_STORAGE},
      {"client limited to one", 10, 1, 10, 1, JOBSTAT_WAIT_CLIENT},
      {"job limited to one", 10, 10, 1, 1, JOBSTAT_WAIT_JOB_LIMIT},
      {"all allow two", 2, 2, 2, 2, 0},
  };
  ASSERT_EQ(jobq_init(&jq, 4, test_engine), 0);
  int id = 1;
  for (const auto& c : cases) {
    res.store_a.max_concurrent_jobs = c.store_limit;
    res.client.max_concurrent_jobs = c.client_limit;
    res.job.max_concurrent_jobs = c.job_limit;
    r.max_running = 0;
    r.gate_job = id;
    r.open = false;
    size_t before = r.order.size();
    ASSERT_EQ(jobq_add(&jq, make(id, 10, &res.store_a)), 0);
    wait_started((int)before + 1);
    DIR_JCR* second = make(id + 1, 10, &res.store_a);
    ASSERT_EQ(jobq_add(&jq, second), 0);
    std::this_thread::sleep_for(300ms);
    if (c.want_wait_status) {
      EXPECT_EQ(second->JobStatus, c.want_wait_status) << c.what;
    }
    open_gate();
    jobq_wait_idle(&jq);
    EXPECT_EQ(r.max_running, c.want_max_running) << c.what;
    // Every count is given back.
    EXPECT_EQ(res.client.num_concurrent_jobs, 0) << c.what;
    EXPECT_EQ(res.job.num_concurrent_jobs, 0) << c.what;
    EXPECT_EQ(jobq_write_count(&jq, &res.store_a), 0) << c.what;
    id += 2;
  }
}

TEST_F(JobQueue, ReadAndWriteCountsStayApart) {
  ASSERT_EQ(jobq_init(&jq, 4, test_engine), 0);
  res.store_a.max_concurrent_jobs = 3;
  // A restore reads from A; a backup that writes to A may still start.
  r.gate_job = 2;
  DIR_JCR* restore = make(1, 10, nullptr, &res.store_a);
  restore->JobType = JOBTYPE_RESTORE;
  DIR_JCR* backup = make(2, 10, &res.store_a);
  ASSERT_EQ(jobq_add(&jq, restore), 0);
  wait_started(1);
  ASSERT_EQ(jobq_add(&jq, backup), 0);
  wait_started(2);
  // The restore ends while the backup still runs: the backup's count stays.
  for (int i = 0; i < 100 && jobq_read_count(&jq, &res.store_a) != 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(jobq_read_count(&jq, &res.store_a), 0);
  EXPECT_EQ(jobq_write_count(&jq, &res.store_a), 1);
  EXPECT_EQ(res.store_a.num_concurrent_jobs, 1);
  // A second reader waits while the Storage serves anybody.
  DIR_JCR* restore2 = make(3, 10, nullptr, &res.store_a);
  restore2->JobType = JOBTYPE_RESTORE;
  ASSERT_EQ(jobq_add(&jq, restore2), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(restore2->JobStatus, JOBSTAT_WAIT_STORAGE);
  open_gate();
  jobq_wait_idle(&jq);
  EXPECT_EQ(r.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(jobq_read_count(&jq, &res.store_a), 0);
  EXPECT_EQ(jobq_write_count(&jq, &res.store_a), 0);
  EXPECT_EQ(res.store_a.num_concurrent_jobs, 0);
}

TEST_F(JobQueue, SameReadAndWriteStorageIsCanceled) {
  ASSERT_EQ(jobq_init(&jq, 2, test_engine), 0);
  DIR_JCR* mig = make(1, 10, &res.store_a, &res.store_a);
  mig->JobType = JOBTYPE_MIGRATE;
  ASSERT_EQ(jobq_add(&jq, mig), 0);
  jobq_wait_idle(&jq);
  // It still passes through the engine, which ends it as canceled.
  ASSERT_EQ(r.status_at_run.size(), 1u);
  EXPECT_EQ(r.status_at_run[0], JOBSTAT_CANCELED);
  EXPECT_EQ(jobq_read_count(&jq, &res.store_a), 0);
  EXPECT_EQ(jobq_write_count(&jq, &res.store_a), 0);
}

TEST_F(JobQueue, RemoveMovesOnlyWaitingJobs) {
  ASSERT_EQ(jobq_init(&jq, 1, test_engine), 0);
  res.store_a.max_concurrent_jobs = 1;
  r.gate_job = 1;
  ASSERT_EQ(jobq_add(&jq, make(1, 10, &res.store_a)), 0);
  wait_started(1);
  DIR_JCR* waiting = make(2, 10, &res.store_a);
  ASSERT_EQ(jobq_add(&jq, waiting), 0);
  std::this_thread::sleep_for(200ms);
  // A canceled waiting job goes to the ready list and is handed on at once.
  set_jcr_job_status(waiting, JOBSTAT_CANCELED);
  EXPECT_EQ(jobq_remove(&jq, waiting), 0);
  EXPECT_EQ(jobq_remove(&jq, waiting), EINVAL);
  EXPECT_EQ(jobq_remove(&jq, jobs[0]), EINVAL);  // running, not waiting
  open_gate();
  jobq_wait_idle(&jq);
  ASSERT_EQ(r.status_at_run.size(), 2u);
  EXPECT_EQ(r.status_at_run[1], JOBSTAT_CANCELED);
}

TEST_F(JobQueue, FailedBackupIsRescheduledUpToItsLimit) {
  ASSERT_EQ(jobq_init(&jq, 1, test_engine), 0);
  res.job.JobType = JOBTYPE_BACKUP;
  res.job.reschedule_on_error = true;
  res.job.reschedule_interval = 1;
  res.job.reschedule_times = 2;
  r.run_ms = 10;
  DIR_JCR* backup = make(7, 10, &res.store_a);
  r.fail_job = 7;
  ASSERT_EQ(jobq_add(&jq, backup), 0);
  jobq_wait_idle(&jq);
  // Nothing was written, so the same record (same JobId) ran three times.
  EXPECT_EQ(r.order, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(backup->reschedule_count, 2);
}

TEST_F(JobQueue, ScheduledStartWaitsForItsTime) {
  ASSERT_EQ(jobq_init(&jq, 1, test_engine), 0);
  DIR_JCR* later = make(1, 10, &res.store_a);
  later->sched_time = time(nullptr) + 2;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(jobq_add(&jq, later), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(later->JobStatus, JOBSTAT_WAIT_START_TIME);
  jobq_wait_idle(&jq);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(r.order, (std::vector<int>{1}));
}

TEST_F(JobQueue, CanceledFutureJobEndsWithoutWaitingForItsTime) {
  jobq_set_intervals_ms(30000, 50, 300);  // the daemon's 30 s between checks
  ASSERT_EQ(jobq_init(&jq, 1, test_engine), 0);
  DIR_JCR* later = make(1, 10, &res.store_a);
  later->sched_time = time(nullptr) + 3600;
  ASSERT_EQ(jobq_add(&jq, later), 0);
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  set_jcr_job_status(later, JOBSTAT_CANCELED);
  EXPECT_EQ(jobq_remove(&jq, later), EINVAL);  // not in the waiting list
  jobq_wait_idle(&jq);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(r.status_at_run.size(), 1u);
  EXPECT_EQ(r.status_at_run[0], JOBSTAT_CANCELED);
}

}  // namespace
