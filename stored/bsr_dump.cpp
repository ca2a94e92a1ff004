// The printed dump of bootstrap entries, a debugging aid.
#include "stored/bsr.h"

#include "lib/message.h"

namespace {

// Prints bootstrap entries field by field through Pmsg. dump_bsr walks the entry chain and hands
// each field's list to a small helper that follows the next pointers to the end. A null list
// therefore prints nothing, and a missing line in the dump means that the entry holds no such
// list. Nothing here changes the entries.
void dump_volume(const BSR_VOLUME* vol) {
  for (; vol; vol = vol->next) {
    Pmsg(-1, "VolumeName  : %s\n", vol->VolumeName);
    Pmsg(-1, "  MediaType : %s\n", vol->MediaType);
    Pmsg(-1, "  Device    : %s\n", vol->device);
    Pmsg(-1, "  Slot      : %d\n", vol->Slot);
  }
}

// Ranges print as one number when first equals last.
template <typename T>
void dump_range(const T* item, const char* label) {
  for (; item; item = item->next) {
    if (item->first == item->last) {
      Pmsg(-1, "%s: %u\n", label, (unsigned)item->first);
    } else {
      Pmsg(-1, "%s: %u-%u\n", label, (unsigned)item->first, (unsigned)item->last);
    }
  }
}

// Prints both ends even when they are equal: a range from 7 to 7 shows as 7-7 here, but as 7 from
// dump_range.
template <typename T>
void dump_full_range(const T* item, const char* label) {
  for (; item; item = item->next) Pmsg(-1, "%s: %u-%u\n", label, (unsigned)item->first, (unsigned)item->last);
}

void dump_sesstime(const BSR_SESSTIME* item) {
  for (; item; item = item->next) Pmsg(-1, "SessTime    : %u\n", item->sesstime);
}

void dump_client(const BSR_CLIENT* item) {
  for (; item; item = item->next) Pmsg(-1, "Client      : %s\n", item->ClientName);
}

void dump_job(const BSR_JOB* item) {
  for (; item; item = item->next) Pmsg(-1, "Job          : %s\n", item->Job);
}

}  // namespace

void dump_bsr(BSR* bsr, bool recurse) {
  if (!bsr) {
    Pmsg(-1, "BSR is NULL\n");
    return;
  }
  // Without recurse the step yields null, so the loop ends after the one entry given.
  for (; bsr; bsr = recurse ? bsr->next : nullptr) {
    Pmsg(-1, "Next        : 0x%lx\n", (unsigned long)(uintptr_t)bsr->next);
    Pmsg(-1, "Root bsr    : 0x%lx\n", (unsigned long)(uintptr_t)bsr->root);
    dump_volume(bsr->volume);
    dump_range(bsr->sessid, "SessId      ");
    dump_sesstime(bsr->sesstime);
    dump_full_range(bsr->volfile, "VolFile     ");
    dump_full_range(bsr->volblock, "VolBlock    ");
    dump_client(bsr->client);
    dump_range(bsr->jobid, "JobId       ");
    dump_job(bsr->job);
    dump_range(bsr->fileindex, "FileIndex   ");
    // A zero count hides the found line as well.
    if (bsr->count) {
      Pmsg(-1, "count       : %u\n", bsr->count);
      Pmsg(-1, "found       : %u\n", bsr->found);
    }
    Pmsg(-1, "done        : %s\n", bsr->done ? "yes" : "no");
    Pmsg(-1, "positioning : %d\n", bsr->positioning);
    Pmsg(-1, "fast_reject : %d\n", bsr->fast_reject);
    // The blank line separates entries, so none follows the last.
    if (recurse && bsr->next) Pmsg(-1, "\n");
  }
}
