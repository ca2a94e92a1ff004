// Whether a bootstrap a File daemon sent stays within the one the Director
// sent for the job: a client reads back only the sessions of its own job.
#include <cstring>

#include "stored/bsr.h"

namespace {

template <typename T>
bool range_within(const T* r, const T* allowed) {
  for (; allowed; allowed = allowed->next) {
    if (r->first >= allowed->first && r->last <= allowed->last) return true;
  }
  return false;
}

// Every item of `have` lies within `allowed`; an empty allowed list allows
// anything, an empty own list only then.
template <typename T, typename F>
bool list_within(const T* have, const T* allowed, F within) {
  if (!allowed) return true;
  if (!have) return false;
  for (; have; have = have->next) {
    if (!within(have, allowed)) return false;
  }
  return true;
}

bool volume_listed(const BSR_VOLUME* v, const BSR_VOLUME* allowed) {
  for (; allowed; allowed = allowed->next) {
    if (strcmp(v->VolumeName, allowed->VolumeName) == 0) return true;
  }
  return false;
}

bool entry_within(const BSR* e, const BSR* a) {
  if (!e->volume) return false;
  for (const BSR_VOLUME* v = e->volume; v; v = v->next) {
    if (!volume_listed(v, a->volume)) return false;
  }
  return list_within(e->sesstime, a->sesstime,
                     [](const BSR_SESSTIME* t, const BSR_SESSTIME* al) {
                       for (; al; al = al->next) {
                         if (al->sesstime == t->sesstime) return true;
                       }
                       return false;
                     }) &&
         list_within(e->sessid, a->sessid, range_within<BSR_SESSID>) &&
         list_within(e->jobid, a->jobid, range_within<BSR_JOBID>) &&
         list_within(e->job, a->job,
                     [](const BSR_JOB* j, const BSR_JOB* al) {
                       for (; al; al = al->next) {
                         if (strcmp(al->Job, j->Job) == 0) return true;
                       }
                       return false;
                     }) &&
         list_within(e->client, a->client, [](const BSR_CLIENT* c, const BSR_CLIENT* al) {
           for (; al; al = al->next) {
             if (strcmp(al->ClientName, c->ClientName) == 0) return true;
           }
           return false;
         });
}

}  // namespace

bool bsr_within(const BSR* wanted, const BSR* allowed) {
  if (!wanted || !allowed) return false;
  for (const BSR* e = wanted; e; e = e->next) {
    bool covered = false;
    for (const BSR* a = allowed; a && !covered; a = a->next) covered = entry_within(e, a);
    if (!covered) return false;
  }
  return true;
}
