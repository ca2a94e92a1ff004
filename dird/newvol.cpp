// New volume records: the name from the pool's Label Format (a numbered prefix or a template) and the pool's count.
#include "dird/newvol.h"

#include <cstdio>
#include <cstring>

#include "cats/cats.h"
#include "dird/dir_jcr.h"
#include "dird/expand.h"
#include "dird/job_kinds.h"
#include "dird/next_vol.h"
#include "dird/console/ua_label_name.h"
#include "lib/message.h"

namespace {

// Picks the first of ten numbered names after the pool's count that no
// volume carries yet.
bool numbered_name(DIR_JCR* jcr, const POOL_DBR& pr, MEDIA_DBR* mr) {
  for (uint32_t i = pr.NumVols + 1; i <= pr.NumVols + 10; i++) {
    MEDIA_DBR probe{};
    char wide[MAX_NAME_LENGTH + 16];
    snprintf(wide, sizeof(wide), "%s%04u", pr.LabelFormat, i);
    char name[MAX_NAME_LENGTH];
    bstrncpy(name, wide, sizeof(name));  // cut to the longest volume name
    bstrncpy(probe.VolumeName, name, sizeof(probe.VolumeName));
    if (!db_get_media_record(jcr, jcr->db, &probe)) {
      bstrncpy(mr->VolumeName, name, sizeof(mr->VolumeName));
      return true;
    }
    Jmsg(jcr, M_WARNING, 0, "Wanted to create Volume \"%s\", but it already exists. Trying again.\n",
         name);
  }
  Jmsg(jcr, M_ERROR, 0, "Too many failures. Giving up creating Volume name.\n");
  return false;
}

bool template_name(DIR_JCR* jcr, const POOL_DBR& pr, MEDIA_DBR* mr) {
  jcr->NumVols = (int32_t)pr.NumVols;
  char fmt[sizeof(pr.LabelFormat)];
  bstrncpy(fmt, pr.LabelFormat, sizeof(fmt));
  POOLMEM* exp = get_pool_memory(PM_NAME);
  bool ok = variable_expansion(jcr, fmt, exp) == 1;
  if (ok && !is_volume_name_legal(nullptr, exp)) {
    Jmsg(jcr, M_ERROR, 0, "Illegal character in Volume name \"%s\"\n", exp);
    ok = false;
  }
  if (ok) bstrncpy(mr->VolumeName, exp, sizeof(mr->VolumeName));
  free_pool_memory(exp);
  return ok;
}

bool create_volume(DIR_JCR* jcr, MEDIA_DBR* mr) {
  POOL_DBR pr{};
  pr.PoolId = mr->PoolId;
  if (!db_get_pool_record(jcr, jcr->db, &pr)) return false;
  if (pr.MaxVols != 0 && pr.NumVols >= pr.MaxVols) return false;
  *mr = MEDIA_DBR{};
  set_pool_dbr_defaults_in_media_dbr(mr, &pr);
  if (jcr->wstore && jcr->wstore->media_type) {
    bstrncpy(mr->MediaType, jcr->wstore->media_type, sizeof(mr->MediaType));
  }
  // The job event hook names no volume in this Director; the name always
  // comes from the Label Format.
  generate_job_event(jcr, "NewVolume");
  if (pr.LabelFormat[0] == '\0' || pr.LabelFormat[0] == '*') return false;
  bool named = is_volume_name_legal(nullptr, pr.LabelFormat) ? numbered_name(jcr, pr, mr)
                                                             : template_name(jcr, pr, mr);
  if (!named) return false;
  pr.NumVols++;
  mr->Enabled = 1;
  if (db_create_media_record(jcr, jcr->db, mr) && db_update_pool_record(jcr, jcr->db, &pr)) {
    Jmsg(jcr, M_INFO, 0, "Created new Volume \"%s\" in catalog.\n", mr->VolumeName);
    return true;
  }
  Jmsg(jcr, M_ERROR, 0, "%s", db_strerror(jcr->db));
  return false;
}

}  // namespace

bool newVolume(DIR_JCR* jcr, MEDIA_DBR* mr) {
  _db_lock(__FILE__, __LINE__, jcr->db);
  bool ok = create_volume(jcr, mr);
  _db_unlock(__FILE__, __LINE__, jcr->db);
  return ok;
}
