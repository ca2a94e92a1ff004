// Schedule lookahead of the console reports: the next runs of a Job's schedule and the job record that previews a run's volume.
#pragma once

#include <ctime>

struct DIR_JCR;
struct UAContext;
struct JOB;
struct POOL;
struct RUN;

// The "days" argument of a lookahead: 1 unless a value from 0 to 50 is
// given; a value out of range is reported to the console and gives 1.
int lookahead_days(UAContext* ua);

// The next Run entry of the Job's schedule, after `prev` (null: from the
// first), that fires between now and `days` days from now (exclusive), with
// its earliest start time in that window in *runtime. Null when no further
// entry fires (or the Job has no schedule). Reads the resources: the caller
// holds the resource lock or keeps the configuration from changing.
RUN* find_next_run(RUN* prev, JOB* job, time_t* runtime, int days);

// Fills `jcr` from the Job (set_jcr_defaults; `pool`, when given, replaces
// the Job's pool), opens a catalog handle of its own on jcr->db (closing one
// already there) and sets job_record.PoolId from the pool's catalog record.
// A report never creates anything: a pool without a catalog record is a
// failure (nothing sent), as is a catalog that cannot be opened (job
// messages). On false jcr->db is null; on true the caller closes it.
bool complete_jcr_for_job(DIR_JCR* jcr, JOB* job, POOL* pool);
