// Label and relabel: the conversation with the Storage daemon and the volume's catalog record.
#include "dird/console/ua_label.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_changer.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_label_name.h"
#include "dird/console/ua_select.h"
#include "dird/job.h"
#include "dird/next_vol.h"
#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/scan.h"

namespace {

// A row handler that counts the rows into *(int*)ctx.
int count_rows(void* ctx, int, char**) {
  ++*static_cast<int*>(ctx);
  return 0;
}

// A protocol word: the text with its blanks bashed.
std::string bashed(const char* text) {
  // The copy is altered in place, so the caller's record keeps its blanks for the catalog and the
  // messages; only the words sent to the daemon change. Blanks separate the words of a command, so
  // a pool named "My Pool" would otherwise arrive as two.
  std::string w = text;
  bash_spaces(w.data());
  return w;
}

// The Storage of a label command, made the write storage of the control
// record, and its drive. False when either was not chosen.
bool choose_storage(UAContext* ua, STORE** store, int* drive) {
  *store = get_storage_resource(ua, true);
  if (!*store) return false;
  // send_label_request() takes its device from the control record's write storage, not from a
  // parameter, so this has to be set before a label is sent.
  USTORE us{*store, "command line"};
  set_wstorage(ua->jcr, &us);
  *drive = get_label_drive(ua, *store);
  // A negative drive means that get_label_drive() was refused or cancelled; 0 is a valid drive.
  return *drive >= 0;
}

// Asks the drive to mount the volume just labelled; true when the Storage
// daemon mounted it or passed the mount to the job waiting for it.
bool mount_after_label(UAContext* ua, STORE* store, int drive) {
  char dev[MAX_NAME_LENGTH];
  if (!storage_device_word(ua, store, dev, sizeof(dev))) return false;
  bsendmsg(ua, "Requesting to mount %s ...\n", dev);
  if (!open_sd_session(ua)) return false;
  BSOCK* sd = ua->jcr->store_bsock;
  bnet_fsend(sd, "mount %s drive=%d", dev, drive);
  bool mounted = false;
  // The replies are read until bnet_recv() reports the end, even after a success code, so that
  // none is left on the socket for the next command of the same session.
  while (bnet_recv(sd) >= 0) {
    if (show_daemon_reply(ua, sd->msg)) continue;
    // Each code carries its trailing blank, so the five characters compared cover the whole number
    // and a longer one cannot match by its beginning.
    for (const char* code : {"3001 ", "3002 ", "3003 ", "3906 "}) {
      if (strncmp(sd->msg, code, 5) == 0) mounted = true;
    }
  }
  return mounted;
}

// The catalog record of a cleaning tape found by its barcode.
void record_cleaning_tape(UAContext* ua, MEDIA_DBR* mr, POOL_DBR* pr, bool exists) {
  if (exists) {
    // A size above 0 makes label_with_barcodes() take this tape as already recorded: on a later
    // run it only updates the slot and does not come back here.
    mr->VolBytes = 1;
    bstrncpy(mr->VolStatus, "Cleaning", sizeof(mr->VolStatus));
    mr->MediaType[0] = '\0';
    if (!db_update_media_record(ua->jcr, ua->db, mr)) bsendmsg(ua, "%s", db_strerror(ua->db));
    return;
  }
  set_pool_dbr_defaults_in_media_dbr(mr, pr);
  // Status and media type are set after the pool's defaults, so that nothing the defaults fill in
  // can replace them.
  bstrncpy(mr->VolStatus, "Cleaning", sizeof(mr->VolStatus));
  mr->MediaType[0] = '\0';
  if (db_create_media_record(ua->jcr, ua->db, mr)) {
    bsendmsg(ua, "Catalog record for cleaning tape \"%s\" successfully created.\n", mr->VolumeName);
    // The pool's count rises only when a record was created. The update path above leaves it
    // alone, because that record was there before.
    change_pool_volume_count(ua, pr->PoolId, 1);
  } else {
    bsendmsg(ua, "Catalog error on cleaning tape: %s", db_strerror(ua->db));
  }
}

// Labels every named volume in a selected slot of the changer.
void label_with_barcodes(UAContext* ua, STORE* store, int drive) {
  int num_slots = get_num_slots_from_SD(ua);
  if (num_slots < 1) {
    bsendmsg(ua, "No slots in changer to scan.\n");
    return;
  }
  std::vector<char> slots;
  if (!get_user_slot_list(ua, &slots, num_slots)) return;
  std::vector<vol_list_t> list = get_vol_list_from_SD(ua, false);
  if (list.empty()) {
    bsendmsg(ua, "No Volumes found to label, or no barcodes.\n");
    return;
  }
  // The changer's own list may name slots beyond the count it gave: such a
  // slot is outside the selection and is never labelled.
  std::vector<vol_list_t> chosen;
  for (const vol_list_t& v : list) {
    // `slots` is indexed by the slot number itself, so this test must come before the lookup. With
    // 10 slots, a volume reported in slot 11 is named to the operator and skipped. A selected slot
    // without a volume name is dropped silently.
    if (v.Slot > num_slots) {
      bsendmsg(ua, "Slot %d greater than max %d ignored.\n", (int)v.Slot, num_slots);
    } else if (slots[v.Slot] && v.VolName[0]) {
      chosen.push_back(v);
    }
  }
  bsendmsg(ua, "The following Volumes will be labeled:\nSlot  Volume\n==============\n");
  for (const vol_list_t& v : chosen) bsendmsg(ua, "%4d  %s\n", (int)v.Slot, v.VolName);
  // An accepted answer is not enough to go on: last_uint must be 1, which stands for yes.
  if (!get_yesno(ua, "Do you want to continue? (yes|no): ") || ua->last_uint != 1) return;
  POOL_DBR pr{};
  // The pool is chosen once and serves every volume of the run.
  if (!select_pool_dbr(ua, &pr)) return;
  for (const vol_list_t& v : chosen) {
    MEDIA_DBR mr{};
    bstrncpy(mr.VolumeName, v.VolName, sizeof(mr.VolumeName));
    bool exists = db_get_media_record(ua->jcr, ua->db, &mr);
    if (!exists) {
      // The record is cleared after the failed lookup, so that a new volume starts from zeroes and
      // its name alone.
      mr = MEDIA_DBR{};
      bstrncpy(mr.VolumeName, v.VolName, sizeof(mr.VolumeName));
    }
    // A volume with bytes in the catalog is not labelled again. Only its place in the changer is
    // recorded, and the -1 leaves its Enabled column as it is.
    if (exists && mr.VolBytes > 0) {
      bsendmsg(ua, "Media record for Slot %d Volume \"%s\" already exists.\n", (int)v.Slot, mr.VolumeName);
      if (!set_volume_in_slot(ua, mr.MediaId, v.Slot, (uint32_t)store->StorageId, -1)) {
        bsendmsg(ua, "Error setting InChanger: ERR=%s", db_strerror(ua->db));
      }
      continue;
    }
    // These are set before the cleaning test because both outcomes, a cleaning tape's record and a
    // normal label, store them.
    mr.InChanger = 1;
    mr.StorageId = (uint32_t)store->StorageId;
    mr.Slot = v.Slot;
    // The cleaning prefix comes from the configured Pool, not from the catalog record. With the
    // prefix "CLN", the volume "CLN001" is recorded without a label being written. An empty prefix
    // is ruled out first, since comparing zero characters would match every name. When the
    // resource is missing, the volume goes on to be labelled as a normal one.
    ua->jcr->pool = (POOL*)GetResWithName(DIR_RES_POOL, pr.Name);
    if (!ua->jcr->pool) {
      bsendmsg(ua, "Pool \"%s\" resource not found for volume \"%s\"!\n", pr.Name, mr.VolumeName);
    } else if (const char* prefix = ua->jcr->pool->cleaning_prefix;
               prefix && *prefix && strncmp(mr.VolumeName, prefix, strlen(prefix)) == 0) {
      if (!exists && pool_is_full(ua, &pr)) break;
      record_cleaning_tape(ua, &mr, &pr, exists);
      continue;
    }
    // A volume that already has a record takes no new place in the pool. The test reads the
    // catalog again, so it counts the volumes added earlier in this loop. A full pool ends the
    // loop, not the function, and the session is still closed below.
    if (!exists && pool_is_full(ua, &pr)) break;
    bstrncpy(mr.MediaType, store->media_type ? store->media_type : "", sizeof(mr.MediaType));
    // The result is not used: a failure has been reported, and the next volume is tried. The old
    // record may be null because it is read only for a relabel.
    send_label_request(ua, &mr, nullptr, &pr, false, exists, drive);
  }
  close_sd_session(ua);
}

// The old volume of a relabel: "oldvolume" or the selection. It must lie
// in a pool the console may use and be Purged or Recycle.
bool get_old_volume(UAContext* ua, MEDIA_DBR* omr) {
  int i = find_arg_with_value(ua, "oldvolume");
  if (i > 0) {
    *omr = MEDIA_DBR{};
    bstrncpy(omr->VolumeName, ua->arg_values[i], sizeof(omr->VolumeName));
    if (!db_get_media_record(ua->jcr, ua->db, omr)) {
      bsendmsg(ua, "%s", db_strerror(ua->db));
      return false;
    }
    POOL_DBR pr{};
    pr.PoolId = omr->PoolId;
    // The pool check applies only when the session has a console resource, and a pool record that
    // cannot be read counts as a refusal.
    if (ua->console && (!db_get_pool_record(ua->jcr, ua->db, &pr) || !acl_access_ok(ua, ACL_POOL, pr.Name))) {
      bsendmsg(ua, "No access to Pool \"%s\"\n", pr.Name);
      return false;
    }
  } else if (!select_media_dbr(ua, omr)) {
    return false;
  }
  if (strcmp(omr->VolStatus, "Purged") != 0 && strcmp(omr->VolStatus, "Recycle") != 0) {
    bsendmsg(ua, "Volume \"%s\" has VolStatus %s. It must be Purged or Recycled before relabeling.\n",
             omr->VolumeName, omr->VolStatus);
    return false;
  }
  return true;
}

// The name of the new volume: "volume" or asked, until it is legal and
// names no volume that holds data. `exists` tells whether its record is
// there (unwritten). False when the operator gave up.
bool get_new_volume(UAContext* ua, MEDIA_DBR* mr, bool* exists) {
  int i = find_arg_with_value(ua, "volume");
  std::string name;
  if (i > 0) {
    // The argument is tried once. If it is refused, the loop below asks for another name instead
    // of reading it again.
    name = ua->arg_values[i];
  } else {
    if (!get_cmd(ua, "Enter new Volume name: ")) return false;
    name = ua->cmd;
  }
  for (;;) {
    if (is_volume_name_legal(ua, name.c_str())) {
      *mr = MEDIA_DBR{};
      bstrncpy(mr->VolumeName, name.c_str(), sizeof(mr->VolumeName));
      *exists = db_get_media_record(ua->jcr, ua->db, mr);
      if (!*exists) {
        *mr = MEDIA_DBR{};
        bstrncpy(mr->VolumeName, name.c_str(), sizeof(mr->VolumeName));
        return true;
      }
      // A record with VolBytes 0 belongs to a volume not yet written, so its name may be used. The
      // loaded record is kept and `*exists` stays true, which makes send_label_request() update it
      // instead of creating a second one.
      if (mr->VolBytes == 0) return true;
      bsendmsg(ua, "Media record for new Volume \"%s\" already exists.\n", mr->VolumeName);
    }
    if (!get_cmd(ua, "Enter new Volume name: ")) return false;
    name = ua->cmd;
  }
}

// The slot of the new volume: "slot", or asked on an autochanger. False
// when refused or cancelled.
bool get_new_slot(UAContext* ua, STORE* store, MEDIA_DBR* mr) {
  int i = find_arg_with_value(ua, "slot");
  if (i > 0) {
    uint64_t v;
    // The bound is that of the signed 32-bit Slot: 3000000000 is refused here, where the cast
    // below would not keep its value.
    if (!parse_unsigned(ua->arg_values[i], INT32_MAX, &v)) {
      bsendmsg(ua, "Invalid slot number: %s\n", ua->arg_values[i]);
      return false;
    }
    mr->Slot = (int32_t)v;
    mr->InChanger = 1;
  } else if (store->autochanger) {
    if (!get_pint(ua, "Enter slot (0 or Enter for none): ")) return false;
    if (ua->last_uint > INT32_MAX) return false;
    mr->Slot = (int32_t)ua->last_uint;
    mr->InChanger = 1;
  }
  return true;
}

// One volume: label it (or relabel the old one to it), then mount it.
void label_one(UAContext* ua, STORE* store, int drive, bool relabel) {
  MEDIA_DBR omr{}, mr{};
  // The old volume is checked before anything is asked about the new one, so an unsuitable volume
  // ends the command early.
  if (relabel && !get_old_volume(ua, &omr)) return;
  bool exists = false;
  if (!get_new_volume(ua, &mr, &exists) || !get_new_slot(ua, store, &mr)) return;
  // Storage and media type must follow get_new_volume(), which clears or loads the whole record
  // and would overwrite them.
  mr.StorageId = (uint32_t)store->StorageId;
  bstrncpy(mr.MediaType, store->media_type ? store->media_type : "", sizeof(mr.MediaType));
  POOL_DBR pr{};
  if (!select_pool_dbr(ua, &pr)) return;
  // A relabel replaces a volume of the catalog; a new one must fit the pool.
  if (!relabel && !exists && pool_is_full(ua, &pr)) return;
  if (!send_label_request(ua, &mr, &omr, &pr, relabel, exists, drive)) {
    close_sd_session(ua);
    return;
  }
  // The old record goes only after the daemon has confirmed the relabel and the new record is
  // stored; a failure before that leaves it in place. If the new volume got a new record in the
  // same pool, a count of 5 went to 6 and returns to 5 here. Across pools, the new one gains a
  // volume and the old one loses it.
  if (relabel) {
    if (db_delete_media_record(ua->jcr, ua->db, &omr)) {
      bsendmsg(ua, "Old volume \"%s\" deleted from catalog.\n", omr.VolumeName);
      change_pool_volume_count(ua, omr.PoolId, -1);
    } else {
      bsendmsg(ua, "Delete of Volume \"%s\" failed. ERR=%s", omr.VolumeName, db_strerror(ua->db));
    }
  }
  // With automount off no mount is requested and the reminder is shown, as it is after a mount
  // that failed.
  bool mounted = ua->automount && mount_after_label(ua, store, drive);
  if (!mounted) bsendmsg(ua, "Do not forget to mount the drive!!!\n");
  close_sd_session(ua);
}

void do_label(UAContext* ua, bool relabel) {
  if (!open_client_db(ua)) return;
  bool barcodes = false;
  if (!relabel) {
    // Both spellings are looked for and blanked before the storage is chosen, since that step
    // searches the keywords too. A relabel skips this and handles one volume.
    for (const char* word : {"barcode", "barcodes"}) {
      int i = find_arg(ua, word);
      if (i > 0) {
        barcodes = true;
        ua->arg_keys[i][0] = '\0';  // later keyword searches skip it
      }
    }
  }
  STORE* store;
  int drive;
  if (!choose_storage(ua, &store, &drive)) return;
  if (barcodes) {
    label_with_barcodes(ua, store, drive);
  } else {
    label_one(ua, store, drive, relabel);
  }
}

}  // namespace

int label_cmd(UAContext* ua, const char*) {
  do_label(ua, false);
  return 1;
}

int relabel_cmd(UAContext* ua, const char*) {
  do_label(ua, true);
  return 1;
}

int get_label_drive(UAContext* ua, STORE* store) {
  bool named = find_arg(ua, "drive") > 0;
  int drive = get_storage_drive(ua, store);
  // Drive 0 is assumed only for a storage that is no autochanger and when no "drive" was given. A
  // named drive that was refused, or a cancelled choice on an autochanger, stays negative and
  // stops the command.
  if (drive < 0 && !store->autochanger && !named) drive = 0;
  return drive;
}

bool pool_is_full(UAContext* ua, POOL_DBR* pr) {
  // A record of its own takes the fresh read, so a failed read leaves `pr` intact and the test
  // uses the figures it already held.
  POOL_DBR now{};
  now.PoolId = pr->PoolId;
  if (db_get_pool_record(ua->jcr, ua->db, &now)) *pr = now;
  // MaxVols 0 means no limit. With MaxVols 10, a count of 9 leaves room and 10 is full.
  if (pr->MaxVols != 0 && pr->NumVols >= pr->MaxVols) {
    bsendmsg(ua, "Maximum pool Volumes=%d reached.\n", (int)pr->MaxVols);
    return true;
  }
  return false;
}

bool change_pool_volume_count(UAContext* ua, uint32_t pool_id, int delta) {
  char sql[160];
  if (delta >= 0) {
    snprintf(sql, sizeof(sql), "UPDATE Pool SET NumVols=NumVols+%d WHERE PoolId=%u", delta, pool_id);
  } else {
    // `delta` is negative here, so its sign is turned for both places. For -3, a count of 5
    // becomes 2, while 3 or less becomes 0.
    snprintf(sql, sizeof(sql), "UPDATE Pool SET NumVols=CASE WHEN NumVols>%d THEN NumVols-%d ELSE 0 END WHERE PoolId=%u",
             -delta, -delta, pool_id);
  }
  if (db_sql_query(ua->db, sql, nullptr, nullptr)) return true;
  bsendmsg(ua, "%s", db_strerror(ua->db));
  return false;
}

bool set_volume_in_slot(UAContext* ua, uint32_t MediaId, int32_t slot, uint32_t StorageId, int enabled) {
  char sql[200];
  if (enabled >= 0) {
    snprintf(sql, sizeof(sql), "UPDATE Media SET Slot=%d,InChanger=1,StorageId=%u,Enabled=%d WHERE MediaId=%u", slot,
             StorageId, enabled, MediaId);
  } else {
    snprintf(sql, sizeof(sql), "UPDATE Media SET Slot=%d,InChanger=1,StorageId=%u WHERE MediaId=%u", slot, StorageId,
             MediaId);
  }
  return db_sql_query(ua->db, sql, nullptr, nullptr);
}

int reserve_pool_volumes(UAContext* ua, uint32_t pool_id, int n) {
  // The test and the count are one statement: two commands filling the
  // pool at once cannot both pass a test made before either counted.
  char sql[224];
  // With n=3 and MaxVols 10, a count of 7 becomes 10, while 8 fails the condition and no row
  // changes. RETURNING gives a row only for a changed pool, and count_rows() counts it; an unknown
  // PoolId therefore also yields 0.
  snprintf(sql, sizeof(sql),
           "UPDATE Pool SET NumVols=NumVols+%d WHERE PoolId=%u AND (MaxVols=0 OR NumVols+%d<=MaxVols) "
           "RETURNING PoolId",
           n, pool_id, n);
  int rows = 0;
  if (!db_sql_query(ua->db, sql, count_rows, &rows)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return -1;
  }
  return rows > 0 ? 1 : 0;
}

bool send_label_request(UAContext* ua, MEDIA_DBR* mr, MEDIA_DBR* omr, POOL_DBR* pr, bool relabel,
                        bool media_record_exists, int drive) {
  STORE* store = ua->jcr->wstore;
  char dev[MAX_NAME_LENGTH];
  if (!store || !storage_device_word(ua, store, dev, sizeof(dev)) || !open_sd_session(ua)) return false;
  BSOCK* sd = ua->jcr->store_bsock;
  // The bashed forms are used only in the command; the records keep the plain names that the
  // messages and the catalog need.
  const std::string name = bashed(mr->VolumeName), media = bashed(mr->MediaType), pool = bashed(pr->Name);
  if (relabel) {
    bnet_fsend(sd, "relabel %s OldName=%s NewName=%s PoolName=%s MediaType=%s Slot=%d drive=%d", dev,
               bashed(omr->VolumeName).c_str(), name.c_str(), pool.c_str(), media.c_str(), (int)mr->Slot, drive);
    bsendmsg(ua, "Sending relabel command from \"%s\" to \"%s\" ...\n", omr->VolumeName, mr->VolumeName);
  } else {
    bnet_fsend(sd, "label %s VolumeName=%s PoolName=%s MediaType=%s Slot=%d drive=%d", dev, name.c_str(),
               pool.c_str(), media.c_str(), (int)mr->Slot, drive);
    bsendmsg(ua, "Sending label command for Volume \"%s\" Slot %d ...\n", mr->VolumeName, (int)mr->Slot);
  }
  bool ok = false;
  unsigned long long bytes = 0;
  int dvd = 0;
  while (bnet_recv(sd) >= 0) {
    if (show_daemon_reply(ua, sd->msg)) continue;
    unsigned long long b;
    int d;
    // Both fields must be read before anything is kept, so a partial match changes nothing. "3000
    // OK label. VolBytes=64512 DVD=0 " gives 64512 bytes and no DVD. Once ok is set, later replies
    // are read but not parsed.
    if (!ok && bsscanf(sd->msg, "3000 OK label. VolBytes=%llu DVD=%d ", &b, &d) == 2) {
      ok = true;
      bytes = b;
      dvd = d;
    }
  }
  // Without the daemon's confirmation the function ends before it touches the catalog.
  if (!ok) {
    bsendmsg(ua, "Label command failed for Volume %s.\n", mr->VolumeName);
    return false;
  }
  mr->LabelDate = time(nullptr);
  mr->label_date_set = true;
  if (dvd) mr->VolParts = 1;
  // An existing record keeps its own settings: the pool's defaults are not applied and the pool's
  // count does not rise.
  if (media_record_exists) {
    mr->VolBytes = bytes;
    mr->InChanger = 1;
    mr->StorageId = (uint32_t)store->StorageId;
    if (!db_update_media_record(ua->jcr, ua->db, mr)) {
      bsendmsg(ua, "%s", db_strerror(ua->db));
      return false;
    }
    return true;
  }
  // The defaults come first, so that the values set after them are the ones stored.
  set_pool_dbr_defaults_in_media_dbr(mr, pr);
  mr->InChanger = 1;
  mr->VolBytes = bytes;
  mr->Enabled = 1;
  mr->StorageId = (uint32_t)store->StorageId;
  // The volume already carries its new label at this point; a failure here concerns only its
  // catalog record.
  if (!db_create_media_record(ua->jcr, ua->db, mr)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  bsendmsg(ua, "Catalog record for Volume \"%s\", Slot %d  successfully created.\n", mr->VolumeName, (int)mr->Slot);
  // The volume is counted only once its record exists. A failed count is reported by the called
  // function and does not turn the label into a failure.
  change_pool_volume_count(ua, pr->PoolId, 1);
  return true;
}
