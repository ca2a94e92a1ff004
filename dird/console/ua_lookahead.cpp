// Schedule lookahead: the Run entries of a Job's schedule due in the coming days, and the job record a volume preview runs on.
#include "dird/console/ua_lookahead.h"

#include <cstdlib>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_input.h"
#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "dird/run_conf.h"
#include "dird/scheduler.h"
#include "lib/message.h"

// Finds which Run entries of a Job's schedule start within a given number of days, and prepares
// the control record on which a run's volume is previewed. A caller reads the day count once, then
// hands each returned entry back as the previous one until null comes. The record is completed
// anew for each entry, because the pool can differ from run to run.
int lookahead_days(UAContext* ua) {
  constexpr int kMaxDays = 50;
  int i = find_arg_with_value(ua, "days");
  if (i < 0) return 1;
  int days = atoi(ua->arg_values[i]);
  if (days > kMaxDays || days < 0) {
    bsendmsg(ua, "Ignoring invalid value for days. Max is 50.\n");
    return 1;
  }
  return days;
}

RUN* find_next_run(RUN* prev, JOB* job, time_t* runtime, int days) {
  SCHEDULE* sched = job->schedule;
  if (!sched) return nullptr;
  const time_t now = time(nullptr);
  const time_t end = now + (time_t)days * 86400;
  for (RUN* run = prev ? prev->next : sched->run; run; run = run->next) {
    // With days at 1 and now at 15:00, day 0 supplies the starts after 15:00 and day 1 those
    // before 15:00 tomorrow, so the loop includes the last day. With days at 0 the window is empty
    // and no entry is returned.
    for (int day = 0; day <= days; day++) {
      const time_t at = now + (time_t)day * 86400;
      struct tm tm;
      localtime_r(&at, &tm);
      for (int hour = 0; hour < 24; hour++) {
        tm.tm_hour = hour;
        if (!run_matches(run, tm)) continue;
        // mktime normalises the structure it is given, so it gets a copy and tm stays valid for
        // the remaining hours.
        struct tm start = tm;
        start.tm_min = run->minute;
        start.tm_sec = 0;
        start.tm_isdst = -1;  // the zone decides, on the day of a change too
        const time_t t = mktime(&start);
        Dmsg(200, "now=%d runtime=%d\n", (int)now, (int)t);
        if (t > now && t < end) {
          Dmsg(200, "Found it level=%d %c\n", run->level, run->level);
          *runtime = t;
          return run;
        }
      }
    }
  }
  return nullptr;
}

bool complete_jcr_for_job(DIR_JCR* jcr, JOB* job, POOL* pool) {
  set_jcr_defaults(jcr, job);
  if (pool) jcr->pool = pool;
  if (jcr->db) {
    db_close_database(jcr, jcr->db);
    jcr->db = nullptr;
  }
  jcr->db = open_catalog(jcr, jcr->catalog);
  if (!jcr->db) return false;
  POOL_DBR pr{};
  bstrncpy(pr.Name, jcr->pool ? jcr->pool->hdr.name : "", sizeof(pr.Name));
  if (!jcr->pool || !db_get_pool_record(jcr, jcr->db, &pr)) {
    db_close_database(jcr, jcr->db);
    jcr->db = nullptr;
    return false;
  }
  jcr->job_record.PoolId = pr.PoolId;
  return true;
}
