// The update command: volume parameters by keyword or menu, volume defaults from the pool, a pool from its resource.
#include "dird/console/ua_update.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_label.h"
#include "dird/console/ua_select.h"
#include "dird/console/ua_update_slots.h"
#include "dird/dird.h"
#include "dird/next_vol.h"
#include "dird/pool_record.h"
#include "lib/edit.h"
#include "lib/message.h"

namespace {

// Turns the update command into changes of Media and Pool records in the catalog. Volume changes
// come either from keywords on the command line or from a menu that is shown again after most
// changes, and both routes end in the same small update functions. These take the value as text,
// check it, set it in a local copy of the record and write just the one column, so other columns
// keep what running jobs put there. Taking defaults from a pool goes through the catalog's own
// update call instead. A volume record must have been selected first, because its MediaId and
// PoolId steer the statements.
const char* kStatusWords[] = {"Append", "Archive", "Disabled", "Full", "Used", "Cleaning", "Recycle", "Read-Only",
                              "Error"};

// Runs one UPDATE statement on the context's catalog; false after the
// catalog's error was shown.
bool run_update(UAContext* ua, const std::string& sql) {
  // The statement is passed as finished text with no row handler, so a caller has to validate or
  // format its values before building it.
  if (db_sql_query(ua->db, sql.c_str(), nullptr, nullptr)) return true;
  bsendmsg(ua, "%s", db_strerror(ua->db));
  return false;
}

// Starts with a blank so it can be appended directly after a column value; MediaId must come from
// a selected record.
std::string where_media(const MEDIA_DBR* mr) { return " WHERE MediaId=" + std::to_string(mr->MediaId); }

// Writes one numeric column of the volume. The rest of the record was read
// before the operator answered: a running job may have written the volume
// since, and its counts must stay. False with the catalog's error on the
// handle.
bool set_media_column(UAContext* ua, const char* column, int32_t value, const MEDIA_DBR* mr) {
  // Unlike run_update this prints nothing on failure, so the caller has to show db_strerror itself
  // before using the handle again.
  std::string sql = std::string("UPDATE Media SET ") + column + "=" + std::to_string(value) + where_media(mr);
  return db_sql_query(ua->db, sql.c_str(), nullptr, nullptr);
}

void update_volstatus(UAContext* ua, const char* val, MEDIA_DBR* mr) {
  const char* word = nullptr;
  // The match ignores case but keeps the table's spelling: "read-only" is stored as "Read-Only".
  // The typed text itself never enters the statement, and a word outside the table, such as
  // "Purged", is refused.
  for (const char* w : kStatusWords) {
    if (strcasecmp(val, w) == 0) word = w;
  }
  if (!word) {
    bsendmsg(ua, "Invalid VolStatus specified: %s\n", val);
    return;
  }
  bstrncpy(mr->VolStatus, word, sizeof(mr->VolStatus));
  if (run_update(ua, std::string("UPDATE Media SET VolStatus='") + word + "'" + where_media(mr))) {
    bsendmsg(ua, "New Volume status is: %s\n", mr->VolStatus);
  }
}

// The retention (`use` false) or use duration of the volume.
void update_duration(UAContext* ua, const char* val, MEDIA_DBR* mr, bool use) {
  utime_t t;
  // A value that does not parse leaves both the record and the catalog untouched.
  if (!duration_to_utime(val, &t)) {
    bsendmsg(ua, use ? "Invalid use duration specified: %s\n" : "Invalid retention period specified: %s\n", val);
    return;
  }
  char ed[50];
  if (use) {
    mr->VolUseDuration = t;
  } else {
    mr->VolRetention = (uint64_t)t;
  }
  // The number in ed is copied into the statement here, which is why the same buffer can be reused
  // below for the readable form of the duration.
  std::string sql = std::string("UPDATE Media SET ") + (use ? "VolUseDuration=" : "VolRetention=") +
                    edit_uint64((uint64_t)t, ed) + where_media(mr);
  if (run_update(ua, sql)) {
    bsendmsg(ua, use ? "New use duration is: %s\n" : "New retention period is: %s\n", edit_utime(t, ed, sizeof(ed)));
  }
}

// MaxVolJobs or MaxVolFiles: a whole number that fits the field, written and
// shown as the parsed number.
void update_volmax(UAContext* ua, const char* val, MEDIA_DBR* mr, bool files) {
  uint64_t n;
  // The UINT32_MAX limit matches the 32-bit fields, so the casts below cannot cut the number:
  // 4294967295 is the largest value that fits.
  if (!parse_unsigned(val, UINT32_MAX, &n)) {
    bsendmsg(ua, files ? "Invalid max. files value: %s\n" : "Invalid max. jobs value: %s\n", val);
    return;
  }
  char ed[50];
  edit_uint64(n, ed);
  if (files) {
    mr->MaxVolFiles = (uint32_t)n;
  } else {
    mr->MaxVolJobs = (uint32_t)n;
  }
  if (run_update(ua, std::string("UPDATE Media SET ") + (files ? "MaxVolFiles=" : "MaxVolJobs=") + ed + where_media(mr))) {
    bsendmsg(ua, files ? "New max files is: %s\n" : "New max jobs is: %s\n", ed);
  }
}

void update_volmaxbytes(UAContext* ua, const char* val, MEDIA_DBR* mr) {
  uint64_t n;
  // The message further down shows the parsed byte count, not the operator's text, so it tells
  // what was really written.
  if (!size_to_uint64(val, (int)strlen(val), &n)) {
    bsendmsg(ua, "Invalid max. bytes specification: %s\n", val);
    return;
  }
  char ed[50];
  edit_uint64(n, ed);
  mr->MaxVolBytes = n;
  if (run_update(ua, std::string("UPDATE Media SET MaxVolBytes=") + ed + where_media(mr))) {
    bsendmsg(ua, "New Max bytes is: %s\n", ed);
  }
}

// The Recycle (`inchanger` false) or InChanger flag from a yes/no word.
void update_volflag(UAContext* ua, const char* val, MEDIA_DBR* mr, bool inchanger) {
  // Receives the flag as a number, which goes into both the record and the statement; the text is
  // only used again as a fixed yes or no in the message.
  int yes;
  if (!is_yesno(val, &yes)) {
    bsendmsg(ua, "Invalid value. It must be yes or no.\n");
    return;
  }
  (inchanger ? mr->InChanger : mr->Recycle) = yes;
  std::string sql = std::string("UPDATE Media SET ") + (inchanger ? "InChanger=" : "Recycle=") + std::to_string(yes) +
                    where_media(mr);
  if (run_update(ua, sql)) {
    bsendmsg(ua, inchanger ? "New InChanger flag is: %s\n" : "New Recycle flag is: %s\n", yes ? "yes" : "no");
  }
}

// Clears the caller's record first, so it may be passed in uninitialised, and looks the pool up by
// the volume's PoolId. On failure the catalog's error has already been shown and the caller just
// stops.
bool get_volume_pool(UAContext* ua, const MEDIA_DBR* mr, POOL_DBR* pr) {
  *pr = POOL_DBR{};
  pr->PoolId = mr->PoolId;
  if (db_get_pool_record(ua->jcr, ua->db, pr)) return true;
  bsendmsg(ua, "%s", db_strerror(ua->db));
  return false;
}

// Sets the volume's slot after checking it against the pool the volume is in now. Slot 0 is
// accepted, and a pool with MaxVols 0 sets no upper bound. With MaxVols 10, slot 10 passes and 11
// is refused; with MaxVols 0 the only limit is INT32_MAX, the range of the signed Slot field.
void update_volslot(UAContext* ua, const char* val, MEDIA_DBR* mr) {
  uint64_t n;
  if (!parse_unsigned(val, INT32_MAX, &n)) {
    bsendmsg(ua, "Invalid slot number: %s\n", val);
    return;
  }
  POOL_DBR pr;
  if (!get_volume_pool(ua, mr, &pr)) return;
  if (pr.MaxVols > 0 && n > pr.MaxVols) {
    bsendmsg(ua, "Invalid slot, it must be between 0 and MaxVols=%d\n", (int)pr.MaxVols);
    return;
  }
  mr->Slot = (int32_t)n;
  if (set_media_column(ua, "Slot", mr->Slot, mr)) {
    bsendmsg(ua, "New Slot is: %d\n", mr->Slot);
  } else {
    bsendmsg(ua, "Error updating media record Slot: ERR=%s", db_strerror(ua->db));
  }
}

void update_enabled(UAContext* ua, const char* val, MEDIA_DBR* mr) {
  // A negative result stands for a value that was not accepted, and nothing is written then.
  int enabled = get_enabled(ua, val);
  if (enabled < 0) return;
  mr->Enabled = enabled;
  if (set_media_column(ua, "Enabled", mr->Enabled, mr)) {
    bsendmsg(ua, "New Enabled is: %d\n", mr->Enabled);
  } else {
    bsendmsg(ua, "Error updating media record Enabled: ERR=%s", db_strerror(ua->db));
  }
}

// Moves the volume into the pool `name` (which must pass the Pool list),
// keeping both pools' volume counts.
void update_vol_pool(UAContext* ua, const char* name, MEDIA_DBR* mr, POOL_DBR* opr) {
  // A refused name must not fall through to a choice of another pool.
  if (!acl_access_ok(ua, ACL_POOL, name)) {
    bsendmsg(ua, "No access to Pool \"%s\"\n", name);
    return;
  }
  POOL_DBR pr{};
  bstrncpy(pr.Name, name, sizeof(pr.Name));
  if (!get_pool_dbr(ua, &pr)) return;
  // Moving a volume to the pool it is already in needs no statement and no change of counts, but
  // still gets the usual answer.
  if (pr.PoolId == opr->PoolId) {
    bsendmsg(ua, "New Pool is: %s\n", pr.Name);
    return;
  }
  // The lock spans the move and both count changes, so other users of this catalog handle cannot
  // come in between. There is no return before the unlock; keep it that way when adding error
  // paths.
  db_lock(ua->db);
  mr->PoolId = pr.PoolId;
  if (run_update(ua, "UPDATE Media SET PoolId=" + std::to_string(pr.PoolId) + where_media(mr))) {
    bsendmsg(ua, "New Pool is: %s\n", pr.Name);
    // The counts change in the catalog: both records were read before the
    // operator answered, and volumes labelled since must stay counted.
    change_pool_volume_count(ua, opr->PoolId, -1);
    // Reached only when the move was written, so the counts shift together with the volume: pools
    // holding 5 and 2 volumes end with 4 and 3.
    change_pool_volume_count(ua, pr.PoolId, 1);
  }
  db_unlock(ua->db);
}

// Copies the defaults of the volume's own pool into its record and writes them. If the pool cannot
// be read or the console's Pool list does not allow it, the volume stays as it is.
void update_vol_from_pool(UAContext* ua, MEDIA_DBR* mr) {
  POOL_DBR pr{};
  pr.PoolId = mr->PoolId;
  if (!db_get_pool_record(ua->jcr, ua->db, &pr) || !acl_access_ok(ua, ACL_POOL, pr.Name)) return;
  set_pool_dbr_defaults_in_media_dbr(mr, &pr);
  if (db_update_media_defaults(ua->jcr, ua->db, mr)) {
    bsendmsg(ua, "Volume defaults updated from \"%s\" Pool record.\n", pr.Name);
  } else {
    bsendmsg(ua, "Error updating Volume record: ERR=%s", db_strerror(ua->db));
  }
}

void update_all_vols_from_pool(UAContext* ua) {
  POOL_DBR pr{};
  if (!get_pool_dbr(ua, &pr)) return;
  MEDIA_DBR mr{};
  // The record starts out zeroed because it stands for no single volume: it only carries the
  // defaults to write and, through PoolId, the pool whose volumes receive them.
  set_pool_dbr_defaults_in_media_dbr(&mr, &pr);
  mr.MediaId = 0;  // every volume of the pool
  mr.PoolId = pr.PoolId;
  if (db_update_media_defaults(ua->jcr, ua->db, &mr)) {
    bsendmsg(ua, "All Volume defaults updated from Pool record.\n");
  } else {
    bsendmsg(ua, "Error updating Volume records: ERR=%s", db_strerror(ua->db));
  }
}

// The position of a word here is its case number in apply_volume_keyword, and
// update_volume_by_keywords tests 11 (AllFromPool) by number, so the three must change together.
// The order is also the order of work, whatever the order on the command line: Slot comes before
// Pool, so a new slot is checked against the old pool's MaxVols. The menu numbers its items
// differently, with Slot 7 and InChanger 8.
const char* kVolumeKeywords[] = {"VolStatus", "VolRetention", "VolUse", "MaxVolJobs", "MaxVolFiles",
                                 "MaxVolBytes", "Recycle", "InChanger", "Slot", "Pool",
                                 "FromPool", "AllFromPool", "Enabled"};

// Applies volume keyword `k` with `val` to `mr`; false when the command ends.
bool apply_volume_keyword(UAContext* ua, int k, const char* val, MEDIA_DBR* mr) {
  switch (k) {
    case 0: update_volstatus(ua, val, mr); break;
    case 1: update_duration(ua, val, mr, false); break;
    case 2: update_duration(ua, val, mr, true); break;
    case 3: update_volmax(ua, val, mr, false); break;
    case 4: update_volmax(ua, val, mr, true); break;
    case 5: update_volmaxbytes(ua, val, mr); break;
    case 6: update_volflag(ua, val, mr, false); break;
    case 7: update_volflag(ua, val, mr, true); break;
    case 8: update_volslot(ua, val, mr); break;
    case 9: {
      // The present pool is read here because update_vol_pool needs its PoolId to detect a move to
      // the same pool and to lower its volume count.
      POOL_DBR opr;
      if (get_volume_pool(ua, mr, &opr)) update_vol_pool(ua, val, mr, &opr);
      break;
    }
    // This and AllFromPool stop the keyword loop, so words later in the table are not looked at
    // any more.
    case 10: update_vol_from_pool(ua, mr); return false;
    case 11: update_all_vols_from_pool(ua); return false;
    case 12: update_enabled(ua, val, mr); break;
  }
  return true;
}

// The keyword form; false when no keyword with a value was given.
bool update_volume_by_keywords(UAContext* ua) {
  bool any = false;
  for (int k = 0; k < (int)(sizeof(kVolumeKeywords) / sizeof(kVolumeKeywords[0])); k++) {
    int i = find_arg_with_value(ua, kVolumeKeywords[k]);
    if (i < 0) continue;
    any = true;
    // A new record is selected for each keyword, so a later one sees what an earlier one wrote:
    // with Pool and FromPool together, the defaults come from the new pool.
    MEDIA_DBR mr{};
    // AllFromPool works on a whole pool and needs no volume. A failed selection still returns
    // true, since a keyword was given and the menu must not open after it.
    if (k != 11 && !select_media_dbr(ua, &mr)) return true;
    if (!apply_volume_keyword(ua, k, ua->arg_values[i], &mr)) return true;
  }
  return any;
}

// The index of an entry is the item number tested in update_volume_menu_item, including the
// literal 12 and 14 there, so inserting an entry means renumbering the cases.
const char* kMenu[] = {"Volume Status",   "Volume Retention Period", "Volume Use Duration",  "Maximum Volume Jobs",
                       "Maximum Volume Files", "Maximum Volume Bytes", "Recycle Flag",      "Slot",
                       "InChanger Flag",  "Volume Files",            "Pool",                 "Volume from Pool",
                       "All Volumes from Pool", "Enabled",           "Done"};

// One pass of the menu; 1 to show it again, 0 or -1 when the command ends
// (-1 after a failed answer).
int update_volume_menu_item(UAContext* ua) {
  start_prompt(ua, "Parameters to modify:\n");
  for (const char* item : kMenu) add_prompt(ua, item);
  int item = do_prompt(ua, "", "Select parameter to modify", nullptr, 0);
  // Item 14 is "Done"; a negative answer means the prompt gave no choice. Both end the menu.
  if (item < 0 || item == 14) {
    bsendmsg(ua, "Selection terminated.\n");
    return 0;
  }
  // Handled before the volume selection below, because it changes a whole pool and the operator
  // should not be asked for a volume.
  if (item == 12) {
    update_all_vols_from_pool(ua);
    return 0;
  }
  MEDIA_DBR mr{};
  // The volume is selected again in each pass, so the current values shown below are read after
  // the previous change was written.
  if (!select_media_dbr(ua, &mr)) return -1;
  bsendmsg(ua, "Updating Volume \"%s\"\n", mr.VolumeName);
  char ed[50];
  std::string number;
  switch (item) {
    case 0: {
      bsendmsg(ua, "Current Volume status is: %s\n", mr.VolStatus);
      start_prompt(ua, "Possible Values are:\n");
      for (const char* w : {"Append", "Archive", "Disabled", "Full", "Used", "Cleaning", "Recycle", "Read-Only"}) {
        // Recycle is offered only while the volume's status is Purged. The words listed must also
        // be in kStatusWords, since the chosen one is checked there again.
        if (strcmp(w, "Recycle") == 0 && strcmp(mr.VolStatus, "Purged") != 0) continue;
        add_prompt(ua, w);
      }
      char word[64];
      if (do_prompt(ua, "", "Choose new Volume Status", word, sizeof(word)) < 0) return 0;
      update_volstatus(ua, word, &mr);
      return 1;
    }
    case 1:
    case 2: {
      bool use = item == 2;
      bsendmsg(ua, use ? "Current use duration is: %s\n" : "Current retention period is: %s\n",
               edit_utime(use ? mr.VolUseDuration : (utime_t)mr.VolRetention, ed, sizeof(ed)));
      if (!get_cmd(ua, use ? "Enter Volume Use Duration: " : "Enter Volume Retention period: ")) return -1;
      update_duration(ua, ua->cmd, &mr, use);
      return 1;
    }
    case 3:
    case 4:
      bsendmsg(ua, item == 3 ? "Current max jobs is: %u\n" : "Current max files is: %u\n",
               item == 3 ? mr.MaxVolJobs : mr.MaxVolFiles);
      if (!get_pint(ua, item == 3 ? "Enter new Maximum Jobs: " : "Enter new Maximum Files: ")) return -1;
      // The number is turned back into text so that the menu goes through the same check,
      // statement and message as the keyword form.
      update_volmax(ua, std::to_string(ua->last_uint).c_str(), &mr, item == 4);
      return 1;
    case 5:
      bsendmsg(ua, "Current value is: %s\n", edit_uint64(mr.MaxVolBytes, ed));
      if (!get_cmd(ua, "Enter new Maximum Bytes: ")) return -1;
      update_volmaxbytes(ua, ua->cmd, &mr);
      return 1;
    case 6:
      bsendmsg(ua, "Current recycle flag is: %s\n", mr.Recycle == 1 ? "yes" : "no");
      if (!get_yesno(ua, "Enter new Recycle status: ")) return -1;
      update_volflag(ua, ua->last_uint ? "yes" : "no", &mr, false);
      return 1;
    case 7:
      bsendmsg(ua, "Current Slot is: %d\n", mr.Slot);
      if (!get_pint(ua, "Enter new Slot: ")) return -1;
      update_volslot(ua, std::to_string(ua->last_uint).c_str(), &mr);
      return 1;
    case 8:
      bsendmsg(ua, "Current InChanger flag is: %d\n", mr.InChanger);
      if (!get_yesno(ua, "Set InChanger flag? yes/no: ")) return -1;
      // The yes/no prompt leaves its answer in last_uint as a number, which is stored directly as
      // the flag.
      mr.InChanger = (int32_t)ua->last_uint;
      if (set_media_column(ua, "InChanger", mr.InChanger, &mr)) {
        bsendmsg(ua, "New InChanger flag is: %d\n", mr.InChanger);
      } else {
        bsendmsg(ua, "%s", db_strerror(ua->db));
      }
      return 1;
    case 9: {
      bsendmsg(ua, "Warning changing Volume Files can result\nin loss of data on your Volume\n\n");
      bsendmsg(ua, "Current Volume Files is: %u\n", mr.VolFiles);
      if (!get_pint(ua, "Enter new number of Files for Volume: ")) return -1;
      // Copied at once, because the yes/no question below puts its own answer into last_uint.
      uint32_t files = ua->last_uint;
      // Widened to 64 bits so that adding one to the largest 32-bit count does not wrap to 0. From
      // 12 files, 13 is taken without a question, while 12 or 20 must be confirmed.
      if ((uint64_t)files != (uint64_t)mr.VolFiles + 1) {
        bsendmsg(ua, "Normally, you should only increase Volume Files by one!\n");
        if (!get_yesno(ua, "Continue? (yes/no): ")) return -1;
        if (ua->last_uint != 1) return 1;
      }
      if (run_update(ua, "UPDATE Media SET VolFiles=" + std::to_string(files) + where_media(&mr))) {
        bsendmsg(ua, "New Volume Files is: %u\n", files);
      }
      return 1;
    }
    case 10: {
      POOL_DBR opr;
      // Read before the prompt to show the current pool's name, and passed on so the move can
      // adjust that pool's count.
      if (!get_volume_pool(ua, &mr, &opr)) return -1;
      bsendmsg(ua, "Current Pool is: %s\n", opr.Name);
      if (!get_cmd(ua, "Enter new Pool name: ")) return -1;
      update_vol_pool(ua, ua->cmd, &mr, &opr);
      return 0;
    }
    case 11:
      update_vol_from_pool(ua, &mr);
      return 0;
    case 13:
      bsendmsg(ua, "Current Enabled is: %d\n", mr.Enabled);
      if (!get_cmd(ua, "Enter new Enabled: ")) return -1;
      update_enabled(ua, ua->cmd, &mr);
      return 1;
  }
  return 0;
}

// The menu opens only when no volume keyword had a value. It is repeated while a pass returns 1; 0
// and -1 both end it, without a difference here.
void update_volume(UAContext* ua) {
  if (update_volume_by_keywords(ua)) return;
  while (update_volume_menu_item(ua) > 0) {
  }
}

// Brings a pool's catalog record in line with its configuration resource. The record is fetched by
// the resource's name first, which supplies the PoolId and the stored values, and the resource's
// settings are then laid over it before it is written.
void update_pool(UAContext* ua) {
  POOL* pool = get_pool_resource(ua);
  if (!pool) return;
  POOL_DBR pr{};
  bstrncpy(pr.Name, pool->hdr.name, sizeof(pr.Name));
  if (!get_pool_dbr(ua, &pr)) return;
  set_pooldbr_from_poolres(&pr, pool, POOL_OP_UPDATE);
  int id = db_update_pool_record(ua->jcr, ua->db, &pr);
  if (id <= 0) bsendmsg(ua, "db_update_pool_record returned %d. ERR=%s\n", id, db_strerror(ua->db));
  std::string sql = "SELECT * FROM Pool WHERE PoolId=" + std::to_string(pr.PoolId);
  db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, HORZ_LIST);
  bsendmsg(ua, "Pool DB record updated from resource.\n");
}

}  // namespace

// Opens the catalog, finds out what to update from a keyword or a menu, and hands over to the
// matching function. The result is 1 on each path, also when the catalog cannot be opened or the
// prompt is cancelled.
int update_cmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 1;
  static const char* kinds[] = {"media", "volume", "pool", "slots", nullptr};
  int kind = find_arg_keyword(ua, kinds);
  if (kind < 0) {
    start_prompt(ua, "Update choice:\n");
    add_prompt(ua, "Volume parameters");
    add_prompt(ua, "Pool from resource");
    add_prompt(ua, "Slots from autochanger");
    int item = do_prompt(ua, "item", "Choose catalog item to update", nullptr, 0);
    if (item < 0) return 1;
    // The menu has one entry for volumes where the keyword table has two, "media" and "volume", so
    // its items are shifted by one: "Slots from autochanger" is item 2 and becomes kind 3.
    kind = item + 1;
  }
  switch (kind) {
    case 0:
    case 1: update_volume(ua); break;
    case 2: update_pool(ua); break;
    case 3:
      // The form's word is blanked so that a "slots=" list after it is found.
      for (int i = 1; i < ua->arg_count; i++) {
        // Only a word without a value is blanked, and only the first one. In "update slots
        // slots=1-5" the bare "slots" goes and "slots=1-5" stays for update_slots to find.
        if ((strcasecmp(ua->arg_keys[i], "slots") == 0 || strcasecmp(ua->arg_keys[i], "slot") == 0) &&
            !ua->arg_values[i]) {
          ua->arg_keys[i][0] = '\0';
          break;
        }
      }
      update_slots(ua);
      break;
  }
  return 1;
}
