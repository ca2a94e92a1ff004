// update slots [scan]: the catalog's InChanger and Slot of one Storage's volumes from its autochanger.
#include "dird/console/ua_update_slots.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_changer.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_label.h"
#include "dird/console/ua_label_name.h"
#include "dird/console/ua_select.h"
#include "dird/job.h"
#include "lib/bsock.h"
#include "lib/scan.h"

namespace {

// The volume name the label in `slot` holds, "" when none could be read.
std::string read_slot_label(UAContext* ua, STORE* store, int slot, int drive) {
  char dev[MAX_NAME_LENGTH];
  // An empty return here or below is handled by record_slot like a slot without a label: the slot
  // is cleared in the catalog.
  if (!storage_device_word(ua, store, dev, sizeof(dev))) return "";
  if (!open_sd_session(ua)) {
    bsendmsg(ua, "Could not open SD socket.\n");
    return "";
  }
  BSOCK* sd = ua->jcr->store_bsock;
  bnet_fsend(sd, "readlabel %s Slot=%d drive=%d\n", dev, slot, drive);
  std::string name;
  // The loop runs on until bnet_recv returns a negative value, even once the name is known, so the
  // remaining replies are consumed before the session closes.
  while (bnet_recv(sd) >= 0) {
    if (show_daemon_reply(ua, sd->msg)) continue;
    char vol[MAX_NAME_LENGTH];
    int s;
    // The first legal name wins and later 3001 lines are passed over. Both the volume and the slot
    // must scan, and the width 127 caps what is stored in vol.
    if (name.empty() && strncmp(sd->msg, "3001 Volume=", 12) == 0 &&
        bsscanf(sd->msg, "3001 Volume=%127s Slot=%d", vol, &s) == 2 && is_volume_name_legal(nullptr, vol)) {
      name = vol;
    }
  }
  close_sd_session(ua);
  return name;
}

// Clears slot `slot` of `store` for every volume but `media_id`.
void clear_slot(UAContext* ua, STORE* store, int slot, uint32_t media_id) {
  MEDIA_DBR mr{};
  mr.Slot = slot;
  mr.InChanger = 1;
  mr.StorageId = (uint32_t)store->StorageId;
  mr.MediaId = media_id;
  db_make_inchanger_unique(ua->jcr, ua->db, &mr);
}

// Records that `slot` of `store` holds the volume `name` ("" for none).
void record_slot(UAContext* ua, STORE* store, int slot, const std::string& name, int enabled) {
  // The lock spans the lookup, the clearing and the update, so another user of this catalog handle
  // cannot change the volume's row between these steps.
  db_lock(ua->db);
  if (name.empty()) {
    clear_slot(ua, store, slot, 0);
    bsendmsg(ua, "No VolName for Slot=%d InChanger set to zero.\n", slot);
  } else {
    MEDIA_DBR mr{};
    bstrncpy(mr.VolumeName, name.c_str(), sizeof(mr.VolumeName));
    if (!db_get_media_record(ua->jcr, ua->db, &mr)) {
      clear_slot(ua, store, slot, 0);
      bsendmsg(ua, "Volume \"%s\" not found in catalog. Slot=%d InChanger set to zero.\n", name.c_str(), slot);
    } else {
      // Clearing comes before setting, so two volumes never claim one slot. If volume 7 is
      // recorded in slot 3 but the changer now shows volume 9 there, volume 7 is cleared, volume 9
      // is spared, and the update below moves it in.
      clear_slot(ua, store, slot, mr.MediaId);
      if (mr.Slot != slot || !mr.InChanger || mr.StorageId != (uint32_t)store->StorageId) {
        if (set_volume_in_slot(ua, mr.MediaId, slot, (uint32_t)store->StorageId, enabled)) {
          bsendmsg(ua, "Catalog record for Volume \"%s\" updated to reference slot %d.\n", mr.VolumeName, slot);
        } else {
          bsendmsg(ua, "%s", db_strerror(ua->db));
        }
      } else {
        bsendmsg(ua, "Catalog record for Volume \"%s\" is up to date.\n", mr.VolumeName);
      }
    }
  }
  db_unlock(ua->db);
}

}  // namespace

void update_slots(UAContext* ua) {
  if (!open_client_db(ua)) return;
  STORE* store = get_storage_resource(ua, true);
  if (!store) return;
  USTORE us{store, "command line"};
  set_wstorage(ua->jcr, &us);
  int drive = get_label_drive(ua, store);
  if (drive < 0) return;
  bool scan = find_arg(ua, "scan") > 0;
  // The value -1 means that no enabled keyword was given; a negative answer from get_enabled ends
  // the command before any volume row is changed.
  int enabled = -1;
  int i = find_arg_with_value(ua, "enabled");
  if (i > 0) {
    enabled = get_enabled(ua, ua->arg_values[i]);
    if (enabled < 0) return;
  }
  int num_slots = get_num_slots_from_SD(ua);
  if (num_slots <= 0) {
    bsendmsg(ua, "No slots in changer to scan.\n");
    return;
  }
  std::vector<char> slots;
  if (!get_user_slot_list(ua, &slots, num_slots)) return;
  std::vector<vol_list_t> list = get_vol_list_from_SD(ua, scan);
  if (list.empty()) {
    bsendmsg(ua, "No Volumes found to label, or no barcodes.\n");
    return;
  }
  // A volume of this Storage said to be in the changer at no slot it has is
  // not in it. Other Storages' volumes are left alone; the slots below
  // settle the rest.
  char sql[200];
  // With 24 slots, volumes recorded at slot 0 or 25 lose their InChanger flag, while one at slot
  // 24 keeps it for the loops below.
  snprintf(sql, sizeof(sql),
           "UPDATE Media SET InChanger=0 WHERE InChanger=1 AND StorageId=%u AND (Slot<1 OR Slot>%d)",
           (unsigned)store->StorageId, num_slots);
  if (!db_sql_query(ua->db, sql, nullptr, nullptr)) bsendmsg(ua, "%s", db_strerror(ua->db));
  std::vector<char> seen(slots.size(), 0);
  for (const vol_list_t& v : list) {
    if (v.Slot > num_slots) {
      bsendmsg(ua, "Slot %d greater than max %d ignored.\n", (int)v.Slot, num_slots);
      continue;
    }
    // A slot listed twice is handled once, with its first entry.
    if (!slots[v.Slot] || seen[v.Slot]) continue;
    // The label is read before record_slot takes the catalog lock, so a slow drive does not hold
    // up other catalog work.
    std::string name = scan ? read_slot_label(ua, store, v.Slot, drive) : v.VolName;
    seen[v.Slot] = 1;
    record_slot(ua, store, v.Slot, name, enabled);
  }
  // Selected slots that the list did not mention are emptied here. With slots 1 to 4 selected and
  // only 1 and 3 listed, 2 and 4 are cleared.
  for (int s = 1; s <= num_slots; s++) {
    if (!slots[s] || seen[s]) continue;
    db_lock(ua->db);
    clear_slot(ua, store, s, 0);
    db_unlock(ua->db);
  }
  close_sd_session(ua);
}
