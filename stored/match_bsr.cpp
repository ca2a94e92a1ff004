// The rules deciding which records a bootstrap wants, applied entry by entry
// in file order.
#include "stored/match_bsr.h"

#include <fnmatch.h>

#include <cstring>

#include "stored/block.h"
#include "stored/bsr.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/record.h"

namespace {

// Names are compared exactly. Unlike the other rules, an empty list matches nothing here, so an
// entry without a volume wants no records.
bool match_volume(const BSR* bsr, const Volume_Label* volume) {
  for (const BSR_VOLUME* v = bsr->volume; v; v = v->next) {
    if (strcmp(v->VolumeName, volume->VolumeName) == 0) return true;
  }
  return false;
}

// Marks the entry done and asks the reader to move on.
void entry_done(BSR* bsr) {
  bsr->done = true;
  bsr->root->reposition = true;
}

// Only records read from tape are tested. A range is done once the record's file lies beyond its
// end: with range 2-4, file 5 finishes it, while file 1 leaves it pending. The entry is finished
// only when no range is pending.
bool match_volfile(BSR* bsr, const DEV_RECORD* rec) {
  if (!bsr->volfile || !(rec->state & REC_FROM_TAPE)) return true;
  bool all_done = true;
  for (BSR_VOLFILE* vf = bsr->volfile; vf; vf = vf->next) {
    if (rec->File >= vf->first && rec->File <= vf->last) return true;
    if (vf->last < rec->File) vf->done = true;
    all_done = all_done && vf->done;
  }
  if (all_done) entry_done(bsr);
  return false;
}

// A listed session time counts as done as soon as a record with a later time turns up, so this
// relies on times rising along the volume.
bool match_sesstime(BSR* bsr, const DEV_RECORD* rec) {
  if (!bsr->sesstime) return true;
  bool all_done = true;
  for (BSR_SESSTIME* st = bsr->sesstime; st; st = st->next) {
    if (st->sesstime == rec->VolSessionTime) return true;
    if (st->sesstime < rec->VolSessionTime) st->done = true;
    all_done = all_done && st->done;
  }
  if (all_done) entry_done(bsr);
  return false;
}

// Both bounds are inclusive, and an empty list means no restriction.
template <typename T>
bool in_ranges(const T* item, uint32_t value) {
  if (!item) return true;
  for (; item; item = item->next) {
    if (value >= item->first && value <= item->last) return true;
  }
  return false;
}

template <typename T, typename F>
bool any_item(const T* item, F matches) {
  if (!item) return true;
  for (; item; item = item->next) {
    if (matches(item)) return true;
  }
  return false;
}

// Ranges before findex_next are all done and are not walked again; ranges
// in ascending order end the walk at the first one beyond the record.
bool match_findex(BSR* bsr, const DEV_RECORD* rec) {
  if (!bsr->fileindex) return true;
  // With sorted ranges 1-3 and 7-9, index 5 marks the first done and stops at the second. Index 8
  // then starts at 7-9 and matches, and index 10 finishes that range and with it the entry.
  BSR_FINDEX* start = bsr->findex_next ? bsr->findex_next : bsr->fileindex;
  while (start && start->done) start = start->next;
  bsr->findex_next = start;
  bool all_done = true;
  for (BSR_FINDEX* fi = start; fi; fi = fi->next) {
    if (!fi->done) {
      if (rec->FileIndex >= fi->first && rec->FileIndex <= fi->last) return true;
      if (fi->last < rec->FileIndex) {
        fi->done = true;
      } else if (bsr->findex_sorted && fi->first > rec->FileIndex) {
        // Returns without entry_done because this range is still to come.
        return false;
      }
    }
    all_done = all_done && fi->done;
  }
  if (all_done) entry_done(bsr);
  return false;
}

// The rules that choose a job session by its start-of-session label.
bool match_session_label(const BSR* bsr, const Session_Label* session) {
  // All the rules given must hold, while items within one rule are alternatives. Job and client
  // names in the bootstrap are shell patterns, so "Nightly*" accepts "Nightly.2".
  return in_ranges(bsr->jobid, session->JobId) &&
         any_item(bsr->job, [&](const BSR_JOB* j) { return fnmatch(j->Job, session->Job, 0) == 0; }) &&
         any_item(bsr->client,
                  [&](const BSR_CLIENT* c) { return fnmatch(c->ClientName, session->ClientName, 0) == 0; }) &&
         any_item(bsr->jobtype, [&](const BSR_JOBTYPE* t) { return t->JobType == session->JobType; }) &&
         any_item(bsr->joblevel, [&](const BSR_JOBLEVEL* l) { return l->JobLevel == session->JobLevel; });
}

// 1 when this entry wants the record, else 0.
int match_entry(BSR* bsr, DEV_RECORD* rec, const Volume_Label* volume, const Session_Label* session) {
  if (bsr->done) return 0;
  if (!match_volume(bsr, volume)) return 0;
  if (!match_volfile(bsr, rec)) return 0;
  if (!match_sesstime(bsr, rec)) return 0;
  if (!in_ranges(bsr->sessid, rec->VolSessionId)) return 0;
  // The session is chosen before any FileIndex range is passed: records of
  // other jobs' sessions interleaved on the volume must not mark this
  // entry's ranges done.
  if (!match_session_label(bsr, session)) return 0;
  if (!match_findex(bsr, rec)) return 0;
  // Remembers the entry in the record so that is_this_bsr_done can count it later. Such an entry
  // accepts the record without consulting its stream list.
  if (bsr->count && bsr->fileindex) {
    rec->bsr = bsr;
    return 1;
  }
  if (!any_item(bsr->stream, [&](const BSR_STREAM* s) { return s->stream == rec->Stream; })) return 0;
  return 1;
}

template <typename T>
uint32_t lowest_first(const T* item) {
  // An empty list yields the highest value, so an entry without positions sorts behind those that
  // have them.
  uint32_t low = UINT32_MAX;
  for (; item; item = item->next) low = item->first < low ? item->first : low;
  return low;
}

}  // namespace

// Returns 1 when some entry wants the record, 0 when none does but at least one is still pending,
// and -1 when every entry is done and reading can end. The first matching entry wins, and later
// ones are not examined.
int32_t match_bsr(BSR* bsr, DEV_RECORD* rec, const Volume_Label* volume, const Session_Label* session) {
  if (!bsr) return 1;
  BSR* root = bsr->root ? bsr->root : bsr;
  root->reposition = false;
  bool all_done = true;
  int32_t result = 0;
  for (BSR* entry = bsr; entry; entry = entry->next) {
    if (match_entry(entry, rec, volume, session)) {
      result = 1;
      break;
    }
    all_done = all_done && entry->done;
    if (!entry->next && all_done) result = -1;
  }
  // A request to move on, raised by entry_done, survives only if the record was not wanted,
  // entries remain and positioning is enabled.
  if (result != 0 || !root->positioning) root->reposition = false;
  return result;
}

// Rejects a whole block by its session before its records are unpacked. Time and id must fit the
// same entry: with entries (100, 1) and (200, 2), a block of time 100 and id 2 is rejected.
bool match_bsr_block(BSR* bsr, const DEV_BLOCK* block) {
  if (!bsr || !bsr->fast_reject || block->block_version == 1) return true;
  for (BSR* entry = bsr; entry; entry = entry->next) {
    bool time_ok = any_item(entry->sesstime,
                            [&](const BSR_SESSTIME* st) { return st->sesstime == block->VolSessionTime; });
    if (time_ok && in_ranges(entry->sessid, block->VolSessionId)) return true;
  }
  return false;
}

bool is_this_bsr_done(BSR*, DEV_RECORD* rec) {
  BSR* entry = rec->bsr;
  // Cleared so that a second call for the same record cannot count it twice. With a count of 3,
  // the third counted record finishes the entry.
  rec->bsr = nullptr;
  if (!entry) return false;
  entry->found++;
  if (entry->count && entry->found >= entry->count) {
    entry_done(entry);
    return true;
  }
  return false;
}

// A null result means either that no repositioning is due or that no pending entry names the
// mounted volume; mount_next_volume is set only in the second case.
BSR* find_next_bsr(BSR* root, DEVICE* dev) {
  if (!root || !root->positioning || !root->reposition || !dev->has_cap(CAP_BLOCKPOSITIONING)) {
    return nullptr;
  }
  root->mount_next_volume = false;
  BSR* best = nullptr;
  uint32_t best_file = 0, best_block = 0;
  for (BSR* entry = root; entry; entry = entry->next) {
    if (entry->done || !entry->volume || !match_volume(entry, &dev->vol_label)) continue;
    uint32_t file = lowest_first(entry->volfile);
    uint32_t block = lowest_first(entry->volblock);
    // Orders by file first, then block: (1, 900) comes before (2, 50). On a tie the earlier entry
    // stays.
    if (!best || file < best_file || (file == best_file && block < best_block)) {
      best = entry;
      best_file = file;
      best_block = block;
    }
  }
  if (!best) root->mount_next_volume = true;
  return best;
}
