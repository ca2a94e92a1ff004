// The in-use volume list, kept sorted by name under its own mutex.
#include "stored/vol_mgr.h"

#include <pthread.h>

#include <cstring>
#include <map>

#include "lib/base.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/reserve.h"

namespace {

pthread_mutex_t vol_list_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, IN_USE_VOLUME>* vol_list = nullptr;  // under vol_list_lock

void hook_new_volume(DCR* dcr, const char* name) { new_volume(dcr, name); }
void hook_free_volume(DEVICE* dev) { free_volume(dev); }

// Whether the device has writers. Read without the device lock, which the
// lock order forbids here (the caller may hold it, or may not); the count
// only changes under that lock and a stale answer keeps an entry longer.
bool has_writers(DEVICE* dev) { return __atomic_load_n(&dev->num_writers, __ATOMIC_ACQUIRE) > 0; }

// Forgets the device's entries, except on a device with writers: the volume
// they write must stay listed, or a second device could take it.
void erase_device_entries(DEVICE* dev) {
  if (has_writers(dev)) return;
  for (auto it = vol_list->begin(); it != vol_list->end();) {
    if (it->second.dev == dev) {
      it = vol_list->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void create_volume_list() {
  P(vol_list_lock);
  if (!vol_list) vol_list = new std::map<std::string, IN_USE_VOLUME>;
  V(vol_list_lock);
  // Keeps the hooks other layers installed: start-up installs several.
  DEV_CALLBACKS cb = dev_callbacks();
  cb.new_volume = hook_new_volume;
  cb.free_volume = hook_free_volume;
  set_dev_callbacks(cb);
}

void free_volume_list() {
  P(vol_list_lock);
  if (vol_list) {
    for (auto& [name, v] : *vol_list) {
      Dmsg(100, "Unreleased Volume=%s dcr=0x%p dev=0x%p\n", name.c_str(), (void*)v.dcr, (void*)v.dev);
    }
    delete vol_list;
    vol_list = nullptr;
  }
  V(vol_list_lock);
}

bool new_volume(DCR* dcr, const char* name) {
  bool result = false;
  lock_reservations();
  P(vol_list_lock);
  if (vol_list && name && name[0]) {
    DEVICE* mine = dcr->dev;
    if (mine) erase_device_entries(mine);
    auto it = vol_list->find(name);
    if (it == vol_list->end()) {
      vol_list->emplace(name, IN_USE_VOLUME{name, mine, dcr});
      result = true;
      Dmsg(150, "new_volume %s dev=%s\n", name, mine ? mine->print_name : "*none*");
    } else if (mine && it->second.dev == mine) {
      // Kept for the device's writers: it is the DCR's device's already.
      if (!it->second.dcr) it->second.dcr = dcr;
      result = true;
    } else if (mine && it->second.dev != mine) {
      // The holder's state is read and changed under its own lock only; a
      // holder whose lock is taken is treated as busy rather than waited for,
      // since the lock order puts device locks before this list.
      DEVICE* holder = it->second.dev;
      bool moved = false;
      if (!holder) {
        if (!it->second.dcr) moved = true;  // a claim whose job is gone
      } else if (pthread_mutex_trylock(&holder->mutex) == 0) {
        if (!holder->is_busy()) {
          holder->vol_label.VolumeName[0] = 0;
          moved = true;
        }
        V(holder->mutex);
      }
      if (moved) {
        it->second.dev = mine;
        it->second.dcr = dcr;
        Dmsg(150, "new_volume %s moved to %s\n", name, mine->print_name);
      }
    }
  }
  V(vol_list_lock);
  unlock_reservations();
  return result;
}

bool find_volume(const char* name, IN_USE_VOLUME* out) {
  bool found = false;
  P(vol_list_lock);
  if (vol_list) {
    auto it = vol_list->find(name);
    if (it != vol_list->end()) {
      found = true;
      if (out) *out = it->second;
    }
  }
  V(vol_list_lock);
  return found;
}

bool free_volume(DEVICE* dev) {
  bool removed = false;
  P(vol_list_lock);
  if (vol_list) {
    if (dev->vol_label.VolumeName[0]) {
      auto it = vol_list->find(dev->vol_label.VolumeName);
      if (it != vol_list->end() && it->second.dev == dev) {
        vol_list->erase(it);
        removed = true;
      }
      dev->vol_label.VolumeName[0] = 0;
    } else {
      for (auto it = vol_list->begin(); it != vol_list->end(); ++it) {
        if (it->second.dev == dev) {
          vol_list->erase(it);
          removed = true;
          break;
        }
      }
    }
  }
  V(vol_list_lock);
  return removed;
}

void free_unused_volume(DCR* dcr) {
  P(vol_list_lock);
  if (vol_list) {
    for (auto it = vol_list->begin(); it != vol_list->end();) {
      IN_USE_VOLUME& v = it->second;
      if (v.dcr != dcr) {
        ++it;
        continue;
      }
      if (!v.dev || strcmp(v.dev->vol_label.VolumeName, v.vol_name.c_str()) != 0) {
        it = vol_list->erase(it);
        continue;
      }
      v.dcr = nullptr;
      ++it;
    }
  }
  V(vol_list_lock);
}

bool is_volume_in_use(DCR* dcr) {
  bool in_use = false;
  P(vol_list_lock);
  if (vol_list && dcr->VolumeName[0]) {
    auto it = vol_list->find(dcr->VolumeName);
    if (it != vol_list->end()) {
      DEVICE* holder = it->second.dev;
      in_use = holder && holder != dcr->dev && holder->is_busy();
    }
  }
  V(vol_list_lock);
  return in_use;
}

void list_volumes(void (*sendit)(const char* msg, int len, void* ctx), void* ctx) {
  P(vol_list_lock);
  if (vol_list) {
    POOL_MEM line(PM_MESSAGE);
    for (auto& [name, v] : *vol_list) {
      int len = v.dev ? Mmsg(line, "%s on device %s\n", name.c_str(), v.dev->print_name)
                      : Mmsg(line, "%s\n", name.c_str());
      sendit(line.c_str(), len, ctx);
    }
  }
  V(vol_list_lock);
}
