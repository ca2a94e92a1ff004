// The restore volume list of a reading job, made from its bootstrap or from
// the volume names of its read DCR.
#include <cstring>
#include <string>
#include <vector>

#include "lib/message.h"
#include "stored/acquire.h"
#include "stored/bsr.h"
#include "stored/dcr.h"
#include "stored/sd_jcr.h"

namespace {

// Appends the volume unless one of that name is listed already.
void add_restore_volume(std::vector<READ_VOLUME>& list, const READ_VOLUME& vol) {
  for (const READ_VOLUME& have : list) {
    if (strcmp(have.VolumeName, vol.VolumeName) == 0) {
      Dmsg(400, "Duplicate volume %s\n", vol.VolumeName);
      return;
    }
  }
  list.push_back(vol);
  Dmsg(400, "Added volume=%s mediatype=%s\n", vol.VolumeName, vol.MediaType);
}

}  // namespace

int create_restore_volume_list(JCR* jcr) {
  STORED_JCR* sjcr = stored_jcr(jcr);
  std::vector<READ_VOLUME> list;
  if (sjcr && sjcr->bsr) {
    if (sjcr->bsr->volume) {
      for (BSR* bsr = sjcr->bsr; bsr; bsr = bsr->next) {
        for (BSR_VOLUME* bv = bsr->volume; bv; bv = bv->next) {
          READ_VOLUME vol{};
          bstrncpy(vol.VolumeName, bv->VolumeName, sizeof(vol.VolumeName));
          bstrncpy(vol.MediaType, bv->MediaType, sizeof(vol.MediaType));
          bstrncpy(vol.device, bv->device, sizeof(vol.device));
          vol.Slot = bv->Slot;
          add_restore_volume(list, vol);
        }
      }
    }
  } else if (sjcr && sjcr->read_dcr) {
    DCR* dcr = sjcr->read_dcr;
    std::string names = dcr->VolumeName;
    if (char* bar = strchr(dcr->VolumeName, '|')) *bar = 0;  // the DCR keeps the first name
    size_t start = 0;
    while (start < names.size()) {
      size_t bar = names.find('|', start);
      size_t len = (bar == std::string::npos ? names.size() : bar) - start;
      if (len == 0) break;  // an empty piece ends the list
      READ_VOLUME vol{};
      bstrncpy(vol.VolumeName, names.substr(start, len).c_str(), sizeof(vol.VolumeName));
      bstrncpy(vol.MediaType, dcr->media_type, sizeof(vol.MediaType));
      add_restore_volume(list, vol);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  set_job_read_volumes(jcr, list);
  return (int)list.size();
}

void free_restore_volume_list(JCR* jcr) { set_job_read_volumes(jcr, {}); }
