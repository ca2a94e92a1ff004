// Volume choice for append: appendable, recycled, purged, Scratch or new volumes; expiry and the write check.
#include "dird/next_vol.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

#include "cats/cats.h"
#include "dird/dir_jcr.h"
#include "dird/newvol.h"
#include "dird/prune.h"
#include "dird/purge.h"
#include "dird/console/ua.h"
#include "dird/recycle.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/smartall.h"

namespace {

// Serialises the Scratch step of all jobs: two jobs never move one volume.
pthread_mutex_t scratch_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int MAX_EXPIRED_ATTEMPTS = 200;

// Result of applying the use limits.
enum class Expiry { kUnchanged, kMarked, kUpdateFailed };

// The status a volume's use limits retire it to ("Full" or "Used") with the
// limit reached in *why, or null while the volume may still be appended to.
const char* use_limit_reached(const DIR_JCR* jcr, const MEDIA_DBR* mr, const char** why) {
  if (strcmp(mr->VolStatus, "Append") != 0 || mr->VolJobs == 0) return nullptr;
  if (mr->MaxVolBytes > 0 && mr->VolBytes >= mr->MaxVolBytes) {
    *why = "Max Volume bytes exceeded";
    return "Full";
  }
  if (mr->VolBytes > 0 && jcr->pool && jcr->pool->use_volume_once) {
    *why = "Volume used once";
    return "Used";
  }
  if (mr->MaxVolJobs > 0 && mr->VolJobs >= mr->MaxVolJobs) {
    *why = "Max Volume jobs exceeded";
    return "Used";
  }
  if (mr->MaxVolFiles > 0 && mr->VolFiles >= mr->MaxVolFiles) {
    *why = "Max Volume files exceeded";
    return "Used";
  }
  if (mr->VolUseDuration > 0 && (int64_t)time(nullptr) - (int64_t)mr->FirstWritten >= mr->VolUseDuration) {
    *why = "Max configured use duration exceeded";
    return "Used";
  }
  return nullptr;
}

Expiry apply_use_limits(DIR_JCR* jcr, MEDIA_DBR* mr) {
  const char* why = nullptr;
  const char* status = use_limit_reached(jcr, mr, &why);
  if (!status) return Expiry::kUnchanged;
  Jmsg(jcr, M_INFO, 0, "%s. Marking Volume \"%s\" as %s.\n", why, mr->VolumeName, status);
  bstrncpy(mr->VolStatus, status, sizeof(mr->VolStatus));
  if (!db_update_media_record(jcr, jcr->db, mr)) {
    Jmsg(jcr, M_ERROR, 0, "Catalog error updating volume \"%s\". ERR=%s", mr->VolumeName,
         db_strerror(jcr->db));
    return Expiry::kUpdateFailed;
  }
  return Expiry::kMarked;
}

// Moves a volume of the "Scratch" pool into the job's pool; false when
// there is none or it cannot be moved. The pools' volume counts follow the
// move so that Maximum Volumes holds in both.
bool take_scratch_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr) {
  pthread_mutex_lock(&scratch_mutex);
  bool found = false;
  POOL_DBR spr{};
  bstrncpy(spr.Name, "Scratch", sizeof(spr.Name));
  if (db_get_pool_record(jcr, jcr->db, &spr)) {
    MEDIA_DBR smr{};
    smr.PoolId = spr.PoolId;
    if (InChanger) smr.StorageId = mr->StorageId;
    bstrncpy(smr.VolStatus, "Append", sizeof(smr.VolStatus));
    bstrncpy(smr.MediaType, mr->MediaType, sizeof(smr.MediaType));
    bool have = db_find_next_volume(jcr, jcr->db, 1, InChanger, &smr) ||
                find_recycled_volume(jcr, InChanger, &smr) ||
                recycle_oldest_purged_volume(jcr, InChanger, &smr);
    if (have) {
      POOL_DBR pr{};
      bstrncpy(pr.Name, jcr->pool ? jcr->pool->hdr.name : "", sizeof(pr.Name));
      char ed1[50], ed2[50];
      POOL_MEM query;
      if (!db_get_pool_record(jcr, jcr->db, &pr)) {
        Jmsg(jcr, M_WARNING, 0, "Unable to get Pool record: ERR=%s", db_strerror(jcr->db));
      } else if (pr.MaxVols != 0 && pr.NumVols >= pr.MaxVols) {
        Jmsg(jcr, M_WARNING, 0, "Unable add Scratch Volume, Pool \"%s\" full MaxVols=%d\n",
             pr.Name, (int)pr.MaxVols);
      } else {
        Mmsg(query, "UPDATE Media SET PoolId=%s WHERE MediaId=%s", edit_int64(pr.PoolId, ed1),
             edit_int64(smr.MediaId, ed2));
        _db_lock(__FILE__, __LINE__, jcr->db);
        bool moved = db_sql_query(jcr->db, query.c_str(), nullptr, nullptr);
        _db_unlock(__FILE__, __LINE__, jcr->db);
        if (!moved) {
          Jmsg(jcr, M_WARNING, 0, "Failed to move Scratch Volume. ERR=%s\n", db_strerror(jcr->db));
        } else {
          Jmsg(jcr, M_INFO, 0, "Using Volume \"%s\" from 'Scratch' pool.\n", smr.VolumeName);
          char status[sizeof(smr.VolStatus)];
          bstrncpy(status, smr.VolStatus, sizeof(status));
          *mr = smr;
          mr->PoolId = pr.PoolId;
          set_pool_dbr_defaults_in_media_dbr(mr, &pr);
          bstrncpy(mr->VolStatus, status, sizeof(mr->VolStatus));
          if (!db_update_media_record(jcr, jcr->db, mr)) {
            Jmsg(jcr, M_WARNING, 0, "Unable to update Volume record: ERR=%s",
                 db_strerror(jcr->db));
          } else {
            found = true;
          }
          pr.NumVols++;
          if (spr.NumVols > 0) spr.NumVols--;
          db_update_pool_record(jcr, jcr->db, &pr);
          db_update_pool_record(jcr, jcr->db, &spr);
        }
      }
    }
  }
  pthread_mutex_unlock(&scratch_mutex);
  return found;
}

// Purges (when creation is allowed) or prunes the pool's oldest volume and
// recycles it.
bool reuse_oldest_volume(DIR_JCR* jcr, MEDIA_DBR* mr, bool create) {
  if (!db_find_next_volume(jcr, jcr->db, -1, false, mr)) return false;
  UAContext* ua = new_ua_context(jcr);
  bool ok = false;
  if (jcr->pool->purge_oldest_volume && create) {
    Jmsg(jcr, M_INFO, 0, "Purging oldest volume \"%s\"\n", mr->VolumeName);
    ok = purge_jobs_from_volume(ua, mr) != 0 && strcmp(mr->VolStatus, "Purged") == 0;
  } else if (jcr->pool->recycle_oldest_volume) {
    Jmsg(jcr, M_INFO, 0, "Pruning oldest volume \"%s\"\n", mr->VolumeName);
    ok = prune_volume(ua, mr);
  }
  free_ua_context(ua);
  return ok && recycle_volume(jcr, mr);
}

// The appendable volume of rank `index` among those the use limits do not
// retire: the volume the search would reach after retiring the ones before.
bool preview_appendable(DIR_JCR* jcr, int index, bool InChanger, MEDIA_DBR* mr) {
  for (int rank = index; rank < index + MAX_EXPIRED_ATTEMPTS; rank++) {
    bstrncpy(mr->VolStatus, "Append", sizeof(mr->VolStatus));
    if (!db_find_next_volume(jcr, jcr->db, rank, InChanger, mr)) return false;
    const char* why = nullptr;
    if (!use_limit_reached(jcr, mr, &why)) return true;
  }
  return false;
}

// Appendable, marked for recycling, or the oldest purged volume of
// mr->PoolId, as the search takes them, changing nothing.
bool preview_in_pool(DIR_JCR* jcr, int index, bool InChanger, MEDIA_DBR* mr) {
  MEDIA_DBR key = *mr;
  if (preview_appendable(jcr, index, InChanger, mr)) return true;
  *mr = key;
  bstrncpy(mr->VolStatus, "Recycle", sizeof(mr->VolStatus));
  if (db_find_next_volume(jcr, jcr->db, 1, InChanger, mr) && !volume_in_use(mr)) return true;
  *mr = key;
  return find_oldest_purged_volume(jcr, InChanger, mr);
}

// The volume take_scratch_volume would move into the job's pool, left in
// the Scratch pool.
bool preview_scratch_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr) {
  POOL_DBR spr{};
  bstrncpy(spr.Name, "Scratch", sizeof(spr.Name));
  if (!db_get_pool_record(jcr, jcr->db, &spr)) return false;
  MEDIA_DBR smr{};
  smr.PoolId = spr.PoolId;
  if (InChanger) smr.StorageId = mr->StorageId;
  bstrncpy(smr.MediaType, mr->MediaType, sizeof(smr.MediaType));
  if (!preview_in_pool(jcr, 1, InChanger, &smr)) return false;
  POOL_DBR pr{};
  bstrncpy(pr.Name, jcr->pool ? jcr->pool->hdr.name : "", sizeof(pr.Name));
  if (!db_get_pool_record(jcr, jcr->db, &pr)) return false;
  if (pr.MaxVols != 0 && pr.NumVols >= pr.MaxVols) return false;
  *mr = smr;
  mr->PoolId = pr.PoolId;
  return true;
}

}  // namespace

int prune_volumes(DIR_JCR* jcr) {
  if (!((jcr->job && jcr->job->prune_volumes) || (jcr->pool && jcr->pool->auto_prune))) return 0;
  int pruned = 0;
  _db_lock(__FILE__, __LINE__, jcr->db);
  UAContext* ua = new_ua_context(jcr);
  MEDIA_DBR key{};
  key.PoolId = jcr->job_record.PoolId;
  int num_ids = 0;
  uint32_t* ids = nullptr;
  if (!db_get_media_ids(jcr, jcr->db, &key, &num_ids, &ids)) {
    Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
  } else {
    for (int i = 0; i < num_ids; i++) {
      MEDIA_DBR mr{};
      mr.MediaId = ids[i];
      if (!db_get_media_record(jcr, jcr->db, &mr)) {
        Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
        continue;
      }
      if (mr.PoolId != jcr->job_record.PoolId || mr.Enabled == 2) continue;
      if (strcmp(mr.VolStatus, "Full") != 0 && strcmp(mr.VolStatus, "Used") != 0) continue;
      if (prune_volume(ua, &mr)) pruned++;
    }
  }
  if (ids) sm_free(__FILE__, __LINE__, ids);
  free_ua_context(ua);
  _db_unlock(__FILE__, __LINE__, jcr->db);
  return pruned;
}

bool find_next_volume_for_append(DIR_JCR* jcr, MEDIA_DBR* mr, int index, bool create) {
  // Ranks start at 1; the catalog reads 0 or less as "the oldest volume in
  // any state", which is never a volume to write.
  if (index < 1) return false;
  bool InChanger = false;
  if (jcr->wstore) {
    if (jcr->wstore->media_type) bstrncpy(mr->MediaType, jcr->wstore->media_type, sizeof(mr->MediaType));
    InChanger = jcr->wstore->autochanger;
  }
  _db_lock(__FILE__, __LINE__, jcr->db);
  bool ok = false;
  for (int attempt = 0;; attempt++) {
    bstrncpy(mr->VolStatus, "Append", sizeof(mr->VolStatus));
    ok = db_find_next_volume(jcr, jcr->db, index, InChanger, mr) ||
         find_recycled_volume(jcr, InChanger, mr) ||
         recycle_oldest_purged_volume(jcr, InChanger, mr);
    if (!ok) {
      prune_volumes(jcr);
      ok = recycle_oldest_purged_volume(jcr, InChanger, mr);
    }
    if (!ok) ok = take_scratch_volume(jcr, InChanger, mr);
    if (!ok && InChanger) {
      // Nothing usable in the changer: once more, looking at every volume of
      // the pool. While the changer still yields volumes (one just retired
      // by its use limits), the next attempt stays in the changer.
      InChanger = false;
      continue;
    }
    if (!ok) {
      if (create) ok = newVolume(jcr, mr);
      if (!ok && jcr->pool && (jcr->pool->purge_oldest_volume || jcr->pool->recycle_oldest_volume)) {
        ok = reuse_oldest_volume(jcr, mr, create);
      }
      break;
    }
    Expiry e = apply_use_limits(jcr, mr);
    if (e == Expiry::kUnchanged) break;
    if (e == Expiry::kUpdateFailed) {
      // The catalog still holds the old status: another attempt would
      // return the same volume.
      ok = false;
      break;
    }
    if (attempt + 1 >= MAX_EXPIRED_ATTEMPTS) {
      Jmsg(jcr, M_ERROR, 0, "We seem to be looping trying to find the next volume. I give up.\n");
      ok = false;
      break;
    }
  }
  _db_unlock(__FILE__, __LINE__, jcr->db);
  return ok;
}

bool preview_next_volume_for_append(DIR_JCR* jcr, MEDIA_DBR* mr, int index) {
  if (index < 1) return false;
  bool InChanger = false;
  if (jcr->wstore) {
    if (jcr->wstore->media_type) bstrncpy(mr->MediaType, jcr->wstore->media_type, sizeof(mr->MediaType));
    InChanger = jcr->wstore->autochanger;
  }
  const MEDIA_DBR key = *mr;
  _db_lock(__FILE__, __LINE__, jcr->db);
  bool ok = false;
  // First the volumes in the changer, then, as the search does when it
  // finds none there, every volume of the pool. Pruning, creating and
  // purging are what a preview may not do: they are left out.
  for (bool in_changer : {InChanger, false}) {
    *mr = key;
    ok = preview_in_pool(jcr, index, in_changer, mr);
    if (!ok) {
      *mr = key;
      ok = preview_scratch_volume(jcr, in_changer, mr);
    }
    if (ok || !in_changer) break;
  }
  _db_unlock(__FILE__, __LINE__, jcr->db);
  if (!ok) *mr = key;
  return ok;
}

bool has_volume_expired(DIR_JCR* jcr, MEDIA_DBR* mr) {
  return apply_use_limits(jcr, mr) != Expiry::kUnchanged;
}

void check_if_volume_valid_or_recyclable(DIR_JCR* jcr, MEDIA_DBR* mr, const char** reason) {
  *reason = nullptr;
  has_volume_expired(jcr, mr);
  if (strcmp(mr->VolStatus, "Append") == 0 || strcmp(mr->VolStatus, "Recycle") == 0) return;
  if (strcmp(mr->VolStatus, "Purged") == 0) {
    if (recycle_volume(jcr, mr)) {
      Jmsg(jcr, M_INFO, 0, "Recycled current volume \"%s\"\n", mr->VolumeName);
    } else {
      *reason = "and recycling of current volume failed";
    }
    return;
  }
  *reason = "but should be Append, Purged or Recycle";
  bool full_or_used = strcmp(mr->VolStatus, "Full") == 0 || strcmp(mr->VolStatus, "Used") == 0;
  if ((utime_t)(mr->LastWritten + (utime_t)mr->VolRetention) < (utime_t)time(nullptr) &&
      mr->Recycle && jcr->pool && jcr->pool->recycle_current_volume && full_or_used) {
    UAContext* ua = new_ua_context(jcr);
    bool emptied = prune_volume(ua, mr);
    free_ua_context(ua);
    if (!emptied) {
      *reason =
          "but should be Append, Purged or Recycle (cannot automatically recycle current volume, "
          "as it still contains unpruned data or the Volume Retention time has not expired.)";
    } else if (!recycle_volume(jcr, mr)) {
      *reason = "but should be Append, Purged or Recycle (recycling of the current volume failed)";
    } else {
      Jmsg(jcr, M_INFO, 0, "Recycled current volume \"%s\"\n", mr->VolumeName);
      *reason = nullptr;
    }
  }
}

void set_pool_dbr_defaults_in_media_dbr(MEDIA_DBR* mr, POOL_DBR* pr) {
  mr->PoolId = pr->PoolId;
  mr->Recycle = pr->Recycle;
  mr->VolRetention = pr->VolRetention;
  mr->VolUseDuration = (int64_t)pr->VolUseDuration;
  mr->MaxVolJobs = pr->MaxVolJobs;
  mr->MaxVolFiles = pr->MaxVolFiles;
  mr->MaxVolBytes = pr->MaxVolBytes;
  mr->LabelType = pr->LabelType;
  bstrncpy(mr->VolStatus, "Append", sizeof(mr->VolStatus));
  mr->Enabled = 1;
}
