// Searches that return lists: a job's volumes and their positions, id lists.
#include <cstring>
#include <string>
#include <vector>

#include "cats/cats_private.h"
#include "lib/smartall.h"

namespace {

// Runs a query whose first column is an id and hands the ids over as one sm_malloc array that the
// caller must free. No rows is a success with a count of 0 and a null array; a failed query
// returns false with the same values, even if some rows had arrived. It takes no lock itself, so
// callers hold DbLock.
bool id_list(B_DB* mdb, const char* sql, const std::vector<Param>& p, int* num_ids, uint32_t** ids) {
  *num_ids = 0;
  *ids = nullptr;
  std::vector<uint32_t> got;
  RowFn fn = [&got](int, char** r) {
    got.push_back(static_cast<uint32_t>(row_u64(r[0])));
    return 0;
  };
  if (!run(mdb, sql, p, &fn)) return false;
  if (got.empty()) return true;
  *ids = static_cast<uint32_t*>(sm_malloc(__FILE__, __LINE__, got.size() * sizeof(uint32_t)));
  memcpy(*ids, got.data(), got.size() * sizeof(uint32_t));
  *num_ids = static_cast<int>(got.size());
  return true;
}

}  // namespace

// Joins the names with '|' and returns how many there are. A result of 0 means either a failed
// query or a job without volumes, and VolumeNames is then empty because it is cleared first.
int db_get_job_volume_names(JCR* jcr, B_DB* mdb, uint32_t JobId, POOLMEM*& VolumeNames) {
  DbLock l(mdb);
  pm_strcpy(VolumeNames, "");
  std::string names;
  int count = 0;
  RowFn fn = [&](int, char** r) {
    // The first row sees a count of 0 and so gets no separator in front.
    if (count++) names += '|';
    names += r[0] ? r[0] : "";
    return 0;
  };
  // Grouping lists a volume once however often the job returned to it, and MIN puts the volumes in
  // order of first use: JobMedia rows 5, 6 and 7 on volumes B, A and B give B|A and a count of 2.
  if (!run(mdb,
           "SELECT Media.VolumeName FROM JobMedia,Media WHERE JobMedia.JobId=? "
           "AND JobMedia.MediaId=Media.MediaId GROUP BY Media.VolumeName "
           "ORDER BY MIN(JobMedia.JobMediaId)",
           {JobId}, &fn))
    return 0;
  if (count == 0) {
    set_error(mdb, "No volumes found for JobId=%u", JobId);
    return 0;
  }
  pm_strcpy(VolumeNames, names.c_str());
  return count;
}

// Returns one entry for each JobMedia row, so a volume appears again for every stretch the job
// wrote on it.
int db_get_job_volume_parameters(JCR* jcr, B_DB* mdb, uint32_t JobId, VOL_PARAMS** VolParams) {
  DbLock l(mdb);
  *VolParams = nullptr;
  std::vector<VOL_PARAMS> got;
  RowFn fn = [&got](int, char** r) {
    VOL_PARAMS v;
    memset(&v, 0, sizeof(v));
    // The indexes into r follow the order of the SELECT list below; change both together.
    row_str(v.VolumeName, sizeof(v.VolumeName), r[0]);
    row_str(v.MediaType, sizeof(v.MediaType), r[1]);
    row_str(v.Storage, sizeof(v.Storage), r[2]);
    v.FirstIndex = static_cast<uint32_t>(row_u64(r[3]));
    v.LastIndex = static_cast<uint32_t>(row_u64(r[4]));
    v.StartFile = static_cast<uint32_t>(row_u64(r[5]));
    v.EndFile = static_cast<uint32_t>(row_u64(r[6]));
    v.StartBlock = static_cast<uint32_t>(row_u64(r[7]));
    v.EndBlock = static_cast<uint32_t>(row_u64(r[8]));
    v.Copy = static_cast<int32_t>(row_i64(r[9]));
    v.Slot = static_cast<int32_t>(row_i64(r[10]));
    got.push_back(v);
    return 0;
  };
  // The LEFT JOIN keeps volumes whose StorageId matches no Storage row, such as the default 0; an
  // inner join would drop them from the list.
  bool ok = run(mdb,
                "SELECT Media.VolumeName,Media.MediaType,Storage.Name,JobMedia.FirstIndex,"
                "JobMedia.LastIndex,JobMedia.StartFile,JobMedia.EndFile,JobMedia.StartBlock,"
                "JobMedia.EndBlock,JobMedia.Copy,Media.Slot FROM JobMedia JOIN Media "
                "ON JobMedia.MediaId=Media.MediaId LEFT JOIN Storage ON Media.StorageId=Storage.StorageId "
                "WHERE JobMedia.JobId=? ORDER BY JobMedia.JobMediaId",
                {JobId}, &fn);
  // The caller frees the array in every case, so there always is one.
  size_t n = got.empty() ? 1 : got.size();
  *VolParams = static_cast<VOL_PARAMS*>(sm_malloc(__FILE__, __LINE__, n * sizeof(VOL_PARAMS)));
  // With no entries to copy, the caller still gets one zeroed element, and the return value of 0
  // tells that it is not a real one.
  memset(*VolParams, 0, n * sizeof(VOL_PARAMS));
  if (!ok) return 0;
  if (got.empty()) {
    set_error(mdb, "No volumes found for JobId=%u", JobId);
    return 0;
  }
  memcpy(*VolParams, got.data(), got.size() * sizeof(VOL_PARAMS));
  return static_cast<int>(got.size());
}

bool db_get_pool_ids(JCR* jcr, B_DB* mdb, int* num_ids, uint32_t** ids) {
  DbLock l(mdb);
  return id_list(mdb, "SELECT PoolId FROM Pool ORDER BY PoolId", {}, num_ids, ids);
}

bool db_get_client_ids(JCR* jcr, B_DB* mdb, int* num_ids, uint32_t** ids) {
  DbLock l(mdb);
  return id_list(mdb, "SELECT ClientId FROM Client ORDER BY ClientId", {}, num_ids, ids);
}

// Of mr only PoolId is read, so the caller need not fill in the rest.
bool db_get_media_ids(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr, int* num_ids, uint32_t** ids) {
  DbLock l(mdb);
  return id_list(mdb, "SELECT MediaId FROM Media WHERE PoolId=? ORDER BY MediaId", {mr->PoolId}, num_ids, ids);
}
