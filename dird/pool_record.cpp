// Copying a Pool resource into its catalog record: set_pooldbr_from_poolres and create_pool.
#include "dird/pool_record.h"

#include <cstring>

#include "dird/dir_jcr.h"

// Turns a Pool resource from the configuration into its catalog row. create_pool looks the row up
// by name and then either refreshes it, leaves it alone or inserts a new one, with
// set_pooldbr_from_poolres doing the copying in both writing cases.
void set_pooldbr_from_poolres(POOL_DBR* pr, POOL* pool, e_pool_op op) {
  bstrncpy(pr->PoolType, pool->pool_type ? pool->pool_type : "", sizeof(pr->PoolType));
  if (op == POOL_OP_CREATE) {
    pr->NumVols = 0;
    pr->MaxVols = pool->max_volumes;
  } else {
    // NumVols must already hold the catalog's count here: with a limit of 5 and 8 volumes present,
    // MaxVols becomes 8. Zero stays zero and means no limit.
    pr->MaxVols = pool->max_volumes;
    // A limit below the volumes the pool already holds would lock it.
    if (pr->MaxVols != 0 && pr->MaxVols < pr->NumVols) pr->MaxVols = pr->NumVols;
  }
  pr->LabelType = pool->label_type;
  pr->UseOnce = pool->use_volume_once;
  pr->UseCatalog = pool->use_catalog;
  pr->Recycle = pool->recycle;
  pr->VolRetention = pool->vol_retention;
  pr->VolUseDuration = pool->vol_use_duration;
  pr->MaxVolJobs = pool->max_vol_jobs;
  pr->MaxVolFiles = pool->max_vol_files;
  pr->MaxVolBytes = pool->max_vol_bytes;
  pr->AutoPrune = pool->auto_prune;
  // A format starting with "*" makes newVolume create nothing.
  bstrncpy(pr->LabelFormat, pool->label_format ? pool->label_format : "*", sizeof(pr->LabelFormat));
}

int create_pool(DIR_JCR* jcr, B_DB* db, POOL* pool, e_pool_op op) {
  POOL_DBR pr;
  memset(&pr, 0, sizeof(pr));
  bstrncpy(pr.Name, pool->hdr.name, sizeof(pr.Name));
  if (db_get_pool_record(jcr, db, &pr)) {
    if (op == POOL_OP_UPDATE) {
      set_pooldbr_from_poolres(&pr, pool, POOL_OP_UPDATE);
      db_update_pool_record(jcr, db, &pr);
    }
    return 0;
  }
  // Cleared again so that nothing left from the lookup reaches the insert.
  memset(&pr, 0, sizeof(pr));
  bstrncpy(pr.Name, pool->hdr.name, sizeof(pr.Name));
  set_pooldbr_from_poolres(&pr, pool, op);
  if (!db_create_pool_record(jcr, db, &pr)) return -1;
  return 1;
}
