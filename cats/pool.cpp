// Pool records: get, create, update, delete.
#include <cstring>
#include <string>

#include "cats/cats_private.h"

namespace {

// Fills a pool from one row, reading the columns in the order of POOL_COLUMNS.
void read_pool(char** r, POOL_DBR* pr) {
  // Clears the whole record first, so nothing the caller had in it survives a successful read.
  memset(pr, 0, sizeof(*pr));
  // The running index ties each line to its column: r[0] is PoolId and r[15] is LabelFormat.
  // Moving or adding a line shifts all those after it, so the column list must change in step.
  int i = 0;
  pr->PoolId = static_cast<uint32_t>(row_u64(r[i++]));
  row_str(pr->Name, sizeof(pr->Name), r[i++]);
  pr->NumVols = static_cast<uint32_t>(row_u64(r[i++]));
  pr->MaxVols = static_cast<uint32_t>(row_u64(r[i++]));
  pr->LabelType = static_cast<int32_t>(row_i64(r[i++]));
  pr->UseOnce = static_cast<int32_t>(row_i64(r[i++]));
  pr->UseCatalog = static_cast<int32_t>(row_i64(r[i++]));
  pr->AutoPrune = static_cast<int32_t>(row_i64(r[i++]));
  pr->Recycle = static_cast<int32_t>(row_i64(r[i++]));
  pr->VolRetention = row_u64(r[i++]);
  pr->VolUseDuration = row_u64(r[i++]);
  pr->MaxVolJobs = static_cast<uint32_t>(row_u64(r[i++]));
  pr->MaxVolFiles = static_cast<uint32_t>(row_u64(r[i++]));
  pr->MaxVolBytes = row_u64(r[i++]);
  row_str(pr->PoolType, sizeof(pr->PoolType), r[i++]);
  row_str(pr->LabelFormat, sizeof(pr->LabelFormat), r[i++]);
}

// Only the two SELECTs of db_get_pool_record use this list; the INSERT and UPDATE below spell out
// their own columns and need separate changes when one is added.
#define POOL_COLUMNS                                                                   \
  "PoolId,Name,NumVols,MaxVols,LabelType,UseOnce,UseCatalog,AutoPrune,Recycle,"       \
  "VolRetention,VolUseDuration,MaxVolJobs,MaxVolFiles,MaxVolBytes,PoolType,LabelFormat"

// A pool without a Label Format carries "*".
const char* label_format(const POOL_DBR* pr) { return pr->LabelFormat[0] ? pr->LabelFormat : "*"; }

}  // namespace

bool db_get_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr) {
  DbLock l(mdb);
  // Both queries select the same columns, so read_pool serves whichever one runs.
  return get_by_id_or_name(mdb, "Pool", "SELECT " POOL_COLUMNS " FROM Pool WHERE PoolId=?", pr->PoolId,
                           "SELECT " POOL_COLUMNS " FROM Pool WHERE Name=?", pr->Name,
                           [pr](char** r) { read_pool(r, pr); });
}

// A plain insert with no search for an existing pool, unlike the find-or-create records: if the
// catalog refuses the row, the call fails and pr->PoolId keeps its old value.
bool db_create_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr) {
  DbLock l(mdb);
  if (!pr->Name[0]) return set_error(mdb, "Cannot create a pool without a name");
  int64_t id = 0;
  if (!run_insert(mdb,
                  "INSERT INTO Pool (Name,NumVols,MaxVols,LabelType,UseOnce,UseCatalog,AutoPrune,"
                  "Recycle,VolRetention,VolUseDuration,MaxVolJobs,MaxVolFiles,MaxVolBytes,PoolType,"
                  "LabelFormat) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING PoolId",
                  {pr->Name, pr->NumVols, pr->MaxVols, pr->LabelType, pr->UseOnce, pr->UseCatalog,
                   pr->AutoPrune, pr->Recycle, pr->VolRetention, pr->VolUseDuration, pr->MaxVolJobs,
                   pr->MaxVolFiles, pr->MaxVolBytes, pr->PoolType, label_format(pr)},
                  &id))
    return false;
  pr->PoolId = static_cast<uint32_t>(id);
  return true;
}

// Rewrites every column from pr, so a caller changing one setting should load the record first or
// the others are overwritten too. The row is found by PoolId, which lets a changed Name rename the
// pool. The result is 1 or 0, a false from set_error becoming 0.
int db_update_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr) {
  DbLock l(mdb);
  if (pr->PoolId == 0) return set_error(mdb, "Cannot update a pool without its PoolId");
  int64_t changed = 0;
  // Values are bound by position, so their order must follow the SET list, with PoolId last for
  // the WHERE clause.
  if (!run(mdb,
           "UPDATE Pool SET Name=?,NumVols=?,MaxVols=?,LabelType=?,UseOnce=?,UseCatalog=?,AutoPrune=?,"
           "Recycle=?,VolRetention=?,VolUseDuration=?,MaxVolJobs=?,MaxVolFiles=?,MaxVolBytes=?,"
           "PoolType=?,LabelFormat=? WHERE PoolId=?",
           {pr->Name, pr->NumVols, pr->MaxVols, pr->LabelType, pr->UseOnce, pr->UseCatalog,
            pr->AutoPrune, pr->Recycle, pr->VolRetention, pr->VolUseDuration, pr->MaxVolJobs,
            pr->MaxVolFiles, pr->MaxVolBytes, pr->PoolType, label_format(pr), pr->PoolId},
           nullptr, &changed))
    return 0;
  if (changed != 1) return set_error(mdb, "Pool record for PoolId=%u not found", pr->PoolId);
  return 1;
}

bool db_delete_pool_record(JCR* jcr, B_DB* mdb, POOL_DBR* pr) {
  DbLock l(mdb);
  int64_t changed = 0;
  // A nonzero PoolId decides alone and Name is not compared; the name is used only when the id is
  // 0.
  if (pr->PoolId != 0) {
    if (!run(mdb, "DELETE FROM Pool WHERE PoolId=?", {pr->PoolId}, nullptr, &changed)) return false;
  } else {
    if (!pr->Name[0]) return set_error(mdb, "No Pool name or PoolId given");
    if (!run(mdb, "DELETE FROM Pool WHERE Name=?", {pr->Name}, nullptr, &changed)) return false;
  }
  // Deleting a pool that is not there counts as an error, not as success with nothing to do.
  if (changed != 1) return set_error(mdb, "Pool \"%s\" not found in catalog", pr->Name);
  return true;
}
