// Choice of the next volume a job writes, volume expiry and the check of a volume the Storage daemon names.
#pragma once

struct JCR;
struct DIR_JCR;
struct MEDIA_DBR;
struct POOL_DBR;

// Chooses a volume to append to for the job; `mr` has PoolId and StorageId
// filled. `index` is the rank among appendable volumes (1 the first);
// `create` allows a new volume and purging the oldest. Takes the job's
// catalog lock. True with `mr` filled when a volume was found.
bool find_next_volume_for_append(DIR_JCR* jcr, MEDIA_DBR* mr, int index, bool create);

// The preview mode of find_next_volume_for_append for reports (status,
// the next-volume listing): the volume the search would choose now, with
// `mr` filled as it fills it, while the catalog stays exactly as it is: no
// volume is retired, recycled, pruned, purged, moved from the Scratch pool
// or created, so a volume only those steps would yield is not found.
// Takes the job's catalog lock. False when no volume is found.
bool preview_next_volume_for_append(DIR_JCR* jcr, MEDIA_DBR* mr, int index);

// Applies the use limits to an "Append" volume that holds jobs; true when
// its status was just changed to "Full" or "Used".
bool has_volume_expired(DIR_JCR* jcr, MEDIA_DBR* mr);

// For a volume the Storage daemon wants to write: *reason stays null when it
// may be written (it is recycled when that is allowed), else a static text
// for the "1998" refusal.
void check_if_volume_valid_or_recyclable(DIR_JCR* jcr, MEDIA_DBR* mr, const char** reason);

// Copies a pool record's volume defaults into a new volume record.
void set_pool_dbr_defaults_in_media_dbr(MEDIA_DBR* mr, POOL_DBR* pr);


// Prunes the Full and Used volumes of the job's pool when the Job or the
// pool asks for it; the number of volumes it emptied.
int prune_volumes(DIR_JCR* jcr);
