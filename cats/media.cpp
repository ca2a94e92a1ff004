// Volume records: get, create, update, delete, defaults, changer slots, next-volume search.
#include <cstring>
#include <string>

#include "cats/cats_private.h"

namespace {

// Keeps the Media table's volume records and picks the volume a job should use next. Lookups and
// the next-volume search select MEDIA_COLUMNS and decode the row with read_media, which goes by
// position, so the macro and the reader must change together. Updates and deletes address a row by
// MediaId, which a create or a successful lookup puts into the record. Each db_ function holds the
// lock throughout; most return a bool, while the next-volume search returns 1 or 0.
#define MEDIA_COLUMNS                                                                          \
  "MediaId,VolumeName,MediaType,PoolId,FirstWritten,LastWritten,LabelDate,FirstLabelDate,"    \
  "LabelType,VolJobs,VolFiles,VolBlocks,VolMounts,VolErrors,VolWrites,VolBytes,VolParts,"     \
  "MaxVolBytes,VolCapacityBytes,VolReadTime,VolWriteTime,VolRetention,VolUseDuration,"        \
  "MaxVolJobs,MaxVolFiles,Recycle,Slot,Enabled,InChanger,StorageId,EndFile,EndBlock,"          \
  "RecycleCount,VolStatus"

void read_media(char** r, MEDIA_DBR* mr) {
  // Clears the whole record, including first_written_set and label_date_set, which no column
  // refills. A caller that wants those dates written must set the flags after reading.
  memset(mr, 0, sizeof(*mr));
  int i = 0;
  mr->MediaId = static_cast<uint32_t>(row_u64(r[i++]));
  row_str(mr->VolumeName, sizeof(mr->VolumeName), r[i++]);
  row_str(mr->MediaType, sizeof(mr->MediaType), r[i++]);
  mr->PoolId = static_cast<uint32_t>(row_u64(r[i++]));
  mr->FirstWritten = text_to_time(r[i++]);
  mr->LastWritten = text_to_time(r[i++]);
  mr->LabelDate = text_to_time(r[i++]);
  mr->FirstLabelDate = text_to_time(r[i++]);
  mr->LabelType = static_cast<int32_t>(row_i64(r[i++]));
  mr->VolJobs = static_cast<uint32_t>(row_u64(r[i++]));
  mr->VolFiles = static_cast<uint32_t>(row_u64(r[i++]));
  mr->VolBlocks = static_cast<uint32_t>(row_u64(r[i++]));
  mr->VolMounts = static_cast<uint32_t>(row_u64(r[i++]));
  mr->VolErrors = static_cast<uint32_t>(row_u64(r[i++]));
  mr->VolWrites = static_cast<uint32_t>(row_u64(r[i++]));
  mr->VolBytes = row_u64(r[i++]);
  mr->VolParts = static_cast<uint32_t>(row_u64(r[i++]));
  mr->MaxVolBytes = row_u64(r[i++]);
  mr->VolCapacityBytes = row_u64(r[i++]);
  mr->VolReadTime = row_u64(r[i++]);
  mr->VolWriteTime = row_u64(r[i++]);
  mr->VolRetention = row_u64(r[i++]);
  mr->VolUseDuration = row_i64(r[i++]);
  mr->MaxVolJobs = static_cast<uint32_t>(row_u64(r[i++]));
  mr->MaxVolFiles = static_cast<uint32_t>(row_u64(r[i++]));
  mr->Recycle = static_cast<int32_t>(row_i64(r[i++]));
  mr->Slot = static_cast<int32_t>(row_i64(r[i++]));
  mr->Enabled = static_cast<int32_t>(row_i64(r[i++]));
  mr->InChanger = static_cast<int32_t>(row_i64(r[i++]));
  mr->StorageId = static_cast<uint32_t>(row_u64(r[i++]));
  mr->EndFile = static_cast<uint32_t>(row_u64(r[i++]));
  mr->EndBlock = static_cast<uint32_t>(row_u64(r[i++]));
  mr->RecycleCount = static_cast<uint32_t>(row_u64(r[i++]));
  row_str(mr->VolStatus, sizeof(mr->VolStatus), r[i++]);
}

}  // namespace

// The record is both key and result: a row that is found replaces all of it.
bool db_get_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr) {
  DbLock l(mdb);
  return get_by_id_or_name(mdb, "Media", "SELECT " MEDIA_COLUMNS " FROM Media WHERE MediaId=?", mr->MediaId,
                           "SELECT " MEDIA_COLUMNS " FROM Media WHERE VolumeName=?", mr->VolumeName,
                           [mr](char** r) { read_media(r, mr); });
}

bool db_create_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr) {
  DbLock l(mdb);
  if (!mr->VolumeName[0]) return set_error(mdb, "Cannot create a volume without a name");
  // A new volume's first label date defaults to its label date, and the caller's record is changed
  // as well.
  if (mr->FirstLabelDate == 0) mr->FirstLabelDate = mr->LabelDate;
  char t1[50], t2[50], t3[50], t4[50];
  int64_t id = 0;
  // Columns, placeholders and values must stay in step, since a value in the wrong place would
  // land in a neighbouring column.
  if (!run_insert(mdb,
                  "INSERT INTO Media (VolumeName,MediaType,PoolId,FirstWritten,LastWritten,LabelDate,"
                  "FirstLabelDate,LabelType,VolJobs,VolFiles,VolBlocks,VolMounts,VolErrors,VolWrites,"
                  "VolBytes,VolParts,MaxVolBytes,VolCapacityBytes,VolReadTime,VolWriteTime,"
                  "VolRetention,VolUseDuration,MaxVolJobs,MaxVolFiles,Recycle,Slot,Enabled,"
                  "InChanger,StorageId,EndFile,EndBlock,RecycleCount,VolStatus) VALUES "
                  "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING MediaId",
                  {mr->VolumeName, mr->MediaType, mr->PoolId, time_param(mr->FirstWritten, t1, 50),
                   time_param(mr->LastWritten, t2, 50), time_param(mr->LabelDate, t3, 50),
                   time_param(mr->FirstLabelDate, t4, 50), mr->LabelType, mr->VolJobs, mr->VolFiles,
                   mr->VolBlocks, mr->VolMounts, mr->VolErrors, mr->VolWrites, mr->VolBytes,
                   mr->VolParts, mr->MaxVolBytes, mr->VolCapacityBytes, mr->VolReadTime,
                   mr->VolWriteTime, mr->VolRetention, mr->VolUseDuration, mr->MaxVolJobs,
                   mr->MaxVolFiles, mr->Recycle, mr->Slot, mr->Enabled, mr->InChanger, mr->StorageId,
                   mr->EndFile, mr->EndBlock, mr->RecycleCount, mr->VolStatus},
                  &id))
    return false;
  // Set only after the insert has succeeded, so later updates can address the new row.
  mr->MediaId = static_cast<uint32_t>(id);
  return true;
}

// Apart from the two optional dates, every listed column is overwritten, so the record should be a
// complete one, normally read first and then modified. A field left at 0 replaces the stored
// value.
bool db_update_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr) {
  DbLock l(mdb);
  if (mr->MediaId == 0) return set_error(mdb, "Cannot update a volume without its MediaId");
  // t3 and t4 serve the optional dates below but are declared here, so their text outlives those
  // branches and is still there when the statement runs.
  char t1[50], t2[50], t3[50], t4[50];
  int64_t changed = 0;
  // FirstWritten and LabelDate are written only on request: the Storage
  // daemon's updates must not wipe what labelling and the first write set.
  std::vector<Param> p = {mr->VolumeName, mr->MediaType, mr->PoolId,
                           time_param(mr->LastWritten, t1, 50), time_param(mr->FirstLabelDate, t2, 50),
                           mr->LabelType, mr->VolJobs, mr->VolFiles, mr->VolBlocks, mr->VolMounts,
                           mr->VolErrors, mr->VolWrites, mr->VolBytes, mr->VolParts, mr->MaxVolBytes,
                           mr->VolCapacityBytes, mr->VolReadTime, mr->VolWriteTime, mr->VolRetention,
                           mr->VolUseDuration, mr->MaxVolJobs, mr->MaxVolFiles, mr->Recycle, mr->Slot,
                           mr->Enabled, mr->InChanger, mr->StorageId, mr->EndFile, mr->EndBlock,
                           mr->RecycleCount, mr->VolStatus};
  std::string sql =
      "UPDATE Media SET VolumeName=?,MediaType=?,PoolId=?,LastWritten=?,FirstLabelDate=?,"
      "LabelType=?,VolJobs=?,VolFiles=?,VolBlocks=?,VolMounts=?,VolErrors=?,VolWrites=?,"
      "VolBytes=?,VolParts=?,MaxVolBytes=?,VolCapacityBytes=?,VolReadTime=?,VolWriteTime=?,"
      "VolRetention=?,VolUseDuration=?,MaxVolJobs=?,MaxVolFiles=?,Recycle=?,Slot=?,Enabled=?,"
      "InChanger=?,StorageId=?,EndFile=?,EndBlock=?,RecycleCount=?,VolStatus=?";
  // Text and value are added together. With both flags set, FirstWritten comes before LabelDate in
  // both, and MediaId follows as the last value.
  if (mr->first_written_set) {
    sql += ",FirstWritten=?";
    p.push_back(time_param(mr->FirstWritten, t3, 50));
  }
  if (mr->label_date_set) {
    sql += ",LabelDate=?";
    p.push_back(time_param(mr->LabelDate, t4, 50));
  }
  sql += " WHERE MediaId=?";
  p.push_back(mr->MediaId);
  if (!run(mdb, sql.c_str(), p, nullptr, &changed)) return false;
  // No row changed means the MediaId does not exist, which SQL itself does not report as an error.
  if (changed != 1) return set_error(mdb, "Media record for MediaId=%u not found", mr->MediaId);
  return true;
}

// Removes a volume together with every job that has data on it. If job 5 spans volumes 1 and 2,
// deleting volume 1 also deletes job 5 and its JobMedia rows for volume 2, while the Media row of
// volume 2 stays.
bool db_delete_media_record(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr) {
  DbLock l(mdb);
  if (mr->MediaId == 0) return set_error(mdb, "Cannot delete a volume without its MediaId");
  uint32_t id = mr->MediaId;
  // The jobs on the volume go with it; their JobMedia rows, which name them,
  // are deleted last.
  static const char* const steps[] = {
      "DELETE FROM File WHERE JobId IN (SELECT JobId FROM JobMedia WHERE MediaId=?)",
      "DELETE FROM Log WHERE JobId IN (SELECT JobId FROM JobMedia WHERE MediaId=?)",
      "DELETE FROM Job WHERE JobId IN (SELECT JobId FROM JobMedia WHERE MediaId=?)",
      "DELETE FROM JobMedia WHERE JobId IN (SELECT JobId FROM JobMedia WHERE MediaId=?)",
      "DELETE FROM JobMedia WHERE MediaId=?",
  };
  // The order matters: the first three steps find their jobs through JobMedia and would match
  // nothing once those rows were gone. A failing step returns before the Media row is touched, so
  // the same MediaId can be tried again.
  for (const char* sql : steps) {
    if (!run(mdb, sql, {id})) return false;
  }
  int64_t changed = 0;
  if (!run(mdb, "DELETE FROM Media WHERE MediaId=?", {id}, nullptr, &changed)) return false;
  if (changed != 1) return set_error(mdb, "Media record for MediaId=%u not found", id);
  return true;
}

// Applies the limits and retention in the record to one volume, or to a whole pool when MediaId is
// 0. The count of changed rows is not checked, so a pool without volumes counts as success.
bool db_update_media_defaults(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr) {
  DbLock l(mdb);
  const char* where = mr->MediaId ? " WHERE MediaId=?" : " WHERE PoolId=?";
  std::string sql =
      "UPDATE Media SET Recycle=?,VolRetention=?,VolUseDuration=?,MaxVolJobs=?,MaxVolFiles=?,"
      "MaxVolBytes=?";
  sql += where;
  // Uses the same test as the WHERE clause above; the two must agree, or a pool number would be
  // compared with MediaId.
  uint32_t key = mr->MediaId ? mr->MediaId : mr->PoolId;
  if (key == 0) return set_error(mdb, "Volume defaults need a MediaId or a PoolId");
  return run(mdb, sql.c_str(),
             {mr->Recycle, mr->VolRetention, mr->VolUseDuration, mr->MaxVolJobs, mr->MaxVolFiles,
              mr->MaxVolBytes, key});
}

// Ensures that no other volume claims to be in the same slot of the same storage. If volumes 8 and
// 9 both have slot 3 of storage 1, a call for 9 clears InChanger on 8 but leaves its Slot value as
// it was.
bool db_make_inchanger_unique(JCR* jcr, B_DB* mdb, MEDIA_DBR* mr) {
  DbLock l(mdb);
  if (mr->Slot <= 0) return true;  // no slot, nothing to share it with
  return run(mdb, "UPDATE Media SET InChanger=0 WHERE Slot=? AND StorageId=? AND MediaId<>?",
             {mr->Slot, mr->StorageId, mr->MediaId});
}

// Finds the index-th enabled volume of the record's pool and media type, counting from 1, and
// loads it into the same record. Returns 1 when one is found and 0 when there is none or the query
// fails.
int db_find_next_volume(JCR* jcr, B_DB* mdb, int index, bool InChanger, MEDIA_DBR* mr) {
  DbLock l(mdb);
  std::string sql = "SELECT " MEDIA_COLUMNS " FROM Media WHERE PoolId=? AND MediaType=? AND Enabled=1";
  // Copied because read_media overwrites the record these search values come from.
  std::string status = mr->VolStatus;
  std::string media_type = mr->MediaType;
  std::vector<Param> p = {mr->PoolId, media_type};
  // A negative index ignores both the record's VolStatus and the InChanger argument. Volumes never
  // written have no LastWritten and come first.
  if (index < 0) {
    // The oldest volume of the pool that may be purged or recycled.
    sql += " AND VolStatus IN ('Full','Recycle','Purged','Used','Append')"
           " ORDER BY LastWritten ASC NULLS FIRST,MediaId ASC LIMIT 1";
  } else {
    // 0 and 1 both ask for the first match, which also keeps the offset below from going negative.
    if (index == 0) index = 1;
    sql += " AND VolStatus=?";
    p.push_back(status);
    // A slot only means something within one storage, so the changer filter always brings the
    // StorageId with it.
    if (InChanger) {
      sql += " AND InChanger=1 AND StorageId=?";
      p.push_back(mr->StorageId);
    }
    // Appendable volumes: go on with the one written last, then take
    // unwritten ones in the order they were made. Others: least recently
    // written first.
    sql += status == "Append" ? " ORDER BY LastWritten DESC NULLS LAST,MediaId ASC"
                              : " ORDER BY LastWritten ASC NULLS FIRST,MediaId ASC";
    sql += " LIMIT 1 OFFSET ?";
    // The index counts from 1 and OFFSET from 0: index 3 skips two rows and returns the third.
    // MediaId as the last sort key keeps the order fixed between calls when times are equal.
    p.push_back(index - 1);
  }
  bool found = false;
  // The row replaces the search fields too, but for an index of 0 or more its pool, media type and
  // status are those searched for, so a caller can step to the next index with the same record.
  if (!run_one(mdb, sql.c_str(), p, [mr](char** r) { read_media(r, mr); }, &found)) return 0;
  if (!found) {
    // The record still holds the caller's values here, since read_media runs only for a row that
    // was found.
    set_error(mdb, "No volume of pool %u with status \"%s\" found", mr->PoolId,
              index < 0 ? "any" : status.c_str());
    return 0;
  }
  return 1;
}
