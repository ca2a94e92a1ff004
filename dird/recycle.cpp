// Volume recycling: the pool's "Recycle" volume, the oldest purged volume, and the reset of a volume's counters.
#include "dird/recycle.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cats/cats.h"
#include "dird/catreq.h"
#include "dird/dir_jcr.h"
#include "dird/purge.h"
#include "lib/edit.h"
#include "lib/message.h"

namespace {

// Keeps the first MediaId of the result (rows with a null id are skipped).
int oldest_purged_handler(void* ctx, int num_fields, char** row) {
  auto* id = static_cast<uint32_t*>(ctx);
  if (num_fields >= 1 && row[0] && *id == 0) *id = (uint32_t)strtoul(row[0], nullptr, 10);
  return 0;
}

}  // namespace

bool find_recycled_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr) {
  bstrncpy(mr->VolStatus, "Recycle", sizeof(mr->VolStatus));
  // A volume set to "Recycle" by hand keeps its LastWritten: one a running
  // job may have written is not taken.
  if (db_find_next_volume(jcr, jcr->db, 1, InChanger, mr) && !volume_in_use(mr)) {
    jcr->MediaId = mr->MediaId;
    set_job_volume_name(jcr, mr->VolumeName);
    return true;
  }
  return false;
}

bool find_oldest_purged_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr) {
  char ed1[50], ed2[50];
  POOL_MEM changer, query;
  if (InChanger) Mmsg(changer, "AND InChanger=1 AND StorageId=%s ", edit_int64(mr->StorageId, ed1));
  // The media type is the Storage resource's own text; it is escaped like any other.
  char esc[2 * sizeof(mr->MediaType) + 1];
  db_escape_string(jcr, jcr->db, esc, mr->MediaType, (int)strlen(mr->MediaType));
  Mmsg(query,
       "SELECT MediaId,LastWritten FROM Media WHERE PoolId=%s AND Recycle=1 AND "
       "VolStatus='Purged' AND Enabled=1 AND MediaType='%s' %sORDER BY LastWritten ASC,MediaId "
       "LIMIT 1",
       edit_int64(mr->PoolId, ed2), esc, changer.c_str());
  uint32_t id = 0;
  if (!db_sql_query(jcr->db, query.c_str(), oldest_purged_handler, &id)) {
    Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
    return false;
  }
  if (id == 0) return false;
  MEDIA_DBR found{};
  found.MediaId = id;
  if (!db_get_media_record(jcr, jcr->db, &found)) {
    Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
    return false;
  }
  if (volume_in_use(&found)) return false;  // younger purged volumes were written later still
  *mr = found;
  return true;
}

bool recycle_oldest_purged_volume(DIR_JCR* jcr, bool InChanger, MEDIA_DBR* mr) {
  MEDIA_DBR found = *mr;
  if (!find_oldest_purged_volume(jcr, InChanger, &found)) return false;
  if (!recycle_volume(jcr, &found)) {
    Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
    return false;
  }
  *mr = found;
  Jmsg(jcr, M_INFO, 0, "Recycled volume \"%s\"\n", mr->VolumeName);
  return true;
}

void note_volume_for_job(DIR_JCR* jcr, const MEDIA_DBR* mr) {
  // Other jobs' volume choices read the list (volume_in_use).
  jcr->lock();
  // Handed out again, the volume keeps the count it had when first named:
  // the Director never recycles a volume named to a running job, so a count
  // that moved since means the job's data there went.
  bool known = false;
  for (const auto& v : jcr->written_volumes) known = known || v.MediaId == mr->MediaId;
  if (!known) jcr->written_volumes.push_back({mr->MediaId, mr->RecycleCount});
  jcr->unlock();
}

bool job_volumes_intact(DIR_JCR* jcr) {
  jcr->lock();
  std::vector<DIR_JCR::WrittenVolume> volumes = jcr->written_volumes;
  jcr->unlock();
  bool intact = true;
  for (const auto& v : volumes) {
    MEDIA_DBR mr{};
    mr.MediaId = v.MediaId;
    if (!jcr->db || !db_get_media_record(jcr, jcr->db, &mr)) {
      Jmsg(jcr, M_FATAL, 0, "Volume with MediaId %u written by this job is not in the catalog any more.\n",
           v.MediaId);
      intact = false;
    } else if (mr.RecycleCount != v.RecycleCount) {
      Jmsg(jcr, M_FATAL, 0, "Volume \"%s\" was recycled while this job was writing it: its data there is lost.\n",
           mr.VolumeName);
      intact = false;
    }
  }
  return intact;
}

bool recycle_volume(DIR_JCR* jcr, MEDIA_DBR* mr) {
  if (volume_in_use(mr)) {
    // Its JobMedia rows may be late: recycling it would overwrite the data
    // of a job that still runs.
    Jmsg(jcr, M_WARNING, 0, "Volume \"%s\" may hold data of a running job and is not recycled.\n", mr->VolumeName);
    return false;
  }
  bstrncpy(mr->VolStatus, "Recycle", sizeof(mr->VolStatus));
  mr->RecycleCount++;
  mr->VolErrors = mr->VolBlocks = mr->VolFiles = mr->VolJobs = 0;
  mr->VolBytes = 1;
  mr->LastWritten = mr->FirstWritten = 0;
  mr->first_written_set = true;
  return db_update_media_record(jcr, jcr->db, mr);
}
