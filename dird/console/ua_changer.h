// The console's short conversations with a Storage daemon about an autochanger: slot and drive counts, the slot list, and the operator's slot selection.
#pragma once

#include <cstdint>
#include <vector>

struct UAContext;
struct STORE;

// One line of the changer's list, in the order received. VolName is empty
// when the changer named no volume for the slot.
struct vol_list_t {
  int32_t Slot;
  char VolName[128];
};

// Opens the control record's Storage daemon session to its write storage,
// telling the console first; false after "Failed to connect to Storage
// daemon.\n". close_sd_session sends the terminate signal and closes it.
bool open_sd_session(UAContext* ua);
void close_sd_session(UAContext* ua);

// The first device of `store` with blanks bashed, for a protocol line.
// False (after a message) when the Storage has no device.
bool storage_device_word(UAContext* ua, STORE* store, char* out, int size);

// Selected slots from the "slots" argument (every slot 1..num_slots without
// one): `slots` gets num_slots + 1 flags, index 0 unused. False, with
// nothing selected, for a malformed list or a slot outside 1..num_slots.
bool get_user_slot_list(UAContext* ua, std::vector<char>* slots, int num_slots);

// Ask the Storage daemon of the write storage: the changer's slot count or
// drive count (0 when none came; other reply lines are shown), and its list
// of slots. Without `scan` only lines naming a legal volume are kept; with
// it every slot line is kept and the names are not trusted. Each opens and
// closes its own session.
int get_num_slots_from_SD(UAContext* ua);
int get_num_drives_from_SD(UAContext* ua);
std::vector<vol_list_t> get_vol_list_from_SD(UAContext* ua, bool scan);
