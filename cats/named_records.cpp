// Records found by name or made: Client, FileSet, Counter, Storage, MediaType; and JobMedia.
#include <cstring>
#include <ctime>
#include <string>

#include "cats/cats_private.h"

namespace {

// Find-or-create: runs `find`; when it finds nothing, `insert`, and when the
// insert loses a race with another connection, `find` once more.
template <class Find, class Insert>
bool find_or_create(B_DB* mdb, Find find, Insert insert, bool* created) {
  // The caller's find must report a missing row through found and keep a false return for a query
  // that failed. A failed first query ends the call here, so an insert is never tried on an
  // unknown state.
  bool found = false;
  // Cleared before the first query, so a caller that passes a flag reads false on every path
  // except a successful insert of its own.
  if (created) *created = false;
  if (!find(&found)) return false;
  if (found) return true;
  if (insert()) {
    if (created) *created = true;
    return true;
  }
  // The second find can replace mdb->errmsg, so the insert's message is kept aside. If that find
  // fails or still sees no row, the insert was refused for some other reason than a race, and its
  // message is the one the caller gets.
  std::string insert_error = mdb->errmsg;
  if (find(&found) && found) return true;
  mdb->errmsg = insert_error;
  return false;
}

// Reads by position: r[0] is ClientId and r[5] is JobRetention, in the order of CLIENT_COLUMNS. A
// column added or moved there has to be added or moved here too.
void read_client(char** r, CLIENT_DBR* cr) {
  cr->ClientId = static_cast<uint32_t>(row_u64(r[0]));
  row_str(cr->Name, sizeof(cr->Name), r[1]);
  row_str(cr->Uname, sizeof(cr->Uname), r[2]);
  cr->AutoPrune = static_cast<int32_t>(row_i64(r[3]));
  cr->FileRetention = row_u64(r[4]);
  cr->JobRetention = row_u64(r[5]);
}

// A macro and not a constant, so that the text joins the neighbouring SQL literals at compile
// time.
#define CLIENT_COLUMNS "ClientId,Name,Uname,AutoPrune,FileRetention,JobRetention"

}  // namespace

// When the client already exists, only ClientId and Uname are taken from its row; AutoPrune and
// both retentions in cr stay as the caller set them and are not written to the catalog.
// db_update_client_record is the call that stores them.
bool db_create_client_record(JCR* jcr, B_DB* mdb, CLIENT_DBR* cr) {
  DbLock l(mdb);
  if (!cr->Name[0]) return set_error(mdb, "Cannot create a client without a name");
  std::string name = cr->Name;
  auto find = [&](bool* found) {
    return run_one(mdb, "SELECT ClientId,Uname FROM Client WHERE Name=?", {name},
                   [cr](char** r) {
                     cr->ClientId = static_cast<uint32_t>(row_u64(r[0]));
                     row_str(cr->Uname, sizeof(cr->Uname), r[1]);
                   },
                   found);
  };
  auto insert = [&]() {
    int64_t id = 0;
    // RETURNING hands the new key back through id, and cr->ClientId is set only after the insert
    // has succeeded.
    if (!run_insert(mdb,
                    "INSERT INTO Client (Name,Uname,AutoPrune,FileRetention,JobRetention) "
                    "VALUES (?,?,?,?,?) RETURNING ClientId",
                    {name, cr->Uname, cr->AutoPrune, cr->FileRetention, cr->JobRetention}, &id))
      return false;
    cr->ClientId = static_cast<uint32_t>(id);
    return true;
  };
  return find_or_create(mdb, find, insert, nullptr);
}

bool db_get_client_record(JCR* jcr, B_DB* mdb, CLIENT_DBR* cr) {
  DbLock l(mdb);
  return get_by_id_or_name(mdb, "Client", "SELECT " CLIENT_COLUMNS " FROM Client WHERE ClientId=?", cr->ClientId,
                           "SELECT " CLIENT_COLUMNS " FROM Client WHERE Name=?", cr->Name,
                           [cr](char** r) { read_client(r, cr); });
}

// Creates the client if it is missing, then writes the caller's settings over the row, so an
// update of an unknown name succeeds. Name serves only to find the row and is not changed. The
// nested create makes a second DbLock on the same mdb while this one is held, so the lock has to
// allow that.
bool db_update_client_record(JCR* jcr, B_DB* mdb, CLIENT_DBR* cr) {
  DbLock l(mdb);
  // The create step works on a copy because finding an existing row overwrites Uname with the
  // stored text. If the catalog has "old" and cr has "new", tmp ends with "old" while cr still
  // carries "new" into the UPDATE below.
  CLIENT_DBR tmp = *cr;
  if (!db_create_client_record(jcr, mdb, &tmp)) return false;
  cr->ClientId = tmp.ClientId;
  return run(mdb, "UPDATE Client SET Uname=?,AutoPrune=?,FileRetention=?,JobRetention=? WHERE ClientId=?",
             {cr->Uname, cr->AutoPrune, cr->FileRetention, cr->JobRetention, cr->ClientId});
}

bool db_get_fileset_record(JCR* jcr, B_DB* mdb, FILESET_DBR* fsr) {
  DbLock l(mdb);
  // Shared by both lookups below, so each of their SELECTs must list these four columns in this
  // order.
  auto take = [fsr](char** r) {
    fsr->FileSetId = static_cast<uint32_t>(row_u64(r[0]));
    row_str(fsr->FileSet, sizeof(fsr->FileSet), r[1]);
    row_str(fsr->MD5, sizeof(fsr->MD5), r[2]);
    row_str(fsr->CreateTimeText, sizeof(fsr->CreateTimeText), r[3]);
  };
  // The exact match on name and MD5 is used only when there is no id and an MD5 is given. With
  // FileSetId 7 and an MD5 the MD5 is ignored; with FileSetId 0 and no MD5 the name alone decides,
  // and the newest FileSet of that name is taken, the higher id winning a tie in CreateTime.
  if (fsr->FileSetId != 0 || !fsr->MD5[0])
    return get_by_id_or_name(mdb, "FileSet", "SELECT FileSetId,FileSet,MD5,CreateTime FROM FileSet WHERE FileSetId=?",
                             fsr->FileSetId,
                             "SELECT FileSetId,FileSet,MD5,CreateTime FROM FileSet WHERE FileSet=? "
                             "ORDER BY CreateTime DESC,FileSetId DESC LIMIT 1",
                             fsr->FileSet, take);
  // Copies, because take writes into the same FileSet and MD5 buffers that supply the search
  // values.
  std::string name = fsr->FileSet, md5 = fsr->MD5;
  bool found = false;
  if (!run_one(mdb,
               "SELECT FileSetId,FileSet,MD5,CreateTime FROM FileSet WHERE FileSet=? AND MD5=? "
               "ORDER BY CreateTime DESC,FileSetId DESC LIMIT 1",
               {name, md5}, take, &found))
    return false;
  if (!found) return set_error(mdb, "FileSet \"%s\" not found in catalog", name.c_str());
  return true;
}

// A FileSet is identified by name and MD5 together. If "Full" is stored with one MD5 and arrives
// with another, the find matches nothing and a second "Full" row is added beside the first, which
// keeps its id.
bool db_create_fileset_record(JCR* jcr, B_DB* mdb, FILESET_DBR* fsr) {
  DbLock l(mdb);
  if (!fsr->FileSet[0]) return set_error(mdb, "Cannot create a FileSet without a name");
  std::string name = fsr->FileSet, md5 = fsr->MD5;
  auto find = [&](bool* found) {
    return run_one(mdb,
                   "SELECT FileSetId,CreateTime FROM FileSet WHERE FileSet=? AND MD5=? "
                   "ORDER BY CreateTime DESC,FileSetId DESC LIMIT 1",
                   {name, md5},
                   [fsr](char** r) {
                     fsr->FileSetId = static_cast<uint32_t>(row_u64(r[0]));
                     row_str(fsr->CreateTimeText, sizeof(fsr->CreateTimeText), r[1]);
                   },
                   found);
  };
  auto insert = [&]() {
    char now[50];
    // The time is formatted once and the same text goes to the row and to CreateTimeText, so the
    // caller sees what a later lookup would read.
    time_to_text(time(nullptr), now, sizeof(now));
    int64_t id = 0;
    if (!run_insert(mdb, "INSERT INTO FileSet (FileSet,MD5,CreateTime) VALUES (?,?,?) RETURNING FileSetId",
                    {name, md5, now}, &id))
      return false;
    fsr->FileSetId = static_cast<uint32_t>(id);
    row_str(fsr->CreateTimeText, sizeof(fsr->CreateTimeText), now);
    return true;
  };
  return find_or_create(mdb, find, insert, nullptr);
}

bool db_create_jobmedia_record(JCR* jcr, B_DB* mdb, JOBMEDIA_DBR* jm) {
  DbLock l(mdb);
  if (jm->JobId == 0 || jm->MediaId == 0) return set_error(mdb, "JobMedia record needs a JobId and a MediaId");
  // Kept outside the atomic step so that jm->JobMediaId is set only once the whole step has
  // succeeded; after a failure the caller's record is unchanged.
  int64_t id = 0;
  // The row and the volume's end position go in together or not at all, so
  // that a refused request leaves no row for its retry to duplicate.
  bool ok = run_atomic(mdb, [&]() {
    int64_t changed = 0;
    // The chain stops at the first failure. If the insert works but the UPDATE matches no Media
    // row, changed is 0, set_error yields false, and that false result makes run_atomic undo the
    // insert.
    return run_insert(mdb,
                      "INSERT INTO JobMedia (JobId,MediaId,FirstIndex,LastIndex,StartFile,EndFile,StartBlock,"
                      "EndBlock,Copy) VALUES (?,?,?,?,?,?,?,?,?) RETURNING JobMediaId",
                      {jm->JobId, jm->MediaId, jm->FirstIndex, jm->LastIndex, jm->StartFile, jm->EndFile,
                       jm->StartBlock, jm->EndBlock, jm->Copy},
                      &id) &&
           // The volume's end position is where this stretch ended.
           run(mdb, "UPDATE Media SET EndFile=?,EndBlock=? WHERE MediaId=?",
               {jm->EndFile, jm->EndBlock, jm->MediaId}, nullptr, &changed) &&
           (changed == 1 || set_error(mdb, "Media record with id %u not found", jm->MediaId));
  });
  if (ok) jm->JobMediaId = static_cast<uint32_t>(id);
  return ok;
}

namespace {

// The return value tells whether the query ran, and found whether there was a row; callers must
// check both.
bool find_counter(B_DB* mdb, COUNTER_DBR* cr, bool* found) {
  std::string name = cr->Counter;
  return run_one(mdb, "SELECT MinValue,MaxValue,CurrentValue,WrapCounter FROM Counters WHERE Counter=?", {name},
                 [cr](char** r) {
                   cr->MinValue = static_cast<int32_t>(row_i64(r[0]));
                   cr->MaxValue = static_cast<int32_t>(row_i64(r[1]));
                   cr->CurrentValue = static_cast<int32_t>(row_i64(r[2]));
                   row_str(cr->WrapCounter, sizeof(cr->WrapCounter), r[3]);
                 },
                 found);
}

}  // namespace

// If the counter exists, its stored limits, current value and wrap counter replace those in cr;
// the caller's values are used only for a new row.
bool db_create_counter_record(JCR* jcr, B_DB* mdb, COUNTER_DBR* cr) {
  DbLock l(mdb);
  if (!cr->Counter[0]) return set_error(mdb, "Cannot create a counter without a name");
  auto find = [&](bool* found) { return find_counter(mdb, cr, found); };
  auto insert = [&]() {
    // Counters are keyed by name and have no id to bring back, so this is run and not run_insert.
    return run(mdb, "INSERT INTO Counters (Counter,MinValue,MaxValue,CurrentValue,WrapCounter) VALUES (?,?,?,?,?)",
               {cr->Counter, cr->MinValue, cr->MaxValue, cr->CurrentValue, cr->WrapCounter});
  };
  return find_or_create(mdb, find, insert, nullptr);
}

bool db_get_counter_record(JCR* jcr, B_DB* mdb, COUNTER_DBR* cr) {
  DbLock l(mdb);
  bool found = false;
  if (!find_counter(mdb, cr, &found)) return false;
  if (!found) return set_error(mdb, "Counter \"%s\" not found in catalog", cr->Counter);
  return true;
}

// Changes an existing counter only. All four values are written, so cr must be filled completely
// first, for instance by db_get_counter_record.
bool db_update_counter_record(JCR* jcr, B_DB* mdb, COUNTER_DBR* cr) {
  DbLock l(mdb);
  int64_t changed = 0;
  if (!run(mdb, "UPDATE Counters SET MinValue=?,MaxValue=?,CurrentValue=?,WrapCounter=? WHERE Counter=?",
           {cr->MinValue, cr->MaxValue, cr->CurrentValue, cr->WrapCounter, cr->Counter}, nullptr, &changed))
    return false;
  if (changed != 1) return set_error(mdb, "Counter \"%s\" not found in catalog", cr->Counter);
  return true;
}

bool db_create_storage_record(JCR* jcr, B_DB* mdb, STORAGE_DBR* sr) {
  DbLock l(mdb);
  if (!sr->Name[0]) return set_error(mdb, "Cannot create a storage without a name");
  std::string name = sr->Name;
  auto find = [&](bool* found) {
    return run_one(mdb, "SELECT StorageId,AutoChanger FROM Storage WHERE Name=?", {name},
                   [sr](char** r) {
                     sr->StorageId = static_cast<uint32_t>(row_u64(r[0]));
                     sr->AutoChanger = static_cast<int32_t>(row_i64(r[1]));
                   },
                   found);
  };
  // Saved before find_or_create runs, because finding an existing row overwrites sr->AutoChanger.
  // With 0 stored and 1 requested, the find leaves 0 in sr and the caller gets its 1 back
  // afterwards.
  int32_t autochanger = sr->AutoChanger;
  auto insert = [&]() {
    int64_t id = 0;
    if (!run_insert(mdb, "INSERT INTO Storage (Name,AutoChanger) VALUES (?,?) RETURNING StorageId",
                    {name, autochanger}, &id))
      return false;
    sr->StorageId = static_cast<uint32_t>(id);
    return true;
  };
  // sr->created tells the caller whether the row is new; for an existing one the stored
  // AutoChanger may still differ from the requested flag.
  bool ok = find_or_create(mdb, find, insert, &sr->created);
  // The caller's flag is what it wants written by db_update_storage_record.
  sr->AutoChanger = autochanger;
  return ok;
}

// Finds the row by StorageId alone, so the id must already be filled in, as
// db_create_storage_record does.
bool db_update_storage_record(JCR* jcr, B_DB* mdb, STORAGE_DBR* sr) {
  DbLock l(mdb);
  int64_t changed = 0;
  if (!run(mdb, "UPDATE Storage SET AutoChanger=? WHERE StorageId=?", {sr->AutoChanger, sr->StorageId}, nullptr,
           &changed))
    return false;
  if (changed != 1) return set_error(mdb, "Storage record for StorageId=%u not found", sr->StorageId);
  return true;
}

// ReadOnly is written only with a new row. For an existing media type just the id is fetched, and
// a different stored ReadOnly is neither changed nor reported.
bool db_create_mediatype_record(JCR* jcr, B_DB* mdb, MEDIATYPE_DBR* mt) {
  DbLock l(mdb);
  if (!mt->MediaType[0]) return set_error(mdb, "Cannot create a media type without a name");
  std::string name = mt->MediaType;
  auto find = [&](bool* found) {
    return run_one(mdb, "SELECT MediaTypeId FROM MediaType WHERE MediaType=?", {name},
                   [mt](char** r) { mt->MediaTypeId = static_cast<uint32_t>(row_u64(r[0])); }, found);
  };
  auto insert = [&]() {
    int64_t id = 0;
    if (!run_insert(mdb, "INSERT INTO MediaType (MediaType,ReadOnly) VALUES (?,?) RETURNING MediaTypeId",
                    {name, mt->ReadOnly}, &id))
      return false;
    mt->MediaTypeId = static_cast<uint32_t>(id);
    return true;
  };
  return find_or_create(mdb, find, insert, nullptr);
}
