// Recycling of volumes: a volume marked for recycling, the oldest purged one, and the recycle itself.
#pragma once

struct DIR_JCR;
struct MEDIA_DBR;

// A "Recycle" volume of mr->PoolId and mr->MediaType; fills `mr` and the
// job's current volume (its MediaId and VolumeName). False when there is none.
bool find_recycled_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr);

// Recycles the least recently written "Purged" volume of the pool.
bool recycle_oldest_purged_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr);

// The volume recycle_oldest_purged_volume would recycle, filled into `mr`
// and left as it is in the catalog. False when there is none (or the
// catalog failed, reported).
bool find_oldest_purged_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr);

// Remembers that the job's Storage daemon was given `mr` to use (with its
// recycle count when first given), for job_volumes_intact and
// volume_in_use. Takes the job record's own lock.
void note_volume_for_job(DIR_JCR* jcr, const MEDIA_DBR* mr);

// At the job's end: false, with a fatal job message for each, when a volume
// the job was given has been recycled since (its data on it is gone), or
// cannot be read back from the catalog.
bool job_volumes_intact(DIR_JCR* jcr);

// Marks the volume "Recycle" with its counters reset; false when the
// catalog refused the update, or when a running job may have data on the
// volume (volume_in_use), which is then left as it is.
bool recycle_volume(DIR_JCR* jcr, MEDIA_DBR* mr);
